// The capture call: log in, start the router's capture, relay it into Wireshark's pipe, log out.
#pragma once

#include <memory>
#include <string>

#include "core/relay.h"
#include "extcap/options.h"
#include "extcap/run_view.h"
#include "platform/capture_pipe.h"

namespace capsiphon::extcap {

// Wireshark's side of a capture call, taken up as the program starts: the pipe that
// Wireshark reads, whose opening begins at once (Wireshark's reader waits for the writer
// from the capture's start, and a stop before the writer came is an error there), and
// the view of the run over the control pipes (silent without them).
class wireshark_side {
 public:
  explicit wireshark_side(const settings& s);
  // Gives the view's last messages a moment to reach Wireshark, then closes everything.
  ~wireshark_side();
  wireshark_side(const wireshark_side&) = delete;
  wireshark_side& operator=(const wireshark_side&) = delete;

  run_view& view() { return *view_; }

  // The pipe, once its reader has it open; null with the reason in `why` ("" when the
  // run was interrupted first).
  std::unique_ptr<relay::sink> take_pipe(std::string& why);
  // The pipe has been asked for (take_pipe() or refuse()).
  bool pipe_taken() const { return taken_; }

  // Reports a failure that ends the run: one line on standard error (which Wireshark
  // shows when the capture closes), in the log window and the status bar, and as an
  // error dialog.
  void fail(const std::string& why);

  // Ends a capture that cannot start: fail(why) (unless `why` is empty), then the pipe
  // opened (when it is not yet) and closed, so that the reader sees the end at once
  // (tshark 4.0 would otherwise wait for ever). Returns the exit code, 1; 0 when a stop
  // signal came first, which is no failure and is not reported.
  int refuse(const std::string& why);

 private:
  std::unique_ptr<capture_pipe::pipe_opening> opening_;
  std::unique_ptr<run_view> view_;
  bool taken_ = false;
};

// Runs the capture that `s` describes, into Wireshark's pipe. Returns the exit code: 0
// after a capture that the router, the reader or a stop signal ended, 1 after a failure,
// which is then one line on standard error. Nothing goes to standard output.
int capture(const settings& s, wireshark_side& wireshark);

}  // namespace capsiphon::extcap
