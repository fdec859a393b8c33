// Test client of the Windows TLS side: one handshake against the router simulator on
// 127.0.0.1, and optionally a whole capture over TLS, each request on a connection of its own.
//
//   tls_client [--timeout MS] PORT HOST PIN|- [PASSWORD BODY_FILE]
//
// HOST is what the handshake checks and sends as SNI (the connection always goes to
// 127.0.0.1:PORT); PIN is the certificate's fingerprint in any form parse_pin takes, or -
// for the system's trust store; MS bounds each wait of the handshakes (default 30000).
// Ctrl-C interrupts the waits, as in the programs. Prints "connected" once the first
// connection is open, then
//   handshake HOW version=V fingerprint=AB:CD:... reason=TEXT
// and with a PASSWORD, after logging in with it, starting the capture "iface=lan" and
// receiving the whole reply (its body goes to BODY_FILE; "receiving" once the first bytes
// have come), and logging out:
//   login ok|failed
//   capture end=closed|failed|timed_out|interrupted bytes=N error=TEXT
// Exit code 0 when it got that far, 1 when the handshake or the login failed, 64 on wrong
// usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/fingerprint.h"
#include "core/session.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/tls.h"

namespace {

using namespace capsiphon;

const char* how_text(tls::handshake_result::kind how) {
  switch (how) {
    case tls::handshake_result::ok:
      return "ok";
    case tls::handshake_result::not_trusted:
      return "not_trusted";
    case tls::handshake_result::pin_mismatch:
      return "pin_mismatch";
    case tls::handshake_result::failed:
      return "failed";
    case tls::handshake_result::interrupted:
      return "interrupted";
  }
  return "?";
}

const char* end_text(long end) {
  switch (end) {
    case session::closed:
      return "closed";
    case session::failed:
      return "failed";
    case session::timed_out:
      return "timed_out";
    case session::interrupted:
      return "interrupted";
  }
  return "?";
}

struct target {
  std::string port;
  std::string host;
  std::optional<std::string> pin;
  int timeout_ms = 30000;
};

tls::handshake_result connect_tls(const target& to, bool announce = false) {
  net::open_failure failure = net::open_failure::none;
  net::error why;
  const SOCKET s = net::open("127.0.0.1", to.port, failure, why, 10000);
  tls::handshake_result result;
  if (s == INVALID_SOCKET) {
    result.reason = "cannot connect: " + why.text();
    return result;
  }
  if (announce) std::printf("connected\n");
  return tls::handshake(s, tls::settings{to.host, to.pin, to.timeout_ms});
}

// Every request over a TLS connection of its own, as the front ends reach the router.
class tls_channel : public session::channel {
 public:
  explicit tls_channel(const target& to) : to_(to) {}
  std::unique_ptr<session::connection> send(session::stage, const std::string& request,
                                            session::send_failure&) override {
    tls::handshake_result result = connect_tls(to_);
    if (result.how != tls::handshake_result::ok) {
      std::printf("channel: handshake %s: %s\n", how_text(result.how), result.reason.c_str());
      return nullptr;
    }
    if (!result.open->send(request.data(), request.size())) {
      std::printf("channel: send: %s\n", result.open->error().c_str());
      return nullptr;
    }
    return std::move(result.open);
  }

 private:
  const target& to_;
};

int run(const target& to, const char* password, const char* body_file) {
  tls::handshake_result result = connect_tls(to, true);
  std::printf("handshake %s version=%s fingerprint=%s reason=%s\n", how_text(result.how),
              result.open ? result.open->version().c_str() : "",
              tls::fingerprint_text(result.fingerprint).c_str(), result.reason.c_str());
  if (result.how != tls::handshake_result::ok) return 1;
  result.open.reset();
  if (password == nullptr) return 0;

  tls_channel channel(to);
  session::login_options options;
  options.password = password;
  options.pbkdf2 = crypto::pbkdf2_hmac_sha256;
  session::reporter quiet;
  const session::login_result login = session::login(channel, options, quiet);
  std::printf("login %s\n", login.how == session::result::ok ? "ok" : "failed");
  if (login.how != session::result::ok) return 1;
  session::send_failure failed;
  std::unique_ptr<session::connection> capture =
      session::start_capture(channel, "iface=lan", login.sid, quiet, failed);
  if (!capture) return 1;
  std::string reply;
  long end = 0;
  char buffer[65536];
  while ((end = capture->receive(buffer, sizeof buffer, 30000)) > 0) {
    if (reply.empty()) std::printf("receiving\n");
    reply.append(buffer, static_cast<std::size_t>(end));
  }
  const std::size_t header_end = reply.find("\r\n\r\n");
  const std::string body = header_end == std::string::npos ? "" : reply.substr(header_end + 4);
  std::printf("capture end=%s bytes=%zu error=%s\n", end_text(end), body.size(),
              end == session::failed ? capture->error().c_str() : "");
  capture.reset();
  std::ofstream(body_file, std::ios::binary) << body;
  session::logout(channel, login.sid, 10000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  process::start();
  target to;
  if (argc > 2 && std::strcmp(argv[1], "--timeout") == 0) {
    to.timeout_ms = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: tls_client [--timeout MS] PORT HOST PIN|- [PASSWORD BODY_FILE]\n");
    return 64;
  }
  to.port = argv[1];
  to.host = argv[2];
  if (std::strcmp(argv[3], "-") != 0) {
    to.pin = tls::parse_pin(argv[3]);
    if (!to.pin) {
      std::fprintf(stderr, "tls_client: not a pin: %s\n", argv[3]);
      return 64;
    }
  }
  process::catch_interrupts();
  net::socket_library sockets;
  return run(to, argc == 6 ? argv[4] : nullptr, argc == 6 ? argv[5] : nullptr);
}
