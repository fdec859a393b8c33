// Win32 side of TLS: Schannel through SSPI (secur32.dll), the certificate checks through the
// system's chain engine (crypt32.dll), the fingerprint through BCrypt.
#include "platform/tls.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/win32/interrupt.h"
#include "platform/win32/socket_wait.h"
#include "platform/win32/winapi.h"
// clang-format off
#define SECURITY_WIN32
// SCH_CREDENTIALS, the form of the credentials that can offer TLS 1.3.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <bcrypt.h>
// clang-format on

namespace capsiphon::tls {
namespace {

using std::chrono::steady_clock;

::SOCKET native(SOCKET s) { return static_cast<::SOCKET>(s); }

// The system's text for an SSPI or certificate status, without its full stop; the code in
// hex where the system has no text (SSPI codes are HRESULTs and read best that way).
std::string status_text(long status) {
  std::string text = win32::system_message(static_cast<unsigned long>(status));
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (!text.empty()) return text;
  char code[32];
  std::snprintf(code, sizeof code, "error 0x%08lX", static_cast<unsigned long>(status));
  return code;
}

std::string sha256_of(const unsigned char* data, DWORD size) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return "";
  unsigned char digest[32];
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool made = BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  if (made) {
    made = BCryptHashData(hash, const_cast<PUCHAR>(data), size, 0) >= 0 &&
           BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(provider, 0);
  return made ? std::string(reinterpret_cast<const char*>(digest), sizeof digest) : "";
}

// The address bytes of an IP literal ("fe80::1%4" has a zone behind it); empty for a name.
std::string ip_bytes(const std::string& host) {
  const std::string address = host.substr(0, host.find('%'));
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1)
    return std::string(reinterpret_cast<const char*>(bytes), 4);
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1)
    return std::string(reinterpret_cast<const char*>(bytes), 16);
  return "";
}

std::wstring wide(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
  return result;
}

// True when the certificate's subject alternative names hold the IP address `ip` (its
// bytes). As for a browser, only those entries count, not the subject's common name.
bool names_ip(PCCERT_CONTEXT certificate, const std::string& ip) {
  const CERT_INFO* info = certificate->pCertInfo;
  PCERT_EXTENSION extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            entry.IPAddress.cbData == ip.size() &&
            std::memcmp(entry.IPAddress.pbData, ip.data(), ip.size()) == 0;
  }
  LocalFree(names);
  return found;
}

// Why the chain policy refused a certificate, in the words users meet elsewhere for it.
std::string refusal_text(DWORD code, bool self_signed, bool by_ip) {
  switch (code) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return self_signed ? "self-signed certificate" : "the issuer of the chain is not trusted";
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "unable to get local issuer certificate";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return by_ip ? "IP address mismatch" : "hostname mismatch";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "unsupported certificate purpose";
    case static_cast<DWORD>(CERT_E_REVOKED):
      return "certificate revoked";
    default:
      return status_text(static_cast<long>(code));
  }
}

// Whether the system's trust store vouches for the certificate and it is issued for the
// host: empty when it does, otherwise why not. `server` is the host name (null for an IP
// address, whose bytes are in `ip`).
std::string untrusted_reason(PCCERT_CONTEXT certificate, const wchar_t* server,
                             const std::string& ip) {
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // The certificates that the server sent besides its own are in the context's store: the
  // chain may take its intermediates from there.
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chain_para,
                               0, nullptr, &chain))
    return "cannot build the certificate chain: " + win32::error_text(GetLastError());

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // An IP address is matched below, against the certificate's IP address entries. The flag
  // is wininet.h's SECURITY_FLAG_IGNORE_CERT_CN_INVALID, which the policy takes.
  constexpr DWORD ignore_name = 0x00001000;
  ssl.fdwChecks = server == nullptr ? ignore_name : 0;
  ssl.pwszServerName = const_cast<wchar_t*>(server);
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  std::string reason;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    reason = "cannot check the certificate chain: " + win32::error_text(GetLastError());
  } else if (status.dwError != 0) {
    const bool self_signed =
        chain->cChain > 0 && chain->rgpChain[0]->cElement == 1 &&
        (chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
    reason = refusal_text(status.dwError, self_signed, server == nullptr);
  } else if (server == nullptr && !names_ip(certificate, ip)) {
    reason = "IP address mismatch";
  }
  CertFreeCertificateChain(chain);
  return reason;
}

