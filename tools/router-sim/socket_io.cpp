// The POSIX socket calls the simulator needs, with EINTR and partial writes dealt with once.
#include "socket_io.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace router_sim {
namespace {

// SegmentWriter sends its batch once it holds at least this much; a batch can be larger, because a
// write is appended whole before the size is checked.
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kSendfileChunk = size_t{1} << 30;
constexpr size_t kFileReadChunk = size_t{1} << 20;
constexpr size_t kWarmChunk = size_t{4} << 20;

std::string system_message(int error) { return std::strerror(error); }

}  // namespace

// Closes the descriptor held so far and then empties `other`, so that one object at a time is
// responsible for a descriptor. Without the self check, assigning an Fd to itself would close the
// descriptor and then keep its number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Fd open_listener(const std::string& address, uint16_t port, std::string& error) {
  std::string shown = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  shown += ":" + std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot listen on " + shown + ": " + ::gai_strerror(rc);
    return Fd();
  }
  // Non-blocking, so that a connection the client abandons between poll and accept cannot stall the
  // loop.
  Fd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                 found->ai_protocol));
  if (!fd) {
    error = "cannot create socket for " + shown + ": " + system_message(errno);
    ::freeaddrinfo(found);
    return Fd();
  }
  // A test run that restarts the simulator on the same port must not wait for TIME_WAIT.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  rc = ::bind(fd.get(), found->ai_addr, found->ai_addrlen);
  // Saved at once, because freeing the address list may change errno before the message is built.
  int bind_error = errno;
  ::freeaddrinfo(found);
  if (rc != 0) {
    error = "cannot bind " + shown + ": " + system_message(bind_error);
    return Fd();
  }
  if (::listen(fd.get(), 64) != 0) {
    error = "cannot listen on " + shown + ": " + system_message(errno);
    return Fd();
  }
  return fd;
}

std::string local_endpoint(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
}

bool send_all(int fd, const char* data, size_t size) {
  return send_counted(fd, data, size) == size;
}

// A short send moves `done` on and the loop offers the rest. An error other than EINTR ends it,
// EAGAIN included, so a full count needs a blocking socket or one with room.
size_t send_counted(int fd, const char* data, size_t size, int flags) {
  size_t done = 0;
  while (done < size) {
    ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL | flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(sent);
  }
  return done;
}

bool send_file(int fd, int file, uint64_t& sent) {
  for (;;) {
    // The null offset makes sendfile use and advance the file's own position, which is what lets
    // the read loop below carry on without repeating or skipping a byte.
    ssize_t moved = ::sendfile(fd, file, nullptr, kSendfileChunk);
    if (moved > 0) {
      sent += static_cast<uint64_t>(moved);
      continue;
    }
    if (moved == 0) return true;
    if (errno == EINTR) continue;
    // Files that cannot be mapped are read instead, from where sendfile left off.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return false;
  }
  std::vector<char> buffer(kFileReadChunk);
  for (;;) {
    ssize_t got = ::read(file, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    size_t out = send_counted(fd, buffer.data(), static_cast<size_t>(got));
    // Added before the check, so that a send cut short still counts the bytes that went out.
    sent += out;
    if (out != static_cast<size_t>(got)) return false;
  }
}

// Pieces go to offset 0 one after another: 10 MiB are copied as 4, 4 and 2 MiB. It is best effort,
// so a failure just ends the warming.
void warm_for_sending(const std::string& data) {
  Fd scratch(::memfd_create("router-sim-warm", MFD_CLOEXEC));
  if (!scratch) return;
  // Each piece overwrites the last, so the scratch file never grows past one piece.
  for (size_t at = 0; at < data.size(); at += kWarmChunk) {
    size_t size = std::min(kWarmChunk, data.size() - at);
    if (::pwrite(scratch.get(), data.data() + at, size, 0) < 0 && errno != EINTR) return;
  }
}

void wait_until_delivered(int fd, std::chrono::milliseconds stall_limit) {
  auto deadline = std::chrono::steady_clock::now() + stall_limit;
  // No count is negative, so the first round records one and restarts the deadline; after that
  // each change in the count does the same.
  int last = -1;
  for (;;) {
    int unacknowledged = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) return;
    auto now = std::chrono::steady_clock::now();
    if (unacknowledged != last) {
      last = unacknowledged;
      deadline = now + stall_limit;
    } else if (now >= deadline) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Lingering for zero seconds turns the close into a reset. The close itself comes from
// `connection`, taken by value and destroyed when this function returns.
void reset_connection(Fd connection) {
  linger abort_on_close{1, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

void set_nodelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void wait_for_peer_close(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char scratch[4096];
  for (;;) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      // Worked out anew each round, so data that keeps arriving does not extend the wait. Less
      // than a millisecond left rounds down to 0 and ends it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

SegmentWriter::SegmentWriter(int fd, std::vector<uint64_t> cuts, std::chrono::milliseconds pause)
    : fd_(fd), cuts_(std::move(cuts)), pause_(pause) {
  // Leaves the cuts ascending, distinct and above zero, as write() needs: {12, 5, 0, 5} becomes
  // {5, 12}. A cut at 0 would flush nothing and just pause.
  std::sort(cuts_.begin(), cuts_.end());
  cuts_.erase(std::unique(cuts_.begin(), cuts_.end()), cuts_.end());
  cuts_.erase(std::remove(cuts_.begin(), cuts_.end(), uint64_t{0}), cuts_.end());
  if (!cuts_.empty()) set_nodelay(fd_);
}

bool SegmentWriter::write(const char* data, size_t size) {
  while (size > 0) {
    uint64_t position = flushed_ + pending_.size();
    size_t take = size;
    bool at_cut = false;
    // The next cut lies beyond `position`, so the subtraction cannot wrap. With cuts {5, 12}, a
    // first write of 20 bytes takes 5, then 7, pausing after each, and leaves 8 pending. A cut
    // right at the end of this write counts too.
    if (next_cut_ < cuts_.size() && cuts_[next_cut_] - position <= size) {
      take = static_cast<size_t>(cuts_[next_cut_] - position);
      at_cut = true;
    }
    pending_.append(data, take);
    data += take;
    size -= take;
    if (at_cut) {
      ++next_cut_;
      if (!flush()) return false;
      std::this_thread::sleep_for(pause_);
    } else if (pending_.size() >= kBatchBytes && !flush()) {
      return false;
    }
  }
  // Bytes may still be pending here; the caller sends the last of them with flush().
  return true;
}

bool SegmentWriter::flush() {
  size_t sent = send_counted(fd_, pending_.data(), pending_.size());
  bool ok = sent == pending_.size();
  flushed_ += sent;
  // Cleared even after a failed send: the rest is dropped, and `flushed_` counts just what the
  // socket took.
  pending_.clear();
  return ok;
}

}  // namespace router_sim
