// Logging into the router and starting a capture, over connections that the front end provides.
//
// The session prints nothing: it tells a reporter what happens, and returns results.
#pragma once

#include <memory>
#include <optional>
#include <string>


namespace capsiphon::session {

// The outcome of receiving from a connection, as the platform's sockets report it.
enum receive_status : long {
  closed = 0,        // the peer closed the connection
  failed = -1,       // the receive failed; see error()
  timed_out = -2,    // nothing arrived in time (with no time at all: nothing was there)
  interrupted = -3,  // the run was interrupted
};

// An open connection to the router, closed when the object goes: what the login reads
// its replies from, and what the capture engine reads a capture's stream from.
class connection {
 public:
  virtual ~connection() = default;
  // Takes what has arrived, up to `size` bytes, waiting at most `timeout_ms` for
  // something to arrive (0: not at all, which is how the engine reads; negative: without
  // limit). Returns the count (> 0) or a receive_status.
  virtual long receive(char* buffer, std::size_t size, int timeout_ms) = 0;
  // The system's text for the latest failure.
  virtual std::string error() const = 0;
  // The system's handle of the connection, for moving data without copying; -1 if none.
  virtual int descriptor() const { return -1; }
  // The handle that a wait for arriving data may watch (a TLS connection has one, but
  // nothing to move from); -1 if none.
  virtual int wait_descriptor() const { return descriptor(); }
  // True while received data waits in the connection itself, where a wait on
  // wait_descriptor() does not see it.
  virtual bool buffered() const { return false; }
};

// The requests of a capture, each sent over a connection of its own.
enum class stage { challenge, login, capture, logout };

// Why a request could not be sent.
struct send_failure {
  enum class kind {
    malformed,       // the router's address cannot be read
    unresolved,      // its name does not resolve
    socket_refused,  // the system gave no socket
    unreachable,     // no address answered (or the run was interrupted meanwhile)
    send_failed,     // connected, but the request did not go out
    tls_refused,     // the TLS handshake opened no session (untrusted, another pin, no TLS)
  };
  kind how = kind::unreachable;
  // The system's text for it; for tls_refused the whole reason, as the TLS layer words it.
  std::string why;
};

// How the session reaches the router.
class channel {
 public:
  virtual ~channel() = default;
  // Connects, sends `request` whole and returns the connection with its reply unread;
  // null after a failure, which `failed` describes.
  virtual std::unique_ptr<connection> send(stage at, const std::string& request,
                                           send_failure& failed) = 0;
};

// What the session tells its front end, in the order it happens. Secrets arrive masked.
class reporter {
 public:
  virtual ~reporter() = default;
  // A request is about to go out; `shown` is its text with every secret masked.
  virtual void sending(stage, const std::string& /*shown*/) {}
  // It went out over a new connection, or it could not.
  virtual void sent(stage) {}
  virtual void send_failed(stage, const send_failure&) {}
  virtual void challenge(const std::string&) {}
  // The user name the login gives, when it gives one.
  virtual void user(const std::string&) {}
  // The router blocks logins for `seconds`; `waiting` when the session waits it out.
  virtual void blocked(unsigned /*seconds*/, bool /*waiting*/) {}
  // The response to the challenge has been computed.
  virtual void response_ready() {}
  virtual void session_id(const std::string& /*masked*/) {}
  // A reply without a usable value; the reply's text as it arrived.
  virtual void unexpected_answer(const std::string&) {}
  // Nothing came back to the request within `seconds`.
  virtual void no_answer(unsigned /*seconds*/) {}
  // The router refused the login (the all-zero session id).
  virtual void refused() {}
  // The password cannot be converted whole; nothing was sent.
  virtual void password_unusable() {}
  // The capture request has gone out.
  virtual void capture_requested() {}
  // The system could not compute the response.
  virtual void derivation_failed() {}
};

enum class result {
  ok,
  password_unusable,  // the password cannot be converted whole; nothing was sent
  not_sent,           // a connection or a send failed (the reporter heard why)
  unexpected_answer,  // a reply without the expected value, or with a malformed one
  no_answer,          // nothing came back within the reply's wait
  refused,            // wrong password or user
  blocked,            // the router kept refusing logins for a while
  interrupted,        // the run was interrupted while waiting out a block or deriving
  derivation_failed,  // the system's key derivation failed
};

// How often a block time is waited out before the login gives up, and the longest
// block worth waiting for.
inline constexpr int max_block_waits = 2;
inline constexpr unsigned max_block_wait_s = 3600;

// How long a connection to the router may take to open, for the login and the capture
// requests: a router that drops connection attempts is reported after this, not after the
// system's own retries (two minutes and more).
inline constexpr int connect_timeout_ms = 10000;

// How long each login reply may take before the login gives up.
inline constexpr int reply_timeout_ms = 30000;

// The wait that a setting meant for tests asks for instead of `usual` (the environment
// variables CAPSIPHON_CONNECT_WAIT_MS and CAPSIPHON_REPLY_WAIT_MS for the two above): whole
// milliseconds from 1 to 600000; anything else, or none, keeps `usual`.
int wait_setting_ms(const std::optional<std::string>& setting, int usual);

// What the login needs besides the channel.
struct login_options {
  std::string user;  // empty: the user the router preselects
  std::string password;
  // The key derivation for PBKDF2 challenges: PBKDF2-HMAC-SHA256 of password and salt
  // bytes, "" when it fails or when `stop` (given `interrupted`) returned true, which it
  // asks every few milliseconds.
  std::string (*pbkdf2)(const std::string& password, const std::string& salt, unsigned iterations,
                        bool (*stop)()) = nullptr;
  // Sleeps `ms` milliseconds; false when the run was interrupted meanwhile.
  bool (*pause)(int ms) = nullptr;
  // True once the run has been interrupted: a derivation under way then ends early (a
  // challenge may ask for seconds of it) and the login ends with `interrupted`.
  bool (*interrupted)() = nullptr;
  // How long each login reply may take.
  int reply_timeout_ms = session::reply_timeout_ms;
};

// The most of a login reply that is kept: far more than a router's reply with its whole
// user list, and a bound on what a hostile device can make the login hold.
inline constexpr std::size_t max_reply_size = 1 << 20;

// How the receipt of a login reply ended.
enum class reply_end {
  whole,        // its </SessionInfo> came, or a NUL byte, or the limit
  closed,       // the router closed the connection
  timed_out,    // the wait ran out
  interrupted,  // the run was interrupted
  failed,       // the receive failed
};

struct reply {
  std::string text;
  reply_end how = reply_end::whole;
};

// Receives a login reply until its `</SessionInfo>` has arrived, the router closes, `limit`
// bytes have arrived, `timeout_ms` is up or the run is interrupted, whichever comes first,
// however the reply is cut into pieces. The text ends at the first NUL byte, after the
// first `</SessionInfo>` and after `limit` bytes, so that it is the same for every way the
// reply arrives.
reply receive_reply(connection& from, int timeout_ms, std::size_t limit = max_reply_size);

struct login_result {
  result how = result::ok;
  std::string sid;  // the session id, when how is ok
};

// Fetches a challenge (waiting out a block time), answers it with the password and
// returns the session id.
login_result login(channel& router, const login_options& options, reporter& report);

// Sends the request that starts the capture `query` for the session `sid`. Returns the
// connection with the reply unread, or null (not_sent: the reporter heard why, and
// `failed` says it).
std::unique_ptr<connection> start_capture(channel& router, const std::string& query,
                                          const std::string& sid, reporter& report,
                                          send_failure& failed);

// Ends the session: sends the logout request and reads its reply for at most
// `timeout_ms`. Quiet: nothing is reported, whatever happens.
void logout(channel& router, const std::string& sid, int timeout_ms);

}  // namespace capsiphon::session
