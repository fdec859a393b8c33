// Fuzzes the router session's text functions: address forms, reply parsing, built requests.
//
// Input, read with FuzzedDataProvider: the last byte is a value length (0-40) for a
// tag of the input's own; from the front come texts separated by "\" plus any other
// byte ("\\" is a backslash inside a text): address, first reply, password, second
// reply, capture query, tag; then up to 16 bytes for the session id.
//
// Each function has a check_ of its own below; a new parser gets one more.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "core/md5.h"
#include "core/session_text.h"
#include "core/text_codec.h"

namespace {

namespace session = capsiphon::session;

struct fields {
  std::size_t tag_length;
  std::string address;
  std::string challenge_reply;
  std::string password;
  std::string sid_reply;
  std::string customdata;
  std::string tag;
  std::string sid;  // 16 hex digits, as a router sends one
};

fields read_fields(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fields f;
  f.tag_length = in.ConsumeIntegralInRange<std::size_t>(0, 40);
  f.address = in.ConsumeRandomLengthString(300);
  f.challenge_reply = in.ConsumeRandomLengthString(4096);
  f.password = in.ConsumeRandomLengthString(300);
  f.sid_reply = in.ConsumeRandomLengthString(4096);
  f.customdata = in.ConsumeRandomLengthString(2048);
  f.tag = in.ConsumeRandomLengthString(64);
  std::vector<std::uint8_t> sid = in.ConsumeBytes<std::uint8_t>(16);
  sid.resize(16, 0);
  for (std::uint8_t b : sid) f.sid += capsiphon::hex[b & 15];
  return f;
}

bool printable_no_space(const std::string& s) {
  for (unsigned char b : s)
    if (b < 0x21 || b > 0x7E) return false;
  return true;
}

// The request target of "GET <target> HTTP/1.0\r\n\r\n"; checks that frame.
std::string request_target(const std::string& request) {
  static const std::string head = "GET ";
  static const std::string tail = " HTTP/1.0\r\n\r\n";
  FUZZ_CHECK(request.size() >= head.size() + tail.size());
  FUZZ_CHECK(request.compare(0, head.size(), head) == 0);
  FUZZ_CHECK(request.compare(request.size() - tail.size(), tail.size(), tail) == 0);
  return request.substr(head.size(), request.size() - head.size() - tail.size());
}

bool is_port(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

void check_split_address(const std::string& address) {
  std::optional<session::endpoint> router = session::split_address(address);
  if (!router) return;
  FUZZ_CHECK(!router->host.empty());
  FUZZ_CHECK(is_port(router->port));
  // The address is one of the forms, put together again from what was split off; a
  // form without a port means port 80, a form without a user names none.
  const std::string& host = router->host;
  const std::string& port = router->port;
  const std::string user = router->user.empty() ? "" : router->user + "@";
  FUZZ_CHECK(router->user.empty() || address.compare(0, user.size(), user) == 0);
  const bool bracketed = address.size() > user.size() && address[user.size()] == '[';
  const std::string named = user + (bracketed ? "[" + host + "]" : host);
  FUZZ_CHECK(address == named || address == named + ":" + port);
  if (address == named) FUZZ_CHECK(port == "80");
}

// value_after and has_complete_value against a search for the first tag and the '<'
// that ends its value.
void check_value_after(const std::string& reply, const std::string& tag) {
  std::optional<std::string> value = session::value_after(reply, tag);
  const std::size_t at = reply.find(tag);
  FUZZ_CHECK(value.has_value() == (at != std::string::npos));
  bool complete = false;
  if (value) {
    const std::size_t behind = at + tag.size();
    const std::size_t end = reply.find('<', behind);
    FUZZ_CHECK(*value ==
               reply.substr(behind, end == std::string::npos ? std::string::npos : end - behind));
    complete = end != std::string::npos;
  }
  FUZZ_CHECK(session::has_complete_value(reply, tag) == complete);
}

void check_mask(const std::string& secret) {
  const std::string masked = session::mask(secret);
  FUZZ_CHECK(masked.size() == secret.size());
  FUZZ_CHECK(masked.find_first_not_of('*') == std::string::npos);
}

bool is_hex_text(const std::string& s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A PBKDF2 challenge that parses has its counts in range and salts that are the hex
// of the bytes handed out.
void check_pbkdf2_challenge(const std::string& value) {
  std::optional<session::pbkdf2_challenge> p = session::parse_pbkdf2_challenge(value);
  if (!p) return;
  FUZZ_CHECK(p->iterations1 >= 1 && p->iterations1 <= session::max_iterations);
  FUZZ_CHECK(p->iterations2 >= 1 && p->iterations2 <= session::max_iterations);
  FUZZ_CHECK(!p->salt1.empty() && !p->salt2.empty());
  FUZZ_CHECK(p->salt2_text.size() == 2 * p->salt2.size() && is_hex_text(p->salt2_text));
  FUZZ_CHECK(value.compare(0, 2, "2$") == 0);
}

// Only values that can stand in a request line pass the checks, and the requests built
// from them (with any user name) stay one line with one target.
void check_login(const std::string& challenge_reply, const std::string& sid_reply,
                 const std::string& user, const std::string& password) {
  std::optional<std::string> challenge = session::value_after(challenge_reply, "<Challenge>");
  if (challenge) check_pbkdf2_challenge(*challenge);
  if (challenge && session::is_challenge(*challenge)) {
    FUZZ_CHECK(printable_no_space(*challenge));
    std::optional<std::string> text = session::md5_login_text(*challenge, password);
    if (text) {
      FUZZ_CHECK(capsiphon::is_utf8(password));
      const std::string digest = capsiphon::computeMD5(*text);
      FUZZ_CHECK(digest.size() == 32 && is_hex_text(digest));
      FUZZ_CHECK(printable_no_space(
          request_target(session::login_request(user, *challenge + "-" + digest))));
      check_mask(digest);
    }
  }
  std::optional<std::string> sid = session::value_after(sid_reply, "<SID>");
  if (sid && session::is_session_id(*sid)) {
    FUZZ_CHECK(sid->size() == 16 && is_hex_text(*sid));
    FUZZ_CHECK(printable_no_space(request_target(session::logout_request(*sid))));
  }
  const std::string chosen = session::preferred_user(challenge_reply);
  FUZZ_CHECK(chosen.size() <= challenge_reply.size());
  FUZZ_CHECK(printable_no_space(request_target(session::login_request(chosen, "r"))));
  // The block time is the number as it stands, or the longest block when it does not fit.
  const std::optional<std::string> block = session::value_after(challenge_reply, "<BlockTime>");
  unsigned long long seconds = 0;
  if (block && !block->empty() && block->find_first_not_of("0123456789") == std::string::npos) {
    for (char digit : *block) {
      seconds = std::min<unsigned long long>(seconds * 10 + static_cast<unsigned>(digit - '0'),
                                             1ull << 40);
    }
  }
  FUZZ_CHECK(session::block_time(challenge_reply) ==
             std::min<unsigned long long>(seconds, UINT_MAX));
}

// Whatever the capture query holds, the request line stays one line with one target.
void check_capture_request(const std::string& customdata, const std::string& sid) {
  const std::string target = request_target(session::capture_request(customdata, sid));
  FUZZ_CHECK(printable_no_space(target));
  const std::string end = "&sid=" + sid;
  FUZZ_CHECK(target.size() >= end.size());
  FUZZ_CHECK(target.compare(target.size() - end.size(), end.size(), end) == 0);
}

// Router text on the console: no control byte but CR, LF and TAB gets through, and on
// a terminal what gets through is well-formed UTF-8 without C1 controls.
void check_console_text(const std::string& text) {
  for (bool terminal : {false, true}) {
    const std::string shown = capsiphon::console_text(text, terminal);
    for (unsigned char b : shown) FUZZ_CHECK(b >= 0x20 || b == '\r' || b == '\n' || b == '\t');
    FUZZ_CHECK(shown.find('\x7f') == std::string::npos);
    if (terminal) {
      FUZZ_CHECK(capsiphon::is_utf8(shown));
      FUZZ_CHECK(shown.find("\xc2\x9b") == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fields f = read_fields(data, size);

  check_split_address(f.address);
  check_value_after(f.challenge_reply, "<Challenge>");
  check_value_after(f.sid_reply, "<SID>");
  check_value_after(f.challenge_reply, f.tag);
  check_value_after(f.sid_reply, f.tag);
  FUZZ_CHECK(printable_no_space(request_target(session::challenge_request())));
  check_login(f.challenge_reply, f.sid_reply, f.address, f.password);
  check_capture_request(f.customdata, f.sid);
  check_console_text(f.challenge_reply);
  check_mask(f.password);
  return 0;
}
