// router-sim: stands in for the router's web interface (login and live capture) in tests and demos.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "http_server.h"
#include "options.h"
#include "pcap_stream.h"

namespace router_sim {
namespace {

const char kUsage[] =
    "Usage: router-sim [options]\n"
    "Serves the router's login page and live capture over HTTP/1.0, one thread per connection.\n"
    "Prints \"listening on ADDR:PORT\" once ready; SIGTERM or SIGINT ends it with status 0.\n"
    "\n"
    "Where and who:\n"
    "  --listen ADDR      address to listen on (default 127.0.0.1; IPv6 such as ::1 works)\n"
    "  --port N           port (default 48080; 0 picks a free one, shown in the ready line)\n"
    "  --scheme NAME      login scheme (default and only one: md5)\n"
    "  --password PW      router password (default gehe1m)\n"
    "  --challenge C      login challenge, used as given (default 1234567z)\n"
    "  --sid SID          session id handed out on a correct login (default a1b2c3d4e5f60718)\n"
    "  --username NAME    user name a login must give (default: any user name is accepted)\n"
    "\n"
    "Capture body:\n"
    "  --packets N        generated packets per capture (default 20)\n"
    "  --size N           bytes per generated frame, 42 to 65535 (default 120)\n"
    "  --rate N           packets per second (default 0: as fast as possible)\n"
    "  --body-crlf        put CR LF CR LF into every generated payload\n"
    "  --pcap FILE        send this file's bytes as the body instead, unchanged\n"
    "\n"
    "Recording and ending:\n"
    "  --log FILE         append each request received, escaped, one line per request\n"
    "  --dump-body FILE   write the capture body bytes as sent to FILE\n"
    "  --captures N       exit with status 0 after N complete capture replies (default 0: never)\n"
    "\n"
    "Misbehaving (WHAT is challenge, login or capture; options may be repeated):\n"
    "  --silent WHAT      read the request, then never answer\n"
    "  --close WHAT       close the connection right after the request, sending nothing\n"
    "  --no-tag WHAT      answer without the <Challenge> or <SID> tag (challenge or login only)\n"
    "  --reply-split N    send login replies in pieces of N bytes, 100 ms apart\n"
    "  --header-pad N     add \"X-Pad: \" and N 'a's to the capture reply header\n"
    "  --cuts LIST        comma-separated offsets into the whole capture reply at which a\n"
    "                     TCP segment ends, each followed by a 60 ms pause\n"
    "  --header-cut K     cut after the first K bytes (0 to 4) of the header's CR LF CR LF\n"
    "  --cut-body N       send only the first N body bytes, then close\n"
    "  --hold-ms N        keep the capture connection open N ms after the body (default 0)\n"
    "\n"
    "  -h, --help         show this help\n";

class UsageError {
 public:
  explicit UsageError(std::string message) : message(std::move(message)) {}
  std::string message;
};

uint64_t parse_number(const std::string& option, const std::string& text, uint64_t min,
                      uint64_t max) {
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only || errno != 0 || *end != '\0' || value < min || value > max) {
    throw UsageError("invalid value for " + option + ": '" + text + "' (expected " +
                     std::to_string(min) + " to " + std::to_string(max) + ")");
  }
  return value;
}

Stage parse_stage(const std::string& option, const std::string& text, bool capture_allowed) {
  if (text == "challenge") return Stage::challenge;
  if (text == "login") return Stage::login;
  if (text == "capture" && capture_allowed) return Stage::capture;
  throw UsageError("invalid value for " + option + ": '" + text + "' (expected challenge, login" +
                   (capture_allowed ? " or capture)" : " only)"));
}

std::vector<uint64_t> parse_cuts(const std::string& text) {
  std::vector<uint64_t> cuts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    cuts.push_back(parse_number("--cuts", text.substr(start, comma - start), 1, UINT64_MAX));
    if (comma == std::string::npos) return cuts;
    start = comma + 1;
  }
}

