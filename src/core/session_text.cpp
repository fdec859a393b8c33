// The router session's texts: addresses, requests, and what is taken from the replies.
#include "core/session_text.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "core/text_codec.h"

namespace capsiphon::session {

// Turns what the user and the router supply into checked values and request text, working on
// strings alone and keeping nothing between calls. The pieces fit together in this order: the
// address is split, a request is built, value_after cuts a field out of the reply, and
// is_challenge or is_session_id decides whether that field may go on. An accepted challenge then
// feeds parse_pbkdf2_challenge or md5_login_text. Input that does not fit is answered with an
// empty optional, false, 0 or an empty string, so callers test results rather than catch
// exceptions.
std::optional<endpoint> split_address(const std::string& text) {
  std::string user;
  std::string address = text;
  if (std::size_t at = text.rfind('@'); at != std::string::npos) {
    // "a@b@host:81" gives the user "a@b" and the address "host:81"; "@host" is refused, since an
    // '@' must have a user before it.
    user = text.substr(0, at);
    address = text.substr(at + 1);
    if (user.empty()) return std::nullopt;
  }
  std::string host = address;
  std::string port = "80";
  if (!address.empty() && address[0] == '[') {
    std::size_t close = address.find(']');
    if (close == std::string::npos) return std::nullopt;
    // The bracket shows where an IPv6 host ends, so a port can follow: "[::1]:81" gives the host
    // "::1" and the rest ":81".
    host = address.substr(1, close - 1);
    std::string rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (std::size_t colon = address.find(':');
             colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
    // Reached with exactly one colon: "host:81" is split here, while "fe80::1" has more than one,
    // skips this branch and keeps port 80.
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // The length and digit tests come before std::stoi, which would throw on other text or on a
  // number past int; five digits reach 99999 at most. An empty port, as in "host:", is refused
  // too, not replaced by 80.
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) == 0 ||
      std::stoi(port) > 65535)
    return std::nullopt;
  return endpoint{user, host, port};
}

// A server may not answer an HTTP/1.0 request with chunked coding, whose size lines could
// otherwise fall inside the values searched for in the reply. The blank line ends the request.
std::string challenge_request() { return "GET /login_sid.lua?version=2 HTTP/1.0\r\n\r\n"; }

std::string login_request(const std::string& user, const std::string& response) {
  return "GET /login_sid.lua?username=" + urlEncode(user) + "&response=" + response +
         " HTTP/1.0\r\n\r\n";
}

// The sid goes in unencoded, here and in capture_request, so it must have passed is_session_id
// first.
std::string logout_request(const std::string& sid) {
  return "GET /login_sid.lua?logout=1&sid=" + sid + " HTTP/1.0\r\n\r\n";
}

std::string capture_request(const std::string& customdata, const std::string& sid) {
  return "GET /cgi-bin/capture_notimeout?" + encode_request_target(customdata) +
         "&capture=Start&sid=" + sid + " HTTP/1.0\r\n\r\n";
}

std::optional<std::string> value_after(const std::string& reply, const std::string& tag) {
  std::size_t at = reply.find(tag);
  if (at == std::string::npos) return std::nullopt;
  at += tag.size();
  // Without a '<' the count is npos - at, still more than what is left, and substr cuts it to the
  // end of the reply.
  return reply.substr(at, reply.find('<', at) - at);
}

// Tells a finished value from one still arriving: for "<SID>12" value_after already returns "12",
// while this stays false until the '<' has come.
bool has_complete_value(const std::string& reply, const std::string& tag) {
  std::size_t at = reply.find(tag);
  return at != std::string::npos && reply.find('<', at + tag.size()) != std::string::npos;
}

namespace {

// The search stops at the end of the C string `allowed`, so a NUL byte inside `value` counts as
// not allowed.
bool made_of(const std::string& value, std::size_t length, const char* allowed) {
  return value.size() == length && value.find_first_not_of(allowed) == std::string::npos;
}

constexpr char hex_digits[] = "0123456789abcdefABCDEF";

std::optional<unsigned> parse_count(const std::string& text) {
  // Eight digits are as many as max_iterations has, and they fit an unsigned long of 32 bits, so
  // std::stoul below cannot throw.
  if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long value = std::stoul(text);
  if (value == 0 || value > max_iterations) return std::nullopt;
  return static_cast<unsigned>(value);
}

std::optional<std::string> parse_hex(const std::string& text) {
  // Checked as a whole first, so that each pair below is two hex digits and std::stoi cannot
  // throw: "5a00" becomes the bytes 0x5A and 0x00.
  if (text.empty() || text.size() % 2 != 0 ||
      text.find_first_not_of(hex_digits) != std::string::npos)
    return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// The UTF-8 bytes of the numeric character reference at `text[at]` ("&#228;" or
// "&#xE4;"), with the reference's length; nothing when it is malformed or names no
// character that XML text can hold.
std::optional<std::pair<std::string, std::size_t>> numeric_reference(const std::string& text,
                                                                     std::size_t at) {
  if (text.compare(at, 2, "&#") != 0) return std::nullopt;
  const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
  const std::size_t first = at + (hex ? 3 : 2);
  const std::size_t end = text.find(';', first);
  // At most eight digits: even eight hex digits fit an unsigned long of 32 bits, so std::stoul
  // cannot overflow.
  if (end == std::string::npos || end == first || end - first > 8) return std::nullopt;
  const std::string digits = text.substr(first, end - first);
  if (digits.find_first_not_of(hex ? hex_digits : "0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
  // Surrogates (0xD800 to 0xDFFF) and codes past 0x10FFFF have no valid UTF-8 form.
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  std::string bytes;
  // For "&#228;" the code is 0xE4, which takes the two-byte branch: 0xC0 | 3 is 0xC3 and 0x80 |
  // 0x24 is 0xA4. The length returned is 6, counting "&#" and ';'.
  if (code < 0x80) {
    bytes += static_cast<char>(code);
  } else if (code < 0x800) {
    bytes += static_cast<char>(0xC0 | (code >> 6));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes += static_cast<char>(0xE0 | (code >> 12));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (code >> 18));
    bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  }
  return std::pair{bytes, end + 1 - at};
}

// Decodes the character references that XML text may hold, the five named ones and the
// numeric ones; anything else stays.
std::string xml_text(const std::string& text) {
  static const struct {
    const char* entity;
    char byte;
  } named[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // One pass, and decoded output is not read again: "&amp;lt;" becomes "&lt;", not "<".
  for (std::size_t i = 0; i < text.size();) {
    bool decoded = false;
    if (text[i] == '&') {
      for (const auto& n : named) {
        if (text.compare(i, std::strlen(n.entity), n.entity) == 0) {
          out += n.byte;
          i += std::strlen(n.entity);
          decoded = true;
          break;
        }
      }
      // Tried only when no named reference matched, because a match has already moved `i` past it.
      if (const auto numeric = decoded ? std::nullopt : numeric_reference(text, i)) {
        out += numeric->first;
        i += numeric->second;
        decoded = true;
      }
    }
    if (!decoded) out += text[i++];
  }
  return out;
}

// True when a <User> tag's attributes mark it as the last one used: last="1" or
// last='1', as an attribute of its own.
bool marked_last(const std::string& attributes) {
  for (const char* mark : {"last=\"1\"", "last='1'"}) {
    for (std::size_t at = attributes.find(mark); at != std::string::npos;
         at = attributes.find(mark, at + 1)) {
      // The mark must begin an attribute: in notlast="1" it follows a 't', so the search goes on
      // behind it.
      if (at == 0 || std::isspace(static_cast<unsigned char>(attributes[at - 1]))) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<pbkdf2_challenge> parse_pbkdf2_challenge(const std::string& value) {
  std::vector<std::string> fields;
  // Empty fields are kept, so a '$' too many gives a sixth field and the count below refuses the
  // value.
  for (std::size_t start = 0;;) {
    const std::size_t end = value.find('$', start);
    fields.push_back(value.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (fields.size() != 5 || fields[0] != "2") return std::nullopt;
  const std::optional<unsigned> iterations1 = parse_count(fields[1]);
  const std::optional<std::string> salt1 = parse_hex(fields[2]);
  const std::optional<unsigned> iterations2 = parse_count(fields[3]);
  const std::optional<std::string> salt2 = parse_hex(fields[4]);
  if (!iterations1 || !salt1 || !iterations2 || !salt2) return std::nullopt;
  return pbkdf2_challenge{*iterations1, *salt1, *iterations2, *salt2, fields[4]};
}

// The two forms cannot be confused, since '$' is not among the characters of the short one.
// Neither lets through a space, a line end or an '&', which would change a request.
bool is_challenge(const std::string& value) {
  return made_of(value, 8, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ||
         parse_pbkdf2_challenge(value).has_value();
}

std::string preferred_user(const std::string& reply) {
  const std::size_t begin = reply.find("<Users>");
  const std::size_t end = reply.find("</Users>", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  std::string first;
  // Starts 7 characters on, behind "<Users>" itself, which "<User" would also match. A search that
  // finds nothing gives npos, which is not below `end`, and the loop stops.
  for (std::size_t at = reply.find("<User", begin + 7); at < end; at = reply.find("<User", at)) {
    const std::size_t open_end = reply.find('>', at);
    const std::size_t close = reply.find("</User>", open_end);
    if (open_end == std::string::npos || close == std::string::npos || close > end) break;
    const std::string attributes = reply.substr(at + 5, open_end - at - 5);
    const std::string name = xml_text(reply.substr(open_end + 1, close - open_end - 1));
    if (marked_last(attributes)) return name;
    // A user with an empty name does not hold the place: the next one that has a name takes it.
    if (first.empty()) first = name;
    at = close;
  }
  return first;
}

unsigned block_time(const std::string& reply) {
  std::optional<std::string> value = value_after(reply, "<BlockTime>");
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos)
    return 0;
  // A number past what fits is the longest block there is, never none.
  unsigned seconds = 0;
  for (char digit : *value) {
    const unsigned d = static_cast<unsigned>(digit - '0');
    // Tested before multiplying, so nothing wraps. With a 32-bit unsigned, 429496729 followed by 5
    // gives 4294967295, but followed by 6 the bound is 429496728 and UINT_MAX is returned.
    if (seconds > (UINT_MAX - d) / 10) return UINT_MAX;
    seconds = seconds * 10 + d;
  }
  return seconds;
}

bool is_session_id(const std::string& value) { return made_of(value, 16, hex_digits); }

std::optional<std::string> md5_login_text(const std::string& challenge,
                                          const std::string& password) {
  if (!is_utf8(password)) return std::nullopt;  // the converter would drop or merge bytes
  const std::string resp = challenge + "-" + password;
  std::vector<unsigned char> utfbuf(4096, 0);
  int outlen = static_cast<int>(utfbuf.size());
  // A text longer than INT_MAX is cut here, and the comparison after the conversion then refuses
  // it.
  int inlen = static_cast<int>(std::min<std::size_t>(resp.size(), INT_MAX));
  UTF8ToUTF16LE(utfbuf.data(), &outlen, reinterpret_cast<const unsigned char*>(resp.data()),
                &inlen);
  // `inlen` now holds the bytes consumed; fewer than given means that the text did not fit.
  // Challenge and '-' take 18 bytes for 8 characters, which leaves 4078, or 2039 ASCII characters
  // of password.
  if (static_cast<std::size_t>(inlen) != resp.size()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(utfbuf.data()),
                     static_cast<std::size_t>(outlen));
}

bool password_usable(const std::string& password) {
  // Only the length of this challenge matters: any 8 ASCII characters take the same room in the
  // buffer.
  return md5_login_text("00000000", password).has_value();
}

password_variable read_password_variable(const std::optional<std::string>& value) {
  // Set but empty is taken as a deliberate "none", never as unset: a script that clears
  // the variable must not end up at a prompt that nobody answers.
  if (!value) return password_variable::unset;
  return value->empty() ? password_variable::no_password : password_variable::password;
}

std::string password_file_line(const std::string& text, std::size_t longest, std::string& refused) {
  refused.clear();
  std::string line = text.substr(0, text.find('\n'));
  // Removed before the length test, so a CR LF line end does not count towards `longest`.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > longest)
    refused = "is longer than " + std::to_string(longest) + " bytes";
  else if (line.find('\0') != std::string::npos)
    refused = "holds a NUL byte";
  // An empty result alone can also mean an empty password, so callers must look at `refused`.
  if (!refused.empty()) line.clear();
  return line;
}

std::string mask(const std::string& secret) { return std::string(secret.size(), '*'); }

}  // namespace capsiphon::session
