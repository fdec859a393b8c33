// TLS to the router over a connected socket: the certificate checks, and a connection that
// the session and the relay read like a plain one.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/session.h"
#include "platform/net.h"

namespace capsiphon::tls {

// What the handshake checks.
struct settings {
  // The router's host as the address names it: a name (sent as SNI and checked against
  // the certificate) or an IP address (checked against the certificate, never sent).
  std::string host;
  // The certificate's SHA-256 (32 bytes). When set, the certificate must have exactly
  // this digest and nothing else about it is checked; when not, the system's trust store
  // must vouch for it and it must be issued for `host`.
  std::optional<std::string> pin;
  // Bounds each wait of the handshake and of a send (negative: no limit).
  int timeout_ms = -1;
};

// A TLS connection to the router, closed (with a close_notify) when the object goes. Its
// receive reports a TCP close without close_notify as closed, the peer's end of the
// stream (embedded servers often omit it), and a TLS error (a record that does not
// decrypt, an alert) as failed. It has no descriptor to splice from: the relay copies.
class connection : public session::connection {
 public:
  // Sends every byte; false on failure, with the reason in error().
  virtual bool send(const char* data, std::size_t size) = 0;
  // The protocol agreed on, such as "TLSv1.3".
  virtual std::string version() const = 0;
};

struct handshake_result {
  enum kind {
    ok,
    not_trusted,   // the trust store does not vouch for it or it names another host
    pin_mismatch,  // pinned, and the certificate has another digest
    failed,        // no TLS session came about (the peer does not speak TLS, a
                   // connection error, a timeout)
    interrupted,   // the run was interrupted during the handshake
  } how = failed;
  // Why, for not_trusted (the verifier's text, such as "self-signed certificate") and
  // failed (the system's or the TLS library's text).
  std::string reason;
  // The peer certificate's SHA-256 (32 bytes), whenever one arrived.
  std::string fingerprint;
  // The open connection, when how is ok.
  std::unique_ptr<connection> open;
};

// Runs the client handshake over the connected socket `s`, which it takes over whatever
// the outcome (closed on failure). Nothing but the handshake is sent.
handshake_result handshake(SOCKET s, const settings& with);

}  // namespace capsiphon::tls
