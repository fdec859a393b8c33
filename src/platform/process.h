// The process around the run: console set-up and interrupts (Ctrl-C, termination).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace capsiphon::process {

// Prepares the console and the process for the run: console lines appear as they
// are completed, and a pipe reader that leaves does not kill the process. Called
// once, first thing.
void start();

// The program's arguments as UTF-8 text, whatever the system's code page.
std::vector<std::string> arguments(int argc, char** argv);

// From now on an interrupt (SIGINT, SIGTERM or SIGHUP; Ctrl-C or closing the console
// on Windows) no longer kills the process: it ends the blocking waits of the socket and
// pipe layers, which report it, so that the run can release what it holds. A second
// interrupt ends the process at once, with the exit code of the first, after removing
// the pipe that this run made.
void catch_interrupts();

// The number of the signal that interrupted the run, or 0.
int interrupted();

// Sleeps `ms` milliseconds; false when an interrupt came first.
bool pause(int ms);

// The run is past its interruptible part: from now on a caught interrupt no longer ends
// the waits, which end only at their own time limits, so that the clean-up (the logout
// above all) can still reach the router. A second interrupt still ends the process.
void finishing();

// The environment variable `name` as UTF-8 text, or nothing when it is not set.
std::optional<std::string> environment(const char* name);

// The password that the argument "-" stands for: the environment variable
// CAPSIPHON_PASSWORD when it is set; otherwise, when standard input is a terminal, what
// is typed after `prompt` with the echo off (restored on every way out, an interrupt
// included); otherwise one line of standard input. Without its line end.
std::string read_password(const char* prompt);

// Writes what standard output takes now of `data`, without waiting for it; returns the
// count taken. When standard output has gone, everything counts as taken.
std::size_t write_console_nowait(const char* data, std::size_t size);

// Waits at most `ms` milliseconds for standard output to take more; false when an
// interrupt came first.
bool wait_console(int ms);

// True when everything that write_console_nowait() took has reached standard output,
// so that text written another way cannot overtake it.
bool console_idle();

// True when standard output is a terminal (or a console window) rather than a file or a pipe.
bool stdout_is_terminal();

}  // namespace capsiphon::process
