// Win32 side of the key derivation: the system's BCrypt (bcrypt.dll).
//
// PBKDF2 is written out over BCrypt's HMAC with one reusable keyed hash, so that it can
// stop between slices: a router may ask for ten million rounds, many seconds that an
// interrupt must not wait for. Where the system has no reusable hashes (before Windows 8)
// BCrypt's own derivation runs whole.
#include "platform/crypto.h"

#include "platform/win32/winapi.h"
// clang-format off
#include <bcrypt.h>
// clang-format on

namespace capsiphon::crypto {
namespace {

// BCrypt takes non-const pointers but only reads the password and the salt.
PUCHAR bytes_of(const std::string& text) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

std::string derive_whole(BCRYPT_ALG_HANDLE hmac, const std::string& password,
                         const std::string& salt, unsigned iterations) {
  unsigned char key[32];
  if (BCryptDeriveKeyPBKDF2(hmac, bytes_of(password), static_cast<ULONG>(password.size()),
                            bytes_of(salt), static_cast<ULONG>(salt.size()), iterations, key,
                            sizeof key, 0) < 0)
    return "";
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

// HMAC-SHA256 of `size` bytes at `data` with the hash's key, into `out` (32 bytes); the
// reusable hash is ready for the next one afterwards.
bool hmac(BCRYPT_HASH_HANDLE hash, PUCHAR data, ULONG size, unsigned char* out) {
  return BCryptHashData(hash, data, size, 0) >= 0 && BCryptFinishHash(hash, out, 32, 0) >= 0;
}

std::string derive_in_slices(BCRYPT_HASH_HANDLE hash, const std::string& salt, unsigned iterations,
                             stop_check stop) {
  unsigned char block_index[4] = {0, 0, 0, 1};
  unsigned char u[32];
  unsigned char key[32];
  if (BCryptHashData(hash, bytes_of(salt), static_cast<ULONG>(salt.size()), 0) < 0 ||
      !hmac(hash, block_index, sizeof block_index, u))
    return "";
  for (std::size_t k = 0; k < sizeof u; ++k) key[k] = u[k];
  for (unsigned round = 1; round < iterations; ++round) {
    if (round % rounds_per_slice == 0 && stop != nullptr && stop()) return "";
    if (!hmac(hash, u, sizeof u, u)) return "";
    for (std::size_t k = 0; k < sizeof u; ++k) key[k] ^= u[k];
  }
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

}  // namespace

std::string pbkdf2_hmac_sha256(const std::string& password, const std::string& salt,
                               unsigned iterations, stop_check stop) {
  if (iterations == 0) return "";
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr,
                                  BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0)
    return "";
  std::string key;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(provider, &hash, nullptr, 0, bytes_of(password),
                       static_cast<ULONG>(password.size()), BCRYPT_HASH_REUSABLE_FLAG) >= 0) {
    key = derive_in_slices(hash, salt, iterations, stop);
    BCryptDestroyHash(hash);
  } else {
    key = derive_whole(provider, password, salt, iterations);
  }
  BCryptCloseAlgorithmProvider(provider, 0);
  return key;
}

std::string implementation() { return "Windows BCrypt"; }

}  // namespace capsiphon::crypto
