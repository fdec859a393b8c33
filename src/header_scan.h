// Finding the end of an HTTP header (CR LF CR LF) in a stream received in chunks.
#pragma once

#include <cstddef>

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

}  // namespace capsiphon
