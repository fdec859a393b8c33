// POSIX side of the capture's files and of standard output as the capture's sink.
#include "platform/capture_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/posix/interrupt.h"

namespace capsiphon::capture_file {
namespace {

// The pipe's capacity that the capture asks for on standard output, as for the FIFO.
constexpr int pipe_capacity = 1 << 20;
// Every this many bytes written, the file's new pages are handed to the disk at once, in
// the background (Linux), so that the flush at a switch and at the end waits for the last
// of them only, and no more than this stays unwritten in the page cache for long.
constexpr std::uint64_t writeback_every = 8 << 20;

class posix_file : public file_output::open_file {
 public:
  posix_file(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~posix_file() override { ::close(fd_); }

  bool write(const char* data, std::size_t size, std::string& why) override {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = std::strerror(n < 0 ? errno : ENOSPC);
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
    }
    if (written_ - handed_ >= writeback_every) {
      // A hint: where the system refuses, the flush at the end does it all.
      sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(written_ - handed_),
                      SYNC_FILE_RANGE_WRITE);
      handed_ = written_;
    }
    return true;
  }

  bool sync(std::string& why) override {
    while (fsync(fd_) != 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return false;
    }
    return true;
  }

  bool truncate(std::uint64_t size, std::string& why) override {
    if (ftruncate(fd_, static_cast<off_t>(size)) == 0 &&
        lseek(fd_, static_cast<off_t>(size), SEEK_SET) >= 0) {
      written_ = handed_ = size;
      return true;
    }
    why = std::strerror(errno);
    return false;
  }

  // Only while the path still names the file this object made: another file put there
  // meanwhile is left alone.
  void discard() override {
    struct stat mine {};
    struct stat there {};
    if (fstat(fd_, &mine) == 0 && lstat(path_.c_str(), &there) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
      unlink(path_.c_str());
  }

 private:
  int fd_;
  std::string path_;
  std::uint64_t written_ = 0;  // the file's size
  std::uint64_t handed_ = 0;   // its bytes before this were handed to the disk
};

int open_retrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class posix_disk : public file_output::file_system {
 public:
  posix_disk() : null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~posix_disk() override {
    if (null_ >= 0) ::close(null_);
  }

  std::unique_ptr<file_output::open_file> create(const std::string& path, bool replace,
                                                 bool& existed, std::string& why) override {
    existed = false;
    // A new file first; with `replace` an existing one is opened after that. O_NOFOLLOW:
    // a symbolic link in the file's place is not followed.
    int fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EEXIST) {
      existed = true;
      if (replace) fd = open_retrying(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      why = std::strerror(errno);
      return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = "it is not a regular file";
      ::close(fd);
      return nullptr;
    }
    // An existing file is emptied only now, once it is known to be a regular file.
    if (existed && ftruncate(fd, 0) != 0) {
      why = std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<posix_file>(fd, path);
  }

  bool remove(const std::string& path, std::string& why) override {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    why = std::strerror(errno);
    return false;
  }

  bool list(const std::string& folder, std::vector<std::string>& names, std::string& why) override {
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
      why = std::strerror(errno);
      return false;
    }
    names.clear();
    while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    return true;
  }

  std::uint64_t now_ms() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  std::tm local_time() override {
    const std::time_t now = std::time(nullptr);
    std::tm out{};
    localtime_r(&now, &out);
    return out;
  }

  // /dev/null: never in error, always room.
  int wait_descriptor() const override { return null_; }

 private:
  int null_;
};

}  // namespace

std::unique_ptr<file_output::file_system> local_disk() { return std::make_unique<posix_disk>(); }

// ---- standard output -------------------------------------------------------------------

struct standard_output::state {
  int fd = -1;
  bool nonblocking = false;  // our own opening of a pipe: waits go through poll
  int code = 0;
};

standard_output::standard_output() : state_(std::make_unique<state>()) {}

standard_output::~standard_output() {
  if (state_->fd >= 0) ::close(state_->fd);
}

std::unique_ptr<standard_output> standard_output::take(std::string& why) {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0) {
    why = std::string("standard output is closed: ") + std::strerror(errno);
    return nullptr;
  }
  if (isatty(STDOUT_FILENO) == 1) {
    why =
        "standard output is a terminal: -w - writes the capture into a pipe (| wireshark -k "
        "-i -) or a file";
    return nullptr;
  }
  std::unique_ptr<standard_output> out(new standard_output());
  state& s = *out->state_;
  // A pipe is opened anew, for a non-blocking writing end of our own: the one standard
  // output has may be shared with other processes, and must stay as it is.
  if (S_ISFIFO(st.st_mode)) {
    s.fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (s.fd >= 0) {
      s.nonblocking = true;
      fcntl(s.fd, F_SETPIPE_SZ, pipe_capacity);
    }
  }
  if (s.fd < 0) s.fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (s.fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    why = std::string("cannot take standard output: ") + std::strerror(errno);
    return nullptr;
  }
  return out;
}

relay::io_result standard_output::write(const char* data, std::size_t size) {
  state& s = *state_;
  for (;;) {
    if (posix::interrupt_pending()) return {relay::step::interrupted, 0};
    const ssize_t n = ::write(s.fd, data, size);
    if (n > 0) {
      bytes_ += static_cast<std::uint64_t>(n);
      return {relay::step::done, static_cast<std::size_t>(n)};
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is full: the run's wait sees its room come, or its reader leave.
    if (n < 0 && errno == EAGAIN) return {relay::step::would_block, 0};
    s.code = n < 0 ? errno : ENOSPC;
    if (s.code == EPIPE) return {relay::step::reader_gone, 0};
    return {relay::step::failed, 0, relay::side::sink, s.code};
  }
}

std::string standard_output::error() const {
  return std::string("cannot write to standard output: ") + std::strerror(state_->code);
}

int standard_output::descriptor() const { return state_->fd; }

}  // namespace capsiphon::capture_file
