// Finding the header's end: every way of cutting CR LF CR LF across chunks.
#include "core/header_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace capsiphon {
namespace {

struct scan_case {
  const char* name;
  std::vector<std::string> chunks;
  int chunk_of_end;  // index of the chunk in which the end is reported
  // Counted from the start of that chunk, not of the stream. It equals the chunk's size when the
  // body begins with the next chunk.
  int start;         // the position reported there
};

// GoogleTest finds this overload by the argument's type and shows a failing case by its name.
void PrintTo(const scan_case& c, std::ostream* os) { *os << c.name; }

class HeaderScanCases : public testing::TestWithParam<scan_case> {};

TEST_P(HeaderScanCases, ReportsTheFirstBodyBytePosition) {
  const scan_case& c = GetParam();
  // One scan takes all chunks, because a match that is half done at a chunk's end has to go on in
  // the next. After the end is reported, feed() must return -1 again, even for another CR LF CR
  // LF.
  header_scan scan;
  for (int i = 0; i < static_cast<int>(c.chunks.size()); ++i) {
    int start = scan.feed(c.chunks[i].data(), c.chunks[i].size());
    EXPECT_EQ(start, i == c.chunk_of_end ? c.start : -1) << "chunk " << i;
  }
}

// In cr_restarts_match the CR at index 4 breaks a match of three bytes but begins a new one, which
// ends at index 7, so the body starts at 8. In partial_then_other the "x" throws the match away
// completely.
INSTANTIATE_TEST_SUITE_P(
    Cuts, HeaderScanCases,
    testing::Values(scan_case{"one_chunk", {"HTTP/1.0 200 OK\r\n\r\nbody"}, 0, 19},
                    scan_case{"ends_with_chunk", {"H\r\n\r\n", "body"}, 0, 5},
                    scan_case{"split_1_3", {"H\r", "\n\r\nbody"}, 1, 3},
                    scan_case{"split_2_2", {"H\r\n", "\r\nbody"}, 1, 2},
                    scan_case{"split_3_1", {"H\r\n\r", "\nbody"}, 1, 1},
                    scan_case{"byte_by_byte", {"\r", "\n", "\r", "\n", "x"}, 3, 1},
                    scan_case{"first_of_two", {"H\r\n\r\nbo\r\n\r\ndy"}, 0, 5},
                    scan_case{"body_terminator_later", {"H\r\n\r\n", "\r\n\r\n"}, 0, 5},
                    scan_case{"cr_restarts_match", {"H\r\n\r\r\n\r\nb"}, 0, 8},
                    scan_case{"partial_then_other", {"H\r\n\r", "x\r\n", "\r\nb"}, 2, 2},
                    scan_case{"short_chunks", {"a", "bc", "\r\n"}, -1, -1},
                    scan_case{"nul_bytes", {std::string("H\0\r\n\r\n\0", 7)}, 0, 6}),
    [](const testing::TestParamInfo<scan_case>& info) { return info.param.name; });

TEST(HeaderScan, AgreesWithASearchOverTheWholeStreamForRandomCuts) {
  std::mt19937 rng(99);
  // With just three characters, terminators and near misses are common in streams of up to 39
  // bytes.
  const char alphabet[] = {'\r', '\n', 'a'};
  for (int round = 0; round < 2000; ++round) {
    std::string stream(rng() % 40, '\0');
    for (char& ch : stream) ch = alphabet[rng() % 3];
    const std::size_t end = stream.find("\r\n\r\n");

    header_scan scan;
    std::size_t at = 0;
    std::size_t found = std::string::npos;
    while (at < stream.size()) {
      std::size_t size = std::min<std::size_t>(1 + rng() % 6, stream.size() - at);
      int start = scan.feed(stream.data() + at, size);
      if (start != -1) {
        ASSERT_EQ(found, std::string::npos) << "reported twice";
        found = at + static_cast<std::size_t>(start);
      }
      // Feeding goes on after the end was found, so that a second report would be caught.
      at += size;
    }
    // npos is passed on as it is, since adding 4 would wrap it round to 3.
    ASSERT_EQ(found, end == std::string::npos ? end : end + 4) << stream;
  }
}

TEST(HeaderScan, EmptyChunkKeepsAPartialMatch) {
  header_scan scan;
  EXPECT_EQ(scan.feed("x\r\n", 3), -1);
  // If an empty chunk reset the match, the CR LF that follows would no longer complete it.
  EXPECT_EQ(scan.feed("", 0), -1);
  EXPECT_EQ(scan.feed("\r\n", 2), 2);
  EXPECT_TRUE(scan.done());
}

TEST(StatusLine, OnlyA200StatusIsOk) {
  // The status must be exactly 200, so 2000 fails, and a line without its end is not ok even when
  // its text is. A line that never ends is complete once it reaches the limit, which keeps the
  // stored text bounded.
  const struct {
    std::vector<std::string> chunks;
    bool complete;
    std::string text;
    bool ok;
  } table[] = {
      {{"HTTP/1.0 200 OK\r\nContent-Type: x\r\n\r\n"}, true, "HTTP/1.0 200 OK", true},
      {{"HTTP/1.1 200\r\n"}, true, "HTTP/1.1 200", true},
      {{"HT", "TP/1.0 2", "00 OK\r", "\n"}, true, "HTTP/1.0 200 OK", true},
      {{"HTTP/1.0 403 Forbidden\r\n\r\n"}, true, "HTTP/1.0 403 Forbidden", false},
      {{"HTTP/1.0 2000 OK\r\n"}, true, "HTTP/1.0 2000 OK", false},
      {{"HTTP/1.0 20"}, false, "HTTP/1.0 20", false},
      {{"HTTP/1.0 200 OK"}, false, "HTTP/1.0 200 OK", false},
      {{"ICY 200 OK\r\n"}, true, "ICY 200 OK", false},
      {{"\r\n"}, true, "", false},
      {{std::string(300, 'x')}, true, std::string(status_line::limit, 'x'), false},
  };
  for (const auto& row : table) {
    status_line line;
    for (const std::string& chunk : row.chunks) line.feed(chunk.data(), chunk.size());
    EXPECT_EQ(line.complete(), row.complete) << row.text;
    EXPECT_EQ(line.text(), row.text);
    EXPECT_EQ(line.ok(), row.ok) << row.text;
  }
}

}  // namespace
}  // namespace capsiphon
