// Text encoders: UTF-8 to UTF-16LE, URL query encoding, request-target and console escaping.
#pragma once

#include <string>

namespace capsiphon {

// The lowercase hex digits.
extern const char hex[17];

// Converts UTF-8 bytes to UTF-16LE code units in `outb`, as far as input and room
// allow. On entry *outlen is the room in bytes and *inlen the input length; on return
// they hold the bytes written and the input bytes consumed. A sequence that is cut
// off at the end or does not fit is not consumed. Returns -2 when a byte that cannot
// begin a sequence stands where one begins, 0 otherwise.
int UTF8ToUTF16LE(unsigned char* outb, int* outlen, const unsigned char* in, int* inlen);

// The hex digit for the low four bits of `code`.
char i2a(char code);

// Encodes a NUL-terminated text for a URL query: letters, digits and "-_.~" stay,
// space becomes '+', every other byte %xx. Returns a malloc'ed text that the caller
// frees, or null when the buffer cannot be had.
char* urlencode(const char* pstr);
// The same for a string; throws std::bad_alloc when memory runs out.
std::string urlEncode(std::string data);

// The bytes of `bytes` as lowercase hex digits, two per byte.
std::string hex_text(const std::string& bytes);

// Escapes what cannot stand in an HTTP request target as %xx: control bytes, space,
// DEL, '#' and bytes from 0x80. Everything else, '&', '=' and '%' included, stays,
// so a ready-made query passes unchanged.
std::string encode_request_target(const std::string& text);

// True when `text` is well-formed UTF-8: no stray or missing continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string& text);

// Text from the network made safe for the console: control bytes other than CR, LF
// and TAB (C0, DEL, and for a terminal also the C1 controls) become a visible "\xNN",
// so that a device cannot send escape sequences to the user's terminal. For a
// terminal, bytes that are not part of well-formed UTF-8 are shown the same way.
// Everything else stays byte for byte.
std::string console_text(const std::string& text, bool terminal);

}  // namespace capsiphon
