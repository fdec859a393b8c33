// The router session: connections to the router's web port, login and capture start.
#include "router_session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "md5.h"
#include "platform/process.h"
#include "text_codec.h"

namespace capsiphon {

// Logs in to the router over HTTP and starts a capture, leaving the reply to the capture request
// unread on the open connection in socketid. connectFritzbox sends three requests in a fixed
// order: the challenge goes into the digest, the digest is exchanged for the session id, and the
// id goes into the capture request. sendSocket opens a new connection for each request and closes
// the one before, so receive_reply has to read a reply before the next request is sent. The
// session functions only build and check texts and never touch the network.
SOCKET socketid = INVALID_SOCKET;
WSADATA wsaData;

namespace session {

// Without brackets, only a text with exactly one colon is split: "router:8080" gives host "router"
// and port "8080". With two or more colons the whole text is the host and the port stays 80, so a
// bare IPv6 address passes; one that needs a port has to be in brackets.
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
  // The order matters: std::stoi throws on text without digits or out of range, so it runs only
  // once the port is known to be one to five digits. 65535 passes, 0 and 65536 do not.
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

// customdata keeps its '&', '=' and '%', so it can carry several parameters or text that is
// already escaped.
std::string capture_request(const std::string& customdata, const std::string& sid) {
  return "GET /cgi-bin/capture_notimeout?" + encode_request_target(customdata) +
         "&capture=Start&sid=" + sid + " HTTP/1.0\r\n\r\n";
}

std::optional<std::string> value_after(const std::string& reply, const std::string& tag) {
  std::size_t at = reply.find(tag);
  if (at == std::string::npos) return std::nullopt;
  at += tag.size();
  // With no '<' behind the tag, find gives npos and substr clamps the huge count, so the value is
  // the rest of the reply. The format checks in connectFritzbox then decide whether it is usable.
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
  // The buffer holds 2048 UTF-16 units. Challenge and hyphen take 9, so a password of 2039 ASCII
  // characters fits; with one more the converter stops early, inlen comes back smaller than the
  // input and the text is refused.
  if (static_cast<std::size_t>(inlen) != resp.size()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(utfbuf.data()),
                     static_cast<std::size_t>(outlen));
}

std::string mask(const std::string& secret) { return std::string(secret.size(), '*'); }

}  // namespace session

namespace {

// Replaces the connection in the slot, closing the one it held.
void hold_connection(SOCKET s) {
  if (socketid != INVALID_SOCKET) closesocket(socketid);
  socketid = s;
}

// Receives a login reply into a 4096-byte buffer until it holds `tag` with the end of
// the value behind it, the router closes, the buffer is full or the time is up. The reply
// text ends at the first NUL byte among what arrived.
std::string receive_reply(const std::string& tag) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(reply_timeout_ms);
  std::vector<char> buf(4096, '\0');
  std::size_t got = 0;
  std::string text;
  while (got < buf.size()) {
    // Recomputed on each pass, so the time limit covers the whole reply and not each receive.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    long n =
        net::receive(socketid, buf.data() + got, buf.size() - got, static_cast<int>(left.count()));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    std::size_t text_length =
        static_cast<std::size_t>(std::find(buf.begin(), buf.begin() + got, '\0') - buf.begin());
    text.assign(buf.data(), text_length);
    // A receive may end in the middle of a value: "<SID>01ab" has no '<' behind the tag yet, so
    // the loop goes on.
    if (text_length < got || session::has_complete_value(text, tag)) break;
  }
  return text;
}

}  // namespace

int sendSocket(const char* ip, const char* data) {
  std::printf("connecting %s...", ip);

  std::optional<session::endpoint> router = session::split_address(ip);
  std::vector<net::address> addresses;
  if (router) addresses = net::resolve(router->host, router->port);
  if (addresses.empty()) {
    std::puts("error connecting");
    return 1;
  }

  // Tries the addresses in order, with a new socket for each because the family may differ;
  // hold_connection closes the one that failed. The list is not empty here, so the first index is
  // valid.
  for (std::size_t i = 0;; ++i) {
    hold_connection(net::open_stream(addresses[i].family));
    if (socketid == INVALID_SOCKET) {
      std::puts("error creating socket");
      return 1;
    }
    if (net::connect_to(socketid, addresses[i])) break;
    if (i + 1 == addresses.size()) {
      std::puts("error connecting");
      return 1;
    }
  }

  if (!net::send_all(socketid, data, std::strlen(data))) {
    std::puts("error sending");
    return 1;
  }
  std::putchar('\n');
  return 0;
}

namespace {

// Prints a router reply that the login cannot use; the clean-up's text follows it on
// the same line.
int unexpected_answer(const std::string& reply) {
  std::printf("error - unexpected answer:%s",
              console_text(reply, process::stdout_is_terminal()).c_str());
  return 1;
}

}  // namespace

int connectFritzbox(const char* ip, const char* pw, const char* customdata) {
  // A password that cannot be converted whole would be hashed cut short, and the router's
  // refusal would then send the user after the wrong cause.
  if (!session::md5_login_text("00000000", pw)) {
    std::puts("error - the password cannot be encoded: it is not UTF-8 text, or it is too long");
    return 1;
  }

  std::printf("1. init winsock...");
  // Winsock has to be started before the first socket call; 0x0202 asks for version 2.2.
  int res = WSAStartup(0x0202, &wsaData);
  if (res != 0) {
    std::printf("WSAStartup failed with error: %d\n", res);
    return 1;
  }
  std::putchar('\n');

  const std::string cmd1 = session::challenge_request();
  std::printf("2. get challenge: %s", cmd1.c_str());
  if (sendSocket(ip, cmd1.c_str()) != 0) return 1;

  const std::string s = receive_reply("<Challenge>");
  std::optional<std::string> challenge = session::value_after(s, "<Challenge>");
  if (!challenge || !session::is_challenge(*challenge)) return unexpected_answer(s);
  std::printf("challenge=%s\n", challenge->c_str());

  const std::string utf16le = *session::md5_login_text(*challenge, pw);
  std::putchar('\n');

  const std::string md5 = computeMD5(utf16le);
  const std::string cmd2 = session::login_request(*challenge, md5);
  // The console shows the request with the digest masked, while cmd2 carries the real one to the
  // router.
  std::printf("3. get sid: %s", session::login_request(*challenge, session::mask(md5)).c_str());
  if (sendSocket(ip, cmd2.c_str()) != 0) return 1;

  const std::string s2 = receive_reply("<SID>");
  std::optional<std::string> sid = session::value_after(s2, "<SID>");
  if (!sid || !session::is_session_id(*sid)) return unexpected_answer(s2);
  std::printf("sid=%s\n", session::mask(*sid).c_str());
  // This value is well formed and passes is_session_id, so it needs a test of its own.
  if (*sid == "0000000000000000") {
    std::puts("invalid sid - check password!");
    return 1;
  }

  const std::string cmd3 = session::capture_request(customdata, *sid);
  std::printf("4. start capture: %s",
              session::capture_request(customdata, session::mask(*sid)).c_str());
  if (sendSocket(ip, cmd3.c_str()) != 0) return 1;
  std::putchar('\n');
  return 0;
}

}  // namespace capsiphon
