// The unit tests' one check of progress lines: what holds whatever the console took of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace capsiphon {

// One progress line as the console program writes it.
inline std::string progress_line(std::size_t received, int start, std::int64_t total) {
  char line[96];
  std::snprintf(line, sizeof line, "bytes received %zu  start=%d  total=%lld\n", received, start,
                static_cast<long long>(total));
  return line;
}

// Checks the progress lines in `console` (other lines are passed over). The console may
// leave lines out when standard output does not keep up; the note "(N progress lines left
// out: ...)" then stands right before the next line shown. What must hold: every line is
// whole, with a chunk of 1 to `largest_chunk` bytes; two lines shown one after the other
// differ by exactly the later chunk, and by at least N bytes more where N were left out
// between them (so totals only grow); `start` is where the body begins in the chunk, for a
// header of `header_size` bytes; with `reply_size` >= 0, the last line's total is that
// whole reply.
inline testing::AssertionResult progress_holds(const std::string& console, std::int64_t header_size,
                                               std::int64_t reply_size, std::size_t largest_chunk) {
  static const std::string note_tail = " progress lines left out: the console did not take them)";
  std::istringstream in(console);
  std::string line;
  std::int64_t before = 0;
  std::int64_t left_out = 0;
  bool shown = false;
  while (std::getline(in, line)) {
    if (left_out > 0 && line.rfind("bytes received", 0) != 0)
      return testing::AssertionFailure()
             << "a left-out note that no progress line follows: " << line;
    if (line.rfind("(", 0) == 0 && line.find(note_tail) != std::string::npos) {
      char* end = nullptr;
      left_out = std::strtoll(line.c_str() + 1, &end, 10);
      if (left_out < 1 || end != line.c_str() + line.size() - note_tail.size())
        return testing::AssertionFailure() << "a broken left-out note: " << line;
      continue;
    }
    if (line.rfind("bytes received", 0) != 0) continue;
    unsigned long long received = 0;
    int start = 0;
    long long total = 0;
    if (std::sscanf(line.c_str(), "bytes received %llu  start=%d  total=%lld", &received, &start,
                    &total) != 3 ||
        progress_line(received, start, total) != line + "\n")
      return testing::AssertionFailure() << "a broken progress line: " << line;
    if (received < 1 || received > largest_chunk)
      return testing::AssertionFailure() << "chunk size out of range: " << line;
    if (left_out == 0 && total != before + static_cast<std::int64_t>(received))
      return testing::AssertionFailure()
             << "total " << total << " after " << before << " with no line left out: " << line;
    if (total < before + static_cast<std::int64_t>(received) + left_out)
      return testing::AssertionFailure() << "total " << total << " after " << before << " and "
                                         << left_out << " chunks left out: " << line;
    const std::int64_t chunk_begins = total - static_cast<std::int64_t>(received);
    const std::int64_t expected = total < header_size          ? -1
                                  : chunk_begins < header_size ? header_size - chunk_begins
                                                               : 0;
    if (start != expected)
      return testing::AssertionFailure() << "start should be " << expected << ": " << line;
    before = total;
    left_out = 0;
    shown = true;
  }
  if (!shown) return testing::AssertionFailure() << "no progress line";
  if (left_out > 0) return testing::AssertionFailure() << "the text ends with a left-out note";
  if (reply_size >= 0 && before != reply_size)
    return testing::AssertionFailure()
           << "the last total is " << before << ", the reply " << reply_size;
  return testing::AssertionSuccess();
}

}  // namespace capsiphon
