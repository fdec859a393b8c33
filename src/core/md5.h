// MD5 message digest (RFC 1321), fed in pieces of any size.
#pragma once

#include <string>

namespace capsiphon {

typedef unsigned int MD5_u32plus;
static_assert(sizeof(MD5_u32plus) == 4, "MD5 words are 32 bits");

struct MD5_CTX {
  MD5_u32plus lo, hi;  // byte count: hi * 2^29 + lo
  MD5_u32plus a, b, c, d;
  unsigned char buffer[64];
  MD5_u32plus block[16];
};

void MD5_Init(MD5_CTX* ctx);
void MD5_Update(MD5_CTX* ctx, const void* data, unsigned long size);
// Writes the 16-byte digest to `result` and wipes the context.
void MD5_Final(unsigned char* result, MD5_CTX* ctx);

// The MD5 of every byte of `s`, zero bytes included, as 32 lowercase hex digits.
std::string computeMD5(std::string s);

}  // namespace capsiphon
