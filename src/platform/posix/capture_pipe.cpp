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

#include "platform/posix/wait.h"

namespace capsiphon::capture_pipe {

struct endpoint {
  int fd = -1;
  // The FIFO this run made; only a file with this identity is ever opened or removed.
  dev_t device = 0;
  ino_t inode = 0;
};

handle const refused = reinterpret_cast<handle>(~std::uintptr_t{0});

namespace {

constexpr int reader_poll_ms = 20;
// How long the flush waits for a reader that takes nothing before it gives up.
constexpr int flush_stall_ms = 2000;
constexpr int flush_poll_ms = 10;

std::string path;
std::string made_directory;
int last_errno = 0;

bool is_ours(const endpoint& pipe, const struct stat& st) {
  return S_ISFIFO(st.st_mode) && st.st_dev == pipe.device && st.st_ino == pipe.inode;
}

std::string choose_path() {
  if (const char* chosen = std::getenv("CAPSIPHON_PIPE"); chosen != nullptr && *chosen != '\0')
    return chosen;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
    return std::string(runtime) + "/wireshark";
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/capsiphon-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    last_errno = errno;
    return pattern + "/wireshark";
  }
  made_directory = pattern;
  return pattern + "/wireshark";
}

}  // namespace

const std::string& name() {
  if (path.empty()) path = choose_path();
  return path;
}

const char* reader_program() { return "wireshark"; }

handle create() {
  const std::string& fifo = name();
  if (last_errno != 0) return refused;  // the private directory could not be made
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    last_errno = errno;
    return refused;
  }
  struct stat st {};
  if (lstat(fifo.c_str(), &st) != 0) {
    last_errno = errno;
    return refused;
  }
  return new endpoint{-1, st.st_dev, st.st_ino};
}

void wait_for_reader(handle pipe) {
  // Opening a FIFO for writing without blocking fails with ENXIO until a reader has
  // it open; asking again every few milliseconds keeps the wait interruptible.
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && is_ours(*pipe, st)) {
        pipe->fd = fd;
      } else {
        ::close(fd);
      }
      return;
    }
    if (errno != ENXIO && errno != EINTR) return;
    if (posix::pause_for(reader_poll_ms) == posix::wait_result::interrupted) return;
  }
}

unsigned long write(handle pipe, const void* data, std::size_t size) {
  if (pipe == nullptr || pipe == refused || pipe->fd < 0) return 0;
  const char* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(pipe->fd, bytes + written, size - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (posix::wait_for(pipe->fd, POLLOUT, -1) == posix::wait_result::interrupted) break;
    } else if (n < 0 && errno != EINTR) {
      break;  // EPIPE: the reader has gone
    }
  }
  return static_cast<unsigned long>(written);
}

void flush(handle pipe) {
  if (pipe == nullptr || pipe == refused || pipe->fd < 0) return;
  int pending = 0;
  int last_pending = -1;
  int stalled_ms = 0;
  while (ioctl(pipe->fd, FIONREAD, &pending) == 0 && pending > 0 && stalled_ms < flush_stall_ms) {
    pollfd reader{pipe->fd, POLLOUT, 0};
    if (poll(&reader, 1, 0) == 1 && (reader.revents & POLLERR) != 0) return;  // reader gone
    stalled_ms = pending == last_pending ? stalled_ms + flush_poll_ms : 0;
    last_pending = pending;
    if (posix::pause_for(flush_poll_ms) == posix::wait_result::interrupted) return;
  }
}

void disconnect(handle pipe) {
  if (pipe == nullptr || pipe == refused || pipe->fd < 0) return;
  ::close(pipe->fd);
  pipe->fd = -1;
}

void close(handle pipe) {
  if (pipe != nullptr && pipe != refused) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && is_ours(*pipe, st)) unlink(path.c_str());
    delete pipe;
  }
  if (!made_directory.empty()) rmdir(made_directory.c_str());
}

void show_last_error() {
  std::fprintf(stderr, "GetLastError: cannot create pipe %s: %s\n", path.c_str(),
               std::strerror(last_errno));
}

}  // namespace capsiphon::capture_pipe
