// Fuzzes MD5: any split into MD5_Update calls, and computeMD5, must give OpenSSL's digest.
//
// Input: [n] [size 1] ... [size n] [message...]. The low four bits of the first byte
// give the number n of piece sizes (0-255 each) that follow; the rest is the message.
// What the sizes leave over is fed as one more piece.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "core/md5.h"
#include "core/text_codec.h"

namespace {

std::string hex_of(const unsigned char* digest) {
  return capsiphon::hex_text(std::string(reinterpret_cast<const char*>(digest), 16));
}

// Feeds one piece from a heap block of exactly its size (never null, even when empty),
// so that ASan sees any read past the piece.
void update(capsiphon::MD5_CTX& ctx, const unsigned char* data, std::size_t size) {
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  capsiphon::MD5_Update(&ctx, copy.get(), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t pieces = data[0] & 15;
  if (size < 1 + pieces) return 0;
  const unsigned char* message = data + 1 + pieces;
  const std::size_t length = size - 1 - pieces;

  unsigned char reference[EVP_MAX_MD_SIZE];
  unsigned int reference_length = 0;
  FUZZ_CHECK(EVP_Digest(message, length, reference, &reference_length, EVP_md5(), nullptr) == 1);
  FUZZ_CHECK(reference_length == 16);

  capsiphon::MD5_CTX ctx;
  capsiphon::MD5_Init(&ctx);
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    std::size_t piece = std::min<std::size_t>(data[1 + i], length - at);
    update(ctx, message + at, piece);
    at += piece;
  }
  update(ctx, message + at, length - at);
  unsigned char digest[16];
  capsiphon::MD5_Final(digest, &ctx);
  FUZZ_CHECK(std::memcmp(digest, reference, 16) == 0);

  // MD5_Final leaves nothing of the message or the state behind.
  const unsigned char* wiped = reinterpret_cast<const unsigned char*>(&ctx);
  for (std::size_t i = 0; i < sizeof ctx; ++i) FUZZ_CHECK(wiped[i] == 0);

  const std::string text(reinterpret_cast<const char*>(message), length);
  FUZZ_CHECK(capsiphon::computeMD5(text) == hex_of(reference));
  return 0;
}
