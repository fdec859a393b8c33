// router-sim: stands in for the router's web interface (login and live capture) in tests and demos.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hex.h"
#include "http_server.h"
#include "options.h"
#include "pcap_stream.h"

namespace router_sim {
namespace {

// Turns the command line into an Options value, checks that a given capture file opens, and hands
// over to run_server, whose result becomes the exit status. parse_options looks each argument up
// in one of two tables, flags or options with a value, and the value setters call the parse
// helpers below. Those helpers report bad input by throwing UsageError, which main prints before
// ending with status 2. Arguments apply from left to right, so a repeated single-valued option
// keeps its last value, while --cuts and --iface add to lists.
const char kUsage[] =
    "Usage: router-sim [options]\n"
    "Serves the router's login page and live capture over HTTP/1.0, one thread per connection.\n"
    "Prints \"listening on ADDR:PORT\" once ready; SIGTERM or SIGINT ends it with status 0.\n"
    "\n"
    "Where and who:\n"
    "  --listen ADDR      address to listen on (default 127.0.0.1; IPv6 such as ::1 works)\n"
    "  --port N           port (default 48080; 0 picks a free one, shown in the ready line)\n"
    "  --scheme NAME      login scheme: md5 (default) or pbkdf2 (offered to version=2 requests)\n"
    "  --password PW      router password (default gehe1m)\n"
    "  --challenge C      login challenge, used as given (default 1234567z; pbkdf2: the 2$ one)\n"
    "  --fresh-sid        every login opens a session of its own: the --sid's last four hex\n"
    "                     digits count the logins (the first login gets --sid itself)\n"
    "  --fresh-challenge  a new random challenge in every reply; a login answers the latest\n"
    "  --iterations I1,I2 pbkdf2 iteration counts (default 10000,2000)\n"
    "  --salts S1,S2      pbkdf2 salts in hex (default 5A1711,5A1722)\n"
    "  --sid SID          session id handed out on a correct login (default a1b2c3d4e5f60718)\n"
    "  --username NAME    user name a login must give (default: any user name is accepted)\n"
    "  --users LIST       comma-separated names for <Users>; a trailing * marks the last used\n"
    "  --block-time N     block logins N s after a refusal, doubling each time (default 0: never)\n"
    "  --initial-block N  start with a block of N s already running (default 0)\n"
    "\n"
    "Capture body:\n"
    "  --packets N        generated packets per capture (default 20)\n"
    "  --size N           bytes per generated frame, 42 to 65535 (default 120)\n"
    "  --rate N           packets per second (default 0: as fast as possible)\n"
    "  --body-crlf        put CR LF CR LF into every generated payload\n"
    "  --pcap FILE        send this file's bytes as the body instead, unchanged\n"
    "  --preload          build the generated capture in memory before listening, at any size\n"
    "  --iface ID:SETTINGS  how the capture of interface ID (the query's ifaceorminor or iface\n"
    "                     value) looks; repeat for more ids. SETTINGS, comma-separated:\n"
    "                       link=N       link type (default 1 Ethernet; 101 raw IP leaves out\n"
    "                                    the Ethernet header)\n"
    "                       order=O      little (default) or big: the stream's byte order\n"
    "                       magic=M      micro (default, a1b2c3d4), nano (a1b23c4d), modified\n"
    "                                    (a1b2cd34: 8 more bytes per record, packet types\n"
    "                                    0 to 5 in turn), or 8 hex digits sent as the magic\n"
    "                       packets=N, size=N, rate=N  as the options above; a rate also\n"
    "                                    spaces the timestamps 1/N s apart (else 1 ms)\n"
    "                       offset=US    first timestamp US microseconds after the base\n"
    "                       cut=N        send only the first N body bytes, then close\n"
    "                       refuse=S     refuse this capture with the status S\n"
    "                     Other ids get the global settings. Example:\n"
    "                       --iface 1-lan:packets=50 --iface 2-1:link=101,order=big,magic=nano\n"
    "  --live             send every generated packet when its timestamp says, all interfaces\n"
    "                     on one clock (it starts with a capture when none is running), so\n"
    "                     that concurrent captures interleave; the pcap header goes at once.\n"
    "                     Here --rate, too, spaces the timestamps 1/N s apart\n"
    "\n"
    "Recording and ending:\n"
    "  --log FILE         append each request received, escaped, one line per request\n"
    "  --dump-body FILE   write the capture body bytes as sent to FILE\n"
    "  --captures N       exit with status 0 after N complete capture replies (default 0: never)\n"
    "  --report-rate      print \"sent N body bytes in S s (R MB/s)\" to stderr after each "
    "capture\n"
    "\n"
    "Misbehaving (WHAT is challenge, login or capture; options may be repeated):\n"
    "  --silent WHAT      read the request, then never answer\n"
    "  --close WHAT       close the connection right after the request, sending nothing\n"
    "  --no-tag WHAT      answer without the <Challenge> or <SID> tag (challenge or login only)\n"
    "  --reply-split N    send login replies in pieces of N bytes, 100 ms apart\n"
    "  --split-pause MS   the pause between those pieces instead (default 100)\n"
    "  --header-pad N     add \"X-Pad: \" and N 'a's to the capture reply header\n"
    "  --cuts LIST        comma-separated reply offsets that end a TCP segment, 60 ms apart\n"
    "  --header-cut K     cut after the first K bytes (0 to 4) of the header's CR LF CR LF\n"
    "  --cut-body N       send only the first N body bytes, then close\n"
    "  --reset-body N     after N body bytes (or the whole, shorter body) abort with a TCP reset\n"
    "  --hold-ms N        keep the capture connection open N ms after the body (default 0)\n"
    "  --drop-capture N   the first capture reply only: abort with a TCP reset after N body\n"
    "                     bytes; later replies are whole (a dropped connection)\n"
    "  --down-for S       with --drop-capture: the drop is a reboot: connections are refused\n"
    "                     for S s, then every session is forgotten\n"
    "  --link-after-drop L  with --drop-capture: the capture replies after the drop have link\n"
    "                     type L (a router whose stream changed with its restart)\n"
    "  --slow-login-after-drop MS  with --drop-capture: the challenge replies after the drop\n"
    "                     come MS milliseconds late (a router busy after a drop)\n"
    "  --stall-capture N  the first capture reply only: after N body bytes send nothing more\n"
    "                     and keep the connection open until the client closes it\n"
    "  --cut-capture N    the first capture reply only: close in order after N body bytes,\n"
    "                     as a proxy that ends a connection would; later replies are whole\n"
    "                     (these four log a line starting with \"# \" in --log's file)\n"
    "  --capture-status S refuse the capture with the status S (such as \"403 Forbidden\")\n"
    "\n"
    "HTTPS (everything above works the same over it):\n"
    "  --tls              serve HTTPS; prints \"certificate sha256 AB:CD:...\" before the ready "
    "line\n"
    "  --tls-name NAME    host name or IP address of the certificate made at start (default:\n"
    "                     the listen address)\n"
    "  --tls-cert FILE    use this PEM certificate (chain) instead, with --tls-key FILE\n"
    "  --tls-key FILE     the PEM private key of --tls-cert\n"
    "  --tls-save-cert F  write the certificate in use to F (PEM), for a client's trust store\n"
    "  --tls-save-key F   write its private key to F (PEM)\n"
    "  --tls-log FILE     append one line per handshake: its TLS version and the server name\n"
    "                     the client sent (sni=- for none), or why it failed\n"
    "  --tls-version V    speak only TLS version V: 1.1, 1.2 or 1.3 (default: 1.2 and newer)\n"
    "  --tls-no-close-notify  close without TLS close_notify, as embedded servers often do\n"
    "  --tls-corrupt N    after N capture body bytes (or the whole, shorter body) send a record\n"
    "                     that does not decrypt, then close\n"
    "  --tls-corrupt-once with --tls-corrupt: only the first capture reply is cut by the corrupt\n"
    "                     record; later ones are whole (a dropped connection)\n"
    "\n"
    "  -h, --help         show this help\n"
    "\n"
    "--challenge, --sid and --users take \\xNN for any byte and \\\\ for a backslash: the way\n"
    "to answer with control bytes, line feeds, bytes from 0x80, or oversized values. A comma\n"
    "or a final * inside a --users name is written \\x2c or \\x2a.\n"
    "With pbkdf2, requests without version=2 get the MD5 challenge 1234567z (or a fresh one),\n"
    "and the MD5 answer to it is accepted too.\n"
    "--fresh-challenge overrides --challenge. <Users> goes into challenge replies only.\n"
    "A successful login starts --block-time over at N. Generated captures up to 64 MiB are\n"
    "built in memory before listening even without --preload.\n"
    "An --iface id always gets a generated body, also with --pcap; the modified form gives its\n"
    "records the --iface's position (from 1) as interface index. When capture replies overlap,\n"
    "--dump-body records the one that started first.\n";

// Carries the finished message for the user; main puts the program name in front. It does not
// derive from std::exception, so a handler for that type would not catch it.
class UsageError {
 public:
  explicit UsageError(std::string message) : message(std::move(message)) {}
  std::string message;
};

// Reads a plain decimal number and accepts it only within min and max, both included. The option
// name serves just the error message, which also states the allowed range.
uint64_t parse_number(const std::string& option, const std::string& text, uint64_t min,
                      uint64_t max) {
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // strtoull alone is too lenient: it skips leading spaces and takes a sign, so "-1" would come
  // out as 18446744073709551615 and pass a range that ends at UINT64_MAX.
  bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only || errno != 0 || *end != '\0' || value < min || value > max) {
    throw UsageError("invalid value for " + option + ": '" + text + "' (expected " +
                     std::to_string(min) + " to " + std::to_string(max) + ")");
  }
  return value;
}

// With capture_allowed false, "capture" is refused like an unknown word, and the message lists
// only the two stages that remain. --no-tag uses this, as a capture reply has no such tag to leave
// out.
Stage parse_stage(const std::string& option, const std::string& text, bool capture_allowed) {
  if (text == "challenge") return Stage::challenge;
  if (text == "login") return Stage::login;
  if (text == "capture" && capture_allowed) return Stage::capture;
  throw UsageError("invalid value for " + option + ": '" + text + "' (expected challenge, login" +
                   (capture_allowed ? " or capture)" : " only)"));
}

// Keeps empty parts and returns at least one: "" gives one empty string, "a,,b" gives three parts
// and "a," gives two. Callers rely on this to notice missing values by count or by content.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Without a further comma the count is npos minus start, which substr cuts down to the rest of
    // the text.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// An offset of 0 is refused, and so is an empty part, because parse_number wants digits. The
// offsets are returned in the order given, neither sorted nor freed of duplicates.
std::vector<uint64_t> parse_cuts(const std::string& text) {
  std::vector<uint64_t> cuts;
  for (const std::string& part : split_commas(text))
    cuts.push_back(parse_number("--cuts", part, 1, UINT64_MAX));
  return cuts;
}

// Turns \xNN into byte NN and \\ into one backslash; any other backslash is an error,
// so that a mistyped escape does not quietly become part of the value.
std::string unescape(const std::string& option, const std::string& text) {
  std::string out;
  // The loop advances one character by itself, so the escape branches add only the rest of their
  // length: 1 for a double backslash, 3 for \xNN.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex_digit_value(text[i + 2]) >= 0 &&
               hex_digit_value(text[i + 3]) >= 0) {
      // The two digits form one byte, high digit first: \x2c is 2 * 16 + 12 = 44, a comma. A
      // result of 0 is kept too, since std::string can hold zero bytes.
      out += static_cast<char>(hex_digit_value(text[i + 2]) * 16 + hex_digit_value(text[i + 3]));
      i += 3;
    } else {
      // The message quotes up to four characters from the backslash on; substr shortens this near
      // the end of the text, as with a lone final backslash.
      throw UsageError("invalid escape in " + option + ": '" + text.substr(i, 4) +
                       "' (expected \\xNN or \\\\)");
    }
  }
  return out;
}

