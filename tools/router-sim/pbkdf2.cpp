// PBKDF2-HMAC-SHA256 from OpenSSL's libcrypto, the key derivation behind newer firmware's login.
#include "pbkdf2.h"

#include <openssl/evp.h>

#include <climits>

namespace router_sim {

// Rejects inputs that don't fit libcrypto's int parameters, then derives the key in one call and
// returns it as raw bytes, not hex.
std::string pbkdf2_sha256(const std::string& password, const std::string& salt,
                          uint32_t iterations) {
  // The int casts below could turn larger values negative.
  if (iterations == 0 || iterations > INT_MAX || password.size() > INT_MAX ||
      salt.size() > INT_MAX) {
    return "";
  }
  unsigned char key[32];
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             EVP_sha256(), sizeof key, key);
  if (ok != 1) return "";
  // The explicit length keeps any zero bytes in the key, where a C-string conversion would stop.
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

}  // namespace router_sim
