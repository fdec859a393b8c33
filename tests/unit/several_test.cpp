// Several captures into one pcapng stream: reply headers, pcap file headers, interfaces and order.
#include "core/several.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "canned_connection.h"

namespace capsiphon::several {
namespace {

// Builds pcap replies in memory, sends them through a capture_set and reads the resulting pcapng
// back as short strings, so one comparison covers both order and content. Most cases go through
// run(), which wires connections, settings and listener together, calls start(), and goes on to
// the merge only if that reports ready. pcap() makes the input and blocks() decodes the output.
// The waiting is replaced by functions that return at once, so the results depend on the data and
// not on timing.
void put32(std::string& out, std::uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i));
}

// A pcap stream: `magic` in the byte order `big`, link type `link`, one record of
// `size` bytes (filled with `fill`) per timestamp (seconds, fraction).
std::string pcap(std::uint32_t magic, bool big, std::uint32_t link,
                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& stamps,
                 std::size_t size, char fill) {
  std::string out;
  put32(out, magic, big);
  // Format version 2.4 as two 16-bit numbers. The explicit length keeps the zero bytes, at which
  // the literal would otherwise end.
  out += big ? std::string("\0\2\0\4", 4) : std::string("\2\0\4\0", 4);
  put32(out, 0, big);
  put32(out, 0, big);
  put32(out, 65535, big);
  put32(out, link, big);
  for (const auto& [seconds, fraction] : stamps) {
    put32(out, seconds, big);
    put32(out, fraction, big);
    // The captured and the original length are equal, so no packet counts as shortened. With these
    // 16 bytes of header, a record takes 16 + size bytes.
    put32(out, static_cast<std::uint32_t>(size), big);
    put32(out, static_cast<std::uint32_t>(size), big);
    out += std::string(size, fill);
  }
  return out;
}

const std::string ok_head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

class collected : public relay::sink {
 public:
  // Takes all it is given at once, so the set never has to wait for this sink.
  relay::io_result write(const char* data, std::size_t size) override {
    bytes.append(data, size);
    return {relay::step::done, size};
  }
  relay::step wait() override { return relay::step::done; }
  std::string error() const override { return ""; }
  std::string bytes;
};

relay::io_result always_ready(const std::vector<relay::source*>&, relay::sink*, bool, int) {
  return {relay::step::done, 0};
}

struct heard : listener {
  void chunk(std::size_t index, std::size_t, int, std::int64_t total) override {
    // Streams may report in any order, so the list grows to the highest index seen. Each call
    // overwrites the total, which leaves the last one reported.
    totals.resize(std::max(totals.size(), index + 1));
    totals[index] = total;
  }
  void capture_ended(std::size_t index, const capture_end& end) override {
    // A stream that ends well has no detail and gives just "0 "; the space is part of the expected
    // texts.
    endings.push_back(std::to_string(index) + (end.not_pcap ? " not pcap: " : " ") + end.detail);
  }
  std::vector<std::int64_t> totals;
  std::vector<std::string> endings;
};

// The blocks of a pcapng stream as "SHB", "IDB link name" and "EPB id fill-byte".
std::vector<std::string> blocks(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Copies the bytes because a block's offset in the string promises no alignment for a direct
  // 32-bit read.
  auto u32 = [&s](std::size_t i) {
    std::uint32_t v;
    std::memcpy(&v, s.data() + i, 4);
    return v;
  };
  // Twelve bytes is the smallest block: its type and its length, which is repeated at the end.
  while (at + 12 <= s.size()) {
    const std::uint32_t type = u32(at), length = u32(at + 4);
    if (type == 0x0A0D0D0A) out.push_back("SHB");
    if (type == 1) {
      // Options start 16 bytes into an interface block, each with a code, a length and then its
      // value. This reads the first option only, so the name has to be written first.
      const std::uint16_t name_length = static_cast<std::uint16_t>(u32(at + 16 + 2) & 0xffff);
      out.push_back("IDB " + std::to_string(u32(at + 8) & 0xffff) + " " +
                    s.substr(at + 20, name_length));
    }
    // The packet data starts 28 bytes into the block, after interface, timestamp and two lengths.
    // Its first byte is the fill letter, which tells which stream the packet came from.
    if (type == 6) out.push_back("EPB " + std::to_string(u32(at + 8)) + " " + s[at + 28]);
    at += length;
  }
  return out;
}

struct run_result {
  capture_set::start_result started;
  std::vector<std::string> written;
  heard ears;
  std::size_t failed;
};

