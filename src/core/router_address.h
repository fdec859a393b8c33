// The router address with its scheme: which protocol a run speaks and where it connects.
#pragma once

#include <optional>
#include <string>

#include "core/session_text.h"

namespace capsiphon::session {

struct router_address {
  bool tls = false;  // https://: every request of the run goes over TLS
  endpoint at;
};

// Reads "https://" or "http://" (either case) in front of any form that split_address
// takes, optionally followed by one '/'; without a scheme the address is exactly what
// split_address makes of it. Over https the port defaults to 443. Empty when the form
// is malformed, including a scheme with nothing behind it or a path after the '/'.
std::optional<router_address> parse_router_address(const std::string& address);

}  // namespace capsiphon::session
