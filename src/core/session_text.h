// The router session's texts: addresses, requests, and what is taken from the replies.
#pragma once

#include <optional>
#include <string>

namespace capsiphon::session {

struct endpoint {
  std::string host;
  std::string port;
};

// Splits the router address: "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6
// address stays whole. The port defaults to 80. Empty when the form is malformed.
std::optional<endpoint> split_address(const std::string& address);

std::string challenge_request();
std::string login_request(const std::string& challenge, const std::string& digest);
std::string capture_request(const std::string& customdata, const std::string& sid);

// The value behind the first `tag` in `reply`: the text up to the next '<' (where the
// closing tag begins) or to the end of the reply. Nothing when the tag is missing.
std::optional<std::string> value_after(const std::string& reply, const std::string& tag);

// True once `reply` holds `tag` and the '<' that ends its value.
bool has_complete_value(const std::string& reply, const std::string& tag);

// The values the router hands out, as they must look before they may go into a request:
// a challenge of exactly 8 ASCII letters or digits (routers send hex digits; the
// published test vector has a letter beyond them), a session id of exactly 16 hex digits.
bool is_challenge(const std::string& value);
bool is_session_id(const std::string& value);

// The UTF-16LE bytes that the MD5 login digests for `challenge` and `password`, or
// nothing when the password cannot be converted whole and unchanged (it is not
// well-formed UTF-8, or too long for the 4096-byte buffer).
std::optional<std::string> md5_login_text(const std::string& challenge,
                                          const std::string& password);

// What the console shows for a secret: one '*' per character.
std::string mask(const std::string& secret);

}  // namespace capsiphon::session
