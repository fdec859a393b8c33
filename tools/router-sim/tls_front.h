// The simulator's HTTPS: TLS in front of the plain HTTP server, one relay thread per connection.
//
// Each accepted connection is handshaken, then joined to the HTTP server through a TCP
// connection on the listen address, so that everything the server does to its socket
// (pauses, half-closes, resets) reaches the client as the same thing over TLS.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "options.h"
#include "socket_io.h"

namespace router_sim {

class TlsFront {
 public:
  // Loads the certificate and key of --tls-cert and --tls-key, or makes a self-signed
  // certificate for --tls-name (default: the listen address). Null on failure, with
  // the reason in `error`.
  static std::unique_ptr<TlsFront> create(const Options& options, std::string& error);
  virtual ~TlsFront() = default;

  // The certificate's SHA-256 as upper-case hex pairs joined by colons.
  virtual std::string fingerprint() const = 0;

  // Takes over an accepted client connection: handshakes on a thread of its own, then
  // hands the server's end of the inner connection to `serve` (on another thread) and
  // relays between the two until both sides are done. `note` takes a line for the
  // request log about what the relay did to the connection (the cut of --tls-corrupt-once).
  virtual void accept(Fd client, std::function<void(Fd)> serve,
                      std::function<void(const std::string&)> note) = 0;
};

}  // namespace router_sim
