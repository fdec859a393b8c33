// The pipe that Wireshark reads the capture from: a named pipe on Windows, a FIFO on POSIX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/relay.h"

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

// Creates the pipe, or returns `refused` after recording why.
handle create();

enum class wait_outcome { connected, interrupted, failed };

// Blocks until a reader has opened the pipe. `failed` (with the reason recorded) when
// the pipe cannot be opened, or is no longer the one this run made.
wait_outcome wait_for_reader(handle pipe);

// Writes what the pipe takes now: done with the count, would_block when it is full
// (POSIX; the Windows side blocks instead, until an interrupt), reader_gone, or failed.
relay::io_result write(handle pipe, const void* data, std::size_t size);

// Waits until the pipe has room again, or the run is interrupted.
relay::step wait_writable(handle pipe);

// Waits a little for the reader to take what is still in the pipe. Nothing is lost when
// it gives up: the pipe is then closed without discarding what it holds, which the
// reader can still read (a FIFO keeps its data; on Windows the reader is disconnected
// only after a complete flush).
void flush(handle pipe);

// Ends the reader's connection, then releases the pipe and everything made for it.
void disconnect(handle pipe);
void close(handle pipe);

// Shows the failure that create() or wait_for_reader() recorded, and how to get past
// it: on Windows the system's text in a message box with the caption "GetLastError",
// on POSIX as lines on standard error.
void show_last_error();

// The system's text for a failed write.
std::string write_error();

// The created pipe as the relay's sink: write(), wait_writable() and write_error().
relay::sink& as_sink(handle pipe);

// A pipe that another program has made and reads (Wireshark, for an extcap capture):
// a FIFO on POSIX, a named pipe that is opened as a client on Windows. Waits until it
// can be opened for writing; it is never removed. Null when it cannot be opened, with
// the reason in `error`, or when the run is interrupted first (`error` then empty).
std::unique_ptr<relay::sink> open_existing(const std::string& path, std::string& error);

}  // namespace capsiphon::capture_pipe
