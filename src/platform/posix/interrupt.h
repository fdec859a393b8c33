// How the POSIX side's blocking waits learn of an interrupt (SIGINT, SIGTERM, SIGHUP).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace capsiphon::posix {

// `failed` leaves the cause in errno.
enum class wait_result { ready, timed_out, interrupted, failed };

// True once an interrupt has been caught. A plain flag read, cheap enough for every chunk.
bool interrupt_pending();

// The descriptor that becomes readable once an interrupt has been caught, for a poll of
// the caller's own; -1 past the interruptible part or when there is none.
int interrupt_descriptor();

// Waits until `fd` reports one of `events` (poll flags), for at most `timeout_ms`
// milliseconds or without limit when it is negative. A caught interrupt ends the wait,
// also one that arrives just before it.
wait_result wait_for(int fd, short events, int timeout_ms);

// Waits until one of `count` descriptors reports one of its events (their revents are
// filled in), like poll(), and ends the same way as wait_for. Entries with a negative
// descriptor are ignored. At most 4 entries.
wait_result wait_any(pollfd* watched, std::size_t count, int timeout_ms);

// Sleeps for `ms` milliseconds unless an interrupt comes first.
wait_result pause_for(int ms);

// A FIFO this run made (and the private directory holding it, or null), which the
// immediate exit on a second interrupt removes as well. The FIFO is removed only while
// the path still names the file with this device and inode. Returns the entry's number
// for forget_on_forced_exit(), or -1 when every entry is taken (a few pipes at once).
int remove_on_forced_exit(const char* fifo, dev_t device, ino_t inode, const char* directory);
// The normal clean-up has removed them itself.
void forget_on_forced_exit(int entry);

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
