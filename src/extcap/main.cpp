// capsiphon-extcap: a Fritzbox router's live capture as a Wireshark interface (extcap).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/router_address.h"
#include "core/session_text.h"
#include "extcap/capture.h"
#include "extcap/interface_text.h"
#include "extcap/options.h"
#include "platform/process.h"

namespace {

using capsiphon::extcap::settings;
using capsiphon::extcap::verb;

constexpr int usage_error = 2;

int fail_usage(const std::string& why) {
  std::fprintf(stderr, "capsiphon-extcap: %s\n", why.c_str());
  return usage_error;
}

int answer(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The calls about one interface must name this program's; "" when they do.
std::string interface_problem(const settings& s, const char* call) {
  if (s.interface.empty())
    return std::string(call) + " needs --extcap-interface " + capsiphon::extcap::interface_name;
  if (s.interface != capsiphon::extcap::interface_name)
    return "unknown interface " + s.interface + ": the only one is " +
           capsiphon::extcap::interface_name;
  return "";
}

int run(settings& s) {
  namespace extcap = capsiphon::extcap;
  switch (s.asked) {
    case verb::interfaces:
      return answer(extcap::interfaces_text());
    case verb::dlts:
      if (std::string why = interface_problem(s, "--extcap-dlts"); !why.empty())
        return fail_usage(why);
      return answer(extcap::dlts_text());
    case verb::config:
      if (std::string why = interface_problem(s, "--extcap-config"); !why.empty())
        return fail_usage(why);
      return answer(extcap::config_text());
    case verb::check_filter:
      if (std::string why = interface_problem(s, "--extcap-capture-filter"); !why.empty())
        return fail_usage(why);
      return answer(extcap::filter_check_text(*s.capture_filter));
    case verb::capture: {
      if (s.fifo.empty()) return fail_usage("--capture needs --fifo PATH, the pipe to write to");
      extcap::wireshark_side wireshark(s);
      if (std::string why = interface_problem(s, "--capture"); !why.empty())
        return wireshark.refuse(why);
      // tshark has no way to pass a password option to an extcap.
      if (const std::optional<std::string> variable =
              capsiphon::process::environment("CAPSIPHON_PASSWORD");
          !s.password && capsiphon::session::read_password_variable(variable) ==
                             capsiphon::session::password_variable::password)
        s.password = *variable;
      // The variable serves https addresses only: one set for another router must not
      // stop a plain-HTTP capture.
      if (const std::optional<capsiphon::session::router_address> to =
              capsiphon::session::parse_router_address(s.address);
          !s.pin && to && to->tls)
        s.pin = capsiphon::process::environment("CAPSIPHON_PIN");
      return extcap::capture(s, wireshark);
    }
    case verb::cleanup_postkill:
      // Wireshark had to kill a capture; there is nothing left behind to clean up.
      return 0;
    case verb::help:
      return answer(extcap::usage_text());
    case verb::version:
      return answer(extcap::version_text());
    case verb::none:
      break;
  }
  return fail_usage("no call given (--help lists them)");
}

}  // namespace

int main(int argc, char** argv) {
  capsiphon::process::start();
  std::vector<std::string> args = capsiphon::process::arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  settings s;
  std::string error;
  const bool parsed = capsiphon::extcap::parse(args, s, error);
  if (s.asked == verb::capture && !s.fifo.empty()) {
    // Wireshark stops a capture with SIGTERM: from here on it ends the waits instead of
    // the process, so that a session is still logged out.
    capsiphon::process::catch_interrupts();
    // Wireshark's reader waits on the FIFO until the capture call has opened it once.
    if (!parsed) {
      capsiphon::extcap::wireshark_side wireshark(s);
      return wireshark.refuse("capsiphon-extcap: " + error);
    }
  }
  if (!parsed) return fail_usage(error);
  return run(s);
}
