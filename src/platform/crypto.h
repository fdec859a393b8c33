// Key derivation from the operating system's crypto: OpenSSL's libcrypto on POSIX, BCrypt on
// Windows.
#pragma once

#include <string>

namespace capsiphon::crypto {

// Asked between slices of a long computation (a few milliseconds each); true ends it.
using stop_check = bool (*)();

// PBKDF2 with HMAC-SHA256: 32 bytes from `password` (its bytes as they stand), `salt`
// (bytes) and `iterations` rounds. Empty when the system refuses, or when `stop` (if
// given) said so before the end.
std::string pbkdf2_hmac_sha256(const std::string& password, const std::string& salt,
                               unsigned iterations, stop_check stop = nullptr);

// How many rounds go between two looks at the stop check.
inline constexpr unsigned rounds_per_slice = 1 << 14;

// The crypto library that does the derivation, as --version shows it: "OpenSSL 3.0.17"
// (the library loaded at run time), "Windows BCrypt".
std::string implementation();

}  // namespace capsiphon::crypto
