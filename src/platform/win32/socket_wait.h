// The Win32 socket layer's wait on one socket, shared by the plain and the TLS connections.
#pragma once

#include "platform/net.h"

namespace capsiphon::win32 {

enum class waited { ready, timed_out, interrupted, failed };

// Waits until one of the socket's network `events` (FD_ flags) has happened, or the
// run is interrupted, at most `timeout_ms` (negative: no limit). A condition that holds
// already (data waiting, room to send, the peer gone) ends it at once. After `failed`,
// WSAGetLastError() holds the cause. The socket stays non-blocking, without events.
waited wait_socket(SOCKET s, long events, int timeout_ms);

}  // namespace capsiphon::win32
