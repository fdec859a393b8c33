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

// The value of the Host header for requests to `to`: the host (an IPv6 address in
// brackets), with ":port" unless the port is the scheme's default.
std::string host_header_value(const router_address& to);

// `request` (a header that ends with an empty line) with "Host: <host>" as its last
// header line; a request without the empty line comes back unchanged.
std::string with_host_header(const std::string& request, const std::string& host);

// The address as given, without a user in front of the host: "https://fritz.box" for
// "https://admin@fritz.box"; the scheme stays.
std::string address_without_user(const std::string& address);

}  // namespace capsiphon::session
