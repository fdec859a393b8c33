// POSIX side of the capture pipe: a FIFO in a directory that only the user can write.
#include "platform/capture_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/interrupt.h"

namespace capsiphon::capture_pipe {

struct endpoint : relay::sink {
  endpoint(int pin, dev_t device, ino_t inode) : pin(pin), device(device), inode(inode) {}
  relay::io_result write(const char* data, std::size_t size) override {
    return capture_pipe::write(this, data, size);
  }
  relay::step wait() override { return wait_writable(this); }
  std::string error() const override { return write_error(); }

  int fd = -1;
  // The FIFO this run made; only a file with this identity is ever opened or removed.
  // The O_PATH descriptor keeps its inode in use, so that no other file can be given
  // the same number while the path is checked (it does not count as a reader).
  int pin = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

handle const refused = reinterpret_cast<handle>(~std::uintptr_t{0});

namespace {

constexpr int reader_poll_ms = 20;
// The FIFO's capacity that the writer asks for: a burst of the capture fits in while
// the reader is busy, and a move carries up to this much per system call.
constexpr int fifo_capacity = 1 << 20;
// How long the flush waits for a reader that takes nothing before it gives up.
constexpr int flush_stall_ms = 2000;
constexpr int flush_poll_ms = 10;

std::string path;
std::string made_directory;
// The recorded failure: what was attempted, the system's text, and how to get past it.
std::string failure;
std::string remedy;
int write_errno = 0;

bool usable(handle pipe) { return pipe != nullptr && pipe != refused && pipe->fd >= 0; }

bool is_ours(const endpoint& pipe, const struct stat& st) {
  return S_ISFIFO(st.st_mode) && st.st_dev == pipe.device && st.st_ino == pipe.inode;
}

void record(const std::string& what, int error, const std::string& how_to_recover = "") {
  failure = what + ": " + std::strerror(error);
  remedy = how_to_recover;
}

std::string choose_path() {
  if (const char* chosen = std::getenv("CAPSIPHON_PIPE"); chosen != nullptr && *chosen != '\0')
    return chosen;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
    return std::string(runtime) + "/wireshark";
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/capsiphon-XXXXXX";
  std::string directory = pattern;
  posix::interrupts_held hold;
  if (mkdtemp(directory.data()) == nullptr) {
    record("cannot create directory " + pattern, errno,
           "set TMPDIR to a writable directory, or choose the pipe's path with CAPSIPHON_PIPE");
    return pattern + "/wireshark";
  }
  made_directory = directory;
  posix::remove_on_forced_exit(nullptr, 0, 0, made_directory.c_str());
  return directory + "/wireshark";
}

// What the user can do about a path that is taken.
std::string remedy_for_taken(const std::string& fifo) {
  struct stat st {};
  if (lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
    return "a FIFO is left at " + fifo + ", perhaps by a run that was killed: remove it (rm " +
           fifo + "), or choose another path with CAPSIPHON_PIPE";
  return fifo + " is taken: remove it if it is stale, or choose another path with CAPSIPHON_PIPE";
}

}  // namespace

namespace {

// One write without waiting, into a FIFO opened non-blocking.
relay::io_result write_fifo(int fd, const void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0) return {relay::step::done, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {relay::step::would_block, 0};
    write_errno = errno;
    return {errno == EPIPE ? relay::step::reader_gone : relay::step::failed, 0};
  }
}

relay::step wait_fifo(int fd) {
  // A reader that has gone shows as POLLERR; the next write then tells it.
  return posix::wait_for(fd, POLLOUT, -1) == posix::wait_result::interrupted
             ? relay::step::interrupted
             : relay::step::done;
}

// Grows the FIFO behind `fd` to `fifo_capacity`. Where the system refuses (a limit in
// /proc/sys/fs/pipe-max-size or pipe-user-pages-*), it keeps its size: the relay works
// with any, only with more system calls.
void grow(int fd) { fcntl(fd, F_SETPIPE_SZ, fifo_capacity); }

// Waits until the FIFO at `path` has a reader and opens it for writing. -1 when the run
// was interrupted, or on an error other than "no reader yet" (errno tells).
int open_when_read(const std::string& path) {
  // Opening a FIFO for writing without blocking fails with ENXIO until a reader has
  // it open; asking again every few milliseconds keeps the wait interruptible.
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ENXIO && errno != EINTR)) return fd;
    if (posix::pause_for(reader_poll_ms) == posix::wait_result::interrupted) {
      errno = 0;
      return -1;
    }
  }
}

// A FIFO that another program made and reads.
class opened_fifo : public relay::sink {
 public:
  explicit opened_fifo(int fd) : fd_(fd) {}
  ~opened_fifo() override { ::close(fd_); }
  relay::io_result write(const char* data, std::size_t size) override {
    return write_fifo(fd_, data, size);
  }
  relay::step wait() override { return wait_fifo(fd_); }
  std::string error() const override { return write_error(); }
  relay::io_result move_from(int socket, std::size_t size) override;

 private:
  int fd_;
  bool socket_ready_ = false;  // the socket has been made non-blocking for splice
};

