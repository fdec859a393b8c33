// The router session's texts: addresses, requests, and what is taken from the replies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace capsiphon::session {

struct endpoint {
  std::string user;  // empty when the address names none
  std::string host;
  std::string port;
};

// Splits the router address: "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6
// address stays whole. Any of them may begin with "user@" (the user is everything
// before the last '@'). The port defaults to 80. Empty when the form is malformed.
std::optional<endpoint> split_address(const std::string& address);

// The challenge request offers the PBKDF2 scheme; a router that does not know it
// ignores the parameter and sends an MD5 challenge.
std::string challenge_request();
// The login: `user` percent-encoded, `response` as computed for the challenge.
std::string login_request(const std::string& user, const std::string& response);
std::string capture_request(const std::string& customdata, const std::string& sid);
std::string logout_request(const std::string& sid);

// The value behind the first `tag` in `reply`: the text up to the next '<' (where the
// closing tag begins) or to the end of the reply. Nothing when the tag is missing.
std::optional<std::string> value_after(const std::string& reply, const std::string& tag);

// True once `reply` holds `tag` and the '<' that ends its value.
bool has_complete_value(const std::string& reply, const std::string& tag);

// A PBKDF2 challenge, "2$<iter1>$<salt1>$<iter2>$<salt2>", with its salts decoded.
struct pbkdf2_challenge {
  unsigned iterations1 = 0;
  std::string salt1;  // bytes
  unsigned iterations2 = 0;
  std::string salt2;       // bytes
  std::string salt2_text;  // as the router wrote it, for the response
};

// The most rounds a challenge may ask for: enough for any router, and a bound on the
// time a hostile device can make the login spend.
inline constexpr unsigned max_iterations = 10000000;

// The PBKDF2 challenge in `value`, or nothing when it is malformed: not five fields,
// counts that are not numbers from 1 to max_iterations, salts that are empty, of odd
// length or not hex.
std::optional<pbkdf2_challenge> parse_pbkdf2_challenge(const std::string& value);

// The values the router hands out, as they must look before they may go into a request:
// a challenge of exactly 8 ASCII letters or digits (routers send hex digits; the
// published test vector has a letter beyond them) or a well-formed PBKDF2 challenge,
// and a session id of exactly 16 hex digits.
bool is_challenge(const std::string& value);
bool is_session_id(const std::string& value);

// The user that the router's own login page would preselect: the one in <Users> marked
// last="1" (or last='1'), else the first listed, else "" (XML character references, named
// and numeric, decoded).
std::string preferred_user(const std::string& reply);

// The seconds in <BlockTime>, 0 when it is missing or not a number; a number too large
// for an unsigned counts as UINT_MAX, the longest block.
unsigned block_time(const std::string& reply);

// The UTF-16LE bytes that the MD5 login digests for `challenge` and `password`, or
// nothing when the password cannot be converted whole and unchanged (it is not
// well-formed UTF-8, or too long for the 4096-byte buffer).
std::optional<std::string> md5_login_text(const std::string& challenge,
                                          const std::string& password);

// True when `password` can be converted whole for any challenge (an MD5 challenge has
// the longest text): it is well-formed UTF-8 and not too long.
bool password_usable(const std::string& password);

// What the variable CAPSIPHON_PASSWORD says, by one rule for both programs.
enum class password_variable {
  unset,        // it says nothing: the program looks further (a prompt, standard input)
  no_password,  // set but empty: there is no password, and the run ends saying so
  password,     // its value is the password
};
password_variable read_password_variable(const std::optional<std::string>& value);

// The password in the first line of a password file's `text`, without its line end (LF or
// CR LF). Refused (`refused` says why; the result is empty) when the line is longer than
// `longest` bytes or holds a NUL byte; an empty line is an empty password.
std::string password_file_line(const std::string& text, std::size_t longest, std::string& refused);

// What the console shows for a secret: one '*' per character.
std::string mask(const std::string& secret);

}  // namespace capsiphon::session
