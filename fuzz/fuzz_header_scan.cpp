// Fuzzes header_scan and status_line: fed in chunks, they must find what a whole-stream search
// finds.
//
// Input: [n] [size 1] ... [size n] [stream...]. The low four bits of the first byte
// give the number n of chunk sizes (0-255 each, so empty chunks happen) that follow;
// the rest is the stream. What the sizes leave over is one more chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "core/header_scan.h"

namespace {

struct chunk {
  std::size_t at;
  std::size_t size;
};

// Feeds one chunk from a heap block of exactly its size, so that ASan sees any read
// past the chunk's end.
int feed(capsiphon::header_scan& scan, const std::string& stream, const chunk& c) {
  std::unique_ptr<char[]> copy(new char[c.size]);
  for (std::size_t i = 0; i < c.size; ++i) copy[i] = stream[c.at + i];
  return scan.feed(copy.get(), c.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t cuts = data[0] & 15;
  if (size < 1 + cuts) return 0;
  const std::string stream(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

  std::vector<chunk> chunks;
  std::size_t at = 0;
  for (std::size_t i = 0; i < cuts; ++i) {
    std::size_t piece = std::min<std::size_t>(data[1 + i], stream.size() - at);
    chunks.push_back({at, piece});
    at += piece;
  }
  chunks.push_back({at, stream.size() - at});

  const std::size_t end = stream.find("\r\n\r\n");
  const std::size_t body = end == std::string::npos ? end : end + 4;

  capsiphon::header_scan scan;
  bool reported = false;
  for (const chunk& c : chunks) {
    FUZZ_CHECK(scan.done() == reported);
    int start = feed(scan, stream, c);
    // The header ends in the chunk that holds its last byte, body - 1.
    bool ends_here = body != std::string::npos && c.at < body && body <= c.at + c.size;
    if (ends_here) {
      FUZZ_CHECK(start >= 0);
      FUZZ_CHECK(static_cast<std::size_t>(start) == body - c.at);
      reported = true;
    } else {
      FUZZ_CHECK(start == -1);
    }
    FUZZ_CHECK(scan.done() == reported);
  }
  FUZZ_CHECK(reported == (body != std::string::npos));

  // The status line, fed the same chunks: the stream's first line (without CR LF), cut
  // at the limit, complete once its LF or the limit has come.
  capsiphon::status_line status;
  for (const chunk& c : chunks) status.feed(stream.data() + c.at, c.size);
  const std::size_t lf = stream.find('\n');
  std::string first = stream.substr(0, lf);
  const bool complete = lf != std::string::npos || first.size() >= capsiphon::status_line::limit;
  if (first.size() > capsiphon::status_line::limit) first.resize(capsiphon::status_line::limit);
  if (complete && !first.empty() && first.back() == '\r') first.pop_back();
  FUZZ_CHECK(status.complete() == complete);
  FUZZ_CHECK(status.text() == first);
  if (status.ok())
    FUZZ_CHECK(first.compare(0, 7, "HTTP/1.") == 0 && first.compare(8, 4, " 200") == 0 &&
               (first.size() == 12 || first[12] == ' '));

  // Whatever comes later, a terminator included, is body: the scan stays over. Before
  // its end, a terminator in a chunk of its own must be found.
  const std::string more = stream + "\r\n\r\n";
  int start = feed(scan, more, {stream.size(), 4});
  if (reported) {
    FUZZ_CHECK(start == -1);
  } else {
    const std::size_t late = more.find("\r\n\r\n") + 4;
    FUZZ_CHECK(late > stream.size() && late <= more.size());
    FUZZ_CHECK(start >= 0 && static_cast<std::size_t>(start) == late - stream.size());
  }
  FUZZ_CHECK(scan.done());
  FUZZ_CHECK(scan.feed("\r\n\r\n", 4) == -1);
  return 0;
}
