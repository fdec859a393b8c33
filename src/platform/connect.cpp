// Connecting to the router: every resolved address in turn, the same on both platform sides.
#include "platform/net.h"

namespace capsiphon::net {

SOCKET open(const std::string& host, const std::string& port, open_failure& why) {
  const std::vector<address> addresses = resolve(host, port);
  why = open_failure::unresolved;
  for (const address& to : addresses) {
    SOCKET s = open_stream(to.family);
    if (s == INVALID_SOCKET) {
      why = open_failure::socket_refused;
      return INVALID_SOCKET;
    }
    if (connect_to(s, to)) {
      why = open_failure::none;
      return s;
    }
    closesocket(s);
    why = open_failure::unreachable;
  }
  return INVALID_SOCKET;
}

}  // namespace capsiphon::net
