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
#include "core/several.h"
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
// How long the end of the run gives its last messages to reach Wireshark's window.
constexpr int last_words_ms = 500;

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
                                "fill in the User name)"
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

wireshark_side::wireshark_side(const settings& s)
    : opening_(capture_pipe::pipe_opening::begin(s.fifo)),
      view_(open_run_view(s.control_in, s.control_out)) {}

wireshark_side::~wireshark_side() { view_->finish(last_words_ms); }

std::unique_ptr<relay::sink> wireshark_side::take_pipe(std::string& why) {
  taken_ = true;
  capture_pipe::failure failed;
  std::unique_ptr<relay::sink> pipe = opening_->take(failed);
  why = failed.what;
  return pipe;
}

void wireshark_side::fail(const std::string& why) {
  report(why);
  view_->log("error - " + why);
  view_->status("capsiphon: error - " + why);
  view_->error(why);
}

int wireshark_side::refuse(const std::string& why) {
  if (process::interrupted() != 0) return 0;
  if (!why.empty()) fail(why);
  // Wireshark closes the control pipes once the capture has ended: the dialog goes first.
  view_->finish(last_words_ms);
  std::string ignored;
  take_pipe(ignored);
  return 1;
}

namespace {

// The console's label of each request, as the log window shows it.
const char* request_label(session::stage at) {
  switch (at) {
    case session::stage::challenge:
      return "2. get challenge: ";
    case session::stage::login:
      return "3. get sid: ";
    default:
      return "4. start capture: ";
  }
}

// A request as the log window shows it: without the blank line that ends it.
std::string one_line(const std::string& request) {
  return request.substr(0, request.find_last_not_of("\r\n") + 1);
}

// The driver's events as the one line that Wireshark shows when the capture ends, the
// exit code, and the run's phases and steps for Wireshark's status bar and log window.
class capture_events : public reason {
 public:
  capture_events(const router_target& target, const net::router_channel& router,
                 wireshark_side& wireshark)
      : reason(target.address), target_(target), router_(router), wireshark_(wireshark) {}

  // The status bar is Wireshark's own: every message says whose it is.
  void status(const std::string& text) { wireshark_.view().status("capsiphon: " + text); }
  void log(const std::string& line) { wireshark_.view().log(line); }

  void sending(session::stage at, const std::string& shown) override {
    reason::sending(at, shown);
    log(request_label(at) + one_line(shown));
  }
  void challenge(const std::string& value) override { log("challenge=" + quoted(value)); }
  void user(const std::string& name) override {
    reason::user(name);
    log("user=" + quoted(name));
  }
  void blocked(unsigned seconds, bool waiting) override {
    reason::blocked(seconds, waiting);
    log("router blocks logins for " + std::to_string(seconds) + " s");
  }
  void session_id(const std::string& masked) override { log("sid=" + masked); }

  // The capture flows into Wireshark's pipe.
  void running() {
    log("5. Wireshark reads the capture");
    if (names_.size() < 2) {
      status("capture running: " + names_.front());
      return;
    }
    std::string list;
    for (const std::string& name : names_) list += (list.empty() ? "" : ", ") + name;
    status("capture running: " + std::to_string(names_.size()) + " interfaces (" + list + ")");
  }

