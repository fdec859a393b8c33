// Router session: requests, reply parsing, address forms, and sendSocket on loopback.
#include "router_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

namespace capsiphon {
namespace {

// Tests the text side of the router session first (splitting addresses, building requests, reading
// values out of replies), then sendSocket over real loopback connections. sendSocket leaves its
// connection open in the global socketid, so a test ends it with drop_connection. The order
// matters: Listener::received() returns once the client has closed its end, so asking for the text
// while the connection is still held would block forever.
TEST(SplitAddress, Forms) {
  // With several colons and no brackets the whole text is the host: ::1 does not become a host
  // with port 1, it gets the default port 80. Brackets are what allows an IPv6 address to carry a
  // port.
  const struct {
    const char* in;
    const char* host;
    const char* port;
  } table[] = {
      {"192.168.178.1", "192.168.178.1", "80"},
      {"192.168.178.1:8080", "192.168.178.1", "8080"},
      {"fritz.box", "fritz.box", "80"},
      {"fritz.box:81", "fritz.box", "81"},
      {"[::1]", "::1", "80"},
      {"[::1]:8080", "::1", "8080"},
      {"::1", "::1", "80"},
      {"fe80::1", "fe80::1", "80"},
  };
  for (const auto& row : table) {
    auto endpoint = session::split_address(row.in);
    ASSERT_TRUE(endpoint) << row.in;
    EXPECT_EQ(endpoint->host, row.host) << row.in;
    EXPECT_EQ(endpoint->port, row.port) << row.in;
  }
  // A colon promises a port, so host: fails instead of falling back to 80. Behind a closing
  // bracket a port needs its colon, which is why [::1]80 is refused.
  for (const char* bad : {"", "host:", ":80", "host:0", "host:65536", "host:8o", "[::1", "[::1]80",
                          "[]:80", "host:123456"})
    EXPECT_FALSE(session::split_address(bad)) << bad;
}

TEST(Requests, ExactBytes) {
  EXPECT_EQ(session::challenge_request(), "GET /login_sid.lua HTTP/1.0\r\n\r\n");
  EXPECT_EQ(session::challenge_request().size(), 31u);

  std::string login = session::login_request("1234567z", std::string(32, 'f'));
  EXPECT_EQ(login, "GET /login_sid.lua?username=&response=1234567z-" + std::string(32, 'f') +
                       " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(login.size(), 92u);

  std::string capture = session::capture_request("iface=lan", "0123456789abcdef");
  EXPECT_EQ(capture,
            "GET /cgi-bin/capture_notimeout?iface=lan&capture=Start&sid=0123456789abcdef "
            "HTTP/1.0\r\n\r\n");
  // The 9 is the length of iface=lan; the other 79 bytes are the fixed text and the 16 characters
  // of the session id.
  EXPECT_EQ(capture.size(), 79u + 9u);
}

// CR, LF and space are percent-encoded while = and : stay readable. Sent raw, the line break would
// end the request line and turn the rest of the query into a header of its own.
TEST(Requests, CaptureQueryCannotBreakTheRequestLine) {
  std::string capture = session::capture_request("iface=lan\r\nX: y z", "s");
  EXPECT_EQ(capture,
            "GET /cgi-bin/capture_notimeout?iface=lan%0d%0aX:%20y%20z&capture=Start&sid=s "
            "HTTP/1.0\r\n\r\n");
}

TEST(ReplyParsing, ValueAfterTag) {
  const std::string reply =
      "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>0000000000000000</SID>"
      "<Challenge>4640f673</Challenge><SID>ffffffffffffffff</SID>";
  EXPECT_EQ(session::value_after(reply, "<Challenge>", 8), "4640f673");
  EXPECT_EQ(session::value_after(reply, "<SID>", 16), "0000000000000000") << "first tag counts";
  EXPECT_FALSE(session::value_after(reply, "<Missing>", 8));
  // A value cut short by the end of the text is returned as far as it goes, and a tag with nothing
  // behind it gives an empty string, which differs from the missing value for an absent tag.
  // Callers that need the full length ask has_complete_value.
  EXPECT_EQ(session::value_after("<Challenge>abc", "<Challenge>", 8), "abc");
  EXPECT_EQ(session::value_after("<Challenge>", "<Challenge>", 8), "");

  EXPECT_TRUE(session::has_complete_value(reply, "<Challenge>", 8));
  // Only 6 of the 8 characters are there.
  EXPECT_FALSE(session::has_complete_value("x<Challenge>4640f6", "<Challenge>", 8));
  EXPECT_FALSE(session::has_complete_value("x<Chall", "<Challenge>", 8));
}

TEST(ReplyParsing, MaskHidesEveryCharacter) {
  EXPECT_EQ(session::mask("a1b2c3d4e5f60718"), "****************");
  EXPECT_EQ(session::mask(""), "");
}

// A loopback listener on a free port that collects everything one client sends.
class Listener {
 public:
  // The socket listens before the constructor returns, so a client can connect at once even if the
  // thread has not reached accept yet; the kernel queues the connection.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The port was left at 0 for the kernel to choose, and getsockname is how the chosen number is
    // learned.
    socklen_t length = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(listen(fd_, 4), 0);
    received_ = std::async(std::launch::async, [this] {
      int client = accept(fd_, nullptr, nullptr);
      std::string all;
      char buf[65536];
      for (ssize_t n; (n = read(client, buf, sizeof buf)) > 0;) all.append(buf, n);
      close(client);
      return all;
    });
  }
  // A future from std::async waits for its task when it is destroyed. If received() was not
  // called, this may block until a client has connected and closed.
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Everything the client sent, once it has closed its end.
  std::string received() { return received_.get(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // get() empties the future, so received() can be called once per Listener.
  std::future<std::string> received_;
};

// Runs sendSocket and returns what it printed.
std::string send_socket(const std::string& ip, const std::string& data, int* result) {
  testing::internal::CaptureStdout();
  *result = sendSocket(ip.c_str(), data.c_str());
  // Text still held in stdio's buffer has to reach the captured descriptor before the capture
  // ends.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The closed number must not stay in socketid: the system may hand it out again, for instance to
// the next Listener, and a later close would then hit the wrong socket.
void drop_connection() {
  closesocket(socketid);
  socketid = INVALID_SOCKET;
}

TEST(SendSocket, RefusedConnection) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length);
  close(probe);  // nothing listens on that port now
  const std::string ip = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // Starts at the opposite of the expected result, here and in the tests below, so a value that
  // was not written is noticed.
  int result = 0;
  EXPECT_EQ(send_socket(ip, "GET / HTTP/1.0\r\n\r\n", &result),
            "connecting " + ip + "...error connecting\n");
  EXPECT_EQ(result, 1);
  drop_connection();
}

// The top-level name invalid is reserved and does not resolve, so this fails at the lookup, yet
// output and result must match those of a refused connection.
TEST(SendSocket, UnresolvableNameIsAFailedConnection) {
  int result = 0;
  EXPECT_EQ(send_socket("no-such-host.invalid", "x", &result),
            "connecting no-such-host.invalid...error connecting\n");
  EXPECT_EQ(result, 1);
}

TEST(SendSocket, PeerReceivesTheTextByteForByte) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Listener peer;
    const std::string ip = std::string(host) + ":" + std::to_string(peer.port());
    const std::string text = "GET /login_sid.lua HTTP/1.0\r\n\r\n";
    int result = 1;
    EXPECT_EQ(send_socket(ip, text, &result), "connecting " + ip + "...\n");
    EXPECT_EQ(result, 0);
    drop_connection();
    EXPECT_EQ(peer.received(), text) << host;
  }
}

TEST(SendSocket, TextLargerThanTheSendBufferArrivesWhole) {
  Listener peer;
  // 8 MiB is more than a socket usually buffers, so one send call is not expected to take it all
  // and the rest has to be sent in further calls.
  std::string text(8 << 20, '\0');
  // A period of 23 shares no factor with block sizes that are powers of two. If 4096 bytes were
  // lost, the pattern behind the gap would be shifted by 2 letters and the comparison would fail.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  int result = 1;
  send_socket("127.0.0.1:" + std::to_string(peer.port()), text, &result);
  EXPECT_EQ(result, 0);
  drop_connection();
  std::string got = peer.received();
  EXPECT_EQ(got.size(), text.size());
  // Compared as a bool so that a mismatch does not print two texts of 8 MiB.
  EXPECT_TRUE(got == text);
}

// The second call has to close the connection of the first, since nothing else here does;
// otherwise first.received() would not return.
TEST(SendSocket, ReplacedConnectionIsClosed) {
  Listener first;
  Listener second;
  int result = 1;
  send_socket("127.0.0.1:" + std::to_string(first.port()), "one", &result);
  ASSERT_EQ(result, 0);
  send_socket("127.0.0.1:" + std::to_string(second.port()), "two", &result);
  ASSERT_EQ(result, 0);
  // The first peer sees its end of file while the second connection is still held.
  EXPECT_EQ(first.received(), "one");
  drop_connection();
  EXPECT_EQ(second.received(), "two");
}

}  // namespace
}  // namespace capsiphon
