// Key derivation from the operating system's crypto: OpenSSL's libcrypto on POSIX, BCrypt on
// Windows.
#pragma once

#include <string>

namespace capsiphon::crypto {

// PBKDF2 with HMAC-SHA256: 32 bytes from `password` (its bytes as they stand), `salt`
// (bytes) and `iterations` rounds. Empty when the system refuses.
std::string pbkdf2_hmac_sha256(const std::string& password, const std::string& salt,
                               unsigned iterations);

// The crypto library that does the derivation, as --version shows it: "OpenSSL 3.0.17"
// (the library loaded at run time), "Windows BCrypt".
std::string implementation();

}  // namespace capsiphon::crypto