run_result run(const std::vector<std::string>& replies, std::size_t piece) {
  std::vector<std::unique_ptr<session::connection>> streams;
  std::vector<interface_text> texts;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    streams.push_back(std::make_unique<canned>(replies[i], piece));
    texts.push_back({"if" + std::to_string(i), "router query"});
  }
  run_result out;
  settings how;
  how.read_size = 512;
  how.start_timeout_ms = 1000;
  how.merge.wait_ms = 3600 * 1000;  // the order comes from the data alone, never the clock
  how.version = "1.0";
  // The set takes over the connections and texts but reports to the listener by reference, so the
  // listener has to outlive it.
  capture_set set(std::move(streams), std::move(texts), how, always_ready, out.ears);
  out.started = set.start();
  if (out.started == capture_set::start_result::ready) {
    collected sink;
    EXPECT_EQ(set.run(sink).how, relay::ending::closed);
    out.written = blocks(sink.bytes);
  }
  // Read last, because a stream can also fail during the merge, after start() has succeeded.
  out.failed = set.failed();
  return out;
}

TEST(CaptureSet, MergesStreamsOfEachFormInTimeOrderWhateverTheCuts) {
  const std::string micro = pcap(0xa1b2c3d4, false, 1, {{10, 1}, {12, 0}}, 60, 'a');
  // The other byte order, link type and time unit: this magic number means nanoseconds. The packet
  // at 11.999999999 s must still come before the one at 12 s of the microsecond stream.
  const std::string nano = pcap(0xa1b23c4d, true, 101, {{10, 500}, {11, 999999999}}, 40, 'b');
  // Pieces of one byte split the reply header, file header and records at every possible place.
  for (std::size_t piece : {1, 7, 100, 4096}) {
    SCOPED_TRACE(piece);
    run_result r = run({ok_head + micro, ok_head + nano}, piece);
    ASSERT_EQ(r.started, capture_set::start_result::ready);
    // a's first packet (10 s + 1 us) is later than b's (10 s + 500 ns).
    EXPECT_EQ(r.written, (std::vector<std::string>{"SHB", "IDB 1 if0", "IDB 101 if1", "EPB 1 b",
                                                   "EPB 0 a", "EPB 1 b", "EPB 0 a"}));
    // The totals include the HTTP reply header, not just the capture behind it.
    EXPECT_EQ(r.ears.totals,
              (std::vector<std::int64_t>{static_cast<std::int64_t>(ok_head.size() + micro.size()),
                                         static_cast<std::int64_t>(ok_head.size() + nano.size())}));
    // Which of the two streams ends first is not part of the promise, so the order is removed
    // before comparing.
    std::sort(r.ears.endings.begin(), r.ears.endings.end());
    EXPECT_EQ(r.ears.endings, (std::vector<std::string>{"0 ", "1 "}));
    EXPECT_EQ(r.failed, 0u);
  }
}

TEST(CaptureSet, BadOrCutStreamsEndAloneAndLaterOnesMoveUp) {
  const std::string good = pcap(0xa1b2c3d4, false, 1, {{1, 0}, {2, 0}}, 20, 'g');
  const std::string cut = pcap(0xa1b2c3d4, false, 1, {{1, 5}, {1, 6}}, 20, 'c');
  const std::string html = "<html><body>no capture here</body></html>";
  // Three bytes short: the last record is 16 + 20 = 36 bytes long, of which 33 arrive, the number
  // named in the ending below.
  run_result r = run({ok_head + html, ok_head + good, ok_head + cut.substr(0, cut.size() - 3)}, 64);
  ASSERT_EQ(r.started, capture_set::start_result::ready);
  // The HTML reply gets no interface block, so if1 becomes interface 0 and if2 interface 1. The
  // listener still hears the original indexes, 0 and 2. The whole first record of the cut stream
  // is kept.
  EXPECT_EQ(r.written, (std::vector<std::string>{"SHB", "IDB 1 if1", "IDB 1 if2", "EPB 0 g",
                                                 "EPB 1 c", "EPB 0 g"}));
  ASSERT_EQ(r.ears.endings.size(), 3u);
  EXPECT_EQ(r.ears.endings[0].rfind("0 not pcap: ", 0), 0u) << r.ears.endings[0];
  EXPECT_EQ(r.ears.endings[2], "2 not pcap: the stream ended 33 bytes into a record");
  EXPECT_EQ(r.failed, 2u);

  // A reply header that never ends and a body too short for a file header.
  r = run({"HTTP/1.0 200 OK\r\nX: y", ok_head + good.substr(0, 10)}, 64);
  // With no stream left there is nothing to merge. The first ending lacks "not pcap" because its
  // body was never reached; the second had 10 of the 24 bytes of a file header.
  EXPECT_EQ(r.started, capture_set::start_result::none_left);
  EXPECT_EQ(r.ears.endings, (std::vector<std::string>{
                                "0 ", "1 not pcap: the stream ended before its file header"}));
  EXPECT_EQ(r.failed, 2u);
}

