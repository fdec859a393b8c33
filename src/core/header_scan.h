// Reading the head of an HTTP reply received in chunks: its status line and the end of its header.
#pragma once

#include <cstddef>
#include <string>

namespace capsiphon {

// Looks for the first CR LF CR LF of a stream, also when its four bytes arrive in
// different chunks.
class header_scan {
 public:
  // Scans the next chunk. Returns the position in this chunk of the first byte behind
  // the header's end (which may be `size` when the header ends with the chunk), or -1
  // while the end has not been seen. Once it has been found, the scan is over and
  // further calls return -1.
  int feed(const char* chunk, std::size_t size);

  bool done() const { return matched_ == 4; }

 private:
  int matched_ = 0;  // how many bytes of CR LF CR LF end the stream scanned so far
};

// Collects the first line of a stream received in chunks: the reply's status line.
class status_line {
 public:
  // The longest line kept; a longer one counts as complete at this length.
  static constexpr std::size_t limit = 256;

  // Takes the next chunk; true once the line is complete (its LF arrived, or the limit).
  bool feed(const char* chunk, std::size_t size);

  bool complete() const { return complete_; }
  // The line without its CR LF.
  const std::string& text() const { return text_; }
  // True for a complete "HTTP/1.x 200" status line.
  bool ok() const;

 private:
  std::string text_;
  bool complete_ = false;
};

}  // namespace capsiphon
