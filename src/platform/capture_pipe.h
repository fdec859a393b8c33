// The pipe that Wireshark reads the capture from: a named pipe on Windows, a FIFO on POSIX.
#pragma once

#include <cstddef>
#include <string>

namespace capsiphon::capture_pipe {

// The pipe's writing end. Null until the pipe is created; `refused` when the system
// would not create it.
struct endpoint;
using handle = endpoint*;
extern handle const refused;

// The name under which the pipe is created, as the reader must be given it. Fixed for
// the run by its first call, which on POSIX may create a private directory for it.
const std::string& name();

// The command that starts Wireshark on a pipe, without its arguments.
const char* reader_program();

// Creates the pipe, or returns `refused` after recording the system's error.
handle create();

// Blocks until a reader has opened the pipe; returns early when the run is interrupted.
void wait_for_reader(handle pipe);

// Writes every byte handed in to the reader; returns the count written, 0 once the
// reader has gone. An interrupt ends a write that waits for a reader who does not read.
unsigned long write(handle pipe, const void* data, std::size_t size);

// Waits until the reader has taken what is still in the pipe, but never for a reader
// that has gone or stopped reading.
void flush(handle pipe);

// Ends the reader's connection, then releases the pipe and everything made for it.
void disconnect(handle pipe);
void close(handle pipe);

// Shows the error recorded by a refused create(): on Windows in a message box with
// the caption "GetLastError", on POSIX as one line on standard error.
void show_last_error();

}  // namespace capsiphon::capture_pipe
