// Win32 side of the resolver: getaddrinfo's headers, and its error codes read.
#pragma once

#include "platform/net.h"
#include "platform/win32/winapi.h"

namespace capsiphon::net {

// A failure of getaddrinfo, which returns the Winsock error code itself.
inline error resolver_error(int rc) { return {rc, false}; }

}  // namespace capsiphon::net
