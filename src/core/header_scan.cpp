// Reading the head of an HTTP reply received in chunks: its status line and the end of its header.
#include "core/header_scan.h"

#include <cstring>

namespace capsiphon {

int header_scan::feed(const char* chunk, std::size_t size) {
  static const char terminator[] = "\r\n\r\n";
  if (done()) return -1;
  for (std::size_t i = 0; i < size; ++i) {
    char byte = chunk[i];
    if (byte == terminator[matched_]) {
      if (++matched_ == 4) return static_cast<int>(i + 1);
    } else {
      // A CR that breaks a partial match may itself begin a new one.
      matched_ = byte == '\r' ? 1 : 0;
    }
  }
  return -1;
}

bool status_line::feed(const char* chunk, std::size_t size) {
  if (complete_) return true;
  const char* end = static_cast<const char*>(std::memchr(chunk, '\n', size));
  std::size_t take = end != nullptr ? static_cast<std::size_t>(end - chunk) : size;
  if (take > limit - text_.size()) take = limit - text_.size();
  text_.append(chunk, take);
  complete_ = end != nullptr || text_.size() == limit;
  if (complete_ && !text_.empty() && text_.back() == '\r') text_.pop_back();
  return complete_;
}

bool status_line::ok() const {
  // "HTTP/1.0 200 OK": the version, one space, the code, then a space or the line's end.
  static const char prefix[] = "HTTP/1.";
  const std::size_t n = sizeof prefix - 1;
  return complete_ && text_.size() >= n + 5 && text_.compare(0, n, prefix) == 0 &&
         text_[n] >= '0' && text_[n] <= '9' && text_.compare(n + 1, 4, " 200") == 0 &&
         (text_.size() == n + 5 || text_[n + 5] == ' ');
}

}  // namespace capsiphon
