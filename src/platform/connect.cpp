// Connecting to the router: every resolved address in turn, the same on both platform sides.
#include "core/session_text.h"
#include "platform/net.h"
#include "platform/process.h"

namespace capsiphon::net {
namespace {

// Read once: the setting is for the whole run.
const resume::keepalive& keepalive_times() {
  static const resume::keepalive times =
      resume::keepalive_from(process::environment("CAPSIPHON_KEEPALIVE"));
  return times;
}

}  // namespace

SOCKET open(const std::string& host, const std::string& port, open_failure& failure, error& why,
            int timeout_ms) {
  const std::vector<address> addresses = resolve(host, port, why);
  failure = open_failure::unresolved;
  for (const address& to : addresses) {
    SOCKET s = open_stream(to.family, why);
    if (s == INVALID_SOCKET) {
      failure = open_failure::socket_refused;
      return INVALID_SOCKET;
    }
    if (connect_to(s, to, timeout_ms, why)) {
      // Keepalive is a safeguard: a system that refuses it still gets its capture.
      error ignored;
      keep_alive(s, keepalive_times(), ignored);
      failure = open_failure::none;
      return s;
    }
    closesocket(s);
    failure = open_failure::unreachable;
  }
  return INVALID_SOCKET;
}

dialed dial(const std::string& address, const std::string& request, int timeout_ms) {
  dialed out;
  const std::optional<session::endpoint> router = session::split_address(address);
  if (!router) {
    out.failure = open_failure::malformed;
    return out;
  }
  const SOCKET s = open(router->host, router->port, out.failure, out.cause, timeout_ms);
  if (s == INVALID_SOCKET) return out;
  auto connection = std::make_unique<tcp_connection>(s);
  if (!send_all(s, request.data(), request.size(), out.cause)) {
    out.failure = open_failure::send_failed;
    return out;
  }
  out.connection = std::move(connection);
  return out;
}

std::unique_ptr<session::connection> router_channel::send(session::stage,
                                                          const std::string& request) {
  dialed made = dial(address_, request, timeout_ms_);
  switch (made.failure) {
    case open_failure::none:
      return std::move(made.connection);
    case open_failure::malformed:
      error_ = "the router address " + address_ + " is malformed";
      break;
    case open_failure::unresolved:
      error_ = "cannot find the router " + session::split_address(address_)->host + ": " +
               made.cause.text();
      break;
    case open_failure::send_failed:
      error_ = "cannot send to the router at " + address_ + ": " + made.cause.text();
      break;
    default:
      error_ = "cannot reach the router at " + address_ + ": " + made.cause.text();
      break;
  }
  return nullptr;
}

}  // namespace capsiphon::net
