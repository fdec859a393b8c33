// Fuzzes the URL encoders: only the allowed bytes come out, and they decode back to the input.
//
// Input: the text itself. urlencode sees it up to its first NUL byte (it takes a C
// string); encode_request_target sees all of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "check.h"
#include "core/text_codec.h"

namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool any_hex(char c) { return lower_hex(c) || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A byte that urlencode keeps as it is.
bool unreserved(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '_' || b == '.' || b == '~';
}

// A byte that cannot stand in a request target as it is.
bool needs_escape_in_target(unsigned char b) { return b <= 0x20 || b >= 0x7F || b == '#'; }

// Strict decoding of urlencode's output: '+' is a space, %xx (lowercase) a byte that
// had to be escaped, anything else an unreserved byte. Nothing when the text holds
// anything that urlencode would not have written.
std::optional<std::string> decode_query(const std::string& encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(encoded[i]);
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      if (!lower_hex(encoded[i + 1]) || !lower_hex(encoded[i + 2])) return std::nullopt;
      unsigned char b =
          static_cast<unsigned char>(hex_value(encoded[i + 1]) << 4 | hex_value(encoded[i + 2]));
      if (unreserved(b) || b == ' ' || b == 0) return std::nullopt;  // needless escape
      out += static_cast<char>(b);
      i += 2;
    } else if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Percent-decoding as a server reads a request target: %XX (either case) is a byte,
// a '%' without two hex digits behind it is itself.
std::string decode_target(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && any_hex(text[i + 1]) && any_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void check_urlencode(const std::string& text) {
  char* encoded = capsiphon::urlencode(text.c_str());
  FUZZ_CHECK(encoded != nullptr);
  const std::string result(encoded);
  std::free(encoded);
  // The buffer is 3n + 1 bytes; ASan catches a write past it, this a wrong count.
  FUZZ_CHECK(result.size() <= 3 * text.size());
  const std::optional<std::string> decoded = decode_query(result);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == text);
  FUZZ_CHECK(capsiphon::urlEncode(text) == result);
}

void check_request_target(const std::string& text) {
  const std::string result = capsiphon::encode_request_target(text);
  std::size_t escaped = 0;
  for (unsigned char b : text) escaped += needs_escape_in_target(b);
  FUZZ_CHECK(result.size() == text.size() + 2 * escaped);
  for (unsigned char b : result) FUZZ_CHECK(!needs_escape_in_target(b));
  // Escapes already in the text pass unchanged, so the target means what the text
  // meant: both decode to the same bytes.
  FUZZ_CHECK(decode_target(result) == decode_target(text));
  // Read back alongside the text, the target gives the text byte for byte: each byte
  // is either itself or, exactly when it has to be, its lowercase %xx escape. (The
  // sizes agree, checked above, so this stays inside `result`.)
  std::size_t at = 0;
  for (unsigned char b : text) {
    if (needs_escape_in_target(b)) {
      FUZZ_CHECK(result[at] == '%' && lower_hex(result[at + 1]) && lower_hex(result[at + 2]));
      FUZZ_CHECK((hex_value(result[at + 1]) << 4 | hex_value(result[at + 2])) == b);
      at += 3;
    } else {
      FUZZ_CHECK(static_cast<unsigned char>(result[at]) == b);
      at += 1;
    }
  }
  FUZZ_CHECK(at == result.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  check_urlencode(all.substr(0, std::strlen(all.c_str())));
  check_request_target(all);
  return 0;
}
