// Fuzzes the texts of HTTPS: certificate pins, fingerprints, router addresses with a scheme,
// and the Host header made from them.
//
// Input: the whole of it is one text, given to the pin parser and the address parser;
// its first 32 bytes (padded with zeros) are also a digest for the fingerprint formatter.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "check.h"
#include "core/fingerprint.h"
#include "core/router_address.h"
#include "core/session_text.h"

namespace {

namespace session = capsiphon::session;
namespace tls = capsiphon::tls;

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The pin forms, stated on their own: 64 hex digits, or 32 pairs with 31 colons between.
bool is_pin_form(const std::string& text) {
  if (text.size() == 64) {
    for (char c : text)
      if (!is_hex_digit(c)) return false;
    return true;
  }
  if (text.size() != 95) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i % 3 == 2 ? text[i] != ':' : !is_hex_digit(text[i])) return false;
  return true;
}

// The text without the white space around it, which is no part of a pin.
std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) + 1 - first);
}

void check_pin(const std::string& given) {
  const std::optional<std::string> pin = tls::parse_pin(given);
  const std::string text = trimmed(given);
  FUZZ_CHECK(pin.has_value() == is_pin_form(text));
  if (!pin) return;
  FUZZ_CHECK(pin->size() == tls::pin_size);
  const std::string shown = tls::fingerprint_text(*pin);
  std::string digits;
  for (char c : shown)
    if (c != ':') digits += c;
  FUZZ_CHECK(upper(text) == (text.size() == 95 ? shown : digits));
}

// Whatever the digest (not empty), the shown form is upper-case pairs with colons, and
// it parses back as a pin exactly when the digest has a pin's size.
void check_fingerprint(const std::string& digest) {
  const std::string shown = tls::fingerprint_text(digest);
  FUZZ_CHECK(shown.size() == 3 * digest.size() - 1);
  FUZZ_CHECK(shown == upper(shown));
  const std::optional<std::string> back = tls::parse_pin(shown);
  FUZZ_CHECK(back.has_value() == (digest.size() == tls::pin_size));
  FUZZ_CHECK(!back || *back == digest);
}

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && upper(text.substr(0, prefix.size())) == upper(prefix);
}

// What a parsed address gives the requests: the address without its user parses to the
// same place with no user, and the Host header goes in as the last header line. (Without a
// scheme, the host may be the rest of a URL, "me@https://x": that text without its user
// reads as a scheme, and is left out of the first check.)
void check_request_texts(const std::string& text, const session::router_address& address) {
  const std::string bare = session::address_without_user(text);
  FUZZ_CHECK(session::address_without_user(bare) == bare);
  const bool had_scheme =
      starts_with_ignoring_case(text, "http://") || starts_with_ignoring_case(text, "https://");
  if (had_scheme || bare.find("://") == std::string::npos) {
    const std::optional<session::router_address> again = session::parse_router_address(bare);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->tls == address.tls && again->at.user.empty());
    FUZZ_CHECK(again->at.host == address.at.host && again->at.port == address.at.port);
  }

  const std::string host = session::host_header_value(address);
  const std::string request = session::challenge_request();
  FUZZ_CHECK(session::with_host_header(request, host) ==
             request.substr(0, request.size() - 2) + "Host: " + host + "\r\n\r\n");
}

void check_router_address(const std::string& text) {
  const std::optional<session::router_address> address = session::parse_router_address(text);
  const bool https = starts_with_ignoring_case(text, "https://");
  const bool http = starts_with_ignoring_case(text, "http://");
  if (!https && !http) {
    // Without a scheme, exactly the plain forms.
    const std::optional<session::endpoint> plain = session::split_address(text);
    FUZZ_CHECK(address.has_value() == plain.has_value());
    if (!address) return;
    FUZZ_CHECK(!address->tls);
    FUZZ_CHECK(address->at.user == plain->user && address->at.host == plain->host &&
               address->at.port == plain->port);
    check_request_texts(text, *address);
    return;
  }
  std::string rest = text.substr(https ? 8 : 7);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const std::optional<session::endpoint> plain =
      rest.find('/') == std::string::npos ? session::split_address(rest) : std::nullopt;
  FUZZ_CHECK(address.has_value() == plain.has_value());
  if (!address) return;
  FUZZ_CHECK(address->tls == https);
  FUZZ_CHECK(address->at.user == plain->user && address->at.host == plain->host);
  FUZZ_CHECK(!address->at.host.empty());
  // The port is the one written, else the scheme's.
  const std::string user = plain->user.empty() ? "" : plain->user + "@";
  const bool written = rest != user + plain->host && rest != user + "[" + plain->host + "]";
  if (written) {
    FUZZ_CHECK(address->at.port == plain->port);
    FUZZ_CHECK(rest.size() > plain->port.size() &&
               rest.compare(rest.size() - plain->port.size() - 1, std::string::npos,
                            ":" + plain->port) == 0);
  } else {
    FUZZ_CHECK(address->at.port == (https ? "443" : "80"));
  }
  check_request_texts(text, *address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_pin(text);
  std::string digest = text.substr(0, tls::pin_size);
  digest.resize(tls::pin_size, '\0');
  check_fingerprint(digest);
  if (!text.empty()) check_fingerprint(text.substr(0, 1 + text.size() % tls::pin_size));
  check_router_address(text);
  return 0;
}
