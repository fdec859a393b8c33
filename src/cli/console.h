// The console program: the run's stages and the exact text it prints, over the core library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session.h"

namespace capsiphon {

// Opens a new connection to the router at `ip` (an address as parse_router_address
// takes it; over https with the certificate `pin` when given) and sends `data` over it.
// Prints one "connecting" line. Returns the connection, or null after printing the
// failure.
std::unique_ptr<session::connection> sendSocket(const char* ip, const std::string& data,
                                                const std::optional<std::string>& pin = {});

// The whole run, from the banner (or the answer to an option) to the exit code.
// `arguments` as process::arguments gives it.
int run(const std::vector<std::string>& arguments);

}  // namespace capsiphon
