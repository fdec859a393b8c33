// The simulator's HTTPS: TLS in front of the plain HTTP server, one relay thread per connection.
#include "tls_front.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "http_request.h"

namespace router_sim {
namespace {

using std::chrono::milliseconds;

// Bounds what each direction holds. The client is not read while this much waits for the server,
// and the server is read one buffer at a time, so a slow side holds back the other.
constexpr size_t kRelayBytes = 256 * 1024;
constexpr int kHandshakeMs = 10000;
constexpr milliseconds kLingerLimit{1000};
constexpr milliseconds kDeliveryStall{2000};
constexpr milliseconds kClientLinger{5000};
const char kCaptureRequest[] = "GET /cgi-bin/capture_notimeout";

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that a later call
// does not report a stale one.
std::string ssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string fingerprint_of(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "";
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Two digits a byte with colons between: 0x3f gives "3F", and the 32 bytes of SHA-256 make 95
  // characters.
  for (unsigned i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

// A self-signed certificate for `name`, a host name or an IP address, with an RSA key of
// 2048 bits, as a router makes for itself. (Wine's certificate checks also verify an ECDSA
// signature wrongly now and then, which would make the Windows checks flaky.)
bool make_certificate(const std::string& name, EVP_PKEY*& key, X509*& certificate,
                      std::string& error) {
  // Both out parameters are set before either is checked, and the caller frees them whether this
  // returns true or false.
  key = EVP_RSA_gen(2048);
  certificate = X509_new();
  if (key == nullptr || certificate == nullptr) {
    error = "cannot make a key: " + ssl_error_text();
    return false;
  }
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial is a positive number that fits eight bytes of DER without a
  // leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Version numbers count from 0, so 2 means X.509 v3, which the extension below requires.
  X509_set_version(certificate, 2);
  // A day back, so that a clock that is a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 10L * 365 * 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, subject);
  // Parses only if `name` is an IP address; clients match addresses and host names against
  // different kinds of alternative name.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  const std::string alt_name = (ip != nullptr ? "IP:" : "DNS:") + name;
  ASN1_OCTET_STRING_free(ip);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_name.c_str());
  // X509_add_ext stores a copy, so the extension is freed on both paths. Signing comes last
  // because the signature covers all the fields set above.
  if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1 ||
      X509_sign(certificate, key, EVP_sha256()) == 0) {
    X509_EXTENSION_free(extension);
    error = "cannot make a certificate for " + name + ": " + ssl_error_text();
    return false;
  }
  X509_EXTENSION_free(extension);
  return true;
}

bool save_pem(const std::string& path, const std::function<int(FILE*)>& write, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = write(file) == 1;
  // fclose runs even after a failed write, and its result counts, since buffered data may first
  // leave the process there.
  if (std::fclose(file) != 0 || !written) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// Waits for `fd` to allow what libssl's `ssl_error` asks for; false after `timeout_ms`.
bool wait_for_ssl(int fd, int ssl_error, int timeout_ms) {
  // Whatever is not a wait for writing waits for reading. A negative timeout waits without limit,
  // and a signal starts the wait afresh.
  pollfd p{fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Sends raw bytes on a non-blocking socket; false once the peer is gone.
bool send_raw(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_ssl(fd, SSL_ERROR_WANT_WRITE, -1))
        continue;
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One client connection over TLS: the handshake, then the relay between the client and
// the server's end of the inner connection.
class Relay {
 public:
  // `corrupted_once` is shared by every relay: set by the one whose capture reply
  // --tls-corrupt-once cuts.
  Relay(const Options& options, SSL* ssl, Fd client, Fd inner, std::atomic<bool>& corrupted_once,
        const std::function<void(const std::string&)>& note)
      : options_(options),
        ssl_(ssl),
        client_(std::move(client)),
        inner_(std::move(inner)),
        corrupted_once_(corrupted_once),
        note_(note) {}
  // Runs before the members are destroyed, so `ssl_` goes while its socket is still held here,
  // unless run() gave it away. SSL_set_fd leaves closing the descriptor to `client_`.
  ~Relay() { SSL_free(ssl_); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void run();

 private:
  // Each of these four steps returns true when it changed something, so run() goes round again.
  // Otherwise it adds to its argument the poll events it waits for, if any.
  bool read_client(short& client_events);
  bool write_inner(short& inner_events);
  bool read_inner(short& inner_events);
  bool write_client(short& client_events);
  size_t next_write_size() const;
  void count_written(size_t written);
  void corrupt_and_end();
  void abort_inner() { reset_connection(std::move(inner_)); }

  const Options& options_;
  SSL* ssl_;
  Fd client_;
  Fd inner_;
  std::string to_server_;
  // Refilled only once all of it has been written; `to_client_at_` marks how far the writing has
  // got.
  std::string to_client_;
  size_t to_client_at_ = 0;
  size_t pending_write_ = 0;   // the length of an SSL_write that must be repeated
  bool client_done_ = false;   // the client closed its side (with or without close_notify)
  bool inner_shut_ = false;    // the server has been told of that
  bool server_done_ = false;   // the server closed its side
  bool server_reset_ = false;  // ... with a reset
  bool closed_to_client_ = false;
  bool gone_ = false;  // the client broke off: nothing more can reach it
  std::atomic<bool>& corrupted_once_;
  const std::function<void(const std::string&)>& note_;
  // The capture connection's state for --tls-corrupt.
  std::string request_start_;
  bool capture_ = false;
  bool corrupt_ = false;  // this connection's capture reply ends in the corrupt record
  std::string reply_header_;
  bool in_body_ = false;
  uint64_t body_sent_ = 0;
};

bool Relay::read_client(short& client_events) {
  if (client_done_ || to_server_.size() >= kRelayBytes) return false;
  char buffer[16 * 1024];
  size_t got = 0;
  ERR_clear_error();
  int rc = SSL_read_ex(ssl_, buffer, sizeof buffer, &got);
  if (rc == 1) {
    to_server_.append(buffer, got);
    // The request line may arrive over several reads, so its start is gathered until it is long
    // enough to compare. Later requests on the same connection are not looked at.
    if (request_start_.size() < sizeof kCaptureRequest) {
      request_start_.append(buffer, std::min(got, sizeof kCaptureRequest - request_start_.size()));
      const bool was_capture = capture_;
      capture_ = request_start_.compare(0, sizeof kCaptureRequest - 1, kCaptureRequest) == 0;
      // `was_capture` keeps this to one decision per connection. With --tls-corrupt-once the first
      // relay to get here swaps false for true and cuts its reply; later ones get true back and
      // relay normally.
      if (capture_ && !was_capture && options_.tls_corrupt)
        corrupt_ = !options_.tls_corrupt_once || !corrupted_once_.exchange(true);
    }
    return true;
  }
  int error = SSL_get_error(ssl_, rc);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    client_events |= error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return false;
  }
  client_done_ = true;
  // A reset or a TLS error from the client: the server's connection breaks off too.
  if (error != SSL_ERROR_ZERO_RETURN) gone_ = true;
  return true;
}

bool Relay::write_inner(short& inner_events) {
  if (!to_server_.empty() && inner_) {
    ssize_t sent = ::send(inner_.get(), to_server_.data(), to_server_.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      to_server_.erase(0, static_cast<size_t>(sent));
      return true;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      inner_events |= POLLOUT;
      return false;
    }
    to_server_.clear();  // the server is no longer reading
    return true;
  }
  // The half-close waits until all the client sent has been passed on; sooner, the server would
  // take a truncated request for the whole.
  if (client_done_ && to_server_.empty() && !inner_shut_ && inner_) {
    ::shutdown(inner_.get(), SHUT_WR);
    inner_shut_ = true;
    return true;
  }
  return false;
}

bool Relay::read_inner(short& inner_events) {
  // Never refills over unwritten bytes: an SSL_write that has to be repeated must see the same
  // contents.
  if (server_done_ || to_client_at_ < to_client_.size()) return false;
  to_client_.resize(kRelayBytes);
  to_client_at_ = 0;
  ssize_t got = ::recv(inner_.get(), &to_client_[0], to_client_.size(), 0);
  if (got > 0) {
    to_client_.resize(static_cast<size_t>(got));
    return true;
  }
  to_client_.clear();
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    inner_events |= POLLIN;
    return false;
  }
  server_done_ = true;
  server_reset_ = got < 0 && errno == ECONNRESET;
  return true;
}

// How much of what waits for the client goes in the next write: all of it, except on a
// capture connection with --tls-corrupt, where the reply's header goes on its own and
// the body only up to the corrupt record.
size_t Relay::next_write_size() const {
  const size_t waiting = to_client_.size() - to_client_at_;
  if (!corrupt_) return waiting;
  if (!in_body_) {
    // The header may be spread over several writes, so the search covers what was sent before plus
    // what waits. With 60 bytes sent and the end found at 100, 40 go out now.
    const size_t end = find_header_end(reply_header_ + to_client_.substr(to_client_at_));
    return end == std::string::npos ? waiting : end - reply_header_.size();
  }
  // With the cut at 1000 and 900 body bytes sent, 400 waiting bytes shrink to 100; the next call
  // gives 0, which tells write_client() to send the corrupt record.
  return static_cast<size_t>(std::min<uint64_t>(waiting, *options_.tls_corrupt - body_sent_));
}

void Relay::count_written(size_t written) {
  if (!corrupt_) return;
  if (in_body_) {
    body_sent_ += written;
    return;
  }
  // `to_client_at_` has already moved past these bytes, so they start `written` before it.
  reply_header_.append(to_client_, to_client_at_ - written, written);
  in_body_ = find_header_end(reply_header_) != std::string::npos;
}

bool Relay::write_client(short& client_events) {
  if (to_client_at_ >= to_client_.size()) return false;
  // A write that could not finish must be repeated with the same length, so the size is chosen
  // afresh only after a success. Bytes are waiting here, so a size of 0 means the cut has been
  // reached.
  if (pending_write_ == 0) pending_write_ = next_write_size();
  if (pending_write_ == 0) {
    corrupt_and_end();
    return true;
  }
  size_t written = 0;
  ERR_clear_error();
  int rc = SSL_write_ex(ssl_, to_client_.data() + to_client_at_, pending_write_, &written);
  if (rc == 1) {
    to_client_at_ += written;
    count_written(written);
    pending_write_ = 0;
    return true;
  }
  int error = SSL_get_error(ssl_, rc);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_WRITE) {
    client_events |= POLLOUT;
  } else if (error == SSL_ERROR_WANT_READ) {
    client_events |= POLLIN;
  } else {
    gone_ = true;
    return true;
  }
  return false;
}

void Relay::corrupt_and_end() {
  // An application-data record whose contents cannot be authenticated.
  std::string record = "\x17\x03\x03";
  // The length field, 0x0020, equals the 32 bytes that follow. Its zero byte is added on its own
  // because it would end a C string early.
  record += '\0';
  record += '\x20';
  record.append(32, '\xa5');
  // Goes straight to the socket beneath libssl, and no SSL_write is half done at this point, so
  // the record follows whole ones.
  send_raw(client_.get(), record.data(), record.size());
  if (options_.tls_corrupt_once)
    note_("tls-corrupt: capture cut by a corrupt record after " + std::to_string(body_sent_) +
          " body bytes");
  abort_inner();
  ::shutdown(client_.get(), SHUT_WR);
  // Reading on until the client closes, for up to a second, keeps unread input from turning the
  // close into a reset that could cost the client the record.
  wait_for_peer_close(client_.get(), kLingerLimit);
  gone_ = true;
}

// Each round tries the four steps without blocking and sleeps in poll only when none made
// progress. Ending by `break` resets the server's connection; `return` leaves it to the destructor
// to close.
void Relay::run() {
  std::chrono::steady_clock::time_point closed_at;
  while (!gone_) {
    short client_events = 0;
    short inner_events = 0;
    bool progress = read_client(client_events);
    // The step stands left of `||` so that it runs even when an earlier one made progress.
    progress = write_inner(inner_events) || progress;
    progress = read_inner(inner_events) || progress;
    if (!gone_) progress = write_client(client_events) || progress;
    if (gone_) break;
    if (server_done_ && to_client_at_ >= to_client_.size() && !closed_to_client_) {
      // The reply ended before the corrupt record was sent, so the record comes at its end.
      // Without a complete header the connection closes like any other.
      if (corrupt_ && in_body_) {
        corrupt_and_end();
        break;
      }
      if (server_reset_) {
        // What was relayed must reach the client before the reset, as without TLS.
        wait_until_delivered(client_.get(), kDeliveryStall);
        reset_connection(std::move(client_));
        return;
      }
      // One call sends close_notify without waiting for the client's. With the option set it is
      // left out, and the client sees a bare end of the stream.
      if (!options_.tls_no_close_notify) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
      }
      ::shutdown(client_.get(), SHUT_WR);
      closed_to_client_ = true;
      closed_at = std::chrono::steady_clock::now();
      progress = true;
    }
    if (closed_to_client_ && client_done_ && to_server_.empty()) return;
    // A client that keeps its side open after the reply is given up on, as the server
    // gives up on one that does not close.
    if (closed_to_client_ && std::chrono::steady_clock::now() - closed_at > kClientLinger) break;
    if (progress) continue;
    pollfd watched[2] = {{client_.get(), client_events, 0}, {inner_.get(), inner_events, 0}};
    // A second at most, so the linger limit is checked even while both sockets are quiet.
    if (::poll(watched, 2, 1000) < 0 && errno != EINTR) return;
  }
  if (inner_) abort_inner();
}

class OpenSslFront : public TlsFront {
 public:
  OpenSslFront(const Options& options, SSL_CTX* context, Fd inner_listener)
      : options_(options), context_(context), inner_listener_(std::move(inner_listener)) {}
  ~OpenSslFront() override { SSL_CTX_free(context_); }

