// The pipe that Wireshark reads the capture from: a named pipe on Windows, a FIFO on POSIX.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/relay.h"

namespace capsiphon::capture_pipe {

// Why a pipe could not be made or opened: what was attempted with the system's text
// ("cannot create pipe /run/user/1000/wireshark: File exists"), the system's code, and
// how to get past it ("" when there is no advice).
struct failure {
  std::string what;
  int code = 0;
  std::string remedy;
};

// The command that starts Wireshark on a pipe, without its arguments.
const char* reader_program();

enum class wait_outcome { connected, interrupted, failed };

// The pipe this run creates for a reader to open: a FIFO in $XDG_RUNTIME_DIR (or
// CAPSIPHON_PIPE, or a private directory that it makes and removes) on POSIX, the named
// pipe \\.\pipe\wireshark on Windows. The object owns what it made; its destructor waits
// a little for the reader to take what is still in the pipe, then closes it and removes
// what it made. Nothing is lost when that wait gives up: a FIFO keeps its data, and on
// Windows the reader is disconnected only after a complete flush.
class created_pipe : public relay::sink {
 public:
  // Chooses the name and creates the pipe; ok() tells whether that worked.
  static std::unique_ptr<created_pipe> create();
  ~created_pipe() override;
  created_pipe(const created_pipe&) = delete;
  created_pipe& operator=(const created_pipe&) = delete;

  // The name under which the reader must open the pipe (also after a failure).
  const std::string& name() const { return name_; }
  bool ok() const { return made_; }
  // Why create() or wait_for_reader() failed.
  const capture_pipe::failure& failure() const { return failure_; }
  // Shows failure(): on Windows the system's text in a message box with the caption
  // "GetLastError", on POSIX as lines on standard error.
  void show_failure() const;

  // Blocks until a reader has opened the pipe. `failed` (failure() tells) when it
  // cannot be opened, or is no longer the one this object made.
  wait_outcome wait_for_reader();

  // The sink: writes what the pipe takes now, would_block when it is full (POSIX). On
  // Windows a write that the pipe cannot take at once goes on in the background and
  // says would_block; the run's wait sees it end, and the next write(), with the same
  // bytes, reports how it ended.
  relay::io_result write(const char* data, std::size_t size) override;
  std::string error() const override;
  int descriptor() const override;

  struct state;  // the system's side, one per object
  state& system_side() { return *state_; }

 private:
  created_pipe();
  std::string name_;
  bool made_ = false;
  capture_pipe::failure failure_;
  std::unique_ptr<state> state_;
};

class pipe_opening;

// A pipe that another program has made and reads (Wireshark, for an extcap capture):
// a FIFO on POSIX, a named pipe opened as a client on Windows. It is never removed.
class opened_pipe : public relay::sink {
 public:
  // Waits until `path` can be opened for writing. Null when the run is interrupted
  // first (`why` then has an empty `what`), or when it cannot be opened or is not a
  // pipe (the reason in `why`); nothing is written into a file that is not a pipe.
  static std::unique_ptr<opened_pipe> open(const std::string& path, capture_pipe::failure& why);
  ~opened_pipe() override;
  opened_pipe(const opened_pipe&) = delete;
  opened_pipe& operator=(const opened_pipe&) = delete;

  relay::io_result write(const char* data, std::size_t size) override;
  std::string error() const override;
  int descriptor() const override;
  relay::io_result move_from(int source, std::size_t size) override;

  struct state;
  state& system_side() { return *state_; }

 private:
  friend class pipe_opening;
  opened_pipe();
  std::unique_ptr<state> state_;
};

// The opening of a pipe that another program made, begun at once and ended when the run
// needs the pipe: Wireshark's reader waits for the writer from the capture's start, and a
// stop before the writer has come is an error there. On POSIX a thread waits for the
// reader (the run logs in meanwhile); on Windows, where the pipe's server waits for its
// client, the pipe is opened as the object is made.
class pipe_opening {
 public:
  static std::unique_ptr<pipe_opening> begin(const std::string& path);
  // Stops a wait that is still under way; a pipe opened and not taken is closed.
  ~pipe_opening();
  pipe_opening(const pipe_opening&) = delete;
  pipe_opening& operator=(const pipe_opening&) = delete;

  // Waits until the opening has ended (as opened_pipe::open ends) and hands the pipe over
  // once: the pipe, or null with the reason in `why` (an empty `what`: the run was
  // interrupted first, or the pipe has been taken already).
  std::unique_ptr<opened_pipe> take(capture_pipe::failure& why);

  struct state;

 private:
  pipe_opening();
  std::unique_ptr<state> state_;
};

}  // namespace capsiphon::capture_pipe
