// The process around the run: console set-up and interrupts (Ctrl-C, termination).
#pragma once

namespace capsiphon::process {

// Prepares the console and the process for the run: console lines appear as they
// are completed, and a pipe reader that leaves does not kill the process. Called
// once, first thing.
void start();

// From now on an interrupt (SIGINT or SIGTERM; Ctrl-C or closing the console on
// Windows) no longer kills the process: it ends the blocking waits of the socket and
// pipe layers, which report it, so that the run can release what it holds. A second
// interrupt ends the process at once.
void catch_interrupts();

// The number of the signal that interrupted the run, or 0.
int interrupted();

}  // namespace capsiphon::process