// "a,b*,c": names in order, the one with the trailing '*' being the most recently used.
// Commas and a literal trailing '*' in a name are written as escapes.
std::vector<UserName> parse_users(const std::string& option, const std::string& text) {
  std::vector<UserName> users;
  // Without this, split_commas would turn an empty text into one user with an empty name.
  if (text.empty()) return users;
  bool marked = false;
  // The order matters: split at commas, then look for the star, and only then unescape. That way
  // \x2c ends up as a comma inside a name, and a name ending in \x2a gets a literal star instead
  // of the mark. The part is a copy because the star is removed from it.
  for (std::string part : split_commas(text)) {
    UserName user;
    if (!part.empty() && part.back() == '*') {
      // At most one name can be the last used, so a second star is an error and does not move the
      // mark.
      if (marked)
        throw UsageError("invalid value for " + option + ": more than one name marked '*'");
      marked = true;
      user.last = true;
      part.pop_back();
    }
    user.name = unescape(option, part);
    users.push_back(user);
  }
  return users;
}

// Both counts must lie between 1 and INT_MAX, the same range parse_pbkdf2_challenge accepts, so
// counts set here do not make a challenge fail to parse.
std::pair<uint32_t, uint32_t> parse_iterations(const std::string& option, const std::string& text) {
  std::vector<std::string> parts = split_commas(text);
  if (parts.size() != 2)
    throw UsageError("invalid value for " + option + ": '" + text + "' (expected I1,I2)");
  // The narrowing casts lose nothing, as parse_number has already capped both values at INT_MAX.
  return {static_cast<uint32_t>(parse_number(option, parts[0], 1, INT_MAX)),
          static_cast<uint32_t>(parse_number(option, parts[1], 1, INT_MAX))};
}

