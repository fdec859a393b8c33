// The extcap's command line: which call Wireshark makes, and the capture's settings.
#include "extcap/options.h"

#include <cstdint>

#include "core/fingerprint.h"
#include "core/router_address.h"
#include "core/session_text.h"
#include "core/text_codec.h"

namespace capsiphon::extcap {
namespace {

// Pairs a call's exact spelling with the verb that it selects. parse() matches the part before any
// "=", and whole names only, so a shortened option is unknown.
struct verb_option {
  const char* name;
  verb asked;
};

// verb::check_filter has no row: no option names it, and parse() derives it once all arguments are
// read.
constexpr verb_option verb_options[] = {
    {"--extcap-interfaces", verb::interfaces},
    {"--extcap-dlts", verb::dlts},
    {"--extcap-config", verb::config},
    {"--capture", verb::capture},
    {"--extcap-cleanup-postkill", verb::cleanup_postkill},
    {"--help", verb::help},
    {"--version", verb::version},
};

// Options with a value, given as `--name value` or `--name=value`.
enum class value_option {
  interface,
  version,
  fifo,
  capture_filter,
  control_in,
  control_out,
  address,
  user,
  password,
  iface,
  snaplen,
  query,
  pin,
};

struct named_value {
  const char* name;
  value_option which;
};

// A row here makes parse() take a value for the option, inline or from the next argument. A new
// row also needs its case in apply().
constexpr named_value value_options[] = {
    {"--extcap-interface", value_option::interface},
    // Wireshark's own version, passed along with --extcap-interfaces; nothing depends on it.
    {"--extcap-version", value_option::version},
    {"--fifo", value_option::fifo},
    {"--extcap-capture-filter", value_option::capture_filter},
    // The toolbar's control pipes, for an extcap that declares controls.
    {"--extcap-control-in", value_option::control_in},
    {"--extcap-control-out", value_option::control_out},
    {"--address", value_option::address},
    {"--user", value_option::user},
    {"--password", value_option::password},
    {"--iface", value_option::iface},
    {"--snaplen", value_option::snaplen},
    {"--query", value_option::query},
    {"--pin", value_option::pin},
};

// Reads a decimal number from 0 to 4294967295; empty text counts as 0, as an emptied field does.
// On failure `value` keeps what it had.
bool parse_unsigned(const std::string& text, unsigned long& value) {
  if (text.empty()) {
    value = 0;
    return true;
  }
  // Ten digits are enough for 4294967295 and keep std::stoull from throwing. 9999999999 passes
  // here and fails the range check below; a sign, a space or an eleventh digit, even a leading
  // zero, fails here.
  if (text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long parsed = std::stoull(text);
  if (parsed > UINT32_MAX) return false;
  value = static_cast<unsigned long>(parsed);
  return true;
}

// Stores one option's value in `out`. A repeated option overwrites the earlier value, so the last
// one holds. Only a bad snapshot length fails, leaving the stored length unchanged.
bool apply(value_option which, const std::string& name, const std::string& value, settings& out,
           std::string& error) {
  switch (which) {
    case value_option::interface:
      out.interface = value;
      break;
    case value_option::fifo:
      out.fifo = value;
      break;
    // An empty filter is stored too: parse() tests whether the option was given, not whether it
    // has text.
    case value_option::capture_filter:
      out.capture_filter = value;
      break;
    case value_option::address:
      // Wireshark passes an emptied field as an empty value: the default then holds.
      out.address = value.empty() ? default_address : value;
      break;
    case value_option::user:
      out.user = value;
      break;
    case value_option::password:
      // An empty password field means none was given, so the environment may supply it.
      if (value.empty())
        out.password.reset();
      else
        out.password = value;
      break;
    case value_option::iface:
      out.iface = value.empty() ? default_iface : value;
      break;
    case value_option::snaplen:
      if (!parse_unsigned(value, out.snaplen)) {
        error = name + " takes a number of bytes from 0 to 4294967295 (0: the router's default)";
        return false;
      }
      break;
    case value_option::query:
      out.query = value;
      break;
    case value_option::pin:
      // An emptied field means no pin, so that the environment may supply one.
      if (value.empty())
        out.pin.reset();
      else
        out.pin = value;
      break;
    case value_option::control_in:
      out.control_in = value;
      break;
    case value_option::control_out:
      out.control_out = value;
      break;
    // Accepted and dropped; without this option in the table, parse() would refuse a call that
    // carries it as unknown.
    case value_option::version:
      break;
  }
  return true;
}

// Records the call asked for. The same call given twice is accepted; a different second one is
// refused and the first stays in force.
bool set_verb(verb asked, const std::string& name, settings& out, std::string& error) {
  if (out.asked != verb::none && out.asked != asked) {
    error = name +
            " cannot be combined with another of the calls --extcap-interfaces, "
            "--extcap-dlts, --extcap-config, --capture, --extcap-cleanup-postkill";
    return false;
  }
  out.asked = asked;
  return true;
}

}  // namespace

// Fills `out` from the arguments, without the program name. When it returns false, `out` still
// holds whatever could be read, and main() relies on that: it looks at the call and the FIFO
// before it reports the error.
bool parse(const std::vector<std::string>& args, settings& out, std::string& error) {
  error.clear();
  // Reading goes on past a mistake, so that a capture call still learns its FIFO and can
  // free Wireshark's reader; the first mistake is the one reported.
  auto fail = [&error](const std::string& why) {
    if (error.empty()) error = why;
  };
  // After "--" every argument is an operand, and the extcap takes none.
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended) {
      fail("unexpected argument number " + std::to_string(i + 1) +
           " after --: the extcap takes options only (--help lists them)");
      continue;
    }
    const std::size_t equals = arg.find('=');
    // Only the first "=" of a "--" argument separates, so --query=a=b gives the name --query and
    // the value a=b. An argument such as a=b stays whole.
    const bool inline_value = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    const std::string name = inline_value ? arg.substr(0, equals) : arg;

