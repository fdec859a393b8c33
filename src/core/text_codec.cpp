// Text encoders: UTF-8 to UTF-16LE, URL query encoding, request-target and console escaping.
#include "core/text_codec.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace capsiphon {

// Turns text and bytes into the forms that UTF-16, URLs, request lines and consoles need. The
// functions keep no state between calls; what they share is this read-only digit table, mostly
// reached through i2a with a byte's high half first, then its low half. UTF8ToUTF16LE writes into
// the caller's buffer, while the others build a new text. is_utf8 and console_text both rely on
// utf8_sequence to tell a well-formed sequence from stray bytes.
const char hex[17] = "0123456789abcdef";

namespace {

// Stores one code unit at `out`, low byte first, whatever the host's byte order.
inline void put_unit(unsigned char* out, unsigned int unit) {
  out[0] = static_cast<unsigned char>(unit & 0xff);
  out[1] = static_cast<unsigned char>((unit >> 8) & 0xff);
}

}  // namespace

// A return of 0 does not mean that all input was used: the caller has to compare *inlen with the
// length it passed in.
int UTF8ToUTF16LE(unsigned char* outb, int* outlen, const unsigned char* in, int* inlen) {
  if (in == nullptr) {
    *outlen = 0;
    *inlen = 0;
    return 0;
  }
  // Positions are kept as counts, so no pointer is ever formed outside the buffers,
  // whatever the lengths handed in.
  const std::size_t in_size = *inlen > 0 ? static_cast<std::size_t>(*inlen) : 0;
  // An odd last byte of room stays unused: 5 bytes hold 2 units. A negative length counts as no
  // room.
  const std::size_t room = *outlen > 0 ? static_cast<std::size_t>(*outlen / 2) : 0;
  std::size_t at = 0;         // next input byte
  // Moves only after a sequence's units are written, so a break before that leaves the sequence
  // out of *inlen.
  std::size_t processed = 0;  // end of the last sequence handled completely
  std::size_t units = 0;      // units written
  int result = 0;

  while (at < in_size) {
    unsigned int d = in[at++];
    unsigned int c;
    std::size_t trailing;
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

    if (in_size - at < trailing) break;

    for (; trailing != 0; --trailing) {
      d = in[at++];
      if ((d & 0xC0) != 0x80) break;
      c = (c << 6) | (d & 0x3F);
    }

    if (c <= 0xFFFF) {
      if (room - units < 1) break;
      put_unit(outb + 2 * units, c);
      units += 1;
    } else if (c <= 0x10FFFF) {
      if (room - units < 2) break;
      // Surrogate pair: U+1F600 less 0x10000 is 0xF600, whose top bits 0x3D give D83D and low ten
      // bits 0x200 give DE00.
      c -= 0x10000;
      put_unit(outb + 2 * units, 0xD800 | (c >> 10));
      put_unit(outb + 2 * units + 2, 0xDC00 | (c & 0x03FF));
      units += 2;
    } else {
      break;
    }
    processed = at;
  }

  *outlen = static_cast<int>(2 * units);
  *inlen = static_cast<int>(processed);
  return result;
}

char i2a(char code) { return hex[code & 15]; }

char* urlencode(const char* pstr) {
  std::size_t n = std::strlen(pstr);
  // Each byte can grow to three, plus the NUL; this keeps 3 * n + 1 from wrapping to a small
  // allocation.
  if (n > (SIZE_MAX - 1) / 3) return nullptr;
  char* buf = static_cast<char*>(std::malloc(3 * n + 1));
  if (buf == nullptr) return nullptr;

  char* pbuf = buf;
  // Read as unsigned, because isalnum is undefined for negative values other than EOF.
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

std::string urlEncode(std::string data) {
  char* urldata = urlencode(data.c_str());
  if (urldata == nullptr) throw std::bad_alloc();
  std::string result(urldata);
  std::free(urldata);
  return result;
}

std::string hex_text(const std::string& bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  // The unsigned type keeps the table index from going negative for bytes from 0x80.
  for (unsigned char byte : bytes) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

std::string encode_request_target(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (unsigned char byte : text) {
    // A space or line break would end the target early and '#' would begin a fragment: "a b#"
    // becomes "a%20b%23".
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

namespace {

void append_escaped(std::string& out, unsigned char byte) {
  out += "\\x";
  out += i2a(static_cast<char>(byte >> 4));
  out += i2a(static_cast<char>(byte & 15));
}

// The length of the well-formed UTF-8 sequence at `text[at]` (2 to 4 bytes), or 0.
std::size_t utf8_sequence(const std::string& text, std::size_t at, unsigned* value) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  unsigned c;
  unsigned minimum;
  // C0 and C1 could only begin overlong forms, and F5 upwards only values above U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char d = static_cast<unsigned char>(text[at + i]);
    if ((d & 0xC0) != 0x80) return 0;
    c = (c << 6) | (d & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 is overlong, ED A0 80 is a surrogate, F4 90
  // 80 80 is 0x110000.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *value = c;
  return length;
}

}  // namespace

bool is_utf8(const std::string& text) {
  unsigned value = 0;
  for (std::size_t at = 0; at < text.size();) {
    // ASCII is taken here because utf8_sequence returns 0 for it.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
    } else if (std::size_t length = utf8_sequence(text, at, &value); length != 0) {
      at += length;
    } else {
      return false;
    }
  }
  return true;
}

std::string console_text(const std::string& text, bool terminal) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80 || !terminal) {
      const bool control =
          (byte < 0x20 && byte != '\r' && byte != '\n' && byte != '\t') || byte == 0x7F;
      if (control) {
        append_escaped(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    unsigned value = 0;
    const std::size_t length = utf8_sequence(text, at, &value);
    // The length is tested first, since `value` is set only on success. U+009B, bytes C2 9B, comes
    // out as "\xc2\x9b".
    if (length == 0 || value < 0xA0) {  // malformed, or a C1 control
      for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i)
        append_escaped(out, static_cast<unsigned char>(text[at + i]));
      // A malformed sequence costs one byte, so that scanning resumes at the next: E2 41 becomes
      // "\xe2A".
      at += length == 0 ? 1 : length;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace capsiphon
