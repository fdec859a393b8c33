// Blocking waits of the POSIX side that an interrupt can end.
#pragma once

namespace capsiphon::posix {

enum class wait_result { ready, timed_out, interrupted };

// Waits until `fd` reports one of `events` (poll flags), for at most `timeout_ms`
// milliseconds or without limit when it is negative. Caught interrupts are let in
// only during the wait, so none can slip by between a check and the wait.
wait_result wait_for(int fd, short events, int timeout_ms);

// Sleeps for `ms` milliseconds unless an interrupt comes first.
wait_result pause_for(int ms);

}  // namespace capsiphon::posix
