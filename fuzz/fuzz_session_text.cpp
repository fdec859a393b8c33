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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "md5.h"
#include "router_session.h"
#include "text_codec.h"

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
  // form without a port means port 80.
  const std::string& host = router->host;
  const std::string& port = router->port;
  const bool bracketed = address[0] == '[';
  const std::string named = bracketed ? "[" + host + "]" : host;
  FUZZ_CHECK(address == named || address == named + ":" + port);
  if (address == named) FUZZ_CHECK(port == "80");
}

// value_after and has_complete_value against a search for the first tag.
void check_value_after(const std::string& reply, const std::string& tag, std::size_t length) {
  std::optional<std::string> value = session::value_after(reply, tag, length);
  const std::size_t at = reply.find(tag);
  FUZZ_CHECK(value.has_value() == (at != std::string::npos));
  bool complete = false;
  if (value) {
    const std::size_t behind = at + tag.size();
    FUZZ_CHECK(value->size() == std::min(length, reply.size() - behind));
    FUZZ_CHECK(reply.compare(behind, value->size(), *value) == 0);
    complete = value->size() == length;
  }
  FUZZ_CHECK(session::has_complete_value(reply, tag, length) == complete);
}

void check_mask(const std::string& secret) {
  const std::string masked = session::mask(secret);
  FUZZ_CHECK(masked.size() == secret.size());
  FUZZ_CHECK(masked.find_first_not_of('*') == std::string::npos);
}

// The login as connectFritzbox does it, from the challenge the reply holds.
void check_login_request(const std::string& reply, const std::string& password) {
  std::optional<std::string> challenge = session::value_after(reply, "<Challenge>", 8);
  if (!challenge) return;
  const std::string response = *challenge + "-" + password;
  std::vector<unsigned char> utf16(4096, 0);
  int outlen = static_cast<int>(utf16.size());
  int inlen = static_cast<int>(response.size());
  capsiphon::UTF8ToUTF16LE(utf16.data(), &outlen,
                           reinterpret_cast<const unsigned char*>(response.data()), &inlen);
  const std::string digest = capsiphon::computeMD5(
      std::string(reinterpret_cast<const char*>(utf16.data()), static_cast<std::size_t>(outlen)));
  FUZZ_CHECK(digest.size() == 32 && printable_no_space(digest));

  const std::string target = request_target(session::login_request(*challenge, digest));
  FUZZ_CHECK(target.find(*challenge + "-" + digest) != std::string::npos);
  // A challenge such as a router sends keeps the request line whole.
  if (printable_no_space(*challenge)) FUZZ_CHECK(printable_no_space(target));
  check_mask(digest);
}

// Whatever the capture query holds, the request line stays one line with one target.
void check_capture_request(const std::string& customdata, const std::string& sid) {
  const std::string target = request_target(session::capture_request(customdata, sid));
  FUZZ_CHECK(printable_no_space(target));
  const std::string end = "&sid=" + sid;
  FUZZ_CHECK(target.size() >= end.size());
  FUZZ_CHECK(target.compare(target.size() - end.size(), end.size(), end) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fields f = read_fields(data, size);

  check_split_address(f.address);
  check_value_after(f.challenge_reply, "<Challenge>", 8);
  check_value_after(f.sid_reply, "<SID>", 16);
  check_value_after(f.challenge_reply, f.tag, f.tag_length);
  check_value_after(f.sid_reply, f.tag, f.tag_length);
  FUZZ_CHECK(printable_no_space(request_target(session::challenge_request())));
  check_login_request(f.challenge_reply, f.password);
  check_capture_request(f.customdata, f.sid);
  check_mask(f.password);
  return 0;
}
