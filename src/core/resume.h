// Resuming a capture whose connection to the router failed: the waits between attempts and
// the connection's keepalive.
#pragma once

#include <optional>
#include <string>

namespace capsiphon::resume {

// The wait before attempt `attempt` (0 for the first) to start a dropped capture again,
// in units of the base wait: 1, 2, 4, 8, 16, then 30 for every later attempt.
int wait_units(unsigned attempt);

// The base wait that the setting CAPSIPHON_RESUME_WAIT_MS asks for, meant for tests: whole
// milliseconds from 1 to 60000; anything else, or none, keeps 1000 (one second).
int base_wait_ms(const std::optional<std::string>& setting);

// TCP keepalive of a capture connection: the first probe after `idle_s` seconds without
// traffic, then `count` probes `interval_s` apart; a connection that answers none of them
// is dead, and its receive fails.
struct keepalive {
  int idle_s = 10;
  int interval_s = 5;
  int count = 3;
};

// The keepalive that the setting CAPSIPHON_KEEPALIVE ("idle,interval,count" in seconds,
// each from 1 to 3600; meant for tests) asks for; anything else, or none, keeps the usual.
keepalive keepalive_from(const std::optional<std::string>& setting);

}  // namespace capsiphon::resume
