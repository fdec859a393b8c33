// The console program's own layer: sendSocket's console line and bytes on loopback.
#include "cli/console.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

namespace capsiphon {
namespace {

// A loopback listener on a free port that collects everything one client sends.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // Port 0 in the zeroed address lets the kernel choose a free one, which getsockname then reads
    // back. listen() is done before the constructor returns, so a client may connect at once, even
    // if accept() has not started.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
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
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Everything the client sent, once it has closed its end.
  std::string received() { return received_.get(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // get() works once for each Listener. The destructor of a future from std::async waits for its
  // task, so a test that makes a Listener has to connect to it and close the connection again, or
  // it hangs.
  std::future<std::string> received_;
};

// Runs sendSocket and returns what it printed; the connection goes to `held`.
std::string send_socket(const std::string& ip, const std::string& data, int* result,
                        std::unique_ptr<session::connection>* held = nullptr) {
  testing::internal::CaptureStdout();
  std::unique_ptr<session::connection> connection = sendSocket(ip.c_str(), data);
  *result = connection ? 0 : 1;
  std::fflush(stdout);
  // Without `held` the connection dies when this function returns, which closes the socket; that
  // is what lets a Listener's received() finish.
  if (held != nullptr) *held = std::move(connection);
  return testing::internal::GetCapturedStdout();
}

TEST(SendSocket, RefusedConnection) {
  // Binding to port 0 finds a port that is free, and closing the probe, which never listened,
  // leaves it refusing connections.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length);
  close(probe);  // nothing listens on that port now
  const std::string ip = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  int result = 0;
  EXPECT_EQ(send_socket(ip, "GET / HTTP/1.0\r\n\r\n", &result),
            "connecting " + ip + "...error connecting\n");
  EXPECT_EQ(result, 1);
}

TEST(SendSocket, UnresolvableNameIsAFailedConnection) {
  int result = 0;
  // Names under .invalid are reserved and do not resolve. The console line is the same as for a
  // refused connection, so a caller cannot tell the two apart by it.
  EXPECT_EQ(send_socket("no-such-host.invalid", "x", &result),
            "connecting no-such-host.invalid...error connecting\n");
  EXPECT_EQ(result, 1);
}

TEST(SendSocket, PeerReceivesTheTextByteForByte) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // A new Listener for each host, since one accepts a single client.
    Listener peer;
    const std::string ip = std::string(host) + ":" + std::to_string(peer.port());
    const std::string text = "GET /login_sid.lua HTTP/1.0\r\n\r\n";
    int result = 1;
    EXPECT_EQ(send_socket(ip, text, &result), "connecting " + ip + "...\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(peer.received(), text) << host;
  }
}

TEST(SendSocket, TextLargerThanTheSendBufferArrivesWhole) {
  Listener peer;
  std::string text(8 << 20, '\0');
  // The pattern repeats every 23 bytes, which divides no power of two, so a lost or repeated
  // buffer shows as a shift. The EXPECT_TRUE below keeps 8 MiB of text out of a failure's message.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  int result = 1;
  send_socket("127.0.0.1:" + std::to_string(peer.port()), text, &result);
  EXPECT_EQ(result, 0);
  std::string got = peer.received();
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

TEST(SendSocket, TwoConnectionsAreHeldAtOnce) {
  // Two captures at once: each connection lives as long as its owner keeps it.
  Listener first;
  Listener second;
  int result = 1;
  std::unique_ptr<session::connection> one;
  std::unique_ptr<session::connection> two;
  send_socket("127.0.0.1:" + std::to_string(first.port()), "one", &result, &one);
  ASSERT_EQ(result, 0);
  send_socket("127.0.0.1:" + std::to_string(second.port()), "two", &result, &two);
  ASSERT_EQ(result, 0);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // The first connection has to be let go before received() is asked, because that waits for the
  // close. The second is still held meanwhile and must end with its own text.
  one.reset();
  EXPECT_EQ(first.received(), "one");
  two.reset();
  EXPECT_EQ(second.received(), "two");
}

}  // namespace
}  // namespace capsiphon
