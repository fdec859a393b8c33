// Resolving the router's name into the addresses to try: one implementation for both systems,
// over the getaddrinfo that both have. Each side's system_resolver.h brings its headers and
// the reading of its error codes.
#include <algorithm>
#include <cstring>

#include "platform/net.h"
#include "system_resolver.h"

namespace capsiphon::net {

std::vector<address> resolve(const std::string& host, const std::string& port, error& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::vector<address> result;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    why = resolver_error(rc);
    return result;
  }
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(address::storage)) continue;
    address a;
    a.family = ai->ai_family;
    a.length = ai->ai_addrlen;
    std::memcpy(a.storage, ai->ai_addr, ai->ai_addrlen);
    result.push_back(a);
  }
  freeaddrinfo(found);
  std::stable_partition(result.begin(), result.end(),
                        [](const address& a) { return a.family == AF_INET; });
  return result;
}

}  // namespace capsiphon::net
