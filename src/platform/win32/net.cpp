// Win32 side of the socket layer: Winsock 2.
#include "platform/net.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/win32/interrupt.h"
#include "platform/win32/winapi.h"

namespace capsiphon {
namespace {

// How long one wait for data lasts before the interrupt flag is looked at again.
constexpr int interrupt_check_ms = 50;

::SOCKET native(SOCKET s) { return static_cast<::SOCKET>(s); }

// Records the socket call's error as the cause of a failure and returns `result`.
template <typename T>
T fail(T result, net::error& why) {
  why = {WSAGetLastError(), false};
  return result;
}

}  // namespace

int WSAStartup(unsigned short version, WSADATA* data) {
  ::WSADATA granted{};
  int rc = ::WSAStartup(version, &granted);
  if (rc == 0) {
    data->wVersion = granted.wVersion;
    data->wHighVersion = granted.wHighVersion;
  }
  return rc;
}

int WSACleanup() { return ::WSACleanup(); }

int closesocket(SOCKET s) { return ::closesocket(native(s)); }

namespace net {

std::string error::text() const {
  std::string message = win32::system_message(static_cast<unsigned long>(code));
  if (message.empty()) return "error " + std::to_string(code);
  // System texts end with a line break, which the caller's line supplies itself.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message;
}

std::vector<address> resolve(const std::string& host, const std::string& port, error& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::vector<address> result;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    why = {rc, false};  // getaddrinfo returns the WSA code itself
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

SOCKET open_stream(int family, error& why) {
  ::SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == win32::winsock_invalid) return fail(INVALID_SOCKET, why);
  // Winsock sockets are inherited by child processes unless told otherwise.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SOCKET>(s);
}

namespace {

enum class waited { ready, timed_out, interrupted, failed };

// Waits until the socket can be read (or written), at most `timeout_ms` (negative: no
// limit). The console handler runs on a thread of its own and cannot break into
// select(), so the wait goes in short slices with a look at the interrupt flag between.
waited wait_socket(SOCKET s, bool for_writing, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (win32::interrupt_pending()) return waited::interrupted;
    int slice_ms = interrupt_check_ms;
    if (timeout_ms >= 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return waited::timed_out;
      slice_ms = static_cast<int>(std::min<long long>(left, interrupt_check_ms));
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(native(s), &set);
    timeval slice{slice_ms / 1000, (slice_ms % 1000) * 1000};
    int ready =
        ::select(0, for_writing ? nullptr : &set, for_writing ? &set : nullptr, nullptr, &slice);
    if (ready == SOCKET_ERROR) return waited::failed;
    if (ready > 0) return waited::ready;
  }
}

}  // namespace

bool connect_to(SOCKET s, const address& to, int timeout_ms, error& why) {
  // Non-blocking from the start: the connect's wait can be bounded and interrupted, and
  // receives take what has arrived before they wait.
  u_long non_blocking = 1;
  if (ioctlsocket(native(s), FIONBIO, &non_blocking) != 0) return fail(false, why);
  if (::connect(native(s), reinterpret_cast<const sockaddr*>(to.storage),
                static_cast<int>(to.length)) == 0)
    return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(false, why);
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (win32::interrupt_pending()) {
      WSASetLastError(WSAEINTR);
      return fail(false, why);
    }
    int slice_ms = interrupt_check_ms;
    if (timeout_ms >= 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        WSASetLastError(WSAETIMEDOUT);
        return fail(false, why);
      }
      slice_ms = static_cast<int>(std::min<long long>(left, interrupt_check_ms));
    }
    // A refused connection shows in the exception set, a made one in the write set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(native(s), &writable);
    FD_SET(native(s), &failed);
    timeval slice{slice_ms / 1000, (slice_ms % 1000) * 1000};
    int ready = ::select(0, nullptr, &writable, &failed, &slice);
    if (ready == SOCKET_ERROR) return fail(false, why);
    if (ready == 0) continue;
    int error = 0;
    int length = sizeof error;
    getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    if (FD_ISSET(native(s), &failed) || error != 0) {
      WSASetLastError(error != 0 ? error : WSAECONNREFUSED);
      return fail(false, why);
    }
    return true;
  }
}

bool send_all(SOCKET s, const char* data, std::size_t size, error& why) {
  while (size > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    int sent = ::send(native(s), data, chunk, 0);
    if (sent == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEINTR) continue;
      if (code == WSAEWOULDBLOCK && wait_socket(s, true, -1) == waited::ready) continue;
      return fail(false, why);
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

long receive(SOCKET s, char* buffer, std::size_t size, int timeout_ms, error& why) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (win32::interrupt_pending()) return session::interrupted;
    int got = ::recv(native(s), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (got >= 0) return got;
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK && code != WSAEINTR) return fail(long{session::failed}, why);
    if (timeout_ms == 0) return session::timed_out;
    int left = timeout_ms;
    if (timeout_ms > 0) {
      left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
      if (left <= 0) return session::timed_out;
    }
    switch (wait_socket(s, false, left)) {
      case waited::interrupted:
        return session::interrupted;
      case waited::timed_out:
        return session::timed_out;
      case waited::failed:
        return fail(long{session::failed}, why);
      case waited::ready:
        break;
    }
  }
}

long wait_readable(SOCKET s, error& why) {
  switch (wait_socket(s, false, -1)) {
    case waited::interrupted:
      return session::interrupted;
    case waited::failed:
      return fail(long{session::failed}, why);
    default:
      return 1;
  }
}

int descriptor(SOCKET) { return -1; }

}  // namespace net
}  // namespace capsiphon
