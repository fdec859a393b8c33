// POSIX side of the key derivation: OpenSSL's libcrypto.
//
// PBKDF2 is written out over OpenSSL's HMAC, the way OpenSSL's own derivation does it (one
// keyed context, reset per round), so that it can stop between slices: a router may ask
// for ten million rounds, several seconds that an interrupt must not wait for.
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace capsiphon::crypto {
namespace {

struct mac_free {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

std::string pbkdf2_hmac_sha256(const std::string& password, const std::string& salt,
                               unsigned iterations, stop_check stop) {
  if (iterations == 0) return "";
  const std::unique_ptr<EVP_MAC, mac_free> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  const std::unique_ptr<EVP_MAC_CTX, mac_free> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  if (!ctx) return "";
  char digest[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  // A key pointer that is never null: a null one would mean "keep the previous key".
  const auto* key = reinterpret_cast<const unsigned char*>(password.c_str());
  static const unsigned char block_index[4] = {0, 0, 0, 1};
  unsigned char u[32];
  unsigned char key_out[32];
  std::size_t length = 0;
  if (EVP_MAC_init(ctx.get(), key, password.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) !=
          1 ||
      EVP_MAC_update(ctx.get(), block_index, sizeof block_index) != 1 ||
      EVP_MAC_final(ctx.get(), u, &length, sizeof u) != 1 || length != sizeof u)
    return "";
  for (std::size_t k = 0; k < sizeof u; ++k) key_out[k] = u[k];
  for (unsigned round = 1; round < iterations; ++round) {
    if (round % rounds_per_slice == 0 && stop != nullptr && stop()) return "";
    // A null key with the same context starts the next HMAC under the key already set.
    if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx.get(), u, sizeof u) != 1 ||
        EVP_MAC_final(ctx.get(), u, &length, sizeof u) != 1)
      return "";
    for (std::size_t k = 0; k < sizeof u; ++k) key_out[k] ^= u[k];
  }
  return std::string(reinterpret_cast<const char*>(key_out), sizeof key_out);
}

std::string implementation() {
  // "OpenSSL 3.0.17 1 Jul 2025": the name and the version, without the date.
  const std::string text = OpenSSL_version(OPENSSL_VERSION);
  const std::size_t name_end = text.find(' ');
  if (name_end == std::string::npos) return text;
  return text.substr(0, text.find(' ', name_end + 1));
}

}  // namespace capsiphon::crypto
