// What the extcap tells Wireshark about itself: its interface, link type and options.
#pragma once

#include <string>

namespace capsiphon::extcap {

// The one interface, as Wireshark lists it and passes it back in --extcap-interface.
inline constexpr char interface_name[] = "capsiphon";

// The answers to --extcap-interfaces, --extcap-dlts and --extcap-config: one line per
// item, in the form Wireshark parses. They never depend on the network or the user's
// values, so Wireshark's start (which asks every extcap) never waits.
std::string interfaces_text();
std::string dlts_text();
std::string config_text();

// The answer to --extcap-capture-filter: empty for an empty filter (valid), otherwise
// the one line that Wireshark shows as the reason the filter is not valid.
std::string filter_check_text(const std::string& filter);

// The reason a capture with `filter` cannot run, or empty when it may.
std::string filter_refusal(const std::string& filter);

std::string usage_text();
std::string version_text();

}  // namespace capsiphon::extcap
