// The relay's progress lines on the console: buffered while data flows, and never a brake on the
// relay.
#include "cli/progress.h"

#include <cstdio>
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
  if (used_ >= block || std::chrono::steady_clock::now() - oldest_ >= latest) flush();
}

void progress_lines::flush() {
  if (used_ == 0) return;
  const std::size_t taken = process::write_console_nowait(text_, used_);
  std::memmove(text_, text_ + taken, used_ - taken);
  used_ -= taken;
  if (used_ > 0 && taken > 0) oldest_ = std::chrono::steady_clock::now();
}

bool progress_lines::finish(bool interrupted) {
  if (!last_shown_) {
    while (capacity - used_ < 2 * longest_line) {
      flush();
      if (capacity - used_ >= 2 * longest_line) break;
      if (interrupted || !process::wait_console(100)) used_ = 0;  // room for the true totals
    }
    if (left_out_ > 0) append_left_out();
    label_ = last_label_;
    append_line(last_received_, last_start_, last_total_);
    last_shown_ = true;
  }
  for (;;) {
    flush();
    if (used_ == 0 && process::console_idle()) return true;
    if (interrupted || !process::wait_console(100)) return false;
  }
}

}  // namespace capsiphon
