// The capture call: log in, start the router's capture, relay it into Wireshark's pipe, log out.
#include "extcap/capture.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/driver.h"
#include "core/header_scan.h"
#include "core/relay.h"
#include "core/resume.h"
#include "core/session.h"
#include "core/session_text.h"
#include "core/text_codec.h"
#include "extcap/interface_text.h"
#include "platform/capture_pipe.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/relay_wait.h"
#include "version.h"

namespace capsiphon::extcap {
namespace {

// Large moves keep the number of system calls per megabyte low; the relay holds one
// read's worth at most, and on Linux moves the body inside the kernel.
constexpr std::size_t read_size = 1 << 20;
// With several captures each read is parsed and copied into the merge: reads of this size
// keep that in the caches.
constexpr std::size_t several_read_size = 64 * 1024;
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

// True when the reply's status line says 200.
bool answered_ok(const std::string& reply) {
  status_line status;
  status.feed(reply.data(), reply.size());
  return status.ok();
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
class reason : public driver::events {
 public:
  explicit reason(std::string router) : router_(std::move(router)) {}
  void sending(session::stage at, const std::string&) override { last_ = at; }
  void user(const std::string& name) override { user_ = name; }
  void blocked(unsigned seconds, bool) override { blocked_ = seconds; }
  void unexpected_answer(const std::string& reply) override {
    const std::string request = std::string(request_name(last_)) + " request";
    if (reply.empty()) {
      line_ = "the router at " + router_ + " did not answer the " + request;
    } else if (!answered_ok(reply)) {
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
    case relay::ending::header_endless:
      return "the router at " + shown + " sent a capture header that did not end";
    case relay::ending::receive_failed:
      return "receiving the capture from the router at " + shown + " failed: " + out.detail;
    case relay::ending::write_failed:
      return "moving the capture into Wireshark's pipe failed: " + out.detail;
  }
  return "";
}

}  // namespace

int refuse_capture(const std::string& why, const std::string& fifo) {
  if (process::interrupted() != 0) return 0;
  if (!why.empty()) report(why);
  capture_pipe::failure ignored;
  capture_pipe::opened_pipe::open(fifo, ignored);
  return 1;
}

namespace {

// The driver's events as the one line that Wireshark shows, and the exit code.
class capture_events : public reason {
 public:
  capture_events(const settings& s, const router_target& target, const net::router_channel& router)
      : reason(target.address), s_(s), target_(target), router_(router) {}

  bool network_needed() override {
    sockets_ = std::make_unique<net::socket_library>();
    return sockets_->code() == 0;
  }

  void ended(const driver::result& r) override {
    if (r.login != session::result::ok) {
      const std::string why =
          sockets_ && sockets_->code() != 0
              ? "cannot start the socket library: error " + std::to_string(sockets_->code())
              : for_login(r.login, router_.error());
      code_ = refuse_capture(why, s_.fifo);
      fifo_done_ = true;
      return;
    }
    switch (r.ended_in) {
      case driver::step::login:
        break;
      case driver::step::capture:
        // A refused one of several captures has been reported as it ended.
        code_ = refuse_capture(r.error == "refused" ? "" : router_.error(), s_.fifo);
        fifo_done_ = true;
        break;
      case driver::step::sink:
        // Without a reason the wait was interrupted: Wireshark stopped before it read.
        if (!r.error.empty()) report(r.error);
        code_ = r.error.empty() ? 0 : 1;
        break;
      case driver::step::relay: {
        std::string why = r.stopped.empty() ? relay_failure(r.relay, target_.address)
                                            : "the capture from the router at " + target_.address +
                                                  " cannot go on: " + r.stopped;
        // With several captures a stream without data is no failure of its own; the
        // captures' failures have been reported each.
        if (!queries_.empty() && r.relay.how == relay::ending::closed) why.clear();
        if (!why.empty()) report(why);
        code_ = why.empty() && r.failed_captures == 0 ? 0 : 1;
        break;
      }
    }
  }

  // Several captures: their queries, to name them in the lines.
  void name_captures(std::vector<std::string> queries) { queries_ = std::move(queries); }

  void capture_ended(std::size_t index, const several::capture_end& end) override {
    const std::string shown = target_.address;
    const std::string which =
        "the capture " + quoted(queries_[index]) + " from the router at " + shown;
    if (end.not_pcap) {
      report(which + " is not pcap: " + end.detail);
      return;
    }
    switch (end.how) {
      case relay::ending::refused:
        report("the router at " + shown + " refused the capture " + quoted(queries_[index]) + ": " +
               quoted(end.detail));
        break;
      case relay::ending::header_cut:
        report(which + " closed before its header ended");
        break;
      case relay::ending::header_endless:
        report(which + " sent a header that did not end");
        break;
      case relay::ending::receive_failed:
        report("receiving " + which + " failed: " + end.detail);
        break;
      default:
        break;
    }
  }

  int code() const { return code_; }
  // The FIFO has been opened and closed again for the reader's sake.
  bool fifo_done() const { return fifo_done_; }

 private:
  bool fifo_done_ = false;
  const settings& s_;
  const router_target& target_;
  const net::router_channel& router_;
  std::unique_ptr<net::socket_library> sockets_;
  std::vector<std::string> queries_;
  int code_ = 1;
};

// Wireshark's FIFO, opened once the capture has started.
class wireshark_fifo : public driver::sink_factory {
 public:
  explicit wireshark_fifo(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<relay::sink> open(std::string& why) override {
    capture_pipe::failure failed;
    std::unique_ptr<relay::sink> pipe = capture_pipe::opened_pipe::open(path_, failed);
    why = failed.what;
    tried_ = true;
    return pipe;
  }
  bool tried() const { return tried_; }

 private:
  bool tried_ = false;
  std::string path_;
};

}  // namespace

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

  driver::options o;
  o.user = target->user;
  o.password = *s.password;
  o.query = capture_query(s);
  o.relay.read_size = read_size;
  o.relay.move = true;
  o.logout_reply_ms = logout_reply_ms;
  o.reply_timeout_ms = session::wait_setting_ms(process::environment("CAPSIPHON_REPLY_WAIT_MS"),
                                                session::reply_timeout_ms);
  o.platform.pbkdf2 = crypto::pbkdf2_hmac_sha256;
  o.platform.interrupted = [] { return process::interrupted() != 0; };
  // No pause: a block time is reported at once rather than waited out, since Wireshark
  // would show nothing but a capture that hangs meanwhile.
  o.platform.waiter_for = platform::waiter_for;
  o.platform.finishing = process::finishing;

  // Resuming writes pcapng, so that a gap can be marked and a changed stream header
  // becomes an interface of its own; without it a single stream goes on unchanged.
  o.resume.on = s.resume;
  o.resume.pcapng = true;
  o.resume.base_wait_ms = resume::base_wait_ms(process::environment("CAPSIPHON_RESUME_WAIT_MS"));
  o.resume.pause = process::pause;
  o.resume.address = target->address;

  net::router_channel router(
      target->address,
      session::wait_setting_ms(process::environment("CAPSIPHON_CONNECT_WAIT_MS"),
                               session::connect_timeout_ms),
      target->pin);
  net::router_channel quiet(target->address, logout_connect_ms, target->pin);
  capture_events events(s, *target, router);
  wireshark_fifo fifo(s.fifo);
  const std::vector<std::string> queries = capture_queries(s);
  if (queries.size() == 1) {
    no_progress nothing;
    driver::run(router, quiet, fifo, events, nothing, o);
    return events.code();
  }
  // Several interfaces: one pcapng stream, merged by time.
  driver::several_options several = driver::several_for(
      queries, target->address, several_read_size, process::environment("CAPSIPHON_MERGE_WAIT_MS"));
  several.wait = platform::wait_several;
  events.name_captures(queries);
  driver::run_several(router, quiet, fifo, events, o, several);
  // Every capture ended before the stream began: the reader still waits for the FIFO.
  if (!fifo.tried() && !events.fifo_done()) refuse_capture("", s.fifo);
  return events.code();
}

}  // namespace capsiphon::extcap
