// Win32 side of the key derivation: the system's BCrypt (bcrypt.dll).
#include "platform/crypto.h"

#include "platform/win32/winapi.h"
// clang-format off
#include <bcrypt.h>
// clang-format on

namespace capsiphon::crypto {

std::string pbkdf2_hmac_sha256(const std::string& password, const std::string& salt,
                               unsigned iterations) {
  BCRYPT_ALG_HANDLE hmac = nullptr;
  if (BCryptOpenAlgorithmProvider(&hmac, BCRYPT_SHA256_ALGORITHM, nullptr,
                                  BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0)
    return "";
  unsigned char key[32];
  // BCrypt takes non-const pointers but only reads the password and the salt.
  const NTSTATUS status = BCryptDeriveKeyPBKDF2(
      hmac, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
      static_cast<ULONG>(password.size()), reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())),
      static_cast<ULONG>(salt.size()), iterations, key, sizeof key, 0);
  BCryptCloseAlgorithmProvider(hmac, 0);
  if (status < 0) return "";
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

std::string implementation() { return "Windows BCrypt"; }

}  // namespace capsiphon::crypto
