// The process around the run: console set-up and interrupts (Ctrl-C, termination).
#pragma once

#include <cstddef>
#include <cstdint>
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
// interrupt ends the process at once, with the exit code of the first one delivered
// (the system delivers signals pending together lowest number first), after removing
// the pipe that this run made.
void catch_interrupts();

// The number of the signal that interrupted the run, or 0.
int interrupted();

// Ends the run's waits as an interrupt does, for a stop that the run itself asks for (-a):
// interrupted() stays 0, so that the exit code is the run's own, and an interrupt that
// comes later is still the first one. Safe from any thread. Needs catch_interrupts().
void request_stop();
// Calls request_stop() `ms` milliseconds from now, from a timer of the system's.
void stop_after(std::uint64_t ms);
// True once request_stop() has been called.
bool stop_requested();

// Sleeps `ms` milliseconds; false when an interrupt came first.
bool pause(int ms);

// The run is past its interruptible part: from now on a caught interrupt no longer ends
// the waits, which end only at their own time limits, so that the clean-up (the logout
// above all) can still reach the router. A second interrupt still ends the process.
void finishing();

// The environment variable `name` as UTF-8 text, or nothing when it is not set.
std::optional<std::string> environment(const char* name);

// The longest password line that standard input may give.
inline constexpr std::size_t max_password_line = 4096;

// The password that the argument "-" stands for: the environment variable
// CAPSIPHON_PASSWORD when it is set; otherwise, when standard input is a terminal, what
// is typed after `prompt` with the echo off (restored on every way out, an interrupt
// included, and without leaving typed text for the shell; a stop at the prompt gives the
// echo back, and going on asks again); otherwise one line of standard input. Without its
// line end. A line longer than max_password_line bytes, or one that holds a NUL byte (no
// password can), is refused: the result is empty and `refused` says why, in one line.
std::string read_password(const char* prompt, std::string& refused);

// The password in the first line of the file at `path` (--password-file), without its
// line end. Refused (`refused` says why, in one line; the result is empty) when the file
// cannot be read, is not a regular file, or its line is longer than max_password_line
// bytes or holds a NUL byte; on POSIX also when its group or others may read it. Windows
// does not look at the file's access rights.
std::string read_password_file(const std::string& path, std::string& refused);

// Writes what standard output takes now of `data`, without waiting for it; returns the
// count taken. When standard output has gone, everything counts as taken.
std::size_t write_console_nowait(const char* data, std::size_t size);

// Makes room for `size` more bytes in standard output when it is a full pipe that nobody
// reads (on Linux, by growing the pipe), so that the run's last words reach a reader that
// comes only after the end. Elsewhere, or when the system refuses, nothing changes.
void make_console_room(std::size_t size);

// Waits at most `ms` milliseconds for standard output to take more; false when it has
// no room by then. An interrupt does not end the wait.
bool wait_console(int ms);

// True when everything that write_console_nowait() took has reached standard output,
// so that text written another way cannot overtake it.
bool console_idle();

// True when standard output is a terminal (or a console window) rather than a file or a pipe.
bool stdout_is_terminal();

}  // namespace capsiphon::process
