// Connecting to the router: every resolved address in turn, the same on both platform sides.
#include "core/session_text.h"
#include "platform/net.h"

namespace capsiphon::net {

SOCKET open(const std::string& host, const std::string& port, open_failure& why, int timeout_ms) {
  const std::vector<address> addresses = resolve(host, port);
  why = open_failure::unresolved;
  for (const address& to : addresses) {
    SOCKET s = open_stream(to.family);
    if (s == INVALID_SOCKET) {
      why = open_failure::socket_refused;
      return INVALID_SOCKET;
    }
    if (connect_to(s, to, timeout_ms)) {
      why = open_failure::none;
      return s;
    }
    closesocket(s);
    why = open_failure::unreachable;
  }
  return INVALID_SOCKET;
}

std::unique_ptr<session::connection> router_channel::send(session::stage,
                                                          const std::string& request) {
  const std::optional<session::endpoint> router = session::split_address(address_);
  if (!router) {
    error_ = "the router address " + address_ + " is malformed";
    return nullptr;
  }
  open_failure why = open_failure::none;
  const SOCKET s = open(router->host, router->port, why, timeout_ms_);
  if (s == INVALID_SOCKET) {
    error_ = why == open_failure::unresolved
                 ? "cannot find the router " + router->host + ": " + last_error()
                 : "cannot reach the router at " + address_ + ": " + last_error();
    return nullptr;
  }
  auto connection = std::make_unique<tcp_connection>(s);
  if (!send_all(s, request.data(), request.size())) {
    error_ = "cannot send to the router at " + address_ + ": " + last_error();
    return nullptr;
  }
  return connection;
}

}  // namespace capsiphon::net