TEST(CaptureSet, ARefusalStopsBeforeAnythingIsWritten) {
  const std::string good = pcap(0xa1b2c3d4, false, 1, {{1, 0}}, 20, 'g');
  run_result r = run({ok_head + good, "HTTP/1.0 403 Forbidden\r\n\r\n"}, 512);
  EXPECT_EQ(r.started, capture_set::start_result::refused);
  // Only the refused stream reports an ending, with the status line as its detail.
  EXPECT_EQ(r.ears.endings, (std::vector<std::string>{"1 HTTP/1.0 403 Forbidden"}));
  EXPECT_TRUE(r.written.empty());
}

// Every source is left unwatched and the sink has nothing to take: only the clock could
// end such a wait, which the run must never need.
bool stalled = false;
relay::io_result ready_unless_stalled(const std::vector<relay::source*>& sources, relay::sink*,
                                      bool room, int) {
  // A null entry stands for a source that is not watched. The wait still returns done, so the run
  // finishes and the test reads the flag afterwards.
  if (!room && std::all_of(sources.begin(), sources.end(), [](auto* s) { return !s; }))
    stalled = true;
  return {relay::step::done, 0};
}

TEST(CaptureSet, AMergePastItsByteLimitShedsWithoutWaiting) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> early, late;
  // All early packets lie in second 1 and all late ones in second 2, so a strict merge would have
  // to hold the early ones back until the late stream shows its first packet.
  for (std::uint32_t i = 0; i < 50; ++i) {
    early.push_back({1, i});
    late.push_back({2, i});
  }
  std::vector<std::unique_ptr<session::connection>> streams;
  // The early stream comes whole at once, the late one in small pieces.
  streams.push_back(
      std::make_unique<canned>(ok_head + pcap(0xa1b2c3d4, false, 1, early, 100, 'e'), 4096));
  streams.push_back(
      std::make_unique<canned>(ok_head + pcap(0xa1b2c3d4, false, 1, late, 100, 'l'), 16));
  heard ears;
  settings how;
  how.read_size = 4096;
  // Far below the 50 * 116 = 5800 bytes of early records, so the limit is reached while the late
  // stream is still arriving in small pieces.
  how.merge.bytes = 1000;
  how.merge.wait_ms = 3600 * 1000;
  how.output_limit = 512;
  // Reset here because the flag is a global, which the plain wait function can reach without a
  // parameter.
  stalled = false;
  capture_set set(std::move(streams), {{"e", ""}, {"l", ""}}, how, ready_unless_stalled, ears);
  ASSERT_EQ(set.start(), capture_set::start_result::ready);
  collected sink;
  EXPECT_EQ(set.run(sink).how, relay::ending::closed);
  EXPECT_FALSE(stalled);
  const std::vector<std::string> written = blocks(sink.bytes);
  // Going past the limit must lose no packet. Only the counts are compared, not the order.
  EXPECT_EQ(std::count(written.begin(), written.end(), "EPB 0 e"), 50);
  EXPECT_EQ(std::count(written.begin(), written.end(), "EPB 1 l"), 50);
}

TEST(InterfaceName, IsTheQuerysInterfaceIdElseTheWholeQuery) {
  // The value of iface or ifaceorminor, up to the next &. The key has to match whole, so
  // "xiface=a" is passed over. A key with an empty value gives an empty name, not the whole query.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ifaceorminor=1-lan&snaplen=", "1-lan"},
      {"snaplen=64&iface=2-1", "2-1"},
      {"iface=lan", "lan"},
      {"xiface=a&iface=b", "b"},
      {"snaplen=1600", "snaplen=1600"},
      {"ifaceorminor=", ""},
  };
  for (const auto& [query, name] : cases) EXPECT_EQ(interface_name(query), name) << query;
}

}  // namespace
}  // namespace capsiphon::several
