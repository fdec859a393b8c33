// Connecting to the router: every resolved address in turn, TLS over it for https, the same
// on both platform sides.
#include "core/fingerprint.h"
#include "core/session_text.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/tls.h"

namespace capsiphon::net {
namespace {

// Read once: the setting is for the whole run.
const resume::keepalive& keepalive_times() {
  // The static is set at the first connection; a later change of the environment has no effect.
  static const resume::keepalive times =
      resume::keepalive_from(process::environment("CAPSIPHON_KEEPALIVE"));
  return times;
}

}  // namespace

// On success the caller owns the returned socket and `failure` is none. Otherwise `failure` and
// `why` describe the last step that went wrong, not the first.
SOCKET open(const std::string& host, const std::string& port, open_failure& failure, error& why,
            int timeout_ms) {
  const std::vector<address> addresses = resolve(host, port, why);
  // This stands when the list is empty, because the loop then never runs; each failed connect
  // below replaces it.
  failure = open_failure::unresolved;
  for (const address& to : addresses) {
    SOCKET s = open_stream(to.family, why);
    // A refused socket ends the search at once, even when further addresses remain.
    if (s == INVALID_SOCKET) {
      failure = open_failure::socket_refused;
      return INVALID_SOCKET;
    }
    // Each address gets the full timeout: three that do not answer, at 5000 ms each, can take
    // about 15 seconds.
    if (connect_to(s, to, timeout_ms, why)) {
      // Keepalive is a safeguard: a system that refuses it still gets its capture.
      error ignored;
      keep_alive(s, keepalive_times(), ignored);
      failure = open_failure::none;
      return s;
    }
    // The failed attempt's socket is closed before the next address is tried; `why` was filled
    // before that, so the close cannot disturb it.
    closesocket(s);
    failure = open_failure::unreachable;
  }
  return INVALID_SOCKET;
}

// The short form for plain HTTP: it builds a route with TLS off and no pin and hands it to the
// other dial().
dialed dial(const std::string& address, const std::string& request, int timeout_ms) {
  const std::optional<session::endpoint> router = session::split_address(address);
  if (!router) {
    dialed out;
    // Nothing has been resolved or connected at this point.
    out.failure = open_failure::malformed;
    return out;
  }
  return dial(route{{false, *router}, std::nullopt}, request, timeout_ms);
}

namespace {

// The TLS session over the connected socket `s`, or the reason there is none.
std::unique_ptr<tls::connection> secure(SOCKET s, const route& to, int timeout_ms, dialed& out) {
  tls::settings with;
  with.host = to.to.at.host;
  with.pin = to.pin;
  with.timeout_ms = timeout_ms;
  tls::handshake_result shook = tls::handshake(s, with);
  switch (shook.how) {
    case tls::handshake_result::ok:
      return std::move(shook.open);
    case tls::handshake_result::not_trusted:
      out.tls_text = tls::not_trusted_message(shook.reason, shook.fingerprint, to.ask);
      break;
    case tls::handshake_result::pin_mismatch:
      // The fallback only avoids reading an empty optional.
      out.tls_text = tls::pin_mismatch_message(shook.fingerprint, to.pin.value_or(""));
      break;
    case tls::handshake_result::failed:
      out.tls_text = "TLS with the router failed: " + shook.reason;
      break;
    case tls::handshake_result::interrupted:
      // As an interrupted connect: nothing about TLS to tell.
      out.failure = open_failure::unreachable;
      out.tls_text = "interrupted";
      return nullptr;
  }
  out.failure = open_failure::tls_refused;
  return nullptr;
}

}  // namespace

// `out.connection` is set only once the whole request has been sent, so a caller never gets a
// connection that still lacks its request. On every other return `out.failure` names the step that
// ended the attempt.
dialed dial(const route& to, const std::string& request, int timeout_ms) {
  dialed out;
  const SOCKET s = open(to.to.at.host, to.to.at.port, out.failure, out.cause, timeout_ms);
  if (s == INVALID_SOCKET) return out;
  // Plain HTTP sends the request exactly as given; only the TLS branch below adds a Host header.
  if (!to.to.tls) {
    auto connection = std::make_unique<tcp_connection>(s);
    if (!send_all(s, request.data(), request.size(), out.cause)) {
      out.failure = open_failure::send_failed;
      return out;
    }
    out.connection = std::move(connection);
    return out;
  }
  std::unique_ptr<tls::connection> connection = secure(s, to, timeout_ms, out);
  // secure() has already put the failure and its text into `out`.
  if (!connection) return out;
  // Names behind one address (a remote-access name, a proxy) are told apart by it.
  const std::string sent = session::with_host_header(request, session::host_header_value(to.to));
  if (!connection->send(sent.data(), sent.size())) {
    out.failure = open_failure::send_failed;
    // The text is copied now because the connection is destroyed on return.
    out.tls_text = connection->error();
    return out;
  }
  out.connection = std::move(connection);
  return out;
}

// The stage plays no part here: every request parses the address again and dials a new connection.
// `failed` is written only when null is returned.
std::unique_ptr<session::connection> router_channel::send(session::stage,
                                                          const std::string& request,
                                                          session::send_failure& failed) {
  using kind = session::send_failure::kind;
  const std::optional<session::router_address> at = session::parse_router_address(address_);
  if (!at) {
    failed = {kind::malformed, ""};
    return nullptr;
  }
  // A pin is passed on only when the address asks for TLS.
  dialed made = dial(route{*at, at->tls ? pin_ : std::nullopt, asked_}, request, timeout_ms_);
  switch (made.failure) {
    case open_failure::none:
      return std::move(made.connection);
    case open_failure::malformed:
      failed = {kind::malformed, ""};
      break;
    case open_failure::unresolved:
      failed = {kind::unresolved, made.why()};
      break;
    case open_failure::socket_refused:
      failed = {kind::socket_refused, made.why()};
      break;
    case open_failure::send_failed:
      failed = {kind::send_failed, made.why()};
      break;
    case open_failure::tls_refused:
      // The TLS text is already a full message from secure(), so it is passed on directly instead
      // of through why().
      failed = {kind::tls_refused, made.tls_text};
      break;
    case open_failure::unreachable:
      failed = {kind::unreachable, made.why()};
      break;
  }
  return nullptr;
}

}  // namespace capsiphon::net
