// POSIX side of the key derivation: OpenSSL's libcrypto.
#include "platform/crypto.h"

#include <openssl/crypto.h>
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

std::string implementation() {
  // "OpenSSL 3.0.17 1 Jul 2025": the name and the version, without the date.
  const std::string text = OpenSSL_version(OPENSSL_VERSION);
  const std::size_t name_end = text.find(' ');
  if (name_end == std::string::npos) return text;
  return text.substr(0, text.find(' ', name_end + 1));
}

}  // namespace capsiphon::crypto
