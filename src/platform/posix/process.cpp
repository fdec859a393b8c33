// POSIX side of the process set-up: line-buffered console, SIGPIPE, SIGINT/SIGTERM.
#include "platform/process.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "platform/posix/wait.h"

namespace capsiphon {
namespace {

volatile std::sig_atomic_t caught_signal = 0;
bool catching = false;
// The signal mask to wait with: the interrupts are blocked everywhere else.
sigset_t wait_mask;

void on_interrupt(int sig) { caught_signal = sig; }

// Once an interrupt has been taken, the next one must end the process at once,
// wherever it is blocked: the handler has been reset to the default by
// SA_RESETHAND, and here the signals are let through for good.
posix::wait_result take_interrupt() {
  sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
  catching = false;
  return posix::wait_result::interrupted;
}

posix::wait_result wait(pollfd* fds, nfds_t count, int timeout_ms) {
  if (caught_signal != 0) return posix::wait_result::interrupted;
  timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  for (;;) {
    int rc = ppoll(fds, count, timeout_ms < 0 ? nullptr : &limit, catching ? &wait_mask : nullptr);
    if (caught_signal != 0) return catching ? take_interrupt() : posix::wait_result::interrupted;
    if (rc > 0) return posix::wait_result::ready;
    if (rc == 0) return posix::wait_result::timed_out;
    if (errno != EINTR) return posix::wait_result::ready;  // let the caller's call report it
  }
}

}  // namespace

namespace process {

void start() {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::signal(SIGPIPE, SIG_IGN);
}

void catch_interrupts() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigprocmask(SIG_BLOCK, &interrupts, &wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  catching = true;
}

int interrupted() { return caught_signal; }

}  // namespace process

namespace posix {

wait_result wait_for(int fd, short events, int timeout_ms) {
  pollfd target{fd, events, 0};
  return wait(&target, 1, timeout_ms);
}

wait_result pause_for(int ms) {
  wait_result result = wait(nullptr, 0, ms);
  return result == wait_result::interrupted ? result : wait_result::timed_out;
}

}  // namespace posix
}  // namespace capsiphon
