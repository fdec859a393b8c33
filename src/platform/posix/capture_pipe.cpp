// POSIX side of the capture pipe: a FIFO in a directory that only the user can write.
#include "platform/capture_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/posix/interrupt.h"

namespace capsiphon::capture_pipe {
namespace {

constexpr int reader_poll_ms = 20;
// The FIFO's capacity that the writer asks for: a burst of the capture fits in while
// the reader is busy, and a move carries up to this much per system call.
constexpr int fifo_capacity = 1 << 20;
// How long the flush waits for a reader that takes nothing before it gives up.
constexpr int flush_stall_ms = 2000;
constexpr int flush_poll_ms = 10;

failure failed(const std::string& what, int code, const std::string& remedy = "") {
  return {what + ": " + std::strerror(code), code, remedy};
}

// What the user can do about a path that is taken.
std::string remedy_for_taken(const std::string& fifo) {
  struct stat st {};
  if (lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
    return "a FIFO is left at " + fifo + ", perhaps by a run that was killed: remove it (rm " +
           fifo + "), or choose another path with CAPSIPHON_PIPE";
  return fifo + " is taken: remove it if it is stale, or choose another path with CAPSIPHON_PIPE";
}

// One write without waiting, into a FIFO opened non-blocking. A failure's code goes to
// `code`.
relay::io_result write_fifo(int fd, const void* data, std::size_t size, int& code) {
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0) return {relay::step::done, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {relay::step::would_block, 0};
    code = errno;
    return {errno == EPIPE ? relay::step::reader_gone : relay::step::failed, 0, relay::side::sink,
            code};
  }
}

// Grows the FIFO behind `fd` to `fifo_capacity`. Where the system refuses (a limit in
// /proc/sys/fs/pipe-max-size or pipe-user-pages-*), it keeps its size: the relay works
// with any, only with more system calls.
void grow(int fd) { fcntl(fd, F_SETPIPE_SZ, fifo_capacity); }

// Waits until the FIFO at `path` has a reader and opens it for writing. -1 when the run
// was interrupted, or `stop` (the reading end of a pipe, or -1) became readable, or on an
// error other than "no reader yet" (errno tells; 0 for the first two).
int open_when_read(const std::string& path, int stop = -1) {
  // Opening a FIFO for writing without blocking fails with ENXIO until a reader has
  // it open; asking again every few milliseconds keeps the wait interruptible.
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ENXIO && errno != EINTR)) return fd;
    if (posix::wait_for(stop, POLLIN, reader_poll_ms) != posix::wait_result::timed_out) {
      errno = 0;
      return -1;
    }
  }
}

// Checks that `fd`, opened at `path`, is a FIFO (anything else, an ordinary file above
// all, would take the capture in place) and grows it; false with the reason in `why`.
bool usable_fifo(int fd, const std::string& path, failure& why) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    why = failed("cannot open pipe " + path, errno);
    return false;
  }
  if (!S_ISFIFO(st.st_mode)) {
    why = {"cannot open pipe " + path + ": it is not a FIFO", 0, ""};
    return false;
  }
  grow(fd);
  return true;
}

