// What the extcap tells Wireshark about itself: its interface, link type and options.
#include "extcap/interface_text.h"

#include "extcap/help_page.h"
#include "extcap/options.h"
#include "extcap/run_view.h"
#include "platform/crypto.h"
#include "version.h"

namespace capsiphon::extcap {
namespace {

// The router's interface ids, as the Start buttons of its capture page carry them.
struct router_iface {
  const char* id;
  const char* shown;
};

constexpr router_iface router_ifaces[] = {
    {"1-lan", "LAN, all ports (1-lan)"}, {"1-eth0", "LAN port 1 (1-eth0)"},
    {"1-eth1", "LAN port 2 (1-eth1)"},   {"1-eth2", "LAN port 3 (1-eth2)"},
    {"1-eth3", "LAN port 4 (1-eth3)"},   {"1-ath0", "WLAN 1 (1-ath0)"},
    {"1-ath1", "WLAN 2 (1-ath1)"},       {"2-1", "Internet connection (2-1)"},
    {"4-144", "Guest WLAN (4-144)"},
};

// The option numbers of --extcap-config; Wireshark ties a selector's values to them.
enum arg_number {
  arg_address,
  arg_user,
  arg_password,
  arg_iface,
  arg_snaplen,
  arg_query,
  arg_pin,
  arg_no_resume
};

}  // namespace

// The toolbar's controls give Wireshark's GUI the control pipes: the log window and the
// Help button are Wireshark's own, and the pipes carry the status bar's messages too.
std::string interfaces_text() {
  return std::string("extcap {version=") + version + "}{help=" + help_url() +
         "}{display=capsiphon}\n"
         "interface {value=" +
         std::string(interface_name) +
         "}{display=Fritzbox router capture}\n"
         "control {number=" +
         std::to_string(log_control) +
         "}{type=button}{role=logger}{display=Log}{tooltip=The capture's steps}\n"
         "control {number=" +
         std::to_string(help_control) +
         "}{type=button}{role=help}{display=Help}{tooltip=capsiphon's README}\n";
}

std::string dlts_text() { return "dlt {number=1}{name=EN10MB}{display=Ethernet}\n"; }

// Wireshark's parser takes a value up to the next '}', so no text here holds a brace.
std::string config_text() {
  std::string text;
  auto arg = [&text](int number, const std::string& rest) {
    text += "arg {number=" + std::to_string(number) + "}" + rest + "\n";
  };
  // Wireshark shows a tooltip as one line however long it is: each stays short, and the
  // Help button's page says the rest.
  arg(arg_address, "{call=--address}{display=Router address}{type=string}{default=" +
                       std::string(default_address) +
                       "}{tooltip=host, host:port or [IPv6]:port, user@ in front; https:// for "
                       "HTTPS}");
  arg(arg_user,
      "{call=--user}{display=User name}{type=string}{tooltip=Empty: the user the router marks "
      "as last used}");
  arg(arg_password,
      "{call=--password}{display=Password}{type=password}{tooltip=Empty: the environment "
      "variable CAPSIPHON_PASSWORD}");
  // A multicheck passes the checked ids as one comma-separated value; two or more make a
  // pcapng stream with one interface each. Wireshark 4.0 lets a box be ticked only when
  // its value is enabled, and shows a saved option's default ticks only once its
  // preference holds them: none ticked stands for the default.
  arg(arg_iface,
      "{call=--iface}{display=Interfaces}{type=multicheck}{tooltip=Several are merged by "
      "time; none ticked: LAN, all ports}");
  for (const router_iface& iface : router_ifaces) {
    text += "value {arg=" + std::to_string(arg_iface) + "}{value=" + iface.id +
            "}{display=" + iface.shown + "}{enabled=true}";
    if (std::string(iface.id) == default_iface) text += "{default=true}";
    text += "\n";
  }
  arg(arg_snaplen,
      "{call=--snaplen}{display=Snapshot length}{type=unsigned}{default=0}{tooltip=Bytes "
      "kept of each packet; 0: the router's default}");
  arg(arg_query,
      "{call=--query}{display=Capture query}{type=string}{tooltip=Sent as it stands "
      "instead of Interfaces; several separated by ;}{group=Expert}");
  arg(arg_pin,
      "{call=--pin}{display=Certificate pin}{type=string}{tooltip=https: the SHA-256 "
      "fingerprint of the router's certificate}");
  arg(arg_no_resume,
      "{call=--no-resume}{display=Do not resume}{type=boolflag}{default=false}{tooltip=End "
      "the capture when its connection fails, instead of logging in again}");
  return text;
}

std::string filter_refusal(const std::string& filter) {
  if (filter.empty()) return "";
  return "the router cannot filter its capture: leave the capture filter empty and use a "
         "display filter";
}

std::string filter_check_text(const std::string& filter) {
  const std::string reason = filter_refusal(filter);
  return reason.empty() ? reason : reason + "\n";
}

std::string usage_text() {
  return "capsiphon-extcap: a Fritzbox router's live capture as a Wireshark interface (extcap)\n"
         "\n"
         "Wireshark runs it from its extcap folder. The calls:\n"
         "  --extcap-interfaces [--extcap-version=V]\n"
         "  --extcap-dlts --extcap-interface capsiphon\n"
         "  --extcap-config --extcap-interface capsiphon\n"
         "  --extcap-capture-filter FILTER --extcap-interface capsiphon\n"
         "  --capture --extcap-interface capsiphon --fifo PATH [capture options]\n"
         "      [--extcap-control-in PATH --extcap-control-out PATH]  (Wireshark's toolbar)\n"
         "  --extcap-cleanup-postkill\n"
         "  --help, --version\n"
         "Capture options:\n"
         "  --address A    the router: host, host:port, [IPv6]:port, user@host, with "
         "https:// for HTTPS (default 192.168.178.1)\n"
         "  --user U       the user to log in as (default: the one the router marks as last "
         "used)\n"
         "  --password P   the login password (default: $CAPSIPHON_PASSWORD)\n"
         "  --iface I[,I...]  the router interfaces, comma-separated, merged by time when several\n"
         "                 (default 1-lan)\n"
         "  --snaplen N    bytes kept of each packet (default 0: the router's default)\n"
         "  --query Q[;Q...]  the capture queries, separated by ;, to send instead of the ones\n"
         "                 made from --iface and --snaplen\n"
         "  --pin FP       https: the SHA-256 fingerprint of the router's certificate, "
         "accepted instead of the system's trust (default: $CAPSIPHON_PIN)\n"
         "  --no-resume    end when the connection to the router fails, instead of logging in\n"
         "                 again and restarting the capture (which writes pcapng)\n"
         "Options end at --; every argument after it is refused.\n"
         "Environment: CAPSIPHON_PASSWORD, the password when --password is not given;\n"
         "CAPSIPHON_PIN, the pin when --pin is not given; CAPSIPHON_KEEPALIVE (idle,interval,\n"
         "count in s) and CAPSIPHON_RESUME_WAIT_MS (the first wait before a restart), meant for\n"
         "tests.\n"
         "Exit status: 0 after a capture that ended or an answered call, 1 when the capture\n"
         "failed, 2 after wrong usage. See capsiphon-extcap(1).\n";
}

std::string version_text() {
  return std::string("capsiphon-extcap ") + version + "\ncrypto: " + crypto::implementation() +
         "\n";
}

}  // namespace capsiphon::extcap
