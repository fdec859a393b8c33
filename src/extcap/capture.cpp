// The capture call: log in, start the router's capture, relay it into Wireshark's pipe, log out.
#include "extcap/capture.h"

#include <cstdio>
#include <memory>

#include "core/relay.h"
#include "core/session.h"
#include "core/session_text.h"
#include "core/text_codec.h"
#include "extcap/interface_text.h"
#include "platform/capture_pipe.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/process.h"

namespace capsiphon::extcap {
namespace {

// Large moves keep the number of system calls per megabyte low; the relay holds one
// read's worth at most, and on Linux moves the body inside the kernel.
constexpr std::size_t read_size = 1 << 20;
// Router text quoted in a message is cut to this length.
constexpr std::size_t quoted_limit = 160;
// The logout after the capture: bounded in all, so that Wireshark's stop is quick.
constexpr int logout_connect_ms = 1000;
constexpr int logout_reply_ms = 1000;

// Wireshark shows the stream itself; there is nobody to tell about its progress.
class no_progress : public relay::observer {
 public:
  void chunk(std::size_t, int, std::int64_t) override {}
};

// Router text as it may appear in a message: one line, no control bytes, not too long.
std::string quoted(const std::string& text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  if (line.size() > quoted_limit) line = line.substr(0, quoted_limit) + "...";
  return console_text(line, false);
}

const char* request_name(session::stage at) {
  switch (at) {
    case session::stage::challenge:
      return "challenge";
    case session::stage::login:
      return "login";
    default:
      return "capture";
  }
}

// Keeps what the session reports, to name the cause of a failure in one line.
class reason : public session::reporter {
 public:
  explicit reason(std::string router) : router_(std::move(router)) {}
  void sending(session::stage at, const std::string&) override { last_ = at; }
  void user(const std::string& name) override { user_ = name; }
  void blocked(unsigned seconds, bool) override { blocked_ = seconds; }
  void unexpected_answer(const std::string& reply) override {
    const std::string request = std::string(request_name(last_)) + " request";
    if (reply.empty()) {
      line_ = "the router at " + router_ + " did not answer the " + request;
    } else if (const std::size_t space = reply.find(' '); reply.rfind("HTTP/", 0) != 0 ||
                                                          space == std::string::npos ||
                                                          reply.compare(space + 1, 3, "200") != 0) {
      line_ = "the router at " + router_ + " answered the " + request + " with " + quoted(reply);
    } else {
      const char* tag = last_ == session::stage::challenge ? "<Challenge>" : "<SID>";
      line_ = "unexpected answer from the router at " + router_ + " to the " + request + ": " +
              (session::value_after(reply, tag) ? std::string("a malformed ") + tag + " value"
                                                : std::string("no ") + tag + " in it");
    }
  }
  void refused() override {
    line_ = user_.empty() ? "the router at " + router_ +
                                " refused the login: wrong password (or it needs a user name: "
                                "set --user)"
                          : "the router at " + router_ + " refused the login as user " +
                                quoted(user_) + ": wrong password or user name";
  }
  void password_unusable() override {
    line_ = "the password cannot be used: it is not UTF-8 text, or it is too long";
  }
  void derivation_failed() override { line_ = "the system could not compute the PBKDF2 response"; }

  // The line for a failed login, given the channel's word on a connection that failed.
  std::string for_login(session::result how, const std::string& channel_error) const {
    if (how == session::result::not_sent) return channel_error;
    if (blocked_ > 0)
      return "the router at " + router_ + " blocks logins for " + std::to_string(blocked_) +
             " seconds after failed ones: wait, then check the password";
    return line_;
  }

 private:
  std::string router_;
  session::stage last_ = session::stage::challenge;
  std::string user_;
  unsigned blocked_ = 0;
  std::string line_;
};

// The socket library for the run's length (Winsock needs it; POSIX has nothing to start).
class socket_library {
 public:
  socket_library() : code_(WSAStartup(0x0202, &data_)) {}
  ~socket_library() {
    if (code_ == 0) WSACleanup();
  }
  socket_library(const socket_library&) = delete;
  socket_library& operator=(const socket_library&) = delete;
  int code() const { return code_; }

