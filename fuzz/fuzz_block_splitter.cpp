// Fuzzes block_splitter: fed in chunks, it must yield what it yields for the whole stream at
// once, its blocks must be the stream's bytes in order, and its preamble the header blocks so far.
//
// Input: [n] [size 1] ... [size n] [stream...], as for fuzz_pcap_reader: the low four bits
// of the first byte give the number n of chunk sizes (0-255 each) that follow; the rest is
// the stream, and what the sizes leave over is one more chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "core/block_splitter.h"

namespace {

using capsiphon::block_splitter;

struct result {
  std::vector<std::string> blocks;  // the kind's number, then the bytes
  std::vector<std::string> preambles;
  bool error = false;
  std::size_t pending = 0;
  std::uint64_t packets = 0;
};

result split(const std::string& stream, const std::vector<std::size_t>& sizes) {
  result out;
  block_splitter s;
  std::string headers;  // the header blocks so far, as the preamble must hold them
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    // A heap block of exactly the chunk's size, so that ASan sees any read past its end.
    std::unique_ptr<char[]> chunk(new char[size]);
    std::copy(stream.begin() + at, stream.begin() + at + size, chunk.get());
    at += size;
    s.feed(chunk.get(), size);
    for (;;) {
      const block_splitter::item got = s.next();
      if (got == block_splitter::item::need_more) break;
      if (got == block_splitter::item::error) {
        FUZZ_CHECK(!s.error().empty());
        out.error = true;
        break;
      }
      FUZZ_CHECK(s.size() >= 12 || s.stream_form() == block_splitter::form::pcap);
      FUZZ_CHECK(s.preamble() == headers);
      const std::string bytes(s.data(), s.size());
      out.blocks.push_back(std::to_string(static_cast<int>(s.what())) + ":" + bytes);
      out.preambles.push_back(s.preamble());
      if (s.what() == block_splitter::kind::section ||
          s.what() == block_splitter::kind::file_header)
        headers = bytes;
      else if (s.what() == block_splitter::kind::interface)
        headers += bytes;
    }
    if (out.error) break;
  }
  out.pending = out.error ? 0 : s.pending();
  out.packets = s.packets();
  return out;
}

void check_same(const result& a, const result& b) {
  FUZZ_CHECK(a.blocks == b.blocks);
  FUZZ_CHECK(a.preambles == b.preambles);
  FUZZ_CHECK(a.error == b.error);
  FUZZ_CHECK(a.pending == b.pending);
  FUZZ_CHECK(a.packets == b.packets);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cuts = data[0] & 15;
  if (size < 1 + cuts) return 0;
  const std::string stream(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  for (std::size_t i = 0; i < cuts; ++i) {
    const std::size_t piece = std::min<std::size_t>(data[1 + i], stream.size() - at);
    sizes.push_back(piece);
    at += piece;
  }
  sizes.push_back(stream.size() - at);

  const result whole = split(stream, {stream.size()});
  // The blocks are the stream's bytes in order: without an error, they and what is pending
  // make up the whole stream.
  if (!whole.error) {
    std::size_t covered = 0;
    for (const std::string& b : whole.blocks) {
      const std::string bytes = b.substr(b.find(':') + 1);
      FUZZ_CHECK(stream.compare(covered, bytes.size(), bytes) == 0);
      covered += bytes.size();
    }
    FUZZ_CHECK(covered + whole.pending == stream.size());
  }
  check_same(split(stream, sizes), whole);
  if (stream.size() <= 512)
    check_same(split(stream, std::vector<std::size_t>(stream.size(), 1)), whole);
  return 0;
}