  std::string fingerprint() const override {
    return fingerprint_of(SSL_CTX_get0_certificate(context_));
  }
  void accept(Fd client, std::function<void(Fd)> serve,
              std::function<void(const std::string&)> note) override;

 private:
  void handle(Fd client, const std::function<void(Fd)>& serve,
              const std::function<void(const std::string&)>& note);
  // A new connection to the server: the relay's end, and the server's in `server_end`.
  Fd connect_inner(Fd& server_end);
  void log(const std::string& line);

  const Options& options_;
  SSL_CTX* context_;
  Fd inner_listener_;
  std::mutex inner_mutex_;
  std::mutex log_mutex_;
  std::atomic<bool> corrupted_once_{false};
};

void OpenSslFront::accept(Fd client, std::function<void(Fd)> serve,
                          std::function<void(const std::string&)> note) {
  try {
    // The detached thread uses `this`, so the front has to outlive every connection it accepted.
    // `serve` and `note` are copied into the thread; the socket moves.
    std::thread([this, serve, note](Fd fd) { handle(std::move(fd), serve, note); },
                std::move(client))
        .detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "router-sim: cannot start a TLS thread: %s\n", e.what());
  }
}

void OpenSslFront::log(const std::string& line) {
  if (options_.tls_log.empty()) return;
  // The lock spans open and close, so lines from different connections do not mix. Opening the
  // file for each line lets it be moved or removed while the simulator runs.
  std::lock_guard<std::mutex> lock(log_mutex_);
  FILE* file = std::fopen(options_.tls_log.c_str(), "a");
  if (file == nullptr) return;
  std::fputs((line + "\n").c_str(), file);
  std::fclose(file);
}

Fd OpenSslFront::connect_inner(Fd& server_end) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(inner_listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return Fd();
  // One connect and its accept at a time, so that each relay's connection is the one it
  // made (and not a stray one that another program made to the same port).
  std::lock_guard<std::mutex> lock(inner_mutex_);
  // The kernel completes the connect from the listen queue, so one thread can connect first and
  // accept afterwards.
  Fd relay_end(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!relay_end || ::connect(relay_end.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
    return Fd();
  sockaddr_storage mine{};
  socklen_t mine_length = sizeof mine;
  ::getsockname(relay_end.get(), reinterpret_cast<sockaddr*>(&mine), &mine_length);
  for (int tries = 0; tries < 16; ++tries) {
    pollfd p{inner_listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return Fd();
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    Fd accepted(::accept4(inner_listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                          SOCK_CLOEXEC));
    // A connection whose peer address is not `mine` is closed as `accepted` goes out of scope, and
    // the next is tried. Both buffers start zeroed, so the padding compares equal.
    if (accepted && peer_length == mine_length && std::memcmp(&peer, &mine, mine_length) == 0) {
      server_end = std::move(accepted);
      return relay_end;
    }
  }
  return Fd();
}

void OpenSslFront::handle(Fd client, const std::function<void(Fd)>& serve,
                          const std::function<void(const std::string&)>& note) {
  set_nonblocking(client.get());
  set_nodelay(client.get());
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr || SSL_set_fd(ssl, client.get()) != 1) {
    SSL_free(ssl);
    return;
  }
  for (;;) {
    ERR_clear_error();
    int rc = SSL_accept(ssl);
    if (rc == 1) break;
    int error = SSL_get_error(ssl, rc);
    // The limit applies to each wait. A timeout lands in the log as "connection lost", since its
    // error is still one of the two wants.
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
        wait_for_ssl(client.get(), error, kHandshakeMs))
      continue;
    log("handshake failed: " + (error == SSL_ERROR_SSL ? ssl_error_text() : "connection lost"));
    SSL_free(ssl);
    return;
  }
  const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  log(std::string("handshake ") + SSL_get_version(ssl) +
      " sni=" + (server_name != nullptr ? server_name : "-"));

  // Made only after the handshake, so the server never sees a client that failed it.
  Fd server_end;
  Fd inner = connect_inner(server_end);
  if (!inner) {
    std::fprintf(stderr, "router-sim: cannot connect the TLS relay to the server\n");
    SSL_free(ssl);
    return;
  }
  // Just the relay's end: the server's end stays blocking for `serve`.
  set_nonblocking(inner.get());
  try {
    std::thread(serve, std::move(server_end)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "router-sim: cannot start a connection thread: %s\n", e.what());
    SSL_free(ssl);
    return;
  }
  // The relay now owns `ssl` and both sockets, and runs on this thread until the connection is
  // over.
  Relay(options_, ssl, std::move(client), std::move(inner), corrupted_once_, note).run();
}

}  // namespace

std::unique_ptr<TlsFront> TlsFront::create(const Options& options, std::string& error) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    error = "cannot set up TLS: " + ssl_error_text();
    return nullptr;
  }
  // A client that closes without close_notify then reads as a normal end, SSL_ERROR_ZERO_RETURN,
  // and read_client() does not treat it as broken off.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!options.tls_version.empty()) {
    // Equal limits pin one version; any text but "1.1" and "1.2" selects 1.3.
    const int version = options.tls_version == "1.1"   ? TLS1_1_VERSION
                        : options.tls_version == "1.2" ? TLS1_2_VERSION
                                                       : TLS1_3_VERSION;
    // TLS 1.1 signs with SHA-1, which only the lowest security level still allows.
    if (version == TLS1_1_VERSION) SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_min_proto_version(context, version);
    SSL_CTX_set_max_proto_version(context, version);
  }
  // Lets a repeated SSL_write pass the data at another address; length and contents must still
  // match.
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Each failure from here on goes through this, as the context has no owner until the front is
  // built.
  auto fail = [&](const std::string& why) {
    error = why;
    SSL_CTX_free(context);
    return nullptr;
  };
  if (!options.tls_cert_file.empty() || !options.tls_key_file.empty()) {
    if (options.tls_cert_file.empty() || options.tls_key_file.empty())
      return fail("--tls-cert and --tls-key go together");
    if (SSL_CTX_use_certificate_chain_file(context, options.tls_cert_file.c_str()) != 1)
      return fail("cannot load the certificate " + options.tls_cert_file + ": " + ssl_error_text());
    if (SSL_CTX_use_PrivateKey_file(context, options.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail("cannot load the key " + options.tls_key_file + ": " + ssl_error_text());
    if (SSL_CTX_check_private_key(context) != 1)
      return fail("the key " + options.tls_key_file + " does not belong to the certificate");
  } else {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    const std::string name = options.tls_name.empty() ? options.listen_address : options.tls_name;
    std::string why;
    bool made = make_certificate(name, key, certificate, why) &&
                SSL_CTX_use_certificate(context, certificate) == 1 &&
                SSL_CTX_use_PrivateKey(context, key) == 1;
    // The context holds its own references, so these are dropped whether or not it worked; null is
    // accepted.
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!made) return fail(why.empty() ? "cannot use the certificate: " + ssl_error_text() : why);
  }
  if (!options.tls_save_cert.empty() &&
      !save_pem(
          options.tls_save_cert,
          [&](FILE* f) { return PEM_write_X509(f, SSL_CTX_get0_certificate(context)); }, error))
    return fail(error);
  if (!options.tls_save_key.empty() && !save_pem(
                                           options.tls_save_key,
                                           [&](FILE* f) {
                                             // Without a cipher the key is written unencrypted,
                                             // with no passphrase to ask for.
                                             return PEM_write_PrivateKey(
                                                 f, SSL_CTX_get0_privatekey(context), nullptr,
                                                 nullptr, 0, nullptr, nullptr);
                                           },
                                           error))
    return fail(error);

  // Port 0 lets the system pick a free one; connect_inner() looks it up.
  Fd inner_listener = open_listener(options.listen_address, 0, error);
  if (!inner_listener) return fail(error);
  return std::make_unique<OpenSslFront>(options, context, std::move(inner_listener));
}

}  // namespace router_sim
