// Text encoders: UTF-8 to UTF-16LE, URL query encoding, request-target escaping.
#include "text_codec.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace capsiphon {

// Turns text into the byte forms that the login and the requests need. UTF8ToUTF16LE fills a
// buffer the caller provides and reports through its two length arguments how far it got, while
// urlencode and encode_request_target write bytes as %xx with lowercase digits from i2a. The two
// escapers differ: urlencode escapes '&', '=' and '%' and turns a space into '+', whereas
// encode_request_target keeps those three and writes a space as %20.
int xmlLittleEndian = 1;
const char hex[17] = "0123456789abcdef";

namespace {

// Stores one code unit at `out`, low byte first.
inline void put_unit(unsigned char* out, unsigned int unit) {
  if (xmlLittleEndian) {
    std::uint16_t native = static_cast<std::uint16_t>(unit);
    std::memcpy(out, &native, 2);
  } else {
    unsigned char* tmp = out;
    tmp[0] = static_cast<unsigned char>(unit & 0xff);
    tmp[1] = static_cast<unsigned char>(unit >> 8);
  }
}

}  // namespace

// On return *inlen holds the bytes consumed and *outlen the bytes written. Only a bad lead byte
// gives -2; a full buffer or a sequence cut off at the end returns 0, so a caller has to compare
// *inlen with what it passed in.
int UTF8ToUTF16LE(unsigned char* outb, int* outlen, const unsigned char* in, int* inlen) {
  unsigned char* out = outb;
  unsigned char* const outstart = outb;
  const unsigned char* processed = in;
  const unsigned char* const instart = in;
  int result = 0;

  if (in == nullptr) {
    *outlen = 0;
    *inlen = 0;
    return 0;
  }
  const unsigned char* const inend = in + *inlen;
  unsigned char* const outend = outstart + (*outlen / 2) * 2;

  while (in < inend) {
    unsigned int d = *in++;
    unsigned int c;
    int trailing;
    if (d < 0x80) {
      c = d;
      trailing = 0;
    } else if (d < 0xC0) {
      result = -2;
      break;
    } else if (d < 0xE0) {
      c = d & 0x1F;
      trailing = 1;
    } else if (d < 0xF0) {
      c = d & 0x0F;
      trailing = 2;
    } else if (d < 0xF8) {
      c = d & 0x07;
      trailing = 3;
    } else {
      result = -2;
      break;
    }

    if (inend - in < trailing) break;

    for (; trailing != 0; --trailing) {
      d = *in++;
      if ((d & 0xC0) != 0x80) break;
      c = (c << 6) | (d & 0x3F);
    }

    if (c <= 0xFFFF) {
      if (out >= outend) break;
      put_unit(out, c);
      out += 2;
    } else if (c <= 0x10FFFF) {
      // A surrogate pair takes four bytes, so room for one unit is not enough. U+1F600 less
      // 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
      if (out + 2 >= outend) break;
      c -= 0x10000;
      put_unit(out, 0xD800 | (c >> 10));
      put_unit(out + 2, 0xDC00 | (c & 0x03FF));
      out += 4;
    } else {
      break;
    }
    // Moves only once a character is written, so *inlen ends before the character that stopped the
    // loop.
    processed = in;
  }

  *outlen = static_cast<int>(out - outstart);
  *inlen = static_cast<int>(processed - instart);
  return result;
}

char i2a(char code) { return hex[code & 15]; }

// The caller releases the result with std::free. Null means the size would overflow or the
// allocation failed.
char* urlencode(const char* pstr) {
  std::size_t n = std::strlen(pstr);
  if (n > (SIZE_MAX - 1) / 3) return nullptr;
  char* buf = static_cast<char*>(std::malloc(3 * n + 1));
  if (buf == nullptr) return nullptr;

  char* pbuf = buf;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pstr); *p != 0; ++p) {
    unsigned char byte = *p;
    if (std::isalnum(byte) || byte == '-' || byte == '_' || byte == '.' || byte == '~') {
      *pbuf++ = static_cast<char>(byte);
    } else if (byte == ' ') {
      *pbuf++ = '+';
    } else {
      *pbuf++ = '%';
      *pbuf++ = i2a(static_cast<char>(byte >> 4));
      *pbuf++ = i2a(static_cast<char>(byte & 15));
    }
  }
  *pbuf = '\0';
  return buf;
}

// Turns a null from urlencode into an exception. Since the text is passed as a C string, it ends
// at the first NUL in data.
std::string urlEncode(std::string data) {
  char* urldata = urlencode(data.c_str());
  if (urldata == nullptr) throw std::bad_alloc();
  std::string result(urldata);
  std::free(urldata);
  return result;
}

std::string encode_request_target(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (unsigned char byte : text) {
    // "a b#" becomes "a%20b%23": a raw space would end the target in the request line, and '#'
    // would begin a fragment.
    if (byte <= 0x20 || byte >= 0x7F || byte == '#') {
      result += '%';
      result += i2a(static_cast<char>(byte >> 4));
      result += i2a(static_cast<char>(byte & 15));
    } else {
      result += static_cast<char>(byte);
    }
  }
  return result;
}

}  // namespace capsiphon
