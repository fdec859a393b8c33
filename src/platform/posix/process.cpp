// POSIX side of the process set-up: line-buffered console, SIGPIPE, and the interrupts.
#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/session_text.h"
#include "platform/posix/interrupt.h"
#include "platform/posix/terminal.h"

namespace capsiphon {
namespace {

// The signal of the first interrupt, 0 until one arrives.
volatile sig_atomic_t caught_signal = 0;
// Set by request_stop() (or its timer): the waits end as after an interrupt.
volatile sig_atomic_t stop_wanted = 0;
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

// request_stop(), also as the handler of stop_after()'s timer: only async-signal-safe calls.
void on_stop_timer(int) {
  const int saved = errno;
  stop_wanted = 1;
  const char byte = 0;
  ssize_t ignored = wake[1] >= 0 ? write(wake[1], &byte, 1) : 0;
  (void)ignored;
  errno = saved;
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : interrupt_signals) sigaddset(&set, sig);
  return set;
}

// The terminal's settings while the password prompt has the echo off, and the prompt's
// way to the terminal, for the signal handlers below.
termios saved_terminal;
termios quiet_terminal;
volatile sig_atomic_t echo_off = false;
int prompt_fd = -1;
const char* prompt_text = "";
// The signals that end the process at the prompt, and those that stop and continue it.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int echo_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};

// Gives the terminal its echo back and drops what was typed of the password and not yet
// read: left queued, the shell would read it next, show it and keep it in its history.
void give_echo_back() {
  if (echo_off) posix::set_terminal_dropping_input(STDIN_FILENO, saved_terminal);
}

// A signal that ends the process during the password prompt: the echo comes back before
// the default action. Only async-signal-safe calls in here and in the two below.
void restore_echo_and_die(int sig) {
  give_echo_back();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Ctrl-Z at the prompt: the shell gets the terminal back with its echo, then the process
// stops as it would have; on_continue takes over when it goes on.
void stop_with_echo(int) {
  const int saved = errno;
  give_echo_back();
  struct sigaction stopping {};
  struct sigaction ours {};
  stopping.sa_handler = SIG_DFL;
  sigaction(SIGTSTP, &stopping, &ours);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  raise(SIGTSTP);  // the process stops here until it is continued
  sigprocmask(SIG_BLOCK, &tstp, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  errno = saved;
}

// Continued (`fg` after Ctrl-Z, or any stop): the echo goes off again, and the prompt is
// shown again, since what was typed before the stop was dropped; the read goes on.
void on_continue(int) {
  if (!echo_off) return;
  const int saved = errno;
  posix::set_terminal_dropping_input(STDIN_FILENO, quiet_terminal);
  ssize_t ignored = write(prompt_fd, prompt_text, std::strlen(prompt_text));
  (void)ignored;
  errno = saved;
}

void copy_path(char (&to)[PATH_MAX], const char* from) {
  to[0] = '\0';
  if (from != nullptr && std::strlen(from) < PATH_MAX) std::strcpy(to, from);
}

}  // namespace

namespace posix {

void set_terminal_dropping_input(int fd, const termios& settings) {
  // On Linux a poll of the terminal first waits until its line discipline has taken in
  // what was written to it, which the flush then drops.
  pollfd in{fd, POLLIN, 0};
  poll(&in, 1, 0);
  tcsetattr(fd, TCSAFLUSH, &settings);
}

}  // namespace posix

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

void request_stop() { on_stop_timer(0); }

void stop_after(std::uint64_t ms) {
  struct sigaction action {};
  action.sa_handler = on_stop_timer;
  action.sa_mask = interrupt_set();
  sigaction(SIGALRM, &action, nullptr);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  setitimer(ITIMER_REAL, &timer, nullptr);
}

bool stop_requested() { return stop_wanted != 0; }

bool pause(int ms) { return posix::pause_for(ms) != posix::wait_result::interrupted; }

void finishing() { past_interruptible_part = true; }

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string read_password(const char* prompt, std::string& refused) {
  refused.clear();
  const std::optional<std::string> variable = environment("CAPSIPHON_PASSWORD");
  if (session::read_password_variable(variable) != session::password_variable::unset)
    return *variable;  // empty for "no password"
  const bool terminal = isatty(STDIN_FILENO) == 1;
  struct sigaction saved_actions[std::size(echo_signals)];
  if (terminal && tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
    quiet_terminal = saved_terminal;
    quiet_terminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet_terminal.c_lflag |= ECHONL;  // the line end still shows, so the next output starts afresh
    const int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
    prompt_fd = tty >= 0 ? tty : STDERR_FILENO;
    prompt_text = prompt;
    for (std::size_t i = 0; i < std::size(echo_signals); ++i) {
      struct sigaction action {};
      const int sig = echo_signals[i];
      action.sa_handler = sig == SIGTSTP   ? stop_with_echo
                          : sig == SIGCONT ? on_continue
                                           : restore_echo_and_die;
      sigemptyset(&action.sa_mask);
      if (sig == SIGTSTP || sig == SIGCONT) {
        // They stop and go on; the read goes on with them, and an ending signal waits.
        action.sa_flags = SA_RESTART;
        for (int ending : ending_signals) sigaddset(&action.sa_mask, ending);
      }
      sigaction(sig, &action, &saved_actions[i]);
    }
    echo_off = true;
    posix::set_terminal_dropping_input(STDIN_FILENO, quiet_terminal);
    ssize_t ignored = write(prompt_fd, prompt, std::strlen(prompt));
    (void)ignored;
  }
  // One byte at a time, so that nothing behind the line is taken from standard input.
  std::string line;
  char byte;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || byte == '\n') break;
    if (line.size() == max_password_line) {
      refused = "the password line on standard input is longer than " +
                std::to_string(max_password_line) + " bytes";
      break;
    }
    if (byte == '\0') {
      refused = "the password line on standard input holds a NUL byte";
      break;
    }
    line += byte;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (echo_off) {
    posix::set_terminal_dropping_input(STDIN_FILENO, saved_terminal);
    echo_off = false;
    for (std::size_t i = 0; i < std::size(echo_signals); ++i)
      sigaction(echo_signals[i], &saved_actions[i], nullptr);
    if (prompt_fd != STDERR_FILENO) close(prompt_fd);
    prompt_fd = -1;
  }
  if (!refused.empty()) line.clear();
  return line;
}

std::string read_password_file(const std::string& path, std::string& refused) {
  refused.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    refused = "cannot read the password file " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return "";
  }
  if (!S_ISREG(st.st_mode)) {
    refused = "the password file " + path + " is not a regular file";
  } else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    refused = "the password file " + path + " can be read by others than its owner (mode " + mode +
              "): chmod 600 " + path;
  }
  std::string text;
  char buffer[1024];
  while (refused.empty() && text.size() <= max_password_line + 2 &&
         text.find('\n') == std::string::npos) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refused = "cannot read the password file " + path + ": " + std::strerror(errno);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  if (!refused.empty()) return "";
  std::string why;
  std::string line = session::password_file_line(text, max_password_line, why);
  if (!why.empty()) refused = "the first line of the password file " + path + " " + why;
  return line;
}

