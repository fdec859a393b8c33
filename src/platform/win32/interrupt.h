// How the Win32 socket and pipe layers learn of a console interrupt and let it end their waits.
#pragma once

namespace capsiphon::win32 {

// True once the console handler has taken an interrupt (Ctrl-C, Ctrl-Break, closing
// the console, logoff, shutdown).
bool interrupt_pending();

// Guards one blocking system call that only another thread can end, such as
// ConnectNamedPipe or a WriteFile into a full pipe. While the guard lives, an
// interrupt runs `release(context)` on the handler's thread, once. The release must
// leave a lasting state (a connected or disconnected pipe), not a one-shot
// cancellation: it may run just before the guarded call begins, and the call must
// then return at once. The guard's destructor waits for a release in progress, so
// whatever the release touches stays valid until the guard is gone.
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

}  // namespace capsiphon::win32
