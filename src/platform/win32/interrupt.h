// How the Win32 socket and pipe layers learn of a console interrupt and let it end their waits.
#pragma once

#include <string>

namespace capsiphon::win32 {

// True once the console handler has taken an interrupt (Ctrl-C, Ctrl-Break, closing
// the console, logoff, shutdown).
bool interrupt_pending();

// The event that the console handler sets on the first interrupt, for a wait of the
// caller's own (WaitForMultipleObjects); null past the interruptible part.
void* interrupt_event();

// Guards one blocking system call that only another thread can end, such as
// ConnectNamedPipe or a WriteFile into a full pipe. While the guard lives, an
// interrupt runs `release(context)` on the handler's thread, and runs it again every
// few milliseconds for as long as the guard lives: a cancellation that comes just
// before the call begins finds nothing to cancel, and the next one ends the call. The
// guard's destructor waits for a release in progress, so whatever the release touches
// stays valid until the guard is gone.
class interruptible_call {
 public:
  interruptible_call(void (*release)(void* context), void* context);
  ~interruptible_call();
  interruptible_call(const interruptible_call&) = delete;
  interruptible_call& operator=(const interruptible_call&) = delete;

  // True when the run had been interrupted before the guard was made. No release
  // will come then: the caller must skip the call or bound its wait itself.
  bool interrupted() const { return !armed_; }

 private:
  bool armed_ = false;
};

// Cancels the blocking I/O that the run's thread is in (CancelSynchronousIo). Made for
// interruptible_call; `context` is unused.
void cancel_run_thread_io(void* context);

// The system's text for an error code (without inserts filled in), or "" when it has none.
std::string system_message(unsigned long code);

// UTF-8 text as the wide (UTF-16) text of the system's W functions, and back.
std::wstring wide_text(const std::string& text);
std::string utf8_text(const wchar_t* text);

// The system's text for an error code as it goes at the end of one of our lines: without
// the system's line end and full stop ("File not found"), or "error N" when it has none.
std::string error_text(unsigned long code);

}  // namespace capsiphon::win32
