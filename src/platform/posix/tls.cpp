// POSIX side of TLS: OpenSSL's libssl over the connection's own socket.
#include "platform/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "core/fingerprint.h"
#include "platform/posix/interrupt.h"

namespace capsiphon::tls {
namespace {

using std::chrono::steady_clock;

// What the socket BIO and the verify callback leave for the connection to read.
struct link_state {
  int fd = -1;
  int last_errno = 0;       // of the latest failed send or receive
  bool eof = false;         // the peer closed its side of the TCP connection
  std::string first_bytes;  // the first bytes received, to recognise a plain-HTTP answer
  const std::string* pin = nullptr;
  std::string fingerprint;        // the leaf certificate's SHA-256, once seen
  long verify_error = X509_V_OK;  // the first reason the verifier gave to refuse
};

link_state& state_of(BIO* bio) { return *static_cast<link_state*>(BIO_get_data(bio)); }

// The socket BIO of our own: it sends with MSG_NOSIGNAL, so that a peer that is gone
// costs this connection and not the process, and keeps errno for the error text.
int bio_write(BIO* bio, const char* data, int size) {
  link_state& state = state_of(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(state.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    BIO_set_retry_write(bio);
  else
    state.last_errno = errno;
  return -1;
}

int bio_read(BIO* bio, char* data, int size) {
  link_state& state = state_of(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(state.fd, data, static_cast<std::size_t>(size), 0);
  if (got > 0) {
    if (state.first_bytes.size() < 5)
      state.first_bytes.append(
          data, std::min<std::size_t>(static_cast<std::size_t>(got), 5 - state.first_bytes.size()));
    return static_cast<int>(got);
  }
  if (got == 0) {
    state.eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    BIO_set_retry_read(bio);
  else
    state.last_errno = errno;
  return -1;
}

// libssl asks for end of file to tell a TCP close from a failed read.
long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state_of(bio).eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

std::string sha256_of(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
    return "";
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Called by the verifier for each certificate of the chain and each problem it finds.
// With a pin, the digest of the leaf alone decides; without one, the verifier does.
int on_verify(int preverified, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  link_state& state = *static_cast<link_state*>(SSL_get_app_data(ssl));
  if (state.fingerprint.empty()) state.fingerprint = sha256_of(X509_STORE_CTX_get0_cert(store));
  if (state.pin != nullptr) return !state.fingerprint.empty() && state.fingerprint == *state.pin;
  if (!preverified && state.verify_error == X509_V_OK)
    state.verify_error = X509_STORE_CTX_get_error(store);
  return preverified;
}

// The address part of an IP literal ("fe80::1%eth0" has a zone behind it); empty for a
// host name.
std::string ip_literal(const std::string& host) {
  const std::string address = host.substr(0, host.find('%'));
  ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(address.c_str());
  if (parsed == nullptr) return host.find(':') != std::string::npos ? address : "";
  ASN1_OCTET_STRING_free(parsed);
  return address;
}

// Milliseconds left until `deadline`, for a wait bounded by `timeout_ms` (negative: -1).
int left_ms(int timeout_ms, steady_clock::time_point deadline) {
  if (timeout_ms < 0) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

class openssl_connection : public connection {
 public:
  openssl_connection(int fd, const settings& with) : timeout_ms_(with.timeout_ms) {
    state_.fd = fd;
    if (with.pin) {
      pin_ = *with.pin;
      state_.pin = &pin_;
    }
  }
  ~openssl_connection() override {
    // One try at a close_notify, without waiting for the peer's.
    if (ssl_ != nullptr && established_ && !broken_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    BIO_meth_free(method_);
    ::close(state_.fd);
    ERR_clear_error();
  }
  openssl_connection(const openssl_connection&) = delete;
  openssl_connection& operator=(const openssl_connection&) = delete;

  // Prepares the TLS session for `host`; false with the reason in error().
  bool prepare(const std::string& host);
  handshake_result run_handshake();

  long receive(char* buffer, std::size_t size, int timeout_ms) override;
  std::string error() const override { return error_; }
  // The socket carries records, not the stream: a wait may watch it, nothing may move
  // from it.
  int wait_descriptor() const override { return state_.fd; }
  bool buffered() const override { return SSL_pending(ssl_) > 0; }
  bool send(const char* data, std::size_t size) override;
  std::string version() const override { return SSL_get_version(ssl_); }

 private:
  // Waits for what `ssl_error` (WANT_READ or WANT_WRITE) asks for.
  posix::wait_result wait_for(int ssl_error, int timeout_ms) {
    return posix::wait_for(state_.fd, ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                           timeout_ms);
  }
  // The text for a failed call that SSL_get_error classed as `ssl_error`.
  std::string failure_text(int ssl_error) const;

  link_state state_;
  std::string pin_;
  int timeout_ms_;
  BIO_METHOD* method_ = nullptr;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool established_ = false;
  bool broken_ = false;  // a fatal error: no close_notify may follow
  std::string error_;
};

bool openssl_connection::prepare(const std::string& host) {
  const int flags = fcntl(state_.fd, F_GETFL);
  if (flags < 0 || fcntl(state_.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "capsiphon socket");
  context_ = SSL_CTX_new(TLS_client_method());
  if (method_ == nullptr || context_ == nullptr) {
    error_ = "cannot set up TLS";
    return false;
  }
  BIO_meth_set_write(method_, bio_write);
  BIO_meth_set_read(method_, bio_read);
  BIO_meth_set_ctrl(method_, bio_ctrl);
  BIO_meth_set_create(method_, bio_create);
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // Embedded servers often close without close_notify; that is their end of the stream.
  SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Without a pin the system's trust store decides; SSL_CERT_FILE and SSL_CERT_DIR name
  // another. A store that cannot be loaded trusts nothing, which the handshake reports.
  if (state_.pin == nullptr) SSL_CTX_set_default_verify_paths(context_);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, on_verify);
  ssl_ = SSL_new(context_);
  BIO* bio = BIO_new(method_);
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    error_ = "cannot set up TLS";
    return false;
  }
  BIO_set_data(bio, &state_);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_app_data(ssl_, &state_);

  X509_VERIFY_PARAM* checks = SSL_get0_param(ssl_);
  const std::string ip = ip_literal(host);
  if (!ip.empty()) {
    // An IP address is never sent as the server name.
    if (state_.pin == nullptr && X509_VERIFY_PARAM_set1_ip_asc(checks, ip.c_str()) != 1) {
      error_ = "the address " + host + " cannot be checked against a certificate";
      return false;
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
      error_ = "the host name " + host + " cannot be sent in TLS";
      return false;
    }
    if (state_.pin == nullptr) {
      X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(checks, host.c_str(), host.size()) != 1) {
        error_ = "the host name " + host + " cannot be checked against a certificate";
        return false;
      }
    }
  }
  return true;
}

handshake_result openssl_connection::run_handshake() {
  handshake_result result;
  for (;;) {
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    const int ssl_error = SSL_get_error(ssl_, rc);
    posix::wait_result waited = posix::wait_result::ready;
    if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE)
      waited = wait_for(ssl_error, left_ms(timeout_ms_, deadline));
    else
      broken_ = true;
    if (!broken_ && waited == posix::wait_result::ready) continue;
    result.fingerprint = state_.fingerprint;
    if (waited == posix::wait_result::interrupted) {
      result.how = handshake_result::interrupted;
      result.reason = "interrupted";
    } else if (waited == posix::wait_result::timed_out) {
      result.how = handshake_result::failed;
      result.reason = std::strerror(ETIMEDOUT);
    } else if (state_.pin != nullptr && !state_.fingerprint.empty() && state_.fingerprint != pin_) {
      result.how = handshake_result::pin_mismatch;
    } else if (state_.pin == nullptr && state_.verify_error != X509_V_OK) {
      result.how = handshake_result::not_trusted;
      result.reason = X509_verify_cert_error_string(state_.verify_error);
    } else {
      result.how = handshake_result::failed;
      result.reason = failure_text(ssl_error);
    }
    return result;
  }
  // The callback has decided already; this is the same rule once more, on the
  // certificate that the session ended up with.
  result.fingerprint = sha256_of(SSL_get0_peer_certificate(ssl_));
  if (state_.pin != nullptr && result.fingerprint != pin_) {
    result.how = handshake_result::pin_mismatch;
    return result;
  }
  if (state_.pin == nullptr && SSL_get_verify_result(ssl_) != X509_V_OK) {
    result.how = handshake_result::not_trusted;
    result.reason = X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
    return result;
  }
  established_ = true;
  result.how = handshake_result::ok;
  return result;
}

long openssl_connection::receive(char* buffer, std::size_t size, int timeout_ms) {
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (posix::interrupt_pending()) return session::interrupted;
    ERR_clear_error();
    std::size_t got = 0;
    const int rc = SSL_read_ex(ssl_, buffer, size, &got);
    if (rc == 1) return static_cast<long>(got);
    const int ssl_error = SSL_get_error(ssl_, rc);
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return session::closed;
    if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE) {
      error_ = failure_text(ssl_error);
      broken_ = true;
      return session::failed;
    }
    if (timeout_ms == 0) return session::timed_out;
    switch (wait_for(ssl_error, left_ms(timeout_ms, deadline))) {
      case posix::wait_result::interrupted:
        return session::interrupted;
      case posix::wait_result::timed_out:
        return session::timed_out;
      case posix::wait_result::failed:
        error_ = std::strerror(errno);
        broken_ = true;
        return session::failed;
      case posix::wait_result::ready:
        break;
    }
  }
}

bool openssl_connection::send(const char* data, std::size_t size) {
  while (size > 0) {
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    ERR_clear_error();
    std::size_t sent = 0;
    const int rc = SSL_write_ex(ssl_, data, size, &sent);
    if (rc == 1) {
      data += sent;
      size -= sent;
      continue;
    }
    const int ssl_error = SSL_get_error(ssl_, rc);
    if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE) {
      error_ = failure_text(ssl_error);
      broken_ = true;
      return false;
    }
    switch (wait_for(ssl_error, left_ms(timeout_ms_, deadline))) {
      case posix::wait_result::interrupted:
        error_ = "interrupted";
        return false;
      case posix::wait_result::timed_out:
        error_ = std::strerror(ETIMEDOUT);
        return false;
      case posix::wait_result::failed:
        error_ = std::strerror(errno);
        broken_ = true;
        return false;
      case posix::wait_result::ready:
        break;
    }
  }
  return true;
}

std::string openssl_connection::failure_text(int ssl_error) const {
  if (state_.first_bytes.compare(0, 5, "HTTP/") == 0)
    return "the server answered in plain HTTP, not in TLS";
  if (ssl_error == SSL_ERROR_SSL) {
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    return std::string("TLS error: ") + (reason != nullptr ? reason : "unknown");
  }
  if (state_.last_errno != 0) return std::strerror(state_.last_errno);
  return state_.eof ? "the server closed the connection during the TLS handshake"
                    : "TLS error: unknown";
}

}  // namespace

handshake_result handshake(SOCKET s, const settings& with) {
  auto link = std::make_unique<openssl_connection>(static_cast<int>(s), with);
  handshake_result result;
  if (!link->prepare(with.host)) {
    result.reason = link->error();
    return result;
  }
  result = link->run_handshake();
  if (result.how == handshake_result::ok) result.open = std::move(link);
  return result;
}

}  // namespace capsiphon::tls