std::size_t write_console_nowait(const char* data, std::size_t size) {
  // Standard output is shared with the shell, so it is never switched to non-blocking;
  // a write goes out only when poll says that it has room. A terminal may take less
  // than a pipe's page, so writes to it stay short. A file always has room: it takes
  // everything in one write.
  static const bool file = [] {
    struct stat st {};
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
  }();
  static const std::size_t most = file ? SIZE_MAX : isatty(STDOUT_FILENO) == 1 ? 1024 : 4096;
  std::size_t taken = 0;
  while (taken < size) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (!file && poll(&out, 1, 0) != 1) break;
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

void make_console_room(std::size_t size) {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // A pipe that takes a write has a free page, more than the last words need.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) == 1 || size > (1u << 16)) return;
  const int pipe_size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  if (pipe_size <= 0) return;
  // The system rounds the size up to a power of two pages; a failure (over the user's
  // pipe quota) leaves the pipe as it is.
  (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipe_size + static_cast<int>(size) + 4096);
}

bool wait_console(int ms) {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return poll(&out, 1, ms) == 1;
}

// What write_console_nowait() takes is written at once.
bool console_idle() { return true; }

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace process

namespace posix {

bool interrupt_pending() {
  return (caught_signal != 0 || stop_wanted != 0) && !past_interruptible_part;
}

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
