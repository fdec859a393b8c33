// The Windows and Winsock headers, included once in the order they need.
//
// Winsock must come before <windows.h>, which would otherwise pull in the old
// Winsock 1 header. Winsock defines INVALID_SOCKET as a macro, which would stand in
// for the constant of the same name from platform/net.h (and garble its declaration
// when that header comes later), so the macro is dropped here; winsock_invalid
// stands for the system's value where a Winsock call returns it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Vista's API: CancelSynchronousIo.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
#include <shellapi.h>
// clang-format on

#undef INVALID_SOCKET

namespace capsiphon::win32 {

inline const ::SOCKET winsock_invalid = static_cast<::SOCKET>(~0);

}  // namespace capsiphon::win32
