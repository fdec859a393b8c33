// The relay's progress lines on the console: buffered while data flows, and never a brake on the
// relay.
#include "cli/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

namespace capsiphon {
namespace {

// Appends the decimal form of `value` at `out`; returns the end. printf's formatting is
// the largest cost of a line, and this is the relay's busiest path.
char* put_number(char* out, std::int64_t value) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  std::uint64_t rest = negative ? 0 - static_cast<std::uint64_t>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_text(char* out, const char* text) {
  const std::size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

}  // namespace

void progress_lines::append_line(std::size_t received, int start, std::int64_t total) {
  char* out = text_ + used_;
  if (label_ != 0) {
    *out++ = '[';
    out = put_number(out, label_);
    out = put_text(out, "] ");
  }
  out = put_text(out, "bytes received ");
  out = put_number(out, static_cast<std::int64_t>(received));
  out = put_text(out, "  start=");
  out = put_number(out, start);
  out = put_text(out, "  total=");
  out = put_number(out, total);
  *out++ = '\n';
  if (used_ == 0) oldest_ = std::chrono::steady_clock::now();
  used_ = static_cast<std::size_t>(out - text_);
}

void progress_lines::append_left_out() {
  used_ += static_cast<std::size_t>(
      std::snprintf(text_ + used_, capacity - used_,
                    "(%lld progress lines left out: the console did not take them)\n",
                    static_cast<long long>(left_out_)));
  left_out_ = 0;
}

void progress_lines::chunk(std::size_t received, int start, std::int64_t total) {
  last_received_ = received;
  last_start_ = start;
  last_total_ = total;
  last_label_ = label_;
  if (capacity - used_ < 2 * longest_line) flush();
  if (capacity - used_ < 2 * longest_line) {
    ++left_out_;
    last_shown_ = false;
    return;
  }
  if (left_out_ > 0) append_left_out();
  append_line(received, start, total);
  last_shown_ = true;
  // The clock is read every few lines only: while lines come that fast, a few more of
  // them take no noticeable time, and a run that waits writes them first (idle()).
  if (used_ >= block ||
      (++since_clock_ % clock_every == 0 && std::chrono::steady_clock::now() - oldest_ >= latest))
    flush();
}

void progress_lines::flush() {
  if (used_ == 0) return;
  const std::size_t taken = process::write_console_nowait(text_, used_);
  if (taken == 0) return;
  head_cut_ = text_[taken - 1] != '\n';
  std::memmove(text_, text_ + taken, used_ - taken);
  used_ -= taken;
  last_taken_ = std::chrono::steady_clock::now();
  if (used_ > 0) oldest_ = last_taken_;
}

// Waits a little for standard output to take more; false when the run was interrupted
// and standard output has taken nothing for `stall_limit`.
bool progress_lines::wait_for_console(bool interrupted) {
  constexpr int step_ms = 100;
  if (!interrupted && process::interrupted() == 0) {
    process::wait_console(step_ms);
    return true;
  }
  const auto left = stall_limit - (std::chrono::steady_clock::now() - last_taken_);
  const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (left_ms <= 0) return false;
  process::wait_console(static_cast<int>(std::min<long long>(left_ms, step_ms)));
  return true;
}

// Makes room by giving up the unwritten lines: a line already written in part is kept
// whole, and the lines given up count as left out.
void progress_lines::drop_unwritten() {
  const char* const end = text_ + used_;
  const char* line = text_;
  if (head_cut_) {
    const void* cut_end = std::memchr(text_, '\n', used_);
    line = cut_end != nullptr ? static_cast<const char*>(cut_end) + 1 : end;
  }
  const std::size_t kept = static_cast<std::size_t>(line - text_);
  while (line < end) {
    // A note of lines left out stands for as many lines as it counts.
    left_out_ += *line == '(' ? std::strtoll(line + 1, nullptr, 10) : 1;
    const void* line_end = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
    line = line_end != nullptr ? static_cast<const char*>(line_end) + 1 : end;
  }
  used_ = kept;
}

bool progress_lines::finish(bool interrupted) {
  last_taken_ = std::chrono::steady_clock::now();
  if (!last_shown_) {
    while (capacity - used_ < 2 * longest_line) {
      flush();
      if (capacity - used_ >= 2 * longest_line) break;
      if (!wait_for_console(interrupted)) drop_unwritten();  // room for the true totals
    }
    if (left_out_ > 0) append_left_out();
    label_ = last_label_;
    append_line(last_received_, last_start_, last_total_);
    last_shown_ = true;
  }
  for (;;) {
    flush();
    if (used_ == 0 && process::console_idle()) return true;
    if (!wait_for_console(interrupted)) return false;
  }
}

}  // namespace capsiphon
