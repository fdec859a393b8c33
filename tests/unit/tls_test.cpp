// The TLS client connection against the router simulator's HTTPS on loopback: trust, pins,
// names, a server that speaks no TLS, and how the stream ends.
#include "platform/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fingerprint.h"
#include "core/session.h"
#include "core/session_text.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/run_loop.h"

namespace capsiphon {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A directory for one test's files, removed with its contents at the end.
class scratch_dir {
 public:
  scratch_dir() {
    char pattern[] = "/tmp/capsiphon-tls-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~scratch_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// router-sim on a free port of 127.0.0.1, ended when the object goes.
class simulator {
 public:
  explicit simulator(std::vector<std::string> options) {
    std::vector<std::string> args = {ROUTER_SIM_BINARY, "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    // The fingerprint line comes before the ready line; a generous bound for a busy machine.
    std::string line;
    for (char c; line.rfind("listening on ", 0) != 0 || line.back() != '\n';) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0 || read(out[0], &c, 1) != 1) break;
      if (!line.empty() && line.back() == '\n') line.clear();
      line += c;
      if (c == '\n' && line.rfind("certificate sha256 ", 0) == 0)
        fingerprint_ = line.substr(19, line.size() - 20);
    }
    close(out[0]);
    if (line.rfind("listening on ", 0) == 0)
      port_ = line.substr(line.rfind(':') + 1, line.size() - line.rfind(':') - 2);
  }
  ~simulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& port() const { return port_; }
  // The certificate's fingerprint as the simulator printed it.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
  std::string fingerprint_;
};

// Sets the trust store that OpenSSL's default paths name for the time of a test.
class trust_store {
 public:
  explicit trust_store(const std::string& file) {
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  ~trust_store() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
};

tls::handshake_result connect_tls(const simulator& router, const std::string& host,
                                  std::optional<std::string> pin = std::nullopt) {
  net::open_failure failure = net::open_failure::none;
  net::error why;
  const SOCKET s = net::open("127.0.0.1", router.port(), failure, why, 10000);
  tls::handshake_result result;
  if (s == INVALID_SOCKET) {
    result.reason = "cannot connect: " + why.text();
    return result;
  }
  return tls::handshake(s, tls::settings{host, std::move(pin), 30000});
}

// Everything the connection delivers until it ends; `end` says how it ended.
std::string receive_all(session::connection& from, long& end) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const long n = from.receive(buffer, sizeof buffer, 30000);
    if (n <= 0) {
      end = n;
      return all;
    }
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string challenge_reply(tls::connection& over) {
  const std::string request = session::challenge_request();
  EXPECT_TRUE(over.send(request.data(), request.size())) << over.error();
  long end = 1;
  std::string reply = receive_all(over, end);
  EXPECT_EQ(end, session::closed) << over.error();
  return reply;
}

TEST(TlsClient, TrustedCertificateForTheAddressOrName) {
  scratch_dir dir;
  // The certificate names the IP address the client dials, then a host name.
  const struct {
    const char* name;
    const char* sni;
  } table[] = {{"127.0.0.1", "sni=-"}, {"localhost", "sni=localhost"}};
  for (const auto& row : table) {
    const std::string log = dir / (std::string(row.name) + ".log");
    simulator router(
        {"--tls", "--tls-name", row.name, "--tls-save-cert", dir / "cert.pem", "--tls-log", log});
    ASSERT_FALSE(router.port().empty());
    trust_store trusted(dir / "cert.pem");
    tls::handshake_result result = connect_tls(router, row.name);
    ASSERT_EQ(result.how, tls::handshake_result::ok) << row.name << ": " << result.reason;
    EXPECT_EQ(tls::fingerprint_text(result.fingerprint), router.fingerprint());
    const std::string version = result.open->version();
    EXPECT_TRUE(version == "TLSv1.3" || version == "TLSv1.2") << version;
    EXPECT_EQ(result.open->descriptor(), -1);
    EXPECT_NE(challenge_reply(*result.open).find("<Challenge>1234567z</Challenge>"),
              std::string::npos);
    // SNI carries host names only, never an IP address.
    EXPECT_EQ(read_file(log), "handshake " + version + " " + row.sni + "\n") << row.name;
  }
}

// The run's wait over a TLS connection: it watches its socket, and data that the TLS layer
// has decrypted already ends it at once, although the socket has nothing more.
TEST(TlsClient, WaitsSeeTheSocketAndWhatIsDecryptedAlready) {
  simulator router({"--tls", "--packets", "20", "--size", "100", "--hold-ms", "60000"});
  ASSERT_FALSE(router.port().empty());
  tls::handshake_result result =
      connect_tls(router, "127.0.0.1", tls::parse_pin(router.fingerprint()));
  ASSERT_EQ(result.how, tls::handshake_result::ok) << result.reason;
  tls::connection& over = *result.open;
  EXPECT_GE(over.wait_descriptor(), 0);
  EXPECT_FALSE(over.buffered());
  const std::string request = session::capture_request("iface=lan", "a1b2c3d4e5f60718");
  ASSERT_TRUE(over.send(request.data(), request.size())) << over.error();
  // The whole reply (about 2.4 KiB) comes in one record, and the router then holds the
  // connection open without sending more.
  char first[16];
  ASSERT_EQ(over.receive(first, sizeof first, 30000), long{sizeof first}) << over.error();
  ASSERT_TRUE(over.buffered());
  platform::run_environment environment;
  engine::watch what;
  what.readable = {&over};
  int code = 0;
  EXPECT_EQ(environment.wait(what, 30000, code), engine::woke::ready);
  // Once the whole reply is taken (its header, and a pcap file header and 20 records of
  // 16 + 100 bytes), nothing is held and the wait runs to its time limit.
  std::string all(first, sizeof first);
  char rest[65536];
  for (std::size_t end = std::string::npos;
       end == std::string::npos || all.size() < end + 4 + 24 + 20 * 116;
       end = all.find("\r\n\r\n")) {
    const long n = over.receive(rest, sizeof rest, 30000);
    ASSERT_GT(n, 0) << over.error();
    all.append(rest, static_cast<std::size_t>(n));
  }
  EXPECT_FALSE(over.buffered());
  EXPECT_EQ(environment.wait(what, 100, code), engine::woke::timed_out);
}

// Waits until the file at `path` holds `text`, for a generous while; its contents then.
std::string wait_for_text(const std::string& path, const std::string& text) {
  std::string contents;
  for (int i = 0; i < 3000 && (contents = read_file(path)).find(text) == std::string::npos; ++i)
    usleep(10000);
  return contents;
}

TEST(TlsClient, TwelveOrNewer) {
  scratch_dir dir;
  const struct {
    const char* offered;
    bool accepted;
  } table[] = {{"1.3", true}, {"1.2", true}, {"1.1", false}};
  for (const auto& row : table) {
    simulator router({"--tls", "--tls-version", row.offered, "--log", dir / "requests.log"});
    ASSERT_FALSE(router.port().empty()) << row.offered;
    tls::handshake_result result =
        connect_tls(router, "127.0.0.1", tls::parse_pin(router.fingerprint()));
    if (!row.accepted) {
      EXPECT_EQ(result.how, tls::handshake_result::failed) << row.offered;
      EXPECT_EQ(result.reason.compare(0, 11, "TLS error: "), 0) << result.reason;
      continue;
    }
    ASSERT_EQ(result.how, tls::handshake_result::ok) << row.offered << ": " << result.reason;
    EXPECT_EQ(result.open->version(), std::string("TLSv") + row.offered);
    EXPECT_NE(challenge_reply(*result.open).find("<Challenge>"), std::string::npos);
  }
  // Only the sessions that came about carried a request; the log escapes CR and LF.
  const std::string logged = "GET /login_sid.lua?version=2 HTTP/1.0\\r\\n\\r\\n\n";
  EXPECT_EQ(read_file(dir / "requests.log"), logged + logged);
}

TEST(TlsClient, UntrustedCertificateIsRefusedBeforeAnyRequest) {
  scratch_dir dir;
  simulator router({"--tls", "--log", dir / "requests.log", "--tls-log", dir / "tls.log"});
  ASSERT_FALSE(router.port().empty());
  ASSERT_EQ(router.fingerprint().size(), 95u);
  trust_store empty("/nonexistent");
  tls::handshake_result result = connect_tls(router, "127.0.0.1");
  EXPECT_EQ(result.how, tls::handshake_result::not_trusted);
  EXPECT_EQ(result.reason, "self-signed certificate");
  EXPECT_EQ(tls::fingerprint_text(result.fingerprint), router.fingerprint());
  EXPECT_EQ(result.open, nullptr);
  // The client ended the handshake itself, with an alert, and sent no request.
  EXPECT_NE(wait_for_text(dir / "tls.log", "handshake failed").find("alert"), std::string::npos);
  EXPECT_EQ(read_file(dir / "requests.log"), "");
}

TEST(TlsClient, PinDecidesAlone) {
  scratch_dir dir;
  // A certificate for another name: refused by name even when trusted, accepted when pinned.
  simulator router({"--tls", "--tls-name", "other.example", "--tls-save-cert", dir / "cert.pem"});
  ASSERT_FALSE(router.port().empty());
  const std::optional<std::string> pin = tls::parse_pin(router.fingerprint());
  ASSERT_TRUE(pin) << router.fingerprint();
  {
    trust_store trusted(dir / "cert.pem");
    const struct {
      const char* host;
      const char* reason;
    } table[] = {{"127.0.0.1", "IP address mismatch"},
                 {"localhost", "hostname mismatch"},
                 {"other.example.net", "hostname mismatch"}};
    for (const auto& row : table) {
      tls::handshake_result refused = connect_tls(router, row.host);
      EXPECT_EQ(refused.how, tls::handshake_result::not_trusted) << row.host;
      EXPECT_EQ(refused.reason, row.reason) << row.host;
      EXPECT_EQ(tls::fingerprint_text(refused.fingerprint), router.fingerprint()) << row.host;
    }
    EXPECT_EQ(connect_tls(router, "other.example").how, tls::handshake_result::ok);
  }
  trust_store empty("/nonexistent");
  for (const char* host : {"127.0.0.1", "localhost"}) {
    tls::handshake_result pinned = connect_tls(router, host, pin);
    ASSERT_EQ(pinned.how, tls::handshake_result::ok) << host << ": " << pinned.reason;
    EXPECT_NE(challenge_reply(*pinned.open).find("<Challenge>"), std::string::npos) << host;
  }
  std::string wrong = *pin;
  wrong[31] = static_cast<char>(wrong[31] ^ 1);
  tls::handshake_result mismatch = connect_tls(router, "127.0.0.1", wrong);
  EXPECT_EQ(mismatch.how, tls::handshake_result::pin_mismatch);
  EXPECT_EQ(tls::fingerprint_text(mismatch.fingerprint), router.fingerprint());
  EXPECT_EQ(mismatch.open, nullptr);
}

TEST(TlsClient, CertificateAndKeyFromFiles) {
  scratch_dir dir;
  std::string fingerprint;
  {
    simulator maker({"--tls", "--tls-name", "localhost", "--tls-save-cert", dir / "cert.pem",
                     "--tls-save-key", dir / "key.pem"});
    fingerprint = maker.fingerprint();
  }
  ASSERT_EQ(fingerprint.size(), 95u);
  simulator router({"--tls", "--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem"});
  EXPECT_EQ(router.fingerprint(), fingerprint);
  trust_store trusted(dir / "cert.pem");
  tls::handshake_result result = connect_tls(router, "localhost");
  ASSERT_EQ(result.how, tls::handshake_result::ok) << result.reason;
  EXPECT_EQ(tls::fingerprint_text(result.fingerprint), fingerprint);
}

TEST(TlsClient, PlainHttpServerIsAClearTlsFailure) {
  simulator router({});
  ASSERT_FALSE(router.port().empty());
  EXPECT_EQ(router.fingerprint(), "");
  for (std::optional<std::string> pin :
       {std::optional<std::string>(), tls::parse_pin(std::string(64, 'a'))}) {
    tls::handshake_result result = connect_tls(router, "127.0.0.1", pin);
    EXPECT_EQ(result.how, tls::handshake_result::failed);
    EXPECT_EQ(result.reason, "the server answered in plain HTTP, not in TLS");
    EXPECT_EQ(result.fingerprint, "");
  }
}

// A channel that reaches the simulator over TLS with a pin, as a front end would.
class pinned_channel : public session::channel {
 public:
  pinned_channel(const simulator& router, std::string pin) : router_(router), pin_(pin) {}
  std::unique_ptr<session::connection> send(session::stage, const std::string& request,
                                            session::send_failure&) override {
    tls::handshake_result result = connect_tls(router_, "127.0.0.1", pin_);
    if (result.how != tls::handshake_result::ok) return nullptr;
    if (!result.open->send(request.data(), request.size())) return nullptr;
    return std::move(result.open);
  }

