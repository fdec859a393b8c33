// MD5: RFC 1321's test suite, block boundaries, splits, and agreement with OpenSSL.
#include "core/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/text_codec.h"

namespace capsiphon {
namespace {

std::string hex_of(const unsigned char* digest) {
  // The length is given because a digest may hold zero bytes, which would cut a C string short.
  return capsiphon::hex_text(std::string(reinterpret_cast<const char*>(digest), 16));
}

std::string openssl_md5(const std::string& data) {
  // The buffer has room for the longest digest that OpenSSL makes; MD5 fills 16 bytes of it, and
  // hex_of() reads just those.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return hex_of(digest);
}

// Digests `data` fed in the pieces whose sizes are listed, the rest in one piece.
std::string digest_in_pieces(const std::string& data, const std::vector<std::size_t>& pieces) {
  // The pieces must not add up to more than the data: the rest is an unsigned subtraction and
  // would wrap to a huge length. A rest of 0 is fine and ends in an empty update.
  MD5_CTX ctx;
  MD5_Init(&ctx);
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    MD5_Update(&ctx, data.data() + at, piece);
    at += piece;
  }
  MD5_Update(&ctx, data.data() + at, data.size() - at);
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  return hex_of(digest);
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* text;
    const char* digest;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : suite) EXPECT_EQ(computeMD5(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Md5, LengthsAroundTheBlockEnd) {
  // Padding takes one byte and the bit count eight, so 55 bytes just fill a block (55 + 1 + 8 =
  // 64) and 56 need a second one. 119 and 120 are the same edge one block later.
  for (std::size_t length : {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
    std::string data(length, '\0');
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(computeMD5(data), openssl_md5(data)) << "length " << length;
  }
}

TEST(Md5, AnySplitGivesTheDigestOfOneUpdate) {
  std::string data(200, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string whole = digest_in_pieces(data, {});
  // The splits fill the 64-byte block exactly (63 + 1), run over its end from a partly filled
  // buffer (1 + 64, or 63 + 2 after 3 and 60), start with empty updates, or pass whole blocks.
  // What a split leaves of the 200 bytes follows as one last piece.
  const std::vector<std::vector<std::size_t>> splits = {{63, 1},      {1, 64, 1}, {0, 0, 64},
                                                        {64, 64, 64}, {100},      {3, 60, 2, 70}};
  for (const auto& split : splits) EXPECT_EQ(digest_in_pieces(data, split), whole);
  std::vector<std::size_t> bytewise(data.size(), 1);
  EXPECT_EQ(digest_in_pieces(data, bytewise), whole);
}

TEST(Md5, ZeroBytesInsideTheInputCount) {
  const std::string utf16("a\0b\0c\0", 6);
  EXPECT_EQ(computeMD5(utf16), openssl_md5(utf16));
  // Guards against code that takes the input as a C string: it would stop at the first zero byte
  // and digest "a" alone.
  EXPECT_NE(computeMD5(utf16), computeMD5("a"));
}

TEST(Md5, EmptyUpdateWithoutDataChangesNothing) {
  // Under UBSan a null pointer handed on to memcpy, even for zero bytes, fails the test.
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, "abc", 3);
  // The three bytes of "abc" are waiting in the context at this point, and the empty update must
  // leave them and the count alone.
  MD5_Update(&ctx, nullptr, 0);
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  MD5_CTX once;
  MD5_Init(&once);
  MD5_Update(&once, "abc", 3);
  unsigned char expected[16];
  MD5_Final(expected, &once);
  EXPECT_EQ(0, std::memcmp(digest, expected, 16));
}

TEST(Md5, FinalWipesTheContext) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, "some bytes", 10);
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  MD5_CTX zero;
  std::memset(&zero, 0, sizeof zero);
  // The comparison covers the whole struct, so input left in the buffer would fail it as well as a
  // leftover state or count.
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Md5, ByteCountCarriesIntoHi) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  // `lo` holds the low 29 bits of the byte count. One more byte makes 0x20000000, which leaves 0
  // in `lo` and carries 1 into `hi`.
  ctx.lo = 0x1fffffff;  // as if 2^29 - 1 bytes had been fed (buffer content is irrelevant)
  MD5_Update(&ctx, "x", 1);
  EXPECT_EQ(ctx.lo, 0u);
  EXPECT_EQ(ctx.hi, 1u);
}

TEST(Md5, AgreesWithOpenSslOnRandomInputs) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated. Lengths run
  // from 0 to 999 and cover empty input, part blocks and many blocks.
  std::mt19937 rng(12345);
  for (int round = 0; round < 500; ++round) {
    std::string data(rng() % 1000, '\0');
    for (char& ch : data) ch = static_cast<char>(rng());
    ASSERT_EQ(computeMD5(data), openssl_md5(data)) << "length " << data.size();
  }
}

TEST(Md5, ResultIsAlways32LowercaseHexDigits) {
  std::string digest = computeMD5("\xff\xfe");
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace capsiphon
