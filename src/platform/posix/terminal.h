// The terminal settings of the POSIX password prompt.
#pragma once

#include <termios.h>

namespace capsiphon::posix {

// Gives the terminal on `fd` the `settings` and drops what was typed on it and not yet
// read, also what is still on its way in: a pseudo-terminal hands typed text to its line
// discipline a moment after it was written, and TCSAFLUSH alone would miss that text and
// leave it to the next reader (the shell, which shows it and keeps it in its history).
// Async-signal-safe.
void set_terminal_dropping_input(int fd, const termios& settings);

}  // namespace capsiphon::posix
