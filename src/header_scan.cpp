// Finding the end of an HTTP header (CR LF CR LF) in a stream received in chunks.
#include "header_scan.h"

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

}  // namespace capsiphon
