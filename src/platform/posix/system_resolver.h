// POSIX side of the resolver: getaddrinfo's headers, and its error codes read.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/net.h"

namespace capsiphon::net {

// A failure of getaddrinfo: the resolver's own code, or errno for EAI_SYSTEM.
inline error resolver_error(int rc) {
  return rc == EAI_SYSTEM ? error{errno, false} : error{rc, true};
}

}  // namespace capsiphon::net