// splice() names no side of a failure: these codes can only come from the socket.
bool from_network(int code) {
  switch (code) {
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ENOTCONN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

bool same_file(const struct stat& st, dev_t device, ino_t inode) {
  return S_ISFIFO(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

const char* reader_program() { return "wireshark"; }

// ---- the FIFO this run creates ------------------------------------------------------

struct created_pipe::state {
  int fd = -1;  // the writing end, once a reader has opened the FIFO
  // The FIFO this object made; only a file with this identity is ever opened or
  // removed. The O_PATH descriptor keeps its inode in use, so that no other file can be
  // given the same number while the path is checked (it does not count as a reader).
  int pin = -1;
  bool fifo_made = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string directory;  // the private directory this object made, or ""
  int forced_entry = -1;
  int write_code = 0;
};

created_pipe::created_pipe() : state_(std::make_unique<state>()) {}

std::unique_ptr<created_pipe> created_pipe::create() {
  std::unique_ptr<created_pipe> pipe(new created_pipe());
  state& s = *pipe->state_;
  posix::interrupts_held hold;
  if (const char* chosen = std::getenv("CAPSIPHON_PIPE"); chosen != nullptr && *chosen != '\0') {
    pipe->name_ = chosen;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
             runtime != nullptr && *runtime != '\0') {
    pipe->name_ = std::string(runtime) + "/wireshark";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    const std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/capsiphon-XXXXXX";
    std::string directory = pattern;
    if (mkdtemp(directory.data()) == nullptr) {
      pipe->name_ = pattern + "/wireshark";
      pipe->failure_ = failed(
          "cannot create directory " + pattern, errno,
          "set TMPDIR to a writable directory, or choose the pipe's path with CAPSIPHON_PIPE");
      return pipe;
    }
    s.directory = directory;
    pipe->name_ = directory + "/wireshark";
  }
  const std::string& fifo = pipe->name_;
  struct stat st {};
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    const int code = errno;
    pipe->failure_ =
        failed("cannot create pipe " + fifo, code,
               code == EEXIST ? remedy_for_taken(fifo) : "choose another path with CAPSIPHON_PIPE");
    s.forced_entry = posix::remove_on_forced_exit(
        nullptr, 0, 0, s.directory.empty() ? nullptr : s.directory.c_str());
    return pipe;
  }
  // The identity is taken before anything else can fail, so that the destructor can
  // remove the FIFO also when it cannot be pinned (no descriptor left, say).
  if (lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    s.fifo_made = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
  }
  s.forced_entry =
      posix::remove_on_forced_exit(s.fifo_made ? fifo.c_str() : nullptr, s.device, s.inode,
                                   s.directory.empty() ? nullptr : s.directory.c_str());
  s.pin = ::open(fifo.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (s.pin < 0 || !s.fifo_made) {
    pipe->failure_ = failed("cannot create pipe " + fifo, s.pin < 0 ? errno : EEXIST);
    return pipe;
  }
  if (fstat(s.pin, &st) != 0 || !same_file(st, s.device, s.inode)) {
    pipe->failure_ = failed("cannot create pipe " + fifo, EEXIST);
    return pipe;
  }
  pipe->made_ = true;
  return pipe;
}

created_pipe::~created_pipe() {
  state& s = *state_;
  if (s.fd >= 0) {
    // Nothing is lost by closing a FIFO: its reader still gets what it holds. Waiting a
    // little for a reader that is still reading keeps it from seeing the end before the
    // run has reported its own.
    int pending = 0;
    int last_pending = -1;
    int stalled_ms = 0;
    while (ioctl(s.fd, FIONREAD, &pending) == 0 && pending > 0 && stalled_ms < flush_stall_ms) {
      pollfd reader{s.fd, POLLOUT, 0};
      if (poll(&reader, 1, 0) == 1 && (reader.revents & POLLERR) != 0) break;  // reader gone
      stalled_ms = pending == last_pending ? stalled_ms + flush_poll_ms : 0;
      last_pending = pending;
      if (posix::pause_for(flush_poll_ms) == posix::wait_result::interrupted) break;
    }
    ::close(s.fd);
  }
  struct stat st {};
  if (s.fifo_made && lstat(name_.c_str(), &st) == 0 && same_file(st, s.device, s.inode))
    unlink(name_.c_str());
  if (s.pin >= 0) ::close(s.pin);
  if (!s.directory.empty()) rmdir(s.directory.c_str());
  posix::forget_on_forced_exit(s.forced_entry);
}

wait_outcome created_pipe::wait_for_reader() {
  if (!made_) return wait_outcome::failed;
  const int fd = open_when_read(name_);
  if (fd < 0 && errno == 0) return wait_outcome::interrupted;
  if (fd < 0) {
    failure_ = failed("cannot open pipe " + name_, errno);
    return wait_outcome::failed;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && same_file(st, state_->device, state_->inode)) {
    grow(fd);
    state_->fd = fd;
    return wait_outcome::connected;
  }
  ::close(fd);
  failure_ = {"cannot open pipe " + name_ + ": it is no longer the FIFO that this run made", 0, ""};
  return wait_outcome::failed;
}

relay::io_result created_pipe::write(const char* data, std::size_t size) {
  if (state_->fd < 0) return {relay::step::failed, 0, relay::side::sink, EBADF};
  return write_fifo(state_->fd, data, size, state_->write_code);
}

std::string created_pipe::error() const { return std::strerror(state_->write_code); }

int created_pipe::descriptor() const { return state_->fd; }

void created_pipe::show_failure() const {
  std::fprintf(stderr, "GetLastError: %s\n", failure_.what.c_str());
  if (!failure_.remedy.empty()) std::fprintf(stderr, "%s\n", failure_.remedy.c_str());
}

// ---- a FIFO that another program made -----------------------------------------------

struct opened_pipe::state {
  int fd = -1;
  int code = 0;  // the latest failure of a write or a move, either end
};

opened_pipe::opened_pipe() : state_(std::make_unique<state>()) {}

opened_pipe::~opened_pipe() {
  if (state_->fd >= 0) ::close(state_->fd);
}

std::unique_ptr<opened_pipe> opened_pipe::open(const std::string& path, failure& why) {
  why = {};
  const int fd = open_when_read(path);
  if (fd < 0) {
    if (errno != 0) why = failed("cannot open pipe " + path, errno);
    return nullptr;
  }
  std::unique_ptr<opened_pipe> pipe(new opened_pipe());
  pipe->state_->fd = fd;
  if (!usable_fifo(fd, path, why)) return nullptr;
  return pipe;
}

relay::io_result opened_pipe::write(const char* data, std::size_t size) {
  return write_fifo(state_->fd, data, size, state_->code);
}

std::string opened_pipe::error() const { return std::strerror(state_->code); }
int opened_pipe::descriptor() const { return state_->fd; }

// Moves from the socket into the FIFO inside the kernel: no copy through the program and
// two system calls per megabyte instead of two per read. The socket is non-blocking
// (net opens it so), which splice needs: on a blocking one it waits whatever its flags say.
relay::io_result opened_pipe::move_from(int socket, std::size_t size) {
  const int fifo = state_->fd;
  for (;;) {
    if (posix::interrupt_pending()) return {relay::step::interrupted, 0};
    const ssize_t n = splice(socket, nullptr, fifo, nullptr, size,
                             SPLICE_F_MOVE | SPLICE_F_MORE | SPLICE_F_NONBLOCK);
    if (n > 0) return {relay::step::done, static_cast<std::size_t>(n)};
    if (n == 0) return {relay::step::end, 0};
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EPIPE) return {relay::step::reader_gone, 0, relay::side::sink, code};
    if (code == EINVAL || code == ENOSYS) return {relay::step::unsupported, 0};
    if (code != EAGAIN) {
      state_->code = code;
      return {relay::step::failed, 0, from_network(code) ? relay::side::source : relay::side::sink,
              code};
    }
    // One end is not ready: wait for the FIFO's room when it is full, else for the
    // socket's data, and for the reader leaving in either case.
    pollfd ends[2] = {{fifo, POLLOUT, 0}, {socket, POLLIN, 0}};
    const bool fifo_full = poll(&ends[0], 1, 0) == 0;
    if (!fifo_full && (ends[0].revents & POLLERR) != 0) return {relay::step::reader_gone, 0};
    ends[0].events = fifo_full ? POLLOUT : 0;
    ends[1].events = fifo_full ? 0 : POLLIN;
    ends[0].revents = ends[1].revents = 0;
    switch (posix::wait_any(ends, 2, -1)) {
      case posix::wait_result::interrupted:
        return {relay::step::interrupted, 0};
      case posix::wait_result::failed:
        state_->code = errno;
        return {relay::step::failed, 0, relay::side::sink, state_->code};
      default:
        if ((ends[0].revents & (POLLERR | POLLHUP)) != 0) return {relay::step::reader_gone, 0};
        break;
    }
  }
}

// ---- the opening of a FIFO that another program made, from the program's start on -----

struct pipe_opening::state {
  std::string path;
  int stop[2] = {-1, -1};  // the destructor writes a byte here to end the wait
  std::thread thread;
  int fd = -1;   // the outcome, once the thread has ended
  int code = 0;  // errno of a failed open; 0 after an interrupt or a stop
  bool taken = false;

  ~state() {
    if (fd >= 0) ::close(fd);
    for (int end : stop)
      if (end >= 0) ::close(end);
  }
};

pipe_opening::pipe_opening() : state_(std::make_unique<state>()) {}

std::unique_ptr<pipe_opening> pipe_opening::begin(const std::string& path) {
  std::unique_ptr<pipe_opening> opening(new pipe_opening());
  state& s = *opening->state_;
  s.path = path;
  if (pipe2(s.stop, O_CLOEXEC | O_NONBLOCK) != 0) s.stop[0] = s.stop[1] = -1;
  // The thread takes no signal: interrupts go to the run's thread, and end this wait
  // through the interrupt's wake-up descriptor all the same.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  s.thread = std::thread([&s] {
    s.fd = open_when_read(s.path, s.stop[0]);
    s.code = s.fd < 0 ? errno : 0;
  });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return opening;
}

pipe_opening::~pipe_opening() {
  state& s = *state_;
  if (!s.thread.joinable()) return;
  const char byte = 0;
  if (s.stop[1] >= 0) {
    ssize_t ignored = ::write(s.stop[1], &byte, 1);
    (void)ignored;
  }
  s.thread.join();
}

std::unique_ptr<opened_pipe> pipe_opening::take(failure& why) {
  state& s = *state_;
  why = {};
  if (s.thread.joinable()) s.thread.join();
  if (s.taken) return nullptr;
  s.taken = true;
  if (s.fd < 0) {
    if (s.code != 0) why = failed("cannot open pipe " + s.path, s.code);
    return nullptr;
  }
  std::unique_ptr<opened_pipe> pipe(new opened_pipe());
  pipe->state_->fd = s.fd;
  s.fd = -1;
  if (!usable_fifo(pipe->state_->fd, s.path, why)) return nullptr;
  return pipe;
}

}  // namespace capsiphon::capture_pipe
