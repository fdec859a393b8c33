// The capture call: log in, start the router's capture, relay it into Wireshark's pipe, log out.
#include "extcap/capture.h"

#include <cstdio>
#include <memory>

#include "core/relay.h"
#include "core/session.h"
#include "core/session_text.h"
#include "core/text_codec.h"
#include "extcap/interface_text.h"
#include "extcap/logout.h"
#include "extcap/router_channel.h"
#include "platform/capture_pipe.h"
#include "platform/net.h"
#include "platform/process.h"

namespace capsiphon::extcap {
namespace {

// Large reads keep the number of system calls per megabyte low; the relay holds one.
constexpr std::size_t read_size = 64 * 1024;
// Router text quoted in a message is cut to this length.
constexpr std::size_t quoted_limit = 160;

// Wireshark shows the stream itself; there is nobody to tell about its progress.
class no_progress : public relay::observer {
 public:
  void chunk(std::size_t, int, std::int64_t) override {}
};

// Remembers which request the session sent last, so that a failure can name it.
class quiet_reporter : public session::reporter {
 public:
  void sending(session::stage at, const std::string&) override { last_ = at; }
  session::stage last() const { return last_; }

 private:
  session::stage last_ = session::stage::challenge;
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

// The one place where the capture body is carried into the pipe, so that another way of
// carrying it (such as splicing from the socket into the FIFO) replaces just this.
relay::outcome relay_body(session::connection& stream, relay::sink& pipe) {
  session::capture_source source(stream);
  no_progress quiet;
  return relay::run(source, pipe, read_size, quiet);
}

void report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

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
    case session::stage::capture:
      return "capture";
  }
  return "";
}

bool status_is_ok(const std::string& reply) {
  const std::size_t space = reply.find(' ');
  return reply.rfind("HTTP/", 0) == 0 && space != std::string::npos &&
         reply.compare(space + 1, 3, "200") == 0;
}

// Why a login reply was of no use, without quoting any value from it.
std::string unexpected_answer(const std::string& reply, session::stage at,
                              const std::string& router) {
  const std::string request = std::string(request_name(at)) + " request";
  const std::string tag = at == session::stage::challenge ? "<Challenge>" : "<SID>";
  if (reply.empty()) return "the router at " + router + " did not answer the " + request;
  if (!status_is_ok(reply))
    return "the router at " + router + " answered the " + request + " with " + quoted(reply);
  if (!session::value_after(reply, tag))
    return "unexpected answer from the router at " + router + " to the " + request + ": no " + tag +
           " in it";
  return "unexpected answer from the router at " + router + " to the " + request +
         ": a malformed " + tag + " value";
}

// The seconds for which the router refuses logins, as a reply states them; 0 when none.
unsigned long block_time(const std::string& reply) {
  const std::optional<std::string> value = session::value_after(reply, "<BlockTime>");
  if (!value || value->empty() || value->size() > 9 ||
      value->find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stoul(*value);
}

std::string refusal(const router_channel& router, const std::string& shown) {
  unsigned long blocked = block_time(router.reply(session::stage::login));
  if (blocked == 0) blocked = block_time(router.reply(session::stage::challenge));
  if (blocked > 0)
    return "the router at " + shown + " blocks logins for " + std::to_string(blocked) +
           " seconds after failed ones: wait, then check the password";
  if (router.user_sent().empty())
    return "the router at " + shown +
           " refused the login: wrong password (or it needs a user name: set --user)";
  return "the router at " + shown + " refused the login as user " + router.user_sent() +
         ": wrong password or user name";
}

std::string login_failure(const session::login_result& login, const router_channel& router,
                          const quiet_reporter& reported, const std::string& shown) {
  switch (login.how) {
    case session::result::password_unusable:
      return "the password cannot be used: it is not UTF-8 text, or it is too long";
    case session::result::not_sent:
      return router.failure();
    case session::result::unexpected_answer:
      return unexpected_answer(router.reply(reported.last()), reported.last(), shown);
    case session::result::refused:
      return refusal(router, shown);
    case session::result::ok:
      break;
  }
  return "";
}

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
      return "writing into Wireshark's pipe failed: " + out.detail;
  }
  return "";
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

  router_channel router(*session::split_address(target->address), target->address, target->user);
  quiet_reporter reported;
  const session::login_result login = session::login(router, *s.password, reported);
  if (login.how != session::result::ok)
    return refuse_capture(login_failure(login, router, reported, target->address), s.fifo);

  std::unique_ptr<session::connection> stream =
      session::start_capture(router, capture_query(s), login.sid, reported);
  if (!stream) {
    const int code = refuse_capture(router.failure(), s.fifo);
    logout(router, login.sid);
    return code;
  }

  std::string pipe_error;
  std::unique_ptr<relay::sink> pipe = capture_pipe::open_existing(s.fifo, pipe_error);
  if (!pipe) {
    stream.reset();
    // Without an error the wait was interrupted: Wireshark stopped before it read.
    if (!pipe_error.empty()) report(pipe_error);
    logout(router, login.sid);
    return pipe_error.empty() ? 0 : 1;
  }

  const relay::outcome out = relay_body(*stream, *pipe);
  stream.reset();
  // The reason goes out while the pipe is still open: Wireshark collects standard
  // error when the capture ends, which closing the pipe brings about.
  const std::string why = relay_failure(out, target->address);
  if (!why.empty()) report(why);
  pipe.reset();
  logout(router, login.sid);
  return why.empty() ? 0 : 1;
}

}  // namespace capsiphon::extcap
