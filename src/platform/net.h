// What the router session and the relay may ask of the operating system's sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"

namespace capsiphon {

// The socket handle, shaped like Winsock's SOCKET so that both sides share one type:
// on POSIX it carries a file descriptor, and -1 becomes INVALID_SOCKET.
using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};

// The start-up record of WSAStartup; on POSIX there is nothing to start.
struct WSADATA {
  unsigned short wVersion = 0;
  unsigned short wHighVersion = 0;
};

// Starts the socket library for the requested version (0x0202 for 2.2); 0 on success,
// otherwise the system's error code.
int WSAStartup(unsigned short version, WSADATA* data);
// Ends the program's use of the socket library; harmless when it never started.
int WSACleanup();
// Closes a socket; harmless for INVALID_SOCKET.
int closesocket(SOCKET s);

namespace net {

// One resolved destination, kept in the system's own socket address form.
struct address {
  int family = 0;
  std::size_t length = 0;
  unsigned char storage[128] = {};
};

// Resolves a host (a literal address or a name) and a numeric port into the addresses
// to try, IPv4 ones first. Empty when the host does not resolve.
std::vector<address> resolve(const std::string& host, const std::string& port);

// A new blocking TCP socket for the address family, or INVALID_SOCKET.
SOCKET open_stream(int family);

// Connects a socket, waiting at most `timeout_ms` (negative: as long as the system
// tries); true once connected.
bool connect_to(SOCKET s, const address& to, int timeout_ms = -1);

// Sends every byte, retrying partial sends and interrupted calls; false on failure.
bool send_all(SOCKET s, const char* data, std::size_t size);

// Receives at most `size` bytes: what has arrived is taken at once, and only when
// nothing is there does it wait, at most `timeout_ms` milliseconds (0: not at all),
// or without limit when it is negative. Returns the count received (> 0) or a
// session::receive_status. An interrupt is reported also while data keeps arriving.
long receive(SOCKET s, char* buffer, std::size_t size, int timeout_ms);

// Waits until a receive would not have to wait: 1, or session::interrupted or failed.
long wait_readable(SOCKET s);

// The system's text for the latest failed socket call on this thread.
std::string last_error();

// The socket as a file descriptor that splice() takes, or -1 where there is none.
int descriptor(SOCKET s);

// Why open() failed.
enum class open_failure { none, unresolved, socket_refused, unreachable };

// Connects to the first of the addresses that `host` resolves to (IPv4 first) that
// answers on `port`, each attempt bounded by `timeout_ms` (negative: none).
// INVALID_SOCKET on failure, with the cause in `why`.
SOCKET open(const std::string& host, const std::string& port, open_failure& why,
            int timeout_ms = -1);

// A TCP connection to the router, closed with the object.
class tcp_connection : public session::connection {
 public:
  explicit tcp_connection(SOCKET s) : socket_(s) {}
  ~tcp_connection() override { closesocket(socket_); }
  tcp_connection(const tcp_connection&) = delete;
  tcp_connection& operator=(const tcp_connection&) = delete;

  long receive(char* buffer, std::size_t size, int timeout_ms) override {
    return net::receive(socket_, buffer, size, timeout_ms);
  }
  long wait_readable() override { return net::wait_readable(socket_); }
  std::string error() const override { return last_error(); }
  int descriptor() const override { return net::descriptor(socket_); }
  SOCKET native() const { return socket_; }

 private:
  SOCKET socket_;
};

// A channel to the router at an address in the forms split_address takes, that prints
// nothing: a failure is kept as one line in error().
class router_channel : public session::channel {
 public:
  // `timeout_ms` bounds each connection attempt (negative: as long as the system tries).
  explicit router_channel(std::string address, int timeout_ms = -1)
      : address_(std::move(address)), timeout_ms_(timeout_ms) {}
  std::unique_ptr<session::connection> send(session::stage at, const std::string& request) override;
  const std::string& error() const { return error_; }

 private:
  std::string address_;
  int timeout_ms_;
  std::string error_;
};

}  // namespace net
}  // namespace capsiphon
