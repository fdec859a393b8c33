// POSIX side of the socket layer: BSD sockets standing in for Winsock.
#include "platform/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/interrupt.h"

namespace capsiphon {
namespace {

// Puts Winsock-shaped calls and a small net layer over plain descriptors, a SOCKET being the
// descriptor number in a wider type. Sockets start non-blocking, so connect_to(), send_all() and
// receive() try the system call first and go to posix::wait_for() only when it cannot finish at
// once, which lets a caught interrupt end the wait. Failures pass through fail(), which fills the
// caller's error for text() to put into words; receive() and wait_readable() report interrupts and
// timeouts as session codes and leave that error untouched.
int fd_of(SOCKET s) { return static_cast<int>(static_cast<std::intptr_t>(s)); }

// Records errno as the cause of a failure and returns `result`.
template <typename T>
T fail(T result, net::error& why, int code = errno) {
  why = {code, false};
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

// Resolver codes and errno values are separate number ranges, so each needs its own table.
std::string error::text() const { return resolver ? gai_strerror(code) : std::strerror(code); }

SOCKET open_stream(int family, error& why) {
  // Non-blocking from the start: the connect's wait can be bounded and interrupted, and
  // every later wait is one poll that also watches the interrupt.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  return fd < 0 ? fail(INVALID_SOCKET, why) : static_cast<SOCKET>(fd);
}

bool connect_to(SOCKET s, const address& to, int timeout_ms, error& why) {
  int fd = fd_of(s);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(to.storage),
                     static_cast<socklen_t>(to.length));
  int code = rc == 0 ? 0 : errno;
  // After EINTR the connection attempt goes on in the background, so it is waited for like
  // EINPROGRESS, not started again.
  if (code == EINPROGRESS || code == EINTR) {
    switch (posix::wait_for(fd, POLLOUT, timeout_ms)) {
      case posix::wait_result::ready: {
        socklen_t length = sizeof code;
        // Writable means only that the attempt is over. SO_ERROR tells how: 0 for connected, or a
        // cause such as ECONNREFUSED.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
        break;
      }
      case posix::wait_result::timed_out:
        code = ETIMEDOUT;
        break;
      case posix::wait_result::interrupted:
        code = EINTR;
        break;
      case posix::wait_result::failed:
        code = errno;
        break;
    }
  }
  return code == 0 || fail(false, why, code);
}

bool keep_alive(SOCKET s, const resume::keepalive& times, error& why) {
  const int fd = fd_of(s);
  const int on = 1;
  const bool set =
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &times.idle_s, sizeof(int)) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &times.interval_s, sizeof(int)) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &times.count, sizeof(int)) == 0;
  // The chain stops at the first option refused, so errno still holds that one's cause.
  return set || fail(false, why);
}

bool send_all(SOCKET s, const char* data, std::size_t size, error& why) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE.
    ssize_t sent = ::send(fd_of(s), data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        switch (posix::wait_for(fd_of(s), POLLOUT, -1)) {
          case posix::wait_result::ready:
            continue;
          case posix::wait_result::interrupted:
            return fail(false, why, EINTR);
          default:
            return fail(false, why);
        }
      }
      return fail(false, why);
    }
    // The kernel may take only part: of 1000 bytes with 600 taken, the next round sends the last
    // 400.
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

long receive(SOCKET s, char* buffer, std::size_t size, int timeout_ms, error& why) {
  const int fd = fd_of(s);
  for (;;) {
    // Looked at before each read, so a steady flow of data cannot hold off an interrupt.
    if (posix::interrupt_pending()) return session::interrupted;
    ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
    // 0 is passed on too: the peer has ended its side of the stream.
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(long{session::failed}, why);
    // A zero timeout takes only what is already queued; a negative one waits without limit.
    if (timeout_ms == 0) return session::timed_out;
    switch (posix::wait_for(fd, POLLIN, timeout_ms)) {
      case posix::wait_result::interrupted:
        return session::interrupted;
      case posix::wait_result::timed_out:
        return session::timed_out;
      case posix::wait_result::failed:
        return fail(long{session::failed}, why);
      case posix::wait_result::ready:
        break;
    }
  }
}

long wait_readable(SOCKET s, error& why, int timeout_ms) {
  switch (posix::wait_for(fd_of(s), POLLIN, timeout_ms)) {
    case posix::wait_result::interrupted:
      return session::interrupted;
    case posix::wait_result::timed_out:
      return session::timed_out;
    case posix::wait_result::failed:
      return fail(long{session::failed}, why);
    default:
      return 1;  // a failure of the connection itself shows in the receive that follows
  }
}

// Nothing is duplicated: closing this number closes the SOCKET itself.
int descriptor(SOCKET s) { return fd_of(s); }

}  // namespace net
}  // namespace capsiphon
