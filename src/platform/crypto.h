// Key derivation from the operating system's crypto: OpenSSL's libcrypto on POSIX, BCrypt on
// Windows.
#pragma once

#include <string>

namespace capsiphon::crypto {

// PBKDF2 with HMAC-SHA256: 32 bytes from `password` (its bytes as they stand), `salt`
// (bytes) and `iterations` rounds. Empty when the system refuses.
std::string pbkdf2_hmac_sha256(const std::string& password, const std::string& salt,
                               unsigned iterations);

}  // namespace capsiphon::crypto
