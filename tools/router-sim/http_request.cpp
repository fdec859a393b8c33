// Reading an HTTP/1.0 request: the request line, query parameters and the log form of its bytes.
#include "http_request.h"

#include <cstdint>

#include "hex.h"

namespace router_sim {
namespace {

// Works on request text that the server has already received, keeping no state between calls. The
// server uses find_header_end to know when the header is complete, then takes the path and query
// from parse_request_line and a POST body's length from header_field. query_param splits the
// still-encoded parameters and decodes them through percent_decode, while escape_for_log turns the
// raw bytes into one log line.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

size_t find_header_end(const std::string& data) {
  size_t at = data.find("\r\n\r\n");
  // The added 4 counts the blank line into the header: a match at 14 gives 18, where the body
  // starts.
  return at == std::string::npos ? at : at + 4;
}

bool parse_request_line(const std::string& request, RequestLine& out) {
  size_t line_end = request.find("\r\n");
  std::string line = request.substr(0, line_end);
  size_t first_space = line.find(' ');
  if (first_space == std::string::npos) return false;
  size_t second_space = line.find(' ', first_space + 1);
  if (second_space == std::string::npos) return false;
  out.method = line.substr(0, first_space);
  std::string target = line.substr(first_space + 1, second_space - first_space - 1);
  // Everything after the second space lands here, further spaces included. The fields of `out` may
  // be filled even when the result is false.
  out.version = line.substr(second_space + 1);
  size_t question = target.find('?');
  out.path = target.substr(0, question);
  out.query = question == std::string::npos ? "" : target.substr(question + 1);
  return !out.method.empty() && !out.path.empty() && !out.version.empty();
}

std::optional<std::string> header_field(const std::string& header, const std::string& name) {
  // The request line comes first and is no field.
  size_t start = header.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    size_t end = header.find("\r\n", start);
    std::string line = header.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos && same_ignoring_case(line.substr(0, colon), name)) {
      size_t first = line.find_first_not_of(" \t", colon + 1);
      size_t last = line.find_last_not_of(" \t");
      // A field with nothing but blanks after its colon is present with an empty value, unlike a
      // missing one.
      return first == std::string::npos ? "" : line.substr(first, last - first + 1);
    }
    // `end` is at the CR LF that closes this line, which the next round skips; npos ends the loop.
    start = end;
  }
  return std::nullopt;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // Only a literal plus becomes a space; %2B still yields '+'.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      // For %41 this is 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> query_param(const std::string& query, const std::string& name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t equals = pair.find('=');
    // Decoding follows the split, so an encoded %26 or %3D stays part of its key or value.
    std::string key = percent_decode(pair.substr(0, equals));
    if (key == name)
      return equals == std::string::npos ? "" : percent_decode(pair.substr(equals + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::string escape_for_log(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // A plain char may be signed, so the range test and the shifts need the unsigned value.
    auto byte = static_cast<uint8_t>(c);
    if (c == '\\') {
      // Doubling the backslash keeps a literal \n in the request distinct from an escaped line
      // feed.
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace router_sim