    bool known = false;
    for (const verb_option& v : verb_options) {
      if (name != v.name) continue;
      known = true;
      std::string why;
      if (inline_value)
        fail(name + " takes no value");
      else if (!set_verb(v.asked, name, out, why))
        fail(why);
    }
    for (const named_value& v : value_options) {
      if (known || name != v.name) continue;
      known = true;
      std::string value;
      if (inline_value) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, and the loop then skips it: in
        // `--user --capture`, "--capture" becomes the user name and no call is set.
        value = args[++i];
      } else {
        fail(name + " needs a value");
        // `known` is already true here, so the option is not handled as unknown as well.
        break;
      }
      // apply() overwrites the string it is given, so it gets a separate one; fail() then keeps an
      // earlier mistake in `error`.
      std::string why;
      if (!apply(v.which, name, value, out, why)) fail(why);
    }
    if (!known && name == "--no-resume") {
      known = true;
      if (inline_value)
        fail(name + " takes no value");
      else
        out.resume = false;
    }
    if (known) continue;
    if (name.rfind("-", 0) == 0)
      fail("unknown option " + name + " (--help lists the options)");
    else
      fail("unexpected argument number " + std::to_string(i + 1) +
           ": every value belongs to an option (--help lists the options)");
  }
  // A filter on its own is Wireshark asking whether the filter is valid; with --capture
  // it is the filter for the capture.
  if (out.asked == verb::none && out.capture_filter) out.asked = verb::check_filter;
  return error.empty();
}

// Checks the address, user and pin together and builds the login target, or returns nothing with
// the reason in `error`.
std::optional<router_target> target_of(const settings& s, std::string& error) {
  const std::optional<session::router_address> parsed = session::parse_router_address(s.address);
  if (!parsed) {
    error = "the router address " + s.address +
            " is not of the form host, host:port, [IPv6 address]:port or user@host, with "
            "https:// or http:// in front or not";
    return std::nullopt;
  }
  const session::endpoint& router = parsed->at;
  // The user may be named in either place, or in both if they agree: user "a" with "a@host"
  // passes, with "b@host" it fails.
  if (!s.user.empty() && !router.user.empty() && s.user != router.user) {
    error = "two different user names: User name " + s.user + " and " + router.user +
            "@ in Router address";
    return std::nullopt;
  }
  router_target target{s.address, router.user.empty() ? s.user : router.user, std::nullopt};
  if (s.pin) {
    // main() takes a pin from the environment only for an https address, so there this refusal
    // meets only a pin given as an option.
    if (!parsed->tls) {
      error = "a Certificate pin needs an https:// Router address";
      return std::nullopt;
    }
    target.pin = tls::parse_pin(*s.pin);
    if (!target.pin) {
      error = "the Certificate pin " + *s.pin +
              " is not a SHA-256 fingerprint: 64 hex digits, with or without colons";
      return std::nullopt;
    }
  }
  return target;
}

// Builds one query. A given query goes out unchanged, without encoding. Otherwise a length of 96
// ends it in "&snaplen=96", and 0 in "&snaplen=" with no number.
std::string capture_query(const settings& s) {
  if (!s.query.empty()) return s.query;
  return "ifaceorminor=" + urlEncode(s.iface) +
         "&snaplen=" + (s.snaplen == 0 ? std::string() : std::to_string(s.snaplen));
}

namespace {

// Cuts `text` at each separator and drops empty parts: "a,,b," gives "a" and "b", and empty text
// gives no parts. Spaces are kept.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t to = text.find(separator, from);
    std::string part = text.substr(from, to == std::string::npos ? to : to - from);
    if (!part.empty()) parts.push_back(std::move(part));
    if (to == std::string::npos) return parts;
    from = to + 1;
  }
}

}  // namespace

// Lists the queries to send, in the order given and with duplicates kept; the list is never empty.
// A query made only of ";" counts as none, and the interfaces are used.
std::vector<std::string> capture_queries(const settings& s) {
  if (!s.query.empty()) {
    std::vector<std::string> queries = split(s.query, ';');
    if (!queries.empty()) return queries;
  }
  std::vector<std::string> ids = split(s.iface, ',');
  // apply() replaces only an empty value, so a lone "," gets this far and splits into nothing.
  if (ids.empty()) ids.push_back(default_iface);
  std::vector<std::string> queries;
  for (const std::string& id : ids) {
    settings one = s;
    // The query can still hold separators here, such as ";", and capture_query() would return that
    // instead of using the interface.
    one.query.clear();
    one.iface = id;
    queries.push_back(capture_query(one));
  }
  return queries;
}

}  // namespace capsiphon::extcap
