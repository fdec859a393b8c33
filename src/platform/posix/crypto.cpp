// POSIX side of the key derivation: OpenSSL's libcrypto.
#include "platform/crypto.h"

#include <openssl/evp.h>

namespace capsiphon::crypto {

std::string pbkdf2_hmac_sha256(const std::string& password, const std::string& salt,
                               unsigned iterations) {
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        sizeof key, key) != 1)
    return "";
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

}  // namespace capsiphon::crypto