 private:
  WSADATA data_;
  int code_;
};

void report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// What went wrong in the relay, or "" for an ending that is no failure.
std::string relay_failure(const relay::outcome& out, const std::string& shown) {
  switch (out.how) {
    case relay::ending::closed:
      if (out.written > 0) return "";
      return "the router at " + shown + " ended the capture without sending any data";
    case relay::ending::interrupted:
    case relay::ending::reader_gone:
      return "";
    case relay::ending::refused:
      return "the router at " + shown + " refused the capture: " + quoted(out.detail);
    case relay::ending::header_cut:
      return "the router at " + shown + " closed the capture before its header ended";
    case relay::ending::receive_failed:
      return "receiving the capture from the router at " + shown + " failed: " + out.detail;
    case relay::ending::write_failed:
      return "moving the capture into Wireshark's pipe failed: " + out.detail;
  }
  return "";
}

// Ends the session, also after Wireshark's stop signal, within a bounded time.
void log_out(const std::string& address, const std::string& sid) {
  process::finishing();
  net::router_channel router(address, logout_connect_ms);
  session::logout(router, sid, logout_reply_ms);
}

}  // namespace

int refuse_capture(const std::string& why, const std::string& fifo) {
  if (process::interrupted() != 0) return 0;
  report(why);
  std::string ignored;
  capture_pipe::open_existing(fifo, ignored);
  return 1;
}

int capture(const settings& s) {
  // Wireshark stops a capture with SIGTERM: from here on it ends the waits instead of
  // the process, so that the session is still logged out.
  process::catch_interrupts();

  if (const std::string why = filter_refusal(s.capture_filter.value_or("")); !why.empty())
    return refuse_capture(why, s.fifo);
  std::string error;
  const std::optional<router_target> target = target_of(s, error);
  if (!target) return refuse_capture(error, s.fifo);
  if (!s.password)
    return refuse_capture(
        "no password: give --password, or set CAPSIPHON_PASSWORD (tshark cannot pass a "
        "password option)",
        s.fifo);
  const socket_library sockets;
  if (sockets.code() != 0)
    return refuse_capture(
        "cannot start the socket library: error " + std::to_string(sockets.code()), s.fifo);

  net::router_channel router(target->address, session::connect_timeout_ms);
  reason why_not(target->address);
  session::login_options options;
  options.user = target->user;
  options.password = *s.password;
  options.pbkdf2 = crypto::pbkdf2_hmac_sha256;
  options.interrupted = [] { return process::interrupted() != 0; };
  // No pause: a block time is reported at once rather than waited out, since Wireshark
  // would show nothing but a capture that hangs meanwhile.
  const session::login_result login = session::login(router, options, why_not);
  if (login.how != session::result::ok)
    return refuse_capture(why_not.for_login(login.how, router.error()), s.fifo);

  std::unique_ptr<session::connection> stream =
      session::start_capture(router, capture_query(s), login.sid, why_not);
  if (!stream) {
    const int code = refuse_capture(router.error(), s.fifo);
    log_out(target->address, login.sid);
    return code;
  }

  std::string pipe_error;
  std::unique_ptr<relay::sink> pipe = capture_pipe::open_existing(s.fifo, pipe_error);
  if (!pipe) {
    stream.reset();
    // Without an error the wait was interrupted: Wireshark stopped before it read.
    if (!pipe_error.empty()) report(pipe_error);
    log_out(target->address, login.sid);
    return pipe_error.empty() ? 0 : 1;
  }

  session::capture_source source(*stream);
  no_progress quiet;
  const relay::outcome out = relay::run(source, *pipe, read_size, quiet, true);
  stream.reset();
  // The reason goes out while the pipe is still open: Wireshark collects standard
  // error when the capture ends, which closing the pipe brings about.
  const std::string why = relay_failure(out, target->address);
  if (!why.empty()) report(why);
  pipe.reset();
  log_out(target->address, login.sid);
  return why.empty() ? 0 : 1;
}

}  // namespace capsiphon::extcap
