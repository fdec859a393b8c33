// The relay's progress lines on the console: buffered while data flows, and never a brake on the
// relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>


namespace capsiphon {

// One line "bytes received N  start=S  total=T" per chunk. The lines are collected and
// written in blocks: before every wait of the relay, once a block is full, and at most
// 100 ms after a line was made. When standard output does not take them (a paused
// terminal, a reader that does not read), the relay goes on: lines that do not fit are
// left out and counted, a line says how many, and the last chunk's line, with the true
// totals, always comes out in the end.
class progress_lines {
 public:
  // A chunk's line: its size, the position of its first body byte and the running total.
  void chunk(std::size_t received, int start, std::int64_t total);
  // The run is about to wait: the lines held so far go out.
  void idle() { flush(); }
  // The same for one of several captures: the line starts with "[number] ".
  void chunk_of(unsigned number, std::size_t received, int start, std::int64_t total) {
    label_ = number;
    chunk(received, start, total);
  }

  // Writes what is left, the last chunk's line included, waiting for standard output.
  // After an interrupt (`interrupted`, or one that comes meanwhile) it waits only while
  // standard output keeps taking text, so that a console that takes nothing for
  // `stall_limit` cannot hold up the end of the run, while a slow one still gets every
  // line. False when some of it could not be written; unwritten() has it then.
  bool finish(bool interrupted);
  // Before a line of the run's own while it goes on (a capture interrupted or resumed):
  // writes the lines held so far, the last chunk's included, so that the line comes after
  // them. It waits while standard output takes text, but not past `stall_limit` without
  // progress: a paused console holds the capture up for a moment at most.
  void settle() { finish(true); }
  std::string unwritten() const { return std::string(text_, used_); }

 private:
  static constexpr std::size_t capacity = 64 * 1024;
  static constexpr std::size_t block = 8 * 1024;
  static constexpr std::size_t longest_line = 96;
  static constexpr std::chrono::milliseconds latest{100};
  static constexpr std::chrono::milliseconds stall_limit{1000};
  static constexpr unsigned clock_every = 16;  // lines between two looks at the clock

  void append_line(std::size_t received, int start, std::int64_t total);
  void append_left_out();
  void flush();
  bool wait_for_console(bool interrupted);
  void drop_unwritten();

  char text_[capacity];
  std::size_t used_ = 0;
  std::chrono::steady_clock::time_point oldest_{};      // when the first unwritten line was made
  std::chrono::steady_clock::time_point last_taken_{};  // when standard output last took text
  bool head_cut_ = false;      // the first unwritten line has been written in part
  std::int64_t left_out_ = 0;  // lines left out since the last one shown
  bool last_shown_ = true;
  std::size_t last_received_ = 0;
  int last_start_ = 0;
  std::int64_t last_total_ = 0;
  unsigned label_ = 0;  // the capture number the next line starts with; 0: none
  unsigned last_label_ = 0;
  unsigned since_clock_ = 0;  // lines since the clock was read
};

}  // namespace capsiphon