// Milliseconds left until `deadline`, for a wait bounded by `timeout_ms` (negative: -1).
int left_ms(int timeout_ms, steady_clock::time_point deadline) {
  if (timeout_ms < 0) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

// A token that SSPI allocated, released with the object.
struct sspi_buffers {
  SecBuffer buffer[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
  SecBufferDesc description{SECBUFFER_VERSION, 2, buffer};
  ~sspi_buffers() {
    for (SecBuffer& b : buffer)
      if (b.pvBuffer != nullptr) FreeContextBuffer(b.pvBuffer);
  }
};

constexpr DWORD context_requests = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                   ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                   ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                   ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;

// How a step over the socket ended.
enum class io { ok, timed_out, interrupted, failed, closed };

class schannel_connection : public connection {
 public:
  schannel_connection(SOCKET s, const settings& with)
      : socket_(s), host_(with.host), pin_(with.pin), timeout_ms_(with.timeout_ms) {
    ip_ = ip_bytes(host_);
    if (ip_.empty()) server_ = wide(host_);
  }
  ~schannel_connection() override {
    if (established_ && !broken_) send_close_notify();
    if (have_context_) DeleteSecurityContext(&context_);
    if (have_credentials_) FreeCredentialsHandle(&credentials_);
    closesocket(socket_);
  }
  schannel_connection(const schannel_connection&) = delete;
  schannel_connection& operator=(const schannel_connection&) = delete;

  handshake_result run_handshake();

  long receive(char* buffer, std::size_t size, int timeout_ms) override;
  std::string error() const override { return error_; }
  // The socket carries records, not the stream: a wait may watch it, nothing may move
  // from it.
  int wait_descriptor() const override { return net::descriptor(socket_); }
  bool buffered() const override;
  bool send(const char* data, std::size_t size) override;
  std::string version() const override { return version_; }

 private:
  // The server name for Schannel: sent as SNI and named in its session cache; null for an
  // IP address, which is never sent.
  const wchar_t* server() const { return ip_.empty() ? server_.c_str() : nullptr; }
  bool acquire_credentials();
  // Runs InitializeSecurityContext until the handshake (or, with `initial` false, the
  // post-handshake exchange that DecryptMessage asked for) is done, reading and sending
  // as it asks. SEC_E_OK, or the failing status with the step's outcome in `step`.
  SECURITY_STATUS negotiate(bool initial, io& step);
  // Sends every byte, each wait for room bounded by the connection's timeout.
  io send_raw(const char* data, std::size_t size);
  // Appends what the socket has to the encrypted input, waiting at most `timeout_ms`.
  io read_more(int timeout_ms);
  // Decrypts the next record in the encrypted input into the plain text: ok (maybe with
  // no plain text), timed_out when a record is incomplete, closed after close_notify,
  // failed with the reason in error_.
  io decrypt();
  void send_close_notify();
  std::string handshake_failure(SECURITY_STATUS status, io step) const;

  SOCKET socket_;
  std::string host_;
  std::optional<std::string> pin_;
  int timeout_ms_;
  std::string ip_;
  std::wstring server_;
  CredHandle credentials_{};
  bool have_credentials_ = false;
  CtxtHandle context_{};
  bool have_context_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string version_;
  std::string encrypted_;  // received, not yet decrypted
  std::string plain_;      // decrypted, not yet taken
  std::size_t plain_taken_ = 0;
  std::string first_bytes_;  // the first bytes received, to recognise a plain-HTTP answer
  bool established_ = false;
  bool ended_ = false;   // close_notify or the TCP close arrived
  bool broken_ = false;  // a fatal error: no close_notify may follow
  int socket_error_ = 0;
  std::string error_;
};

bool schannel_connection::acquire_credentials() {
  // The server's certificate is checked here, after the handshake, by the pin or by the
  // chain engine; no client certificate is ever offered.
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.dwFlags = flags;
  current.cTlsParameters = 1;
  current.pTlsParameters = &parameters;
  wchar_t package[] = UNISP_NAME_W;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &current, nullptr,
                                nullptr, &credentials_, nullptr);
  if (status != SEC_E_OK) {
    // Systems before Windows 10 1809 know only the older form, and TLS 1.2 as the newest.
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.dwFlags = flags;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &older,
                                       nullptr, nullptr, &credentials_, nullptr);
  }
  if (status != SEC_E_OK) {
    error_ = "cannot set up TLS: " + status_text(status);
    return false;
  }
  have_credentials_ = true;
  return true;
}

