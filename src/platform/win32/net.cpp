// Win32 side of the socket layer: Winsock 2.
#include "platform/net.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/win32/interrupt.h"
#include "platform/win32/socket_wait.h"
#include "platform/win32/winapi.h"

namespace capsiphon {
namespace {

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

std::string error::text() const { return win32::error_text(static_cast<unsigned long>(code)); }

SOCKET open_stream(int family, error& why) {
  ::SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == win32::winsock_invalid) return fail(INVALID_SOCKET, why);
  // Winsock sockets are inherited by child processes unless told otherwise.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SOCKET>(s);
}

}  // namespace net

namespace win32 {

// One wait over the socket's event and the interrupt event, since the console handler runs
// on a thread of its own.
waited wait_socket(capsiphon::SOCKET s, long events, int timeout_ms) {
  if (win32::interrupt_pending()) return waited::interrupted;
  // What is ready already needs no wait (and no trust in the event being recorded for it).
  fd_set set;
  FD_ZERO(&set);
  FD_SET(native(s), &set);
  timeval now{0, 0};
  const bool for_reading = (events & FD_READ) != 0;
  if (::select(0, for_reading ? &set : nullptr, for_reading ? nullptr : &set, nullptr, &now) > 0)
    return waited::ready;
  WSAEVENT signal = WSACreateEvent();
  if (signal == WSA_INVALID_EVENT) return waited::failed;
  waited result = waited::failed;
  // A condition that already holds (data waiting, the peer gone) is recorded at once.
  if (WSAEventSelect(native(s), signal, events) == 0) {
    HANDLE watched[2] = {signal, win32::interrupt_event()};
    const DWORD count = watched[1] != nullptr ? 2 : 1;
    switch (WaitForMultipleObjects(count, watched, FALSE,
                                   timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms))) {
      case WAIT_OBJECT_0:
        result = waited::ready;
        break;
      case WAIT_OBJECT_0 + 1:
        result = waited::interrupted;
        break;
      case WAIT_TIMEOUT:
        result = waited::timed_out;
        break;
      default:
        break;
    }
    // The socket stays non-blocking, without events.
    WSAEventSelect(native(s), nullptr, 0);
  }
  WSACloseEvent(signal);
  if (result != waited::interrupted && win32::interrupt_pending()) result = waited::interrupted;
  return result;
}

}  // namespace win32

namespace net {

using win32::wait_socket;
using win32::waited;

bool connect_to(SOCKET s, const address& to, int timeout_ms, error& why) {
  WSAEVENT signal = WSACreateEvent();
  if (signal == WSA_INVALID_EVENT) return fail(false, why);
  // Selected before the connect, so that its completion cannot come unseen. The socket
  // is non-blocking from here on: receives take what has arrived before they wait.
  int code = 0;
  if (WSAEventSelect(native(s), signal, FD_CONNECT) != 0) {
    code = WSAGetLastError();
  } else if (::connect(native(s), reinterpret_cast<const sockaddr*>(to.storage),
                       static_cast<int>(to.length)) != 0) {
    code = WSAGetLastError();
  }
  if (code == WSAEWOULDBLOCK) {
    HANDLE watched[2] = {signal, win32::interrupt_event()};
    const DWORD count = watched[1] != nullptr ? 2 : 1;
    WSANETWORKEVENTS happened{};
    switch (WaitForMultipleObjects(count, watched, FALSE,
                                   timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms))) {
      case WAIT_OBJECT_0:
        code = WSAEnumNetworkEvents(native(s), signal, &happened) != 0
                   ? WSAGetLastError()
                   : happened.iErrorCode[FD_CONNECT_BIT];
        break;
      case WAIT_OBJECT_0 + 1:
        code = WSAEINTR;
        break;
      case WAIT_TIMEOUT:
        code = WSAETIMEDOUT;
        break;
      default:
        code = static_cast<int>(GetLastError());
        break;
    }
  }
  WSAEventSelect(native(s), nullptr, 0);
  WSACloseEvent(signal);
  if (code != 0) {
    why = {code, false};
    return false;
  }
  return true;
}

bool keep_alive(SOCKET s, const resume::keepalive& times, error& why) {
  const BOOL on = TRUE;
  if (setsockopt(native(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0)
    return fail(false, why);
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(times.idle_s) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(times.interval_s) * 1000;
  DWORD returned = 0;
  if (WSAIoctl(native(s), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
               nullptr, nullptr) != 0)
    return fail(false, why);
  // The probe count can be set since Windows 10 1703; older systems send 10 probes, which
  // only makes a dead connection take longer to find.
  constexpr int keepalive_count = 16;  // TCP_KEEPCNT
  const DWORD count = static_cast<DWORD>(times.count);
  setsockopt(native(s), IPPROTO_TCP, keepalive_count, reinterpret_cast<const char*>(&count),
             sizeof count);
  return true;
}

bool send_all(SOCKET s, const char* data, std::size_t size, error& why) {
  while (size > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    int sent = ::send(native(s), data, chunk, 0);
    if (sent == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEINTR) continue;
      // FD_WRITE is recorded when room comes back after this refusal; the bound only
      // guards against room that came between the refusal and the wait.
      if (code == WSAEWOULDBLOCK) {
        const waited room = wait_socket(s, FD_WRITE | FD_CLOSE, 100);
        if (room == waited::ready || room == waited::timed_out) continue;
        if (room == waited::interrupted) WSASetLastError(WSAEINTR);
      }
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
    switch (wait_socket(s, FD_READ | FD_CLOSE, left)) {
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

long wait_readable(SOCKET s, error& why, int timeout_ms) {
  switch (wait_socket(s, FD_READ | FD_CLOSE, timeout_ms)) {
    case waited::interrupted:
      return session::interrupted;
    case waited::failed:
      return fail(long{session::failed}, why);
    case waited::timed_out:
      return session::timed_out;
    default:
      return 1;
  }
}

// Winsock's handle fits in an int (the system keeps handle values below 2^31); no
// sink here moves from it, they only wait on it.
int descriptor(SOCKET s) { return static_cast<int>(s); }

}  // namespace net
}  // namespace capsiphon
