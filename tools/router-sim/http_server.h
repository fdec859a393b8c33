// The router's web server: accepts connections and answers each on its own thread.
#pragma once

#include "options.h"

namespace router_sim {

// Listens, prints "listening on ADDR:PORT" once bound, and serves until SIGTERM or
// SIGINT arrives or the configured number of capture replies has gone out. Returns the
// process's exit status; connection threads may still be running at that point.
int run_server(const Options& options);

}  // namespace router_sim
