// The router address with its scheme: which protocol a run speaks and where it connects.
#include "core/router_address.h"

#include <cctype>

namespace capsiphon::session {
namespace {

// True when `text` begins with `scheme` (lower case) in any mix of cases.
bool starts_with_scheme(const std::string& text, const std::string& scheme) {
  if (text.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
  return true;
}

}  // namespace

std::optional<router_address> parse_router_address(const std::string& address) {
  router_address result;
  std::string rest;
  if (starts_with_scheme(address, "https://")) {
    result.tls = true;
    rest = address.substr(8);
  } else if (starts_with_scheme(address, "http://")) {
    rest = address.substr(7);
  } else {
    std::optional<endpoint> plain = split_address(address);
    if (!plain) return std::nullopt;
    result.at = *plain;
    return result;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos) return std::nullopt;
  std::optional<endpoint> at = split_address(rest);
  if (!at) return std::nullopt;
  // split_address fills in port 80 when the address names none; the address named one
  // when what stands after the user is more than the host (with its brackets).
  const std::string named =
      rest.substr(rest.rfind('@') == std::string::npos ? 0 : rest.rfind('@') + 1);
  const bool port_given = named != at->host && named != "[" + at->host + "]";
  if (result.tls && !port_given) at->port = "443";
  result.at = *at;
  return result;
}

std::string host_header_value(const router_address& to) {
  const bool ipv6 = to.at.host.find(':') != std::string::npos;
  std::string value = ipv6 ? "[" + to.at.host + "]" : to.at.host;
  if (to.at.port != (to.tls ? "443" : "80")) value += ":" + to.at.port;
  return value;
}

std::string with_host_header(const std::string& request, const std::string& host) {
  static const std::string end = "\r\n\r\n";
  const std::size_t at = request.find(end);
  if (at == std::string::npos) return request;
  return request.substr(0, at + 2) + "Host: " + host + "\r\n" + request.substr(at + 2);
}

std::string address_without_user(const std::string& address) {
  std::size_t from = 0;
  if (starts_with_scheme(address, "https://"))
    from = 8;
  else if (starts_with_scheme(address, "http://"))
    from = 7;
  const std::size_t at = address.rfind('@');
  if (at == std::string::npos || at < from) return address;
  return address.substr(0, from) + address.substr(at + 1);
}

}  // namespace capsiphon::session