Options parse_options(int argc, char** argv) {
  Options o;
  constexpr uint64_t kMax = UINT64_MAX;
  using Setter = std::function<void(const std::string& option, const std::string& value)>;
  const std::map<std::string, Setter> with_value = {
      {"--listen", [&](auto&, auto& v) { o.listen_address = v; }},
      {"--port",
       [&](auto& n, auto& v) { o.port = static_cast<uint16_t>(parse_number(n, v, 0, 65535)); }},
      {"--scheme",
       [&](auto& n, auto& v) {
         if (v != "md5")
           throw UsageError("invalid value for " + n + ": '" + v + "' (only md5 is known)");
         o.scheme = v;
       }},
      {"--password", [&](auto&, auto& v) { o.password = v; }},
      {"--challenge", [&](auto&, auto& v) { o.challenge = v; }},
      {"--sid", [&](auto&, auto& v) { o.sid = v; }},
      {"--username", [&](auto&, auto& v) { o.username = v; }},
      {"--packets", [&](auto& n, auto& v) { o.packets = parse_number(n, v, 0, kMax); }},
      {"--size",
       [&](auto& n, auto& v) {
         o.packet_size = static_cast<uint32_t>(parse_number(n, v, kMinFrameSize, kMaxFrameSize));
       }},
      {"--rate", [&](auto& n, auto& v) { o.rate = parse_number(n, v, 0, 1000000000); }},
      {"--pcap", [&](auto&, auto& v) { o.pcap_file = v; }},
      {"--log", [&](auto&, auto& v) { o.log_file = v; }},
      {"--dump-body", [&](auto&, auto& v) { o.dump_body_file = v; }},
      {"--captures", [&](auto& n, auto& v) { o.captures = parse_number(n, v, 0, kMax); }},
      {"--reply-split", [&](auto& n, auto& v) { o.reply_split = parse_number(n, v, 0, 1 << 20); }},
      {"--silent", [&](auto& n, auto& v) { o.silent.add(parse_stage(n, v, true)); }},
      {"--close", [&](auto& n, auto& v) { o.close_early.add(parse_stage(n, v, true)); }},
      {"--no-tag", [&](auto& n, auto& v) { o.no_tag.add(parse_stage(n, v, false)); }},
      {"--header-pad", [&](auto& n, auto& v) { o.header_pad = parse_number(n, v, 0, 1 << 24); }},
      {"--cuts",
       [&](auto&, auto& v) {
         for (uint64_t cut : parse_cuts(v)) o.cuts.push_back(cut);
       }},
      {"--header-cut",
       [&](auto& n, auto& v) { o.header_cut = static_cast<unsigned>(parse_number(n, v, 0, 4)); }},
      {"--cut-body", [&](auto& n, auto& v) { o.cut_body = parse_number(n, v, 0, kMax); }},
      {"--hold-ms", [&](auto& n, auto& v) { o.hold_ms = parse_number(n, v, 0, kMax / 2); }},
  };

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--body-crlf") {
      o.body_crlf = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool has_value = false;
    size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      has_value = true;
    }
    auto setter = with_value.find(name);
    if (setter == with_value.end()) throw UsageError("unknown option " + arg);
    if (!has_value) {
      if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
      value = argv[++i];
    }
    setter->second(name, value);
  }
  return o;
}

}  // namespace
}  // namespace router_sim

int main(int argc, char** argv) {
  using namespace router_sim;
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "router-sim: %s\nTry 'router-sim --help' for the options.\n",
                 e.message.c_str());
    return 2;
  }
  if (!options.pcap_file.empty() && !std::ifstream(options.pcap_file, std::ios::binary)) {
    std::fprintf(stderr, "router-sim: cannot open %s: %s\n", options.pcap_file.c_str(),
                 std::strerror(errno));
    return 1;
  }
  int status = run_server(options);
  // Connection threads may still be running; ending the process without running static
  // destructors under them is the clean way out.
  std::fflush(nullptr);
  std::_Exit(status);
}