io schannel_connection::send_raw(const char* data, std::size_t size) {
  auto deadline = steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  while (size > 0) {
    const int sent =
        ::send(native(socket_), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (sent != SOCKET_ERROR) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
      deadline = steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
      continue;
    }
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code != WSAEWOULDBLOCK) {
      socket_error_ = code;
      return io::failed;
    }
    // FD_WRITE comes when room comes back after this refusal; the slices only guard
    // against room that came between the refusal and the wait.
    const int left = left_ms(timeout_ms_, deadline);
    if (left == 0) return io::timed_out;
    switch (win32::wait_socket(socket_, FD_WRITE | FD_CLOSE, left < 0 || left > 100 ? 100 : left)) {
      case win32::waited::interrupted:
        return io::interrupted;
      case win32::waited::failed:
        socket_error_ = WSAGetLastError();
        return io::failed;
      default:
        break;
    }
  }
  return io::ok;
}

io schannel_connection::read_more(int timeout_ms) {
  constexpr std::size_t chunk = 32768;
  const std::size_t had = encrypted_.size();
  encrypted_.resize(had + chunk);
  net::error why;
  const long got = net::receive(socket_, &encrypted_[had], chunk, timeout_ms, why);
  encrypted_.resize(had + static_cast<std::size_t>(std::max(got, 0L)));
  if (got > 0) {
    if (first_bytes_.size() < 5)
      first_bytes_.append(encrypted_, had, std::min<std::size_t>(got, 5 - first_bytes_.size()));
    return io::ok;
  }
  switch (got) {
    case session::closed:
      return io::closed;
    case session::timed_out:
      return io::timed_out;
    case session::interrupted:
      return io::interrupted;
    default:
      socket_error_ = why.code;
      return io::failed;
  }
}

SECURITY_STATUS schannel_connection::negotiate(bool initial, io& step) {
  bool first_call = initial;
  // After DecryptMessage's request, Schannel first takes what is buffered, even nothing.
  bool need_input = false;
  for (;;) {
    step = io::ok;
    if (need_input) {
      step = read_more(timeout_ms_);
      if (step != io::ok) return SEC_E_INTERNAL_ERROR;
    }
    SecBuffer input[2] = {
        {static_cast<unsigned long>(encrypted_.size()), SECBUFFER_TOKEN, &encrypted_[0]},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc input_description{SECBUFFER_VERSION, 2, input};
    sspi_buffers output;
    ULONG granted = 0;
    wchar_t* name = const_cast<wchar_t*>(server());
    const SECURITY_STATUS status = InitializeSecurityContextW(
        &credentials_, first_call ? nullptr : &context_, name, context_requests, 0, 0,
        first_call ? nullptr : &input_description, 0, first_call ? &context_ : nullptr,
        &output.description, &granted, nullptr);
    if (first_call && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) have_context_ = true;
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      need_input = true;
      continue;
    }
    // A token to send: the next handshake message, or on failure the alert that tells the
    // server why.
    if (output.buffer[0].cbBuffer > 0 && output.buffer[0].pvBuffer != nullptr) {
      const io sent =
          send_raw(static_cast<const char*>(output.buffer[0].pvBuffer), output.buffer[0].cbBuffer);
      if (sent != io::ok && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) {
        step = sent;
        return SEC_E_INTERNAL_ERROR;
      }
    }
    if (!first_call) {
      // What follows the messages just taken: more handshake, or the first application data.
      if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer > 0)
        encrypted_.erase(0, encrypted_.size() - input[1].cbBuffer);
      else
        encrypted_.clear();
    }
    first_call = false;
    if (status == SEC_E_OK) return status;
    if (status != SEC_I_CONTINUE_NEEDED && status != SEC_I_INCOMPLETE_CREDENTIALS) return status;
    need_input = encrypted_.empty();
  }
}

