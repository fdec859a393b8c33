// The capture call: log in, start the router's capture, relay it into Wireshark's pipe, log out.
#pragma once

#include <string>

#include "extcap/options.h"

namespace capsiphon::extcap {

// Runs the capture that `s` describes, into the pipe `s.fifo` that Wireshark has made.
// Returns the exit code: 0 after a capture that the router, the reader or a stop
// signal ended, 1 after a failure, which is then one line on standard error. Nothing
// goes to standard output.
int capture(const settings& s);

// Ends a capture that cannot start: the reason as one line on standard error, then the
// pipe opened and closed again, so that the reader sees the end at once (tshark 4.0
// would otherwise wait for ever). Returns the exit code, 1; 0 when a stop signal came
// first, which is no failure and is not reported.
int refuse_capture(const std::string& why, const std::string& fifo);

}  // namespace capsiphon::extcap
