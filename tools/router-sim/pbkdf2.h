// PBKDF2-HMAC-SHA256 from OpenSSL's libcrypto, the key derivation behind newer firmware's login.
#pragma once

#include <cstdint>
#include <string>

namespace router_sim {

// The 32-byte key derived from `password` and `salt` (both raw bytes). Returns an empty
// string if libcrypto refuses, which no response can then match.
std::string pbkdf2_sha256(const std::string& password, const std::string& salt,
                          uint32_t iterations);

}  // namespace router_sim
