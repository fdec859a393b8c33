// POSIX side of the socket layer: BSD sockets standing in for Winsock.
#include "platform/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/interrupt.h"

namespace capsiphon {
namespace {

thread_local int last_errno = 0;
thread_local int last_gai_error = 0;

int fd_of(SOCKET s) { return static_cast<int>(static_cast<std::intptr_t>(s)); }

template <typename T>
T fail(T result) {
  last_errno = errno;
  last_gai_error = 0;
  return result;
}

}  // namespace

int WSAStartup(unsigned short version, WSADATA* data) {
  data->wVersion = version;
  data->wHighVersion = version;
  return 0;
}

int WSACleanup() { return 0; }

int closesocket(SOCKET s) { return s == INVALID_SOCKET ? -1 : ::close(fd_of(s)); }

namespace net {

std::vector<address> resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::vector<address> result;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    last_errno = rc == EAI_SYSTEM ? errno : 0;
    last_gai_error = rc == EAI_SYSTEM ? 0 : rc;
    return result;
  }
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(address::storage)) continue;
    address a;
    a.family = ai->ai_family;
    a.length = ai->ai_addrlen;
    std::memcpy(a.storage, ai->ai_addr, ai->ai_addrlen);
    result.push_back(a);
  }
  freeaddrinfo(found);
  std::stable_partition(result.begin(), result.end(),
                        [](const address& a) { return a.family == AF_INET; });
  return result;
}

SOCKET open_stream(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? fail(INVALID_SOCKET) : static_cast<SOCKET>(fd);
}

bool connect_to(SOCKET s, const address& to, int timeout_ms) {
  int fd = fd_of(s);
  // Connected without blocking, so that the wait can be bounded and interrupted.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(to.storage),
                     static_cast<socklen_t>(to.length));
  int error = rc == 0 ? 0 : errno;
  if (error == EINPROGRESS || error == EINTR) {
    switch (posix::wait_for(fd, POLLOUT, timeout_ms)) {
      case posix::wait_result::ready: {
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        break;
      }
      case posix::wait_result::timed_out:
        error = ETIMEDOUT;
        break;
      case posix::wait_result::interrupted:
        error = EINTR;
        break;
    }
  }
  fcntl(fd, F_SETFL, flags);
  errno = error;
  return error == 0 || fail(false);
}

bool send_all(SOCKET s, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd_of(s), data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(false);
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

long receive(SOCKET s, char* buffer, std::size_t size, int timeout_ms) {
  const int fd = fd_of(s);
  for (;;) {
    if (posix::interrupt_pending()) return session::interrupted;
    ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(long{session::failed});
    if (timeout_ms == 0) return session::timed_out;
    switch (posix::wait_for(fd, POLLIN, timeout_ms)) {
      case posix::wait_result::interrupted:
        return session::interrupted;
      case posix::wait_result::timed_out:
        return session::timed_out;
      case posix::wait_result::ready:
        break;
    }
  }
}

long wait_readable(SOCKET s) {
  switch (posix::wait_for(fd_of(s), POLLIN, -1)) {
    case posix::wait_result::interrupted:
      return session::interrupted;
    default:
      return 1;  // a failure shows in the receive that follows
  }
}

int descriptor(SOCKET s) { return fd_of(s); }

std::string last_error() {
  return last_gai_error != 0 ? gai_strerror(last_gai_error) : std::strerror(last_errno);
}

}  // namespace net
}  // namespace capsiphon