std::string schannel_connection::handshake_failure(SECURITY_STATUS status, io step) const {
  if (first_bytes_.compare(0, 5, "HTTP/") == 0)
    return "the server answered in plain HTTP, not in TLS";
  switch (step) {
    case io::timed_out:
      return win32::error_text(WSAETIMEDOUT);
    case io::interrupted:
      return "interrupted";
    case io::failed:
      return win32::error_text(static_cast<unsigned long>(socket_error_));
    case io::closed:
      return "the server closed the connection during the TLS handshake";
    case io::ok:
      break;
  }
  return "TLS error: " + status_text(status);
}

handshake_result schannel_connection::run_handshake() {
  handshake_result result;
  if (!acquire_credentials()) {
    result.reason = error_;
    return result;
  }
  io step = io::ok;
  const SECURITY_STATUS status = negotiate(true, step);
  if (status != SEC_E_OK) {
    result.how = step == io::interrupted ? handshake_result::interrupted : handshake_result::failed;
    result.reason = handshake_failure(status, step);
    return result;
  }
  PCCERT_CONTEXT certificate = nullptr;
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) !=
          SEC_E_OK ||
      certificate == nullptr) {
    result.reason = "the server sent no certificate";
    return result;
  }
  result.fingerprint = sha256_of(certificate->pbCertEncoded, certificate->cbCertEncoded);
  if (result.fingerprint.empty()) {
    result.reason = "cannot compute the certificate's fingerprint";
  } else if (pin_) {
    // With a pin, the digest alone decides.
    result.how =
        result.fingerprint == *pin_ ? handshake_result::ok : handshake_result::pin_mismatch;
  } else {
    result.reason = untrusted_reason(certificate, server(), ip_);
    result.how = result.reason.empty() ? handshake_result::ok : handshake_result::not_trusted;
  }
  CertFreeCertificateContext(certificate);
  if (result.how != handshake_result::ok) return result;

  SecPkgContext_ConnectionInfo connection_info{};
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection_info) ==
      SEC_E_OK) {
    if (connection_info.dwProtocol & SP_PROT_TLS1_3_CLIENT)
      version_ = "TLSv1.3";
    else if (connection_info.dwProtocol & SP_PROT_TLS1_2_CLIENT)
      version_ = "TLSv1.2";
  }
  if (version_.empty()) {
    // The credentials allow nothing older, but not every system honours that (Wine
    // ignores the disabled protocols): the session is refused before it carries anything.
    result.how = handshake_result::failed;
    result.reason = "TLS error: the server's protocol is older than TLS 1.2";
    return result;
  }
  const SECURITY_STATUS sized =
      QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (sized != SEC_E_OK) {
    result.how = handshake_result::failed;
    result.reason = "TLS error: " + status_text(sized);
    return result;
  }
  established_ = true;
  return result;
}

io schannel_connection::decrypt() {
  if (encrypted_.empty()) return io::timed_out;
  SecBuffer buffers[4] = {
      {static_cast<unsigned long>(encrypted_.size()), SECBUFFER_DATA, &encrypted_[0]},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
  const SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) return io::timed_out;
  if (status == SEC_I_CONTEXT_EXPIRED) {
    ended_ = true;
    return io::closed;
  }
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
    error_ = "TLS error: " + status_text(status);
    broken_ = true;
    return io::failed;
  }
  plain_.clear();
  plain_taken_ = 0;
  std::size_t extra = 0;
  for (const SecBuffer& b : buffers) {
    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
      plain_.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
    else if (b.BufferType == SECBUFFER_EXTRA)
      extra = b.cbBuffer;
  }
  encrypted_.erase(0, encrypted_.size() - extra);
  if (status == SEC_I_RENEGOTIATE) {
    // A post-handshake message of TLS 1.3 (a session ticket, a key update): Schannel takes
    // it through the handshake call, with what follows it as input.
    io step = io::ok;
    const SECURITY_STATUS renewed = negotiate(false, step);
    if (renewed != SEC_E_OK) {
      if (step == io::interrupted) return step;
      error_ = handshake_failure(renewed, step);
      broken_ = true;
      return io::failed;
    }
  }
  return io::ok;
}

