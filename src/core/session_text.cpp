// The router session's texts: addresses, requests, and what is taken from the replies.
#include "core/session_text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "core/text_codec.h"

namespace capsiphon::session {

std::optional<endpoint> split_address(const std::string& address) {
  std::string host = address;
  std::string port = "80";
  if (!address.empty() && address[0] == '[') {
    std::size_t close = address.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    std::string rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (std::size_t colon = address.find(':');
             colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) == 0 ||
      std::stoi(port) > 65535)
    return std::nullopt;
  return endpoint{host, port};
}

std::string challenge_request() { return "GET /login_sid.lua HTTP/1.0\r\n\r\n"; }

std::string login_request(const std::string& challenge, const std::string& digest) {
  return "GET /login_sid.lua?username=&response=" + challenge + "-" + digest + " HTTP/1.0\r\n\r\n";
}

std::string capture_request(const std::string& customdata, const std::string& sid) {
  return "GET /cgi-bin/capture_notimeout?" + encode_request_target(customdata) +
         "&capture=Start&sid=" + sid + " HTTP/1.0\r\n\r\n";
}

std::optional<std::string> value_after(const std::string& reply, const std::string& tag) {
  std::size_t at = reply.find(tag);
  if (at == std::string::npos) return std::nullopt;
  at += tag.size();
  return reply.substr(at, reply.find('<', at) - at);
}

bool has_complete_value(const std::string& reply, const std::string& tag) {
  std::size_t at = reply.find(tag);
  return at != std::string::npos && reply.find('<', at + tag.size()) != std::string::npos;
}

namespace {

bool made_of(const std::string& value, std::size_t length, const char* allowed) {
  return value.size() == length && value.find_first_not_of(allowed) == std::string::npos;
}

}  // namespace

bool is_challenge(const std::string& value) {
  return made_of(value, 8, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

bool is_session_id(const std::string& value) {
  return made_of(value, 16, "0123456789abcdefABCDEF");
}

std::optional<std::string> md5_login_text(const std::string& challenge,
                                          const std::string& password) {
  if (!is_utf8(password)) return std::nullopt;  // the converter would drop or merge bytes
  const std::string resp = challenge + "-" + password;
  std::vector<unsigned char> utfbuf(4096, 0);
  int outlen = static_cast<int>(utfbuf.size());
  int inlen = static_cast<int>(std::min<std::size_t>(resp.size(), INT_MAX));
  UTF8ToUTF16LE(utfbuf.data(), &outlen, reinterpret_cast<const unsigned char*>(resp.data()),
                &inlen);
  if (static_cast<std::size_t>(inlen) != resp.size()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(utfbuf.data()),
                     static_cast<std::size_t>(outlen));
}

std::string mask(const std::string& secret) { return std::string(secret.size(), '*'); }

}  // namespace capsiphon::session
