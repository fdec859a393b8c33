// How the POSIX side's blocking waits learn of an interrupt (SIGINT, SIGTERM, SIGHUP).
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace capsiphon::posix {

enum class wait_result { ready, timed_out, interrupted };

// True once an interrupt has been caught. A plain flag read, cheap enough for every chunk.
bool interrupt_pending();

// Waits until `fd` reports one of `events` (poll flags), for at most `timeout_ms`
// milliseconds or without limit when it is negative. A caught interrupt ends the wait,
// also one that arrives just before it.
wait_result wait_for(int fd, short events, int timeout_ms);

// Sleeps for `ms` milliseconds unless an interrupt comes first.
wait_result pause_for(int ms);

// The FIFO this run made (and the private directory holding it, or null), which the
// immediate exit on a second interrupt removes as well. The FIFO is removed only while
// the path still names the file with this device and inode.
void remove_on_forced_exit(const char* fifo, dev_t device, ino_t inode, const char* directory);
// The normal clean-up has removed them itself.
void forget_on_forced_exit();

// Keeps interrupts from being handled until the guard is gone, so that making a file
// and registering it for removal cannot be split by an immediate exit.
class interrupts_held {
 public:
  interrupts_held();
  ~interrupts_held();
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace capsiphon::posix
