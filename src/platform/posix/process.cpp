// POSIX side of the process set-up: line-buffered console, SIGPIPE, and the interrupts.
#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/posix/interrupt.h"

namespace capsiphon {
namespace {

// The signal of the first interrupt, 0 until one arrives.
volatile sig_atomic_t caught_signal = 0;
// Set by process::finishing(): a caught interrupt no longer ends the waits.
bool past_interruptible_part = false;
// The handler writes a byte here on the first interrupt and never drains it, so every
// poll that watches the read end returns from then on: an interrupt cannot slip in
// between a look at the flag and the wait that follows.
int wake[2] = {-1, -1};

// What the immediate exit removes: the FIFOs this run made and their directories.
// Written only with the interrupts held.
struct made_fifo {
  char fifo[PATH_MAX];
  dev_t device;
  ino_t inode;
  char directory[PATH_MAX];
  bool used;
};
made_fifo forced[4];

constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};
// How often a wait looks at the interrupt flag when there is no wake-up pipe.
constexpr int unwatched_slice_ms = 20;

void remove_what_this_run_made() {
  for (const made_fifo& made : forced) {
    if (!made.used) continue;
    struct stat st {};
    if (made.fifo[0] != '\0' && lstat(made.fifo, &st) == 0 && S_ISFIFO(st.st_mode) &&
        st.st_dev == made.device && st.st_ino == made.inode)
      unlink(made.fifo);
    if (made.directory[0] != '\0') rmdir(made.directory);
  }
}

// Only async-signal-safe calls in here.
void on_interrupt(int sig) {
  if (caught_signal == 0) {
    caught_signal = sig;
    const int saved = errno;
    const char byte = 0;
    ssize_t ignored = wake[1] >= 0 ? write(wake[1], &byte, 1) : 0;
    (void)ignored;
    errno = saved;
    return;
  }
  // Asked again: the clean-up is not waited for any longer, but what this run put into
  // the file system goes with it, so that the next run does not find the path taken.
  remove_what_this_run_made();
  _exit(128 + caught_signal);
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : interrupt_signals) sigaddset(&set, sig);
  return set;
}

// The terminal's settings while the password prompt has the echo off.
termios saved_terminal;
volatile sig_atomic_t echo_off = false;
constexpr int echo_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// A signal during the password prompt: the echo comes back before the default action.
void restore_echo_and_die(int sig) {
  if (echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

void copy_path(char (&to)[PATH_MAX], const char* from) {
  to[0] = '\0';
  if (from != nullptr && std::strlen(from) < PATH_MAX) std::strcpy(to, from);
}

}  // namespace

namespace process {

void start() {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void catch_interrupts() {
  // Without the pipe (no descriptor left, say) interrupts are still caught: the waits
  // then look at the flag in short slices instead.
  if (wake[0] < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupt_set();  // one handler at a time
  for (int sig : interrupt_signals) sigaction(sig, &action, nullptr);
}

int interrupted() { return caught_signal; }

bool pause(int ms) { return posix::pause_for(ms) != posix::wait_result::interrupted; }

void finishing() { past_interruptible_part = true; }

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string read_password(const char* prompt) {
  if (std::optional<std::string> given = environment("CAPSIPHON_PASSWORD")) return *given;
  const bool terminal = isatty(STDIN_FILENO) == 1;
  struct sigaction restoring {};
  struct sigaction saved_actions[std::size(echo_signals)];
  if (terminal && tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
    restoring.sa_handler = restore_echo_and_die;
    sigemptyset(&restoring.sa_mask);
    for (std::size_t i = 0; i < std::size(echo_signals); ++i)
      sigaction(echo_signals[i], &restoring, &saved_actions[i]);
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line end still shows, so the next output starts afresh
    echo_off = true;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
    const int to = tty >= 0 ? tty : STDERR_FILENO;
    ssize_t ignored = write(to, prompt, std::strlen(prompt));
    (void)ignored;
    if (tty >= 0) close(tty);
  }
  std::string line;
  char byte;
  while (read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') line += byte;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (echo_off) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    echo_off = false;
    for (std::size_t i = 0; i < std::size(echo_signals); ++i)
      sigaction(echo_signals[i], &saved_actions[i], nullptr);
  }
  return line;
}

std::size_t write_console_nowait(const char* data, std::size_t size) {
  // Standard output is shared with the shell, so it is never switched to non-blocking;
  // a write goes out only when poll says that it has room. A terminal may take less
  // than a pipe's page, so writes to it stay short.
  static const std::size_t most = isatty(STDOUT_FILENO) == 1 ? 1024 : 4096;
  std::size_t taken = 0;
  while (taken < size) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1) break;
    if ((out.revents & (POLLERR | POLLNVAL)) != 0) return size;  // nobody reads it any more
    const ssize_t n = write(STDOUT_FILENO, data + taken, std::min(size - taken, most));
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return size;
    } else {
      break;
    }
  }
  return taken;
}

bool wait_console(int ms) {
  return posix::wait_for(STDOUT_FILENO, POLLOUT, ms) != posix::wait_result::interrupted;
}

// What write_console_nowait() takes is written at once.
bool console_idle() { return true; }

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace process

namespace posix {

bool interrupt_pending() { return caught_signal != 0 && !past_interruptible_part; }

wait_result wait_any(pollfd* watched, std::size_t count, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  pollfd all[5];
  std::copy(watched, watched + count, all);
  const int wake_fd = past_interruptible_part ? -1 : wake[0];
  all[count] = {wake_fd, POLLIN, 0};
  // Without the wake-up pipe (it could not be made) a signal just before the poll would
  // go unseen, so the poll then looks at the flag again every few milliseconds.
  const bool sliced = wake_fd < 0 && !past_interruptible_part;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (interrupt_pending()) return wait_result::interrupted;
    int slice = timeout_ms;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      slice = static_cast<int>(std::max<long long>(left, 0));
    }
    if (sliced && (slice < 0 || slice > unwatched_slice_ms)) slice = unwatched_slice_ms;
    const int rc = poll(all, static_cast<nfds_t>(count + 1), slice);
    if (interrupt_pending()) return wait_result::interrupted;
    if (rc > 0) {
      std::copy(all, all + count, watched);
      return wait_result::ready;
    }
    if (rc < 0 && errno != EINTR) return wait_result::failed;
    if (rc == 0 && timeout_ms >= 0 && clock::now() >= deadline) return wait_result::timed_out;
  }
}

wait_result wait_for(int fd, short events, int timeout_ms) {
  pollfd watched{fd, events, 0};
  return wait_any(&watched, 1, timeout_ms);
}

wait_result pause_for(int ms) {
  wait_result result = wait_for(-1, 0, ms);
  return result == wait_result::interrupted ? result : wait_result::timed_out;
}

int remove_on_forced_exit(const char* fifo, dev_t device, ino_t inode, const char* directory) {
  interrupts_held hold;
  for (int i = 0; i < static_cast<int>(std::size(forced)); ++i) {
    made_fifo& made = forced[i];
    if (made.used) continue;
    copy_path(made.fifo, fifo);
    made.device = device;
    made.inode = inode;
    copy_path(made.directory, directory);
    made.used = true;
    return i;
  }
  return -1;
}

void forget_on_forced_exit(int entry) {
  if (entry < 0 || entry >= static_cast<int>(std::size(forced))) return;
  interrupts_held hold;
  forced[entry].used = false;
}

int interrupt_descriptor() { return past_interruptible_part ? -1 : wake[0]; }

interrupts_held::interrupts_held() {
  sigset_t set = interrupt_set();
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

interrupts_held::~interrupts_held() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace posix
}  // namespace capsiphon