 private:
  const simulator& router_;
  std::string pin_;
};

// Logs in, starts the capture and receives the whole reply; `end` says how it ended.
std::string capture_over_tls(const simulator& router, long& end, std::string& error) {
  pinned_channel channel(router, *tls::parse_pin(router.fingerprint()));
  session::login_options options;
  options.password = "gehe1m";
  options.pbkdf2 = crypto::pbkdf2_hmac_sha256;
  session::reporter quiet;
  session::login_result login = session::login(channel, options, quiet);
  EXPECT_EQ(login.how, session::result::ok);
  session::send_failure failed;
  std::unique_ptr<session::connection> capture =
      session::start_capture(channel, "ifaceorminor=1-lan", login.sid, quiet, failed);
  if (!capture) return "";
  std::string reply = receive_all(*capture, end);
  error = capture->error();
  const std::size_t body = reply.find("\r\n\r\n");
  EXPECT_NE(body, std::string::npos);
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

TEST(TlsClient, HowTheStreamEnds) {
  constexpr long long whole = -1;
  const struct {
    std::vector<std::string> options;
    long end;
    const char* error;
    long long body;  // the bytes of the sent body that arrive: the first N, or the whole
  } table[] = {
      {{}, session::closed, "", whole},
      // Embedded servers often close without close_notify: that is the end of the stream.
      {{"--tls-no-close-notify"}, session::closed, "", whole},
      // A record that does not decrypt is a failed receive, after what came before it.
      {{"--tls-corrupt", "5000"}, session::failed, "TLS error: ", 5000},
      {{"--tls-corrupt", "0"}, session::failed, "TLS error: ", 0},
      {{"--tls-corrupt", "100000000"}, session::failed, "TLS error: ", whole},
      {{"--reset-body", "3000"}, session::failed, "Connection reset by peer", whole},
  };
  for (const auto& row : table) {
    scratch_dir dir;
    std::vector<std::string> options = {"--tls", "--packets", "200", "--dump-body",
                                        dir / "body.pcap"};
    options.insert(options.end(), row.options.begin(), row.options.end());
    std::string shown = "options:";
    for (const std::string& option : row.options) shown += " " + option;
    simulator router(options);
    ASSERT_EQ(router.fingerprint().size(), 95u) << shown;
    long end = 1;
    std::string error;
    const std::string body = capture_over_tls(router, end, error);
    // The simulator records the body once it has sent it, which may be after the client
    // has given up on a broken stream: wait until the record is there and settled.
    std::string sent = read_file(dir / "body.pcap");
    for (int i = 0; i < 300; ++i) {
      usleep(100000);
      const std::string now = read_file(dir / "body.pcap");
      if (now.size() >= 3000 && now == sent) break;
      sent = now;
    }
    EXPECT_EQ(end, row.end) << shown;
    EXPECT_EQ(error.compare(0, std::string(row.error).size(), row.error), 0)
        << shown << ": " << error;
    EXPECT_EQ(body, row.body == whole ? sent : sent.substr(0, static_cast<std::size_t>(row.body)))
        << shown;
    EXPECT_GE(sent.size(), 3000u) << shown;
  }
}

}  // namespace
}  // namespace capsiphon
