// The console program: the run's stages and the exact text it prints, over the core library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/session.h"

namespace capsiphon {

// The connection slot: the newest connection to the router. The relay reads the
// capture stream from it, and the run's clean-up closes it.
extern std::unique_ptr<session::connection> socketid;

// Opens a new connection to the router at `ip` and sends `data` over it. Prints one
// "connecting" line. Returns the connection, or null after printing the failure.
std::unique_ptr<session::connection> sendSocket(const char* ip, const std::string& data);

// Logs into the router at `ip` with the password `pw` and sends the request that
// starts the capture `customdata`. Returns 0 with the capture connection in
// `socketid`, its reply unread; 1 after printing the failure.
int connectFritzbox(const char* ip, const char* pw, const char* customdata);

// The whole run, from the banner (or the answer to an option) to the exit code.
// `arguments` as process::arguments gives it.
int run(const std::vector<std::string>& arguments);

}  // namespace capsiphon
