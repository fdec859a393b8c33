// The machine's file system for the capture's files (-w FILE), and standard output (-w -).
#pragma once

#include <memory>
#include <string>

#include "core/file_output.h"
#include "core/relay.h"

namespace capsiphon::capture_file {

// The machine's own file system, clocks and local time for file_output::writer: POSIX
// calls (open with O_EXCL, fsync, unlink) or Win32 ones (CREATE_NEW, FlushFileBuffers,
// DeleteFileW).
std::unique_ptr<file_output::file_system> local_disk();

// Standard output as the capture's sink. Made once, first thing in a run that writes to
// standard output: it keeps the process's standard output for the capture and points the
// process's standard output at its standard error from then on, so that every line the
// console prints goes there. On Windows the capture's handle is in binary mode: its bytes
// go out unchanged.
class standard_output : public relay::sink {
 public:
  // Null with the reason in `why` (standard output is a terminal, or closed).
  static std::unique_ptr<standard_output> take(std::string& why);
  ~standard_output() override;
  standard_output(const standard_output&) = delete;
  standard_output& operator=(const standard_output&) = delete;

  // Writes what the reader takes now: would_block while it is slow (POSIX, where the run's
  // wait watches descriptor()); on Windows, whose anonymous pipes have no overlapped
  // writes, it waits for the reader, and an interrupt ends that wait. reader_gone once the
  // reader has left.
  relay::io_result write(const char* data, std::size_t size) override;
  std::string error() const override;
  int descriptor() const override;

  // Body bytes written so far.
  std::uint64_t bytes() const { return bytes_; }

  struct state;

 private:
  standard_output();
  std::unique_ptr<state> state_;
  std::uint64_t bytes_ = 0;
};

}  // namespace capsiphon::capture_file
