// The settings of a run that both front ends take from the same places: the login's platform
// functions, the version, and the environment's settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/engine.h"

namespace capsiphon::platform {

// The engine's settings for the captures `queries` of the router at `address` as the user
// gave it (a user in front of it is left out of the interfaces' descriptions), logging in
// as `user` with `password`, with the settings meant for tests that the environment holds
// (CAPSIPHON_REPLY_WAIT_MS, CAPSIPHON_RESUME_WAIT_MS, CAPSIPHON_MERGE_WAIT_MS). The front
// end chooses the output's form, resuming and its own sizes.
engine::settings run_settings(std::vector<std::string> queries, const std::string& address,
                              const std::string& user, const std::string& password);

// How long a connection to the router may take to open: session::connect_timeout_ms, or
// what CAPSIPHON_CONNECT_WAIT_MS (meant for tests) asks for.
int connect_timeout_ms();

// The pin as given, or else the environment's CAPSIPHON_PIN (text, not yet read as a pin).
std::optional<std::string> pin_text(const std::optional<std::string>& given);

}  // namespace capsiphon::platform
