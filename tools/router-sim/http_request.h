// Reading an HTTP/1.0 request: the request line, query parameters and the log form of its bytes.
#pragma once

#include <optional>
#include <string>

namespace router_sim {

// Position just past the first CR LF CR LF in `data`, or std::string::npos.
size_t find_header_end(const std::string& data);

struct RequestLine {
  std::string method;
  std::string path;   // The target up to '?'.
  std::string query;  // The target after '?', still encoded; empty when there is none.
  std::string version;
};

// Splits the first line of `request`; false when it is not "METHOD TARGET VERSION".
bool parse_request_line(const std::string& request, RequestLine& out);

// The value of header field `name` (matched without regard to case) in `header`, with
// surrounding blanks removed; nullopt when the field is missing.
std::optional<std::string> header_field(const std::string& header, const std::string& name);

// Form decoding: %XX becomes the byte, '+' a space. Malformed escapes are kept as they are.
std::string percent_decode(const std::string& text);

// The decoded value of the first parameter called `name` in `query`, if there is one.
std::optional<std::string> query_param(const std::string& query, const std::string& name);

// `bytes` on one line: backslash, CR, LF and TAB as \\ \r \n \t, other control
// bytes and bytes from 0x7f up as \xNN, printable ASCII unchanged.
std::string escape_for_log(const std::string& bytes);

}  // namespace router_sim