// Moves from the socket into the FIFO inside the kernel: no copy through the program and
// two system calls per megabyte instead of two per read.
relay::io_result opened_fifo::move_from(int socket, std::size_t size) {
  if (!socket_ready_) {
    // splice() waits on a blocking socket whatever its flags say.
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
    socket_ready_ = true;
  }
  for (;;) {
    if (posix::interrupt_pending()) return {relay::step::interrupted, 0};
    const ssize_t n = splice(socket, nullptr, fd_, nullptr, size,
                             SPLICE_F_MOVE | SPLICE_F_MORE | SPLICE_F_NONBLOCK);
    if (n > 0) return {relay::step::done, static_cast<std::size_t>(n)};
    if (n == 0) return {relay::step::end, 0};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EPIPE) return {relay::step::reader_gone, 0};
    if (error == EINVAL || error == ENOSYS) return {relay::step::unsupported, 0};
    if (error != EAGAIN) {
      write_errno = error;
      return {relay::step::failed, 0};
    }
    // One side is not ready: wait for the FIFO when it is full, else for the socket.
    pollfd fifo{fd_, POLLOUT, 0};
    const bool fifo_full = poll(&fifo, 1, 0) == 0;
    if (posix::wait_for(fifo_full ? fd_ : socket, fifo_full ? POLLOUT : POLLIN, -1) ==
        posix::wait_result::interrupted)
      return {relay::step::interrupted, 0};
  }
}

}  // namespace

const std::string& name() {
  if (path.empty()) path = choose_path();
  return path;
}

const char* reader_program() { return "wireshark"; }

handle create() {
  const std::string& fifo = name();
  if (!failure.empty()) return refused;  // the private directory could not be made
  posix::interrupts_held hold;
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    const int error = errno;
    record("cannot create pipe " + fifo, error,
           error == EEXIST ? remedy_for_taken(fifo) : "choose another path with CAPSIPHON_PIPE");
    return refused;
  }
  struct stat st {};
  const int pin = ::open(fifo.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pin < 0 || fstat(pin, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    record("cannot create pipe " + fifo, pin < 0 ? errno : EEXIST);
    if (pin >= 0) ::close(pin);
    return refused;
  }
  posix::remove_on_forced_exit(fifo.c_str(), st.st_dev, st.st_ino,
                               made_directory.empty() ? nullptr : made_directory.c_str());
  return new endpoint(pin, st.st_dev, st.st_ino);
}

wait_outcome wait_for_reader(handle pipe) {
  const int fd = open_when_read(path);
  if (fd < 0 && errno == 0) return wait_outcome::interrupted;
  if (fd < 0) {
    record("cannot open pipe " + path, errno);
    return wait_outcome::failed;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && is_ours(*pipe, st)) {
    grow(fd);
    pipe->fd = fd;
    return wait_outcome::connected;
  }
  ::close(fd);
  failure = "cannot open pipe " + path + ": it is no longer the FIFO that this run made";
  remedy.clear();
  return wait_outcome::failed;
}

relay::io_result write(handle pipe, const void* data, std::size_t size) {
  if (!usable(pipe)) return {relay::step::failed, 0};
  return write_fifo(pipe->fd, data, size);
}

relay::step wait_writable(handle pipe) {
  if (!usable(pipe)) return relay::step::failed;
  return wait_fifo(pipe->fd);
}

relay::sink& as_sink(handle pipe) { return *pipe; }

std::unique_ptr<relay::sink> open_existing(const std::string& fifo, std::string& error) {
  const int fd = open_when_read(fifo);
  if (fd < 0) {
    error = errno == 0 ? "" : "cannot open pipe " + fifo + ": " + std::strerror(errno);
    return nullptr;
  }
  grow(fd);
  return std::make_unique<opened_fifo>(fd);
}

void flush(handle pipe) {
  if (!usable(pipe)) return;
  // Nothing is lost by closing a FIFO: its reader still gets what it holds. Waiting a
  // little for a reader that is still reading keeps it from seeing the end before the
  // run has reported its own.
  int pending = 0;
  int last_pending = -1;
  int stalled_ms = 0;
  while (ioctl(pipe->fd, FIONREAD, &pending) == 0 && pending > 0 && stalled_ms < flush_stall_ms) {
    pollfd reader{pipe->fd, POLLOUT, 0};
    if (poll(&reader, 1, 0) == 1 && (reader.revents & POLLERR) != 0) break;  // reader gone
    stalled_ms = pending == last_pending ? stalled_ms + flush_poll_ms : 0;
    last_pending = pending;
    if (posix::pause_for(flush_poll_ms) == posix::wait_result::interrupted) break;
  }
}

void disconnect(handle pipe) {
  if (!usable(pipe)) return;
  ::close(pipe->fd);
  pipe->fd = -1;
}

void close(handle pipe) {
  if (pipe != nullptr && pipe != refused) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && is_ours(*pipe, st)) unlink(path.c_str());
    ::close(pipe->pin);
    delete pipe;
  }
  if (!made_directory.empty()) rmdir(made_directory.c_str());
  posix::forget_on_forced_exit();
}

void show_last_error() {
  std::fprintf(stderr, "GetLastError: %s\n", failure.c_str());
  if (!remedy.empty()) std::fprintf(stderr, "%s\n", remedy.c_str());
}

std::string write_error() { return std::strerror(write_errno); }

}  // namespace capsiphon::capture_pipe