long schannel_connection::receive(char* buffer, std::size_t size, int timeout_ms) {
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (win32::interrupt_pending()) return session::interrupted;
    if (plain_taken_ < plain_.size()) {
      const std::size_t n = std::min(size, plain_.size() - plain_taken_);
      std::memcpy(buffer, plain_.data() + plain_taken_, n);
      plain_taken_ += n;
      return static_cast<long>(n);
    }
    if (broken_) return session::failed;
    if (ended_) return session::closed;
    switch (decrypt()) {
      case io::ok:
        continue;
      case io::closed:
        return session::closed;
      case io::failed:
        return session::failed;
      case io::interrupted:
        return session::interrupted;
      default:
        break;
    }
    switch (read_more(left_ms(timeout_ms, deadline))) {
      case io::ok:
        continue;
      case io::closed:
        // A TCP close without close_notify: the router's end of the stream.
        ended_ = true;
        return session::closed;
      case io::timed_out:
        return session::timed_out;
      case io::interrupted:
        return session::interrupted;
      case io::failed:
        error_ = win32::error_text(static_cast<unsigned long>(socket_error_));
        broken_ = true;
        return session::failed;
    }
  }
}

bool schannel_connection::buffered() const {
  // An end or a failure seen already is for the next receive to tell.
  if (plain_taken_ < plain_.size() || broken_ || ended_) return true;
  // A whole record that has arrived but is not decrypted yet would not wake a wait on the
  // socket either. Part of one does not count: the rest of it wakes the wait.
  constexpr std::size_t record_header = 5;
  if (encrypted_.size() < record_header) return false;
  const auto byte = [this](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(encrypted_[at]));
  };
  return encrypted_.size() >= record_header + (byte(3) << 8 | byte(4));
}

bool schannel_connection::send(const char* data, std::size_t size) {
  std::string record;
  while (size > 0) {
    const std::size_t part = std::min<std::size_t>(size, sizes_.cbMaximumMessage);
    record.assign(sizes_.cbHeader + part + sizes_.cbTrailer, '\0');
    std::memcpy(&record[sizes_.cbHeader], data, part);
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, &record[0]},
        {static_cast<unsigned long>(part), SECBUFFER_DATA, &record[sizes_.cbHeader]},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, &record[sizes_.cbHeader + part]},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &description, 0);
    if (status != SEC_E_OK) {
      error_ = "TLS error: " + status_text(status);
      broken_ = true;
      return false;
    }
    // The trailer may come out shorter than its room.
    const std::size_t whole = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    switch (send_raw(record.data(), whole)) {
      case io::ok:
        break;
      case io::interrupted:
        error_ = "interrupted";
        return false;
      case io::timed_out:
        error_ = win32::error_text(WSAETIMEDOUT);
        return false;
      default:
        error_ = win32::error_text(static_cast<unsigned long>(socket_error_));
        broken_ = true;
        return false;
    }
    data += part;
    size -= part;
  }
  return true;
}

void schannel_connection::send_close_notify() {
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc control_description{SECBUFFER_VERSION, 1, &control};
  if (ApplyControlToken(&context_, &control_description) != SEC_E_OK) return;
  sspi_buffers output;
  ULONG granted = 0;
  const SECURITY_STATUS status = InitializeSecurityContextW(
      &credentials_, &context_, const_cast<wchar_t*>(server()), context_requests, 0, 0, nullptr, 0,
      nullptr, &output.description, &granted, nullptr);
  // One try, without waiting for room or for the peer's answer.
  if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && output.buffer[0].cbBuffer > 0)
    ::send(native(socket_), static_cast<const char*>(output.buffer[0].pvBuffer),
           static_cast<int>(output.buffer[0].cbBuffer), 0);
}

}  // namespace

handshake_result handshake(SOCKET s, const settings& with) {
  auto link = std::make_unique<schannel_connection>(s, with);
  handshake_result result = link->run_handshake();
  if (result.how == handshake_result::ok) result.open = std::move(link);
  return result;
}

}  // namespace capsiphon::tls
