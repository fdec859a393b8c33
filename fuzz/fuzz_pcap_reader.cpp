// Fuzzes pcap_reader: fed in chunks, it must yield what it yields for the whole stream at once,
// and that must be what a plain reading of the format gives.
//
// Input: [n] [size 1] ... [size n] [stream...], as for fuzz_header_scan: the low four bits
// of the first byte give the number n of chunk sizes (0-255 each) that follow; the rest is
// the stream, and what the sizes leave over is one more chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "core/pcap_reader.h"

namespace {

struct result {
  bool header = false;
  std::string raw_header;
  std::uint16_t link_type = 0;
  std::uint32_t snaplen = 0;
  bool nanoseconds = false, big_endian = false, modified = false;
  std::vector<std::string> records;  // lengths, timestamp and extras, then the data
  bool error = false;
  std::size_t pending = 0;
};

std::string describe(const capsiphon::pcap_record& r) {
  std::string out = std::to_string(r.timestamp) + "/" + std::to_string(r.captured_length) + "/" +
                    std::to_string(r.original_length) + "/" + std::to_string(r.packet_type) + "/" +
                    std::to_string(r.interface_index) + "/" + std::to_string(r.protocol) + ":";
  out.append(reinterpret_cast<const char*>(r.data), r.captured_length);
  return out;
}

result read(const std::string& stream, const std::vector<std::size_t>& sizes) {
  result out;
  capsiphon::pcap_reader reader;
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    // A heap block of exactly the chunk's size, so that ASan sees any read past its end.
    std::unique_ptr<char[]> chunk(new char[size]);
    std::copy(stream.begin() + at, stream.begin() + at + size, chunk.get());
    at += size;
    reader.feed(chunk.get(), size);
    for (;;) {
      auto item = reader.next();
      if (item == capsiphon::pcap_reader::item::need_more) break;
      if (item == capsiphon::pcap_reader::item::error) {
        FUZZ_CHECK(!reader.error().empty());
        out.error = true;
        break;
      }
      if (item == capsiphon::pcap_reader::item::header) {
        FUZZ_CHECK(!out.header);
        out.header = true;
        const auto& h = reader.header();
        out.raw_header.assign(h.raw.begin(), h.raw.end());
        out.link_type = h.link_type;
        out.snaplen = h.snaplen;
        out.nanoseconds = h.nanoseconds;
        out.big_endian = h.big_endian;
        out.modified = h.modified;
      } else {
        FUZZ_CHECK(out.header);
        FUZZ_CHECK(reader.record().captured_length <= capsiphon::pcap_max_record_length);
        out.records.push_back(describe(reader.record()));
      }
    }
    if (out.error) break;
  }
  out.pending = out.error ? 0 : reader.pending();
  return out;
}

std::uint32_t get32(const std::string& s, std::size_t at, bool big) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(s[at + (big ? i : 3 - i)]);
    v = v << 8 | byte;
  }
  return v;
}

// The format read in the plainest way, over the whole stream.
result reference(const std::string& s) {
  result out;
  if (s.size() < 24) {
    out.pending = s.size();
    return out;
  }
  const std::uint32_t little = get32(s, 0, false), big = get32(s, 0, true);
  const std::uint32_t magics[] = {0xa1b2c3d4, 0xa1b23c4d, 0xa1b2cd34};
  std::uint32_t magic = 0;
  for (std::uint32_t m : magics) {
    if (little == m) magic = m;
    if (big == m) {
      magic = m;
      out.big_endian = true;
    }
  }
  if (magic == 0) {
    out.error = true;
    return out;
  }
  const bool b = out.big_endian;
  out.header = true;
  out.raw_header = s.substr(0, 24);
  out.nanoseconds = magic == 0xa1b23c4d;
  out.modified = magic == 0xa1b2cd34;
  out.snaplen = get32(s, 16, b);
  out.link_type = static_cast<std::uint16_t>(get32(s, 20, b));
  const std::size_t head = out.modified ? 24 : 16;
  std::size_t at = 24;
  while (s.size() - at >= head) {
    capsiphon::pcap_record r;
    r.captured_length = get32(s, at + 8, b);
    r.original_length = get32(s, at + 12, b);
    if (r.captured_length > 262144 || r.captured_length > r.original_length) {
      out.error = true;
      return out;
    }
    if (s.size() - at - head < r.captured_length) break;
    r.timestamp = std::uint64_t{get32(s, at, b)} * (out.nanoseconds ? 1000000000 : 1000000) +
                  get32(s, at + 4, b);
    if (out.modified) {
      r.interface_index = get32(s, at + 16, b);
      const auto hi = static_cast<std::uint8_t>(s[at + 20 + (b ? 0 : 1)]);
      const auto lo = static_cast<std::uint8_t>(s[at + 20 + (b ? 1 : 0)]);
      r.protocol = static_cast<std::uint16_t>(hi << 8 | lo);
      r.packet_type = static_cast<std::uint8_t>(s[at + 22]);
    }
    r.data = reinterpret_cast<const unsigned char*>(s.data() + at + head);
    out.records.push_back(describe(r));
    at += head + r.captured_length;
  }
  out.pending = s.size() - at;
  return out;
}

void check_same(const result& a, const result& b) {
  FUZZ_CHECK(a.header == b.header);
  FUZZ_CHECK(a.raw_header == b.raw_header);
  FUZZ_CHECK(a.link_type == b.link_type && a.snaplen == b.snaplen);
  FUZZ_CHECK(a.nanoseconds == b.nanoseconds && a.big_endian == b.big_endian &&
             a.modified == b.modified);
  FUZZ_CHECK(a.records == b.records);
  FUZZ_CHECK(a.error == b.error);
  FUZZ_CHECK(a.pending == b.pending);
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

  const result whole = read(stream, {stream.size()});
  check_same(whole, reference(stream));
  check_same(read(stream, sizes), whole);
  // Byte by byte is the cut that strains the holding of partial items the most.
  if (stream.size() <= 512)
    check_same(read(stream, std::vector<std::size_t>(stream.size(), 1)), whole);
  return 0;
}
