// MD5 message digest (RFC 1321): block transform, streaming updates, hex form.
#include "core/md5.h"

#include <cstdio>
#include <cstring>

namespace capsiphon {
namespace {

// The auxiliary functions; F and G in forms equal to the RFC's with one operation less.
inline MD5_u32plus F(MD5_u32plus x, MD5_u32plus y, MD5_u32plus z) { return z ^ (x & (y ^ z)); }
// Bit by bit, z chooses: a 1 takes the bit of x, a 0 that of y.
inline MD5_u32plus G(MD5_u32plus x, MD5_u32plus y, MD5_u32plus z) { return y ^ (z & (x ^ y)); }
inline MD5_u32plus H(MD5_u32plus x, MD5_u32plus y, MD5_u32plus z) { return x ^ y ^ z; }
inline MD5_u32plus I(MD5_u32plus x, MD5_u32plus y, MD5_u32plus z) { return y ^ (x | ~z); }

// Message word k of a block, little-endian, from any alignment. Compilers turn this
// into a single load on little-endian hosts.
inline MD5_u32plus word(const unsigned char* block, int k) {
  const unsigned char* p = block + 4 * k;
  // Each byte is widened before its shift; as a promoted int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit. Bytes 01 02 03 04 give 0x04030201.
  return MD5_u32plus{p[0]} | MD5_u32plus{p[1]} << 8 | MD5_u32plus{p[2]} << 16 |
         MD5_u32plus{p[3]} << 24;
}

// One of the 64 steps. Only `a` changes; the callers rotate the arguments instead of moving values
// between variables. The round's function is a template argument, so it is known at compile time
// and can be inlined.
template <MD5_u32plus (*f)(MD5_u32plus, MD5_u32plus, MD5_u32plus)>
inline void step(MD5_u32plus& a, MD5_u32plus b, MD5_u32plus c, MD5_u32plus d, MD5_u32plus x,
                 MD5_u32plus t, int s) {
  a += f(b, c, d) + x + t;
  // A left rotation. s runs from 4 to 23 here, so neither shift reaches 32, which would be
  // undefined.
  a = (a << s) | (a >> (32 - s));
  a += b;
}

// Transforms the whole 64-byte blocks of `data`; `size` is a positive multiple of 64.
const void* body(MD5_CTX* ctx, const void* data, unsigned long size) {
  const unsigned char* ptr = static_cast<const unsigned char*>(data);
  MD5_u32plus a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;

  // The size is tested after a block is taken off it: 0 would wrap round, and a size that is no
  // multiple of 64 would step past 0, reading beyond the data.
  do {
    MD5_u32plus saved_a = a, saved_b = b, saved_c = c, saved_d = d;
    MD5_u32plus X[16];
    for (int k = 0; k < 16; ++k) X[k] = word(ptr, k);

    // Round 1 takes the words in order. The roles shift by one place a step, so four steps update
    // a, d, c and b once each.
    step<F>(a, b, c, d, X[0], 0xd76aa478, 7);
    step<F>(d, a, b, c, X[1], 0xe8c7b756, 12);
    step<F>(c, d, a, b, X[2], 0x242070db, 17);
    step<F>(b, c, d, a, X[3], 0xc1bdceee, 22);
    step<F>(a, b, c, d, X[4], 0xf57c0faf, 7);
    step<F>(d, a, b, c, X[5], 0x4787c62a, 12);
    step<F>(c, d, a, b, X[6], 0xa8304613, 17);
    step<F>(b, c, d, a, X[7], 0xfd469501, 22);
    step<F>(a, b, c, d, X[8], 0x698098d8, 7);
    step<F>(d, a, b, c, X[9], 0x8b44f7af, 12);
    step<F>(c, d, a, b, X[10], 0xffff5bb1, 17);
    step<F>(b, c, d, a, X[11], 0x895cd7be, 22);
    step<F>(a, b, c, d, X[12], 0x6b901122, 7);
    step<F>(d, a, b, c, X[13], 0xfd987193, 12);
    step<F>(c, d, a, b, X[14], 0xa679438e, 17);
    step<F>(b, c, d, a, X[15], 0x49b40821, 22);

    // Round 2 takes word (5i + 1) mod 16 in its step i: 1, 6, 11, 0 and so on.
    step<G>(a, b, c, d, X[1], 0xf61e2562, 5);
    step<G>(d, a, b, c, X[6], 0xc040b340, 9);
    step<G>(c, d, a, b, X[11], 0x265e5a51, 14);
    step<G>(b, c, d, a, X[0], 0xe9b6c7aa, 20);
    step<G>(a, b, c, d, X[5], 0xd62f105d, 5);
    step<G>(d, a, b, c, X[10], 0x02441453, 9);
    step<G>(c, d, a, b, X[15], 0xd8a1e681, 14);
    step<G>(b, c, d, a, X[4], 0xe7d3fbc8, 20);
    step<G>(a, b, c, d, X[9], 0x21e1cde6, 5);
    step<G>(d, a, b, c, X[14], 0xc33707d6, 9);
    step<G>(c, d, a, b, X[3], 0xf4d50d87, 14);
    step<G>(b, c, d, a, X[8], 0x455a14ed, 20);
    step<G>(a, b, c, d, X[13], 0xa9e3e905, 5);
    step<G>(d, a, b, c, X[2], 0xfcefa3f8, 9);
    step<G>(c, d, a, b, X[7], 0x676f02d9, 14);
    step<G>(b, c, d, a, X[12], 0x8d2a4c8a, 20);

    // Round 3 takes word (3i + 5) mod 16: 5, 8, 11, 14, 1.
    step<H>(a, b, c, d, X[5], 0xfffa3942, 4);
    step<H>(d, a, b, c, X[8], 0x8771f681, 11);
    step<H>(c, d, a, b, X[11], 0x6d9d6122, 16);
    step<H>(b, c, d, a, X[14], 0xfde5380c, 23);
    step<H>(a, b, c, d, X[1], 0xa4beea44, 4);
    step<H>(d, a, b, c, X[4], 0x4bdecfa9, 11);
    step<H>(c, d, a, b, X[7], 0xf6bb4b60, 16);
    step<H>(b, c, d, a, X[10], 0xbebfbc70, 23);
    step<H>(a, b, c, d, X[13], 0x289b7ec6, 4);
    step<H>(d, a, b, c, X[0], 0xeaa127fa, 11);
    step<H>(c, d, a, b, X[3], 0xd4ef3085, 16);
    step<H>(b, c, d, a, X[6], 0x04881d05, 23);
    step<H>(a, b, c, d, X[9], 0xd9d4d039, 4);
    step<H>(d, a, b, c, X[12], 0xe6db99e5, 11);
    step<H>(c, d, a, b, X[15], 0x1fa27cf8, 16);
    step<H>(b, c, d, a, X[2], 0xc4ac5665, 23);

    // Round 4 takes word 7i mod 16: 0, 7, 14, 5.
    step<I>(a, b, c, d, X[0], 0xf4292244, 6);
    step<I>(d, a, b, c, X[7], 0x432aff97, 10);
    step<I>(c, d, a, b, X[14], 0xab9423a7, 15);
    step<I>(b, c, d, a, X[5], 0xfc93a039, 21);
    step<I>(a, b, c, d, X[12], 0x655b59c3, 6);
    step<I>(d, a, b, c, X[3], 0x8f0ccc92, 10);
    step<I>(c, d, a, b, X[10], 0xffeff47d, 15);
    step<I>(b, c, d, a, X[1], 0x85845dd1, 21);
    step<I>(a, b, c, d, X[8], 0x6fa87e4f, 6);
    step<I>(d, a, b, c, X[15], 0xfe2ce6e0, 10);
    step<I>(c, d, a, b, X[6], 0xa3014314, 15);
    step<I>(b, c, d, a, X[13], 0x4e0811a1, 21);
    step<I>(a, b, c, d, X[4], 0xf7537e82, 6);
    step<I>(d, a, b, c, X[11], 0xbd3af235, 10);
    step<I>(c, d, a, b, X[2], 0x2ad7d2bb, 15);
    step<I>(b, c, d, a, X[9], 0xeb86d391, 21);

    // The state from before the block is added in, modulo 2^32; the sums are the input state of
    // the next block.
    a += saved_a;
    b += saved_b;
    c += saved_c;
    d += saved_d;
    ptr += 64;
  } while (size -= 64);

  ctx->a = a;
  ctx->b = b;
  ctx->c = c;
  ctx->d = d;
  // The first byte behind the last block, where MD5_Update finds the tail it has to keep.
  return ptr;
}

// Byte by byte, so the result does not depend on the host's byte order: 0x67452301 is stored as 01
// 23 45 67.
inline void store_le(unsigned char* dst, MD5_u32plus value) {
  dst[0] = static_cast<unsigned char>(value);
  dst[1] = static_cast<unsigned char>(value >> 8);
  dst[2] = static_cast<unsigned char>(value >> 16);
  dst[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace

// The buffer needs no clearing: a count of 0 marks it as empty.
void MD5_Init(MD5_CTX* ctx) {
  ctx->a = 0x67452301;
  ctx->b = 0xefcdab89;
  ctx->c = 0x98badcfe;
  ctx->d = 0x10325476;
  ctx->lo = 0;
  ctx->hi = 0;
}

void MD5_Update(MD5_CTX* ctx, const void* data, unsigned long size) {
  // An empty update changes nothing, and returning here keeps a null `data` from memcpy.
  if (size == 0) return;
  MD5_u32plus saved_lo = ctx->lo;
  // lo keeps 29 bits of the byte count, and a sum smaller than before means a carry: 0x1fffffff +
  // 1 becomes 0 and hi goes up by one.
  if ((ctx->lo = (saved_lo + size) & 0x1fffffff) < saved_lo) ctx->hi++;
  // The whole units of 2^29 bytes in this piece. Each is 2^32 bits, so hi is already the upper
  // word of the length in bits.
  ctx->hi += static_cast<MD5_u32plus>(size >> 29);

  // The count modulo 64 is also the fill of the buffer, so no separate field has to be kept in
  // step.
  unsigned long used = saved_lo & 0x3f;
  if (used != 0) {
    unsigned long available = 64 - used;
    // With 60 bytes held, 3 more just wait here; 10 more would complete the block with 4 and leave
    // 6 for below.
    if (size < available) {
      std::memcpy(&ctx->buffer[used], data, size);
      return;
    }
    std::memcpy(&ctx->buffer[used], data, available);
    data = static_cast<const unsigned char*>(data) + available;
    size -= available;
    body(ctx, ctx->buffer, 64);
  }

  // Whole blocks are transformed straight from the input, without a copy: of 150 bytes, 128 go now
  // and 22 are kept.
  if (size >= 64) {
    data = body(ctx, data, size & ~0x3fUL);
    size &= 0x3f;
  }
  std::memcpy(ctx->buffer, data, size);
}

void MD5_Final(unsigned char* result, MD5_CTX* ctx) {
  unsigned long used = ctx->lo & 0x3f;
  // At most 63 bytes are held between calls, so the padding's first byte has room.
  ctx->buffer[used++] = 0x80;
  unsigned long available = 64 - used;

  // The length needs the last 8 bytes of a block. After 55 bytes of message exactly 8 are left;
  // after 56 only 7, so this block is filled with zeros and the length goes into another.
  if (available < 8) {
    std::memset(&ctx->buffer[used], 0, available);
    body(ctx, ctx->buffer, 64);
    used = 0;
    available = 64;
  }
  std::memset(&ctx->buffer[used], 0, available - 8);

  // Bytes become bits; lo is below 2^29, so no bit is lost. A message of 3 bytes gives 24.
  ctx->lo <<= 3;
  store_le(&ctx->buffer[56], ctx->lo);
  store_le(&ctx->buffer[60], ctx->hi);
  body(ctx, ctx->buffer, 64);

  store_le(&result[0], ctx->a);
  store_le(&result[4], ctx->b);
  store_le(&result[8], ctx->c);
  store_le(&result[12], ctx->d);

  // The start values are gone too, so the context needs MD5_Init before it is used again.
  std::memset(ctx, 0, sizeof(*ctx));
}

std::string computeMD5(std::string s) {
  MD5_CTX context;
  MD5_Init(&context);
  MD5_Update(&context, s.data(), s.size());
  unsigned char digest[16];
  MD5_Final(digest, &context);

  char md5string[33];
  // Each call writes two digits and a NUL, which the next call overwrites; the last NUL lands at
  // index 32, hence the 33 characters.
  for (int i = 0; i < 16; ++i) std::snprintf(&md5string[i * 2], 3, "%02x", unsigned{digest[i]});
  return std::string(md5string, 32);
}

}  // namespace capsiphon