// Decodes the salts only to check them and returns the hex text itself, which is the form the
// challenge text and pbkdf2_response work with.
std::pair<std::string, std::string> parse_salts(const std::string& option,
                                                const std::string& text) {
  std::vector<std::string> parts = split_commas(text);
  bool valid = parts.size() == 2;
  // Once `valid` is false the && skips the remaining checks, so a wrong number of parts or one bad
  // salt refuses the whole value. Empty salts are ruled out explicitly.
  for (const std::string& part : parts) valid = valid && !part.empty() && from_hex(part);
  if (!valid) {
    throw UsageError("invalid value for " + option + ": '" + text +
                     "' (expected S1,S2, each an even number of hex digits)");
  }
  return {parts[0], parts[1]};
}

// The three names stand for the constants of the known formats; anything else must be exactly
// eight hex digits, so a capture can also start with a magic that no reader knows.
uint32_t parse_magic(const std::string& option, const std::string& text) {
  if (text == "micro") return kMagicMicroseconds;
  if (text == "nano") return kMagicNanoseconds;
  if (text == "modified") return kMagicModified;
  // Eight hex digits always fit 32 bits, so the cast below drops nothing. The character check also
  // keeps out what stoul would take by itself, such as a sign or the prefix in "0x123456".
  if (text.size() == 8 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  throw UsageError("invalid magic in " + option + ": '" + text +
                   "' (expected micro, nano, modified or 8 hex digits)");
}

// "ID:key=value,...": see the usage text.
InterfaceStream parse_interface(const std::string& option, const std::string& text,
                              const std::vector<InterfaceStream>& earlier) {
  // Fields that no setting touches keep the defaults of InterfaceStream. If a key occurs twice in
  // one value, the later one wins.
  InterfaceStream spec;
  const size_t colon = text.find(':');
  // Only the first colon separates the id from the settings. Without a colon the count is npos and
  // the whole text is the id.
  spec.id = text.substr(0, colon);
  if (spec.id.empty()) throw UsageError("invalid value for " + option + ": no interface id");
  // Ids are compared exactly, letter case included. `earlier` holds the --iface values already
  // accepted, so the error appears at the second mention of an id.
  for (const InterfaceStream& other : earlier) {
    if (other.id == spec.id)
      throw UsageError("invalid value for " + option + ": interface " + spec.id + " given twice");
  }
  // Both "1-lan" and "1-lan:" are complete values: the interface gets a stream of its own with
  // default settings. Returning here also keeps an empty settings text from being split into one
  // empty, invalid setting.
  if (colon == std::string::npos || colon + 1 == text.size()) return spec;
  // Errors from here on name the option and the interface, such as "--iface 2-1 rate", so that one
  // bad value among several --iface options can be found.
  const std::string name = option + " " + spec.id;
  for (const std::string& setting : split_commas(text.substr(colon + 1))) {
    const size_t equals = setting.find('=');
    const std::string key = setting.substr(0, equals);
    // A key without '=' gets an empty value, which each branch below turns into an error:
    // parse_number wants digits, order and magic want known words, and refuse tests for it. Later
    // '=' signs stay part of the value.
    const std::string value = equals == std::string::npos ? "" : setting.substr(equals + 1);
    if (key == "link") {
      spec.link_type = static_cast<uint32_t>(parse_number(name + " link", value, 0, UINT32_MAX));
    } else if (key == "order") {
      if (value != "little" && value != "big")
        throw UsageError("invalid order in " + name + ": '" + value + "' (expected little or big)");
      // The value has been checked just before, so anything other than "big" can only be "little"
      // here.
      spec.big_endian = value == "big";
    } else if (key == "magic") {
      spec.magic = parse_magic(name, value);
    } else if (key == "packets") {
      spec.packets = parse_number(name + " packets", value, 0, UINT64_MAX);
    } else if (key == "size") {
      spec.packet_size =
          static_cast<uint32_t>(parse_number(name + " size", value, kMinFrameSize, kMaxFrameSize));
    } else if (key == "rate") {
      // The minimum is 1, unlike the global --rate, which takes 0 for no limit. An interface
      // without a limit simply leaves the setting out.
      spec.rate = parse_number(name + " rate", value, 1, 1000000000);
    } else if (key == "offset") {
      // The limit is 4294967295 seconds in microseconds. The uint64_t factor makes the product 64
      // bits wide; in 32 bits it would wrap.
      spec.offset_us = parse_number(name + " offset", value, 0, UINT32_MAX * uint64_t{1000000});
    } else if (key == "cut") {
      spec.cut_body = parse_number(name + " cut", value, 0, UINT64_MAX);
    } else if (key == "refuse" && !value.empty()) {
      // The status is taken as written, spaces included, but it cannot contain a comma, because
      // split_commas has already cut the settings there.
      spec.capture_status = value;
    } else {
      // Reached by unknown keys, by refuse without a status, and by the empty setting that a
      // doubled or trailing comma leaves behind.
      throw UsageError("invalid setting in " + name + ": '" + setting + "'");
    }
  }
  return spec;
}

// Each option is checked on its own, and the first bad argument ends parsing with a UsageError, so
// the caller never gets half-filled options.
Options parse_options(int argc, char** argv) {
  Options o;
  constexpr uint64_t kMax = UINT64_MAX;
  using Setter = std::function<void(const std::string& option, const std::string& value)>;
  // Each setter receives the option's name for error messages and the raw value. The lambdas
  // capture `o` by reference, so the table must not outlive this call. A new option that takes a
  // value needs an entry here and a line in kUsage, which is separate text.
  const std::map<std::string, Setter> with_value = {
      {"--listen", [&](auto&, auto& v) { o.listen_address = v; }},
      {"--port",
       [&](auto& n, auto& v) { o.port = static_cast<uint16_t>(parse_number(n, v, 0, 65535)); }},
      {"--scheme",
       [&](auto& n, auto& v) {
         // The name is checked here because the field is a plain string; a misspelt scheme would
         // otherwise be stored as it is.
         if (v != "md5" && v != "pbkdf2")
           throw UsageError("invalid value for " + n + ": '" + v + "' (expected md5 or pbkdf2)");
         o.scheme = v;
       }},
      {"--password", [&](auto&, auto& v) { o.password = v; }},
      {"--challenge", [&](auto& n, auto& v) { o.challenge = unescape(n, v); }},
      {"--iterations",
       [&](auto& n, auto& v) {
         // The parser returns both counts as a pair and throws before anything is assigned, so the
         // two fields change together or not at all.
         std::tie(o.pbkdf2.iterations1, o.pbkdf2.iterations2) = parse_iterations(n, v);
       }},
      {"--salts",
       [&](auto& n, auto& v) { std::tie(o.pbkdf2.salt1, o.pbkdf2.salt2) = parse_salts(n, v); }},
      {"--sid", [&](auto& n, auto& v) { o.sid = unescape(n, v); }},
      {"--username", [&](auto&, auto& v) { o.username = v; }},
      {"--users", [&](auto& n, auto& v) { o.users = parse_users(n, v); }},
      {"--block-time", [&](auto& n, auto& v) { o.block_time = parse_number(n, v, 0, kMax); }},
      {"--initial-block", [&](auto& n, auto& v) { o.initial_block = parse_number(n, v, 0, kMax); }},
      {"--packets", [&](auto& n, auto& v) { o.packets = parse_number(n, v, 0, kMax); }},
      {"--size",
       [&](auto& n, auto& v) {
         // kMinFrameSize and kMaxFrameSize also bound the size setting of --iface, so both ways of
         // choosing a frame size accept the same values.
         o.packet_size = static_cast<uint32_t>(parse_number(n, v, kMinFrameSize, kMaxFrameSize));
       }},
      {"--rate", [&](auto& n, auto& v) { o.rate = parse_number(n, v, 0, 1000000000); }},
      {"--pcap", [&](auto&, auto& v) { o.pcap_file = v; }},
      {"--log", [&](auto&, auto& v) { o.log_file = v; }},
      {"--dump-body", [&](auto&, auto& v) { o.dump_body_file = v; }},
      {"--captures", [&](auto& n, auto& v) { o.captures = parse_number(n, v, 0, kMax); }},
      {"--reply-split", [&](auto& n, auto& v) { o.reply_split = parse_number(n, v, 0, 1 << 20); }},
      {"--split-pause", [&](auto& n, auto& v) { o.split_pause_ms = parse_number(n, v, 0, 60000); }},
      {"--silent", [&](auto& n, auto& v) { o.silent.add(parse_stage(n, v, true)); }},
      {"--close", [&](auto& n, auto& v) { o.close_early.add(parse_stage(n, v, true)); }},
      {"--no-tag", [&](auto& n, auto& v) { o.no_tag.add(parse_stage(n, v, false)); }},
      {"--header-pad", [&](auto& n, auto& v) { o.header_pad = parse_number(n, v, 0, 1 << 24); }},
      {"--cuts",
       [&](auto&, auto& v) {
         // Offsets are appended, so "--cuts 10,20 --cuts 30" leaves 10, 20 and 30 in the list.
         for (uint64_t cut : parse_cuts(v)) o.cuts.push_back(cut);
       }},
      {"--header-cut",
       [&](auto& n, auto& v) { o.header_cut = static_cast<unsigned>(parse_number(n, v, 0, 4)); }},
      {"--cut-body", [&](auto& n, auto& v) { o.cut_body = parse_number(n, v, 0, kMax); }},
      {"--reset-body", [&](auto& n, auto& v) { o.reset_body = parse_number(n, v, 0, kMax); }},
      {"--hold-ms", [&](auto& n, auto& v) { o.hold_ms = parse_number(n, v, 0, kMax / 2); }},
      {"--drop-capture", [&](auto& n, auto& v) { o.drop_capture = parse_number(n, v, 0, kMax); }},
      {"--down-for", [&](auto& n, auto& v) { o.down_for = parse_number(n, v, 1, 3600); }},
      {"--link-after-drop",
       [&](auto& n, auto& v) {
         o.link_after_drop = static_cast<uint32_t>(parse_number(n, v, 0, UINT32_MAX));
       }},
      {"--stall-capture", [&](auto& n, auto& v) { o.stall_capture = parse_number(n, v, 0, kMax); }},
      {"--cut-capture", [&](auto& n, auto& v) { o.cut_capture = parse_number(n, v, 0, kMax); }},
      {"--slow-login-after-drop",
       [&](auto& n, auto& v) { o.slow_login_after_drop_ms = parse_number(n, v, 0, 600000); }},
      {"--capture-status", [&](auto&, auto& v) { o.capture_status = v; }},
      {"--tls-name", [&](auto&, auto& v) { o.tls_name = v; }},
      {"--tls-cert", [&](auto&, auto& v) { o.tls_cert_file = v; }},
      {"--tls-key", [&](auto&, auto& v) { o.tls_key_file = v; }},
      {"--tls-save-cert", [&](auto&, auto& v) { o.tls_save_cert = v; }},
      {"--tls-save-key", [&](auto&, auto& v) { o.tls_save_key = v; }},
      {"--tls-log", [&](auto&, auto& v) { o.tls_log = v; }},
      {"--tls-version",
       [&](auto& n, auto& v) {
         if (v != "1.1" && v != "1.2" && v != "1.3")
           throw UsageError("invalid value for " + n + ": '" + v + "' (expected 1.1, 1.2 or 1.3)");
         o.tls_version = v;
       }},
      {"--tls-corrupt", [&](auto& n, auto& v) { o.tls_corrupt = parse_number(n, v, 0, kMax); }},
      {"--iface",
       [&](auto& n, auto& v) { o.interfaces.push_back(parse_interface(n, v, o.interfaces)); }},
  };

  // Flags map straight to the bool they switch on. The pointers lead into `o`, which stays in
  // place until the loop below is done. No flag can be switched off again on the command line.
  const std::map<std::string, bool*> flags = {
      {"--body-crlf", &o.body_crlf},
      {"--fresh-challenge", &o.fresh_challenge},
      {"--fresh-sid", &o.fresh_sid},
      {"--preload", &o.preload},
      {"--report-rate", &o.report_rate},
      {"--tls", &o.tls},
      {"--tls-no-close-notify", &o.tls_no_close_notify},
      {"--tls-corrupt-once", &o.tls_corrupt_once},
      {"--live", &o.live},
  };

  // Starts at 1 because argv[0] is the program's name. The body also advances `i` when an option
  // takes its value from the next argument.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Help ends the program at once, so arguments after it are not checked, while a bad one before
    // it has already thrown. In "--password --help" it is taken as the password and does not get
    // here.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // The whole argument is looked up, so a flag with a value such as "--tls=1" is not found here
    // and, being absent from the other table as well, ends as an unknown option.
    auto flag = flags.find(arg);
    if (flag != flags.end()) {
      *flag->second = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    // Tells "--password=", which sets an empty value, from "--password", which takes the next
    // argument; the string alone is empty in both cases.
    bool has_value = false;
    size_t equals = arg.find('=');
    // Only the first '=' separates, so "--password=a=b" gives the value "a=b".
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      has_value = true;
    }
    auto setter = with_value.find(name);
    // The message shows the argument as typed, including any "=value", since `name` may already be
    // shortened.
    if (setter == with_value.end()) throw UsageError("unknown option " + arg);
    if (!has_value) {
      if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
      // The next argument is taken whatever it looks like, so "--password --tls" sets the password
      // to "--tls" and leaves TLS off. The increment keeps the loop from reading the value as an
      // option of its own.
      value = argv[++i];
    }
    // The setter gets the name without its value, so error messages read the same for "--port=x"
    // and "--port x".
    setter->second(name, value);
  }
  return o;
}

}  // namespace
}  // namespace router_sim

// Ends with 2 for a bad command line, 1 for a capture file that does not open, and otherwise with
// the status of run_server.
int main(int argc, char** argv) {
  using namespace router_sim;
  // Declared outside the try block because the rest of main needs it. If parsing throws, the
  // assignment does not take place.
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "router-sim: %s\nTry 'router-sim --help' for the options.\n",
                 e.message.c_str());
    return 2;
  }
  // The temporary stream only tests that the file opens and closes it right away. Doing this
  // before run_server reports a wrong path before the ready line can appear, not in the middle of
  // a capture.
  if (!options.pcap_file.empty() && !std::ifstream(options.pcap_file, std::ios::binary)) {
    std::fprintf(stderr, "router-sim: cannot open %s: %s\n", options.pcap_file.c_str(),
                 std::strerror(errno));
    return 1;
  }
  int status = run_server(options);
  // Connection threads may still be running; ending the process without running static
  // destructors under them is the clean way out.
  std::fflush(nullptr);
  // _Exit does not write out stdio buffers, so the flush has to come first or buffered output
  // would be lost. As it does not return, `options`, a local of main, also stays alive for as long
  // as the threads run.
  std::_Exit(status);
}
