// What the router session and the relay may ask of the operating system's sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fingerprint.h"
#include "core/resume.h"
#include "core/router_address.h"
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

// The failure of one socket call, taken from the right source at once: the system's
// code, or the resolver's own code when `resolver` is set.
struct error {
  int code = 0;
  bool resolver = false;
  // The system's text for it, without a line end or a closing full stop.
  std::string text() const;
};

// The socket library for the lifetime of the object (Winsock needs it started; POSIX
// has nothing to start). code() is 0 once it has started.
class socket_library {
 public:
  socket_library() : code_(WSAStartup(0x0202, &data_)) {}
  ~socket_library() {
    if (code_ == 0) WSACleanup();
  }
  socket_library(const socket_library&) = delete;
  socket_library& operator=(const socket_library&) = delete;
  int code() const { return code_; }

 private:
  WSADATA data_;
  int code_;
};

// One resolved destination, kept in the system's own socket address form.
struct address {
  int family = 0;
  std::size_t length = 0;
  unsigned char storage[128] = {};
};

// Resolves a host (a literal address or a name) and a numeric port into the addresses
// to try, IPv4 ones first. Empty when the host does not resolve, with the cause in `why`.
std::vector<address> resolve(const std::string& host, const std::string& port, error& why);

// A new TCP socket for the address family, or INVALID_SOCKET with the cause in `why`.
SOCKET open_stream(int family, error& why);

// Connects a socket, waiting at most `timeout_ms` (negative: as long as the system
// tries); true once connected, otherwise the cause is in `why`. The socket is
// non-blocking afterwards: receives take what has arrived and wait in a poll.
bool connect_to(SOCKET s, const address& to, int timeout_ms, error& why);

// Turns TCP keepalive on with these times, so that a connection whose peer has gone
// silently (a router that lost power, a cable pulled) makes the receive fail instead of
// waiting for ever; false when the system refused a part, with the cause in `why`.
bool keep_alive(SOCKET s, const resume::keepalive& times, error& why);

// Sends every byte, retrying partial sends and interrupted calls; false on failure,
// with the cause in `why`.
bool send_all(SOCKET s, const char* data, std::size_t size, error& why);

// Receives at most `size` bytes: what has arrived is taken at once, and only when
// nothing is there does it wait, at most `timeout_ms` milliseconds (0: not at all),
// or without limit when it is negative. Returns the count received (> 0) or a
// session::receive_status; a failure's cause goes to `why`. An interrupt is reported
// also while data keeps arriving.
long receive(SOCKET s, char* buffer, std::size_t size, int timeout_ms, error& why);

// Waits until a receive would not have to wait, at most `timeout_ms` (negative: no
// limit): 1, or session::timed_out, interrupted or failed (the cause in `why`).
long wait_readable(SOCKET s, error& why, int timeout_ms = -1);

// The socket as the number that the platform's relay wait takes (a file descriptor for
// poll() and splice() on POSIX, the socket handle on Windows).
int descriptor(SOCKET s);

// Why open() or dial() failed; tls_refused: the TLS handshake did not open a session
// (an untrusted certificate, a pin that does not match, a peer that does not speak TLS).
enum class open_failure {
  none,
  malformed,
  unresolved,
  socket_refused,
  unreachable,
  send_failed,
  tls_refused
};

// Connects to the first of the addresses that `host` resolves to (IPv4 first) that
// answers on `port`, each attempt bounded by `timeout_ms` (negative: none).
// INVALID_SOCKET on failure, with the step in `failure` and the system's cause in `why`.
SOCKET open(const std::string& host, const std::string& port, open_failure& failure, error& why,
            int timeout_ms = -1);

// A TCP connection to the router, closed with the object. error() is the text of this
// connection's own latest failure.
class tcp_connection : public session::connection {
 public:
  explicit tcp_connection(SOCKET s) : socket_(s) {}
  ~tcp_connection() override { closesocket(socket_); }
  tcp_connection(const tcp_connection&) = delete;
  tcp_connection& operator=(const tcp_connection&) = delete;

  long receive(char* buffer, std::size_t size, int timeout_ms) override {
    return net::receive(socket_, buffer, size, timeout_ms, error_);
  }
  std::string error() const override { return error_.text(); }
  int descriptor() const override { return net::descriptor(socket_); }

 private:
  SOCKET socket_;
  net::error error_;
};

// A connection made and a request sent over it, or the step that failed and why.
struct dialed {
  std::unique_ptr<session::connection> connection;  // null after a failure
  open_failure failure = open_failure::none;
  error cause;
  // Over TLS, the text that stands for cause: the whole reason for tls_refused (as
  // tls::not_trusted_message words it, for example), the TLS layer's for send_failed,
  // "interrupted" for a handshake that an interrupt ended (unreachable).
  std::string tls_text;
  // The text of the failure's cause.
  std::string why() const { return tls_text.empty() ? cause.text() : tls_text; }
};

// Where a run's requests go: the router, and over https the certificate's pin.
struct route {
  session::router_address to;
  std::optional<std::string> pin;  // a SHA-256 digest (32 bytes)
  // How the front end takes a pin, for the advice when the certificate is not trusted.
  tls::pin_request ask = tls::pin_request::option;
};

// Connects to the router at `address` (the forms split_address takes), each attempt
// bounded by `timeout_ms` (negative: none), and sends `request` whole.
dialed dial(const std::string& address, const std::string& request, int timeout_ms);

// The same for a route: over https the TLS handshake follows the connection and bounds
// each of its waits by `timeout_ms` too, and `request` goes out with a Host header. No
// byte of the request is sent unless the handshake accepted the certificate.
dialed dial(const route& to, const std::string& request, int timeout_ms);

// The channel to the router at an address in the forms parse_router_address takes: each
// request over a connection of its own, made with dial(). It prints nothing: a failure is
// told to the caller.
class router_channel : public session::channel {
 public:
  // `timeout_ms` bounds each connection attempt (negative: as long as the system tries);
  // `pin` is the certificate's digest for https; `asked` names the pin where a message
  // asks for one (the console's option, the extcap's dialog field).
  explicit router_channel(std::string address, int timeout_ms = -1,
                          std::optional<std::string> pin = std::nullopt,
                          tls::pin_request asked = tls::pin_request::option)
      : address_(std::move(address)), timeout_ms_(timeout_ms), pin_(std::move(pin)),
        asked_(asked) {}
  std::unique_ptr<session::connection> send(session::stage at, const std::string& request,
                                            session::send_failure& failed) override;

 private:
  std::string address_;
  int timeout_ms_;
  std::optional<std::string> pin_;
  tls::pin_request asked_;
};

}  // namespace net
}  // namespace capsiphon