  void resume_wait(const std::string& why, int seconds) override {
    log("capture " + interrupted(why, seconds));
    status("capture " + interrupted(why, seconds));
  }
  void resumed(unsigned gap_s) override {
    log("capture " + resumed_after(gap_s));
    status("capture " + resumed_after(gap_s));
  }
  void capture_resume_wait(std::size_t index, const std::string& why, int seconds) override {
    log(number(index) + "capture " + interrupted(why, seconds));
    status(which(index) + " " + interrupted(why, seconds));
  }
  void capture_resumed(std::size_t index, unsigned gap_s) override {
    log(number(index) + "capture " + resumed_after(gap_s));
    status(which(index) + " " + resumed_after(gap_s));
  }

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
      code_ = wireshark_.refuse(why);
      return;
    }
    switch (r.ended_in) {
      case driver::step::login:
        break;
      case driver::step::capture:
        // A refused one of several captures has been reported as it ended; it ends the
        // run, so Wireshark shows it as a dialog too.
        if (r.error == "refused") wireshark_.view().error(last_failure_);
        code_ = wireshark_.refuse(r.error == "refused" ? "" : router_.error());
        break;
      case driver::step::sink:
        // Without a reason the wait was interrupted: Wireshark stopped before it read.
        if (!r.error.empty()) wireshark_.fail(r.error);
        code_ = r.error.empty() ? 0 : 1;
        break;
      case driver::step::relay: {
        std::string why = r.stopped.empty() ? relay_failure(r.relay, target_.address)
                                            : "the capture from the router at " + target_.address +
                                                  " cannot go on: " + r.stopped;
        // With several captures a stream without data is no failure of its own; the
        // captures' failures have been reported each.
        if (names_.size() > 1 && r.relay.how == relay::ending::closed) why.clear();
        if (!why.empty())
          wireshark_.fail(why);
        else if (r.relay.how == relay::ending::closed)
          status("the router ended the capture; logging out");
        else
          status("capture stopped; logging out");
        code_ = why.empty() && r.failed_captures == 0 ? 0 : 1;
        break;
      }
    }
  }

  // The captures' queries, to name them in the lines.
  void name_captures(const std::vector<std::string>& queries) {
    names_.clear();
    for (const std::string& query : queries) names_.push_back(several::interface_name(query));
    queries_ = queries;
  }

  void capture_ended(std::size_t index, const several::capture_end& end) override {
    const std::string line = capture_end_line(index, end);
    log(number(index) + (line.empty() ? "the router ended the capture" : "error - " + line));
    status(which(index) + " ended" + (line.empty() ? "" : ": " + line));
    if (line.empty()) return;
    report(line);
    last_failure_ = line;
  }

  int code() const { return code_; }

 private:
  // The line for one of several captures that ended with an error, "" for the router's
  // own end.
  std::string capture_end_line(std::size_t index, const several::capture_end& end) const {
    const std::string shown = target_.address;
    const std::string which =
        "the capture " + quoted(queries_[index]) + " from the router at " + shown;
    if (end.not_pcap) return which + " is not pcap: " + end.detail;
    switch (end.how) {
      case relay::ending::refused:
        return "the router at " + shown + " refused the capture " + quoted(queries_[index]) + ": " +
               quoted(end.detail);
      case relay::ending::header_cut:
        return which + " closed before its header ended";
      case relay::ending::header_endless:
        return which + " sent a header that did not end";
      case relay::ending::receive_failed:
        return "receiving " + which + " failed: " + end.detail;
      default:
        return "";
    }
  }

  static std::string number(std::size_t index) { return "[" + std::to_string(index + 1) + "] "; }
  std::string which(std::size_t index) const {
    return "capture " + std::to_string(index + 1) + " (" + names_[index] + ")";
  }
  // What is said of a capture that resumes, as the console says it after "capture ".
  static std::string interrupted(const std::string& why, int seconds) {
    return "interrupted: " + quoted(why) + " - logging in again in " + std::to_string(seconds) +
           " s";
  }
  static std::string resumed_after(unsigned gap_s) {
    return "resumed after " + std::to_string(gap_s) + " s; packets in between are missing";
  }

  const router_target& target_;
  const net::router_channel& router_;
  wireshark_side& wireshark_;
  std::unique_ptr<net::socket_library> sockets_;
  std::vector<std::string> queries_;
  std::vector<std::string> names_;
  std::string last_failure_;  // of one of several captures
  int code_ = 1;
};

// Wireshark's pipe, handed to the driver once the capture has started.
class wireshark_fifo : public driver::sink_factory {
 public:
  wireshark_fifo(wireshark_side& wireshark, capture_events& events)
      : wireshark_(wireshark), events_(events) {}
  std::unique_ptr<relay::sink> open(std::string& why) override {
    std::unique_ptr<relay::sink> pipe = wireshark_.take_pipe(why);
    if (pipe) events_.running();
    return pipe;
  }

 private:
  wireshark_side& wireshark_;
  capture_events& events_;
};

}  // namespace

int capture(const settings& s, wireshark_side& wireshark) {
  if (const std::string why = filter_refusal(s.capture_filter.value_or("")); !why.empty())
    return wireshark.refuse(why);
  std::string error;
  const std::optional<router_target> target = target_of(s, error);
  if (!target) return wireshark.refuse(error);
  if (!s.password)
    return wireshark.refuse(
        "no password: fill in the Password, or set CAPSIPHON_PASSWORD (tshark cannot pass a "
        "password option)");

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

  // The extcap's messages name the dialog's field, not the option.
  net::router_channel router(
      target->address,
      session::wait_setting_ms(process::environment("CAPSIPHON_CONNECT_WAIT_MS"),
                               session::connect_timeout_ms),
      target->pin, tls::pin_request::field);
  net::router_channel quiet(target->address, logout_connect_ms, target->pin);
  capture_events events(*target, router, wireshark);
  wireshark_fifo fifo(wireshark, events);
  const std::vector<std::string> queries = capture_queries(s);
  events.name_captures(queries);
  std::string names;
  for (const std::string& query : queries) names += " " + several::interface_name(query);
  events.log("capsiphon-extcap " + std::string(version) + ": capture of" + names + " from " +
             target->address);
  events.status("logging in to " + target->address);
  driver::result ran;
  if (queries.size() == 1) {
    no_progress nothing;
    ran = driver::run(router, quiet, fifo, events, nothing, o);
  } else {
    // Several interfaces: one pcapng stream, merged by time.
    driver::several_options several =
        driver::several_for(queries, target->address, several_read_size,
                            process::environment("CAPSIPHON_MERGE_WAIT_MS"));
    several.wait = platform::wait_several;
    ran = driver::run_several(router, quiet, fifo, events, o, several);
  }
  if (ran.logged_in) events.log("logged out");
  // Every capture ended before the stream began: the reader still waits for the FIFO.
  if (!wireshark.pipe_taken()) wireshark.refuse("");
  return events.code();
}

}  // namespace capsiphon::extcap
