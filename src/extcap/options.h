// The extcap's command line: which call Wireshark makes, and the capture's settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace capsiphon::extcap {

// What Wireshark (or a user) asks the program to do; exactly one per run.
enum class verb {
  none,
  interfaces,        // --extcap-interfaces
  dlts,              // --extcap-dlts
  config,            // --extcap-config
  capture,           // --capture
  check_filter,      // --extcap-capture-filter without --capture
  cleanup_postkill,  // --extcap-cleanup-postkill
  help,              // --help
  version,           // --version
};

inline constexpr char default_address[] = "192.168.178.1";
inline constexpr char default_iface[] = "1-lan";

struct settings {
  verb asked = verb::none;
  std::string interface;  // --extcap-interface
  std::string fifo;       // --fifo
  // Wireshark's control pipes (--extcap-control-in, --extcap-control-out): only for an
  // interface with toolbar controls, only in the GUI; empty otherwise.
  std::string control_in;
  std::string control_out;
  std::optional<std::string> capture_filter;
  // The capture's own options. Wireshark leaves out a selector's default and may leave
  // out the others' too, so every one starts at its default here.
  std::string address = default_address;
  std::string user;
  std::optional<std::string> password;
  std::string iface = default_iface;
  unsigned long snaplen = 0;
  std::string query;
  std::optional<std::string> pin;  // as given: --pin, else CAPSIPHON_PIN
  // A capture whose connection to the router fails is started again; --no-resume, a
  // boolflag in Wireshark's dialog, turns it off.
  bool resume = true;
};

// Reads the arguments after the program name. False with a one-line reason in `error`
// for an unknown option, a missing value, a malformed number or a second verb; `out`
// then still holds all that could be read. The reason never repeats a value given on
// the command line: a mistyped option name could otherwise put the password that
// follows it on screen.
bool parse(const std::vector<std::string>& args, settings& out, std::string& error);

// Where the capture goes: the address as session::parse_router_address takes it (a
// `user@` in front included), the user name, from that `user@` or from `--user`, and
// the certificate's pin (a digest) for https.
struct router_target {
  std::string address;
  std::string user;
  std::optional<std::string> pin;
};

// Nothing, with the reason in `error`, when the address is malformed, names a user
// other than `--user`, or a pin is given for plain HTTP or is not a fingerprint. The
// reasons name the options as the dialog shows them ("User name", "Certificate pin").
std::optional<router_target> target_of(const settings& s, std::string& error);

// The capture query that goes to the router: `--query` as it stands when given,
// otherwise `ifaceorminor=<iface>&snaplen=<n>` with an empty `snaplen=` for 0.
std::string capture_query(const settings& s);

// The captures that go to the router, one query each: `--query` split at every ';', or
// one query as capture_query() makes it for each id in the comma-separated `--iface`
// (Wireshark passes a multicheck's choices so). Empty parts are left out; nothing left
// means the default interface.
std::vector<std::string> capture_queries(const settings& s);

}  // namespace capsiphon::extcap
