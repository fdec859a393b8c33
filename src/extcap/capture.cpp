// The capture call: log in, start the router's capture, relay it into Wireshark's pipe, log out.
#include "extcap/capture.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/header_scan.h"
#include "core/relay.h"
#include "core/session.h"
#include "core/session_text.h"
#include "core/text_codec.h"
#include "extcap/interface_text.h"
#include "platform/capture_pipe.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/run_loop.h"
#include "platform/run_settings.h"
#include "version.h"

namespace capsiphon::extcap {
namespace {

// Large moves keep the number of system calls per megabyte low: the unchanged stream holds
// one read's worth at most, and on Linux moves the body inside the kernel.
constexpr std::size_t read_size = 1 << 20;
// Where the records are read, each read is parsed and copied into the output: reads of
// this size keep that in the caches.
constexpr std::size_t records_read_size = 64 * 1024;
// Router text quoted in a message is cut to this length.
constexpr std::size_t quoted_limit = 160;
// The logout after the capture: bounded in all, so that Wireshark's stop is quick.
constexpr int logout_connect_ms = 1000;
constexpr int logout_reply_ms = 1000;
// How long the end of the run gives its last messages to reach Wireshark's window.
constexpr int last_words_ms = 500;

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

// The line for a request that could not be sent to the router at `address`.
std::string send_failure_line(const std::string& address, const session::send_failure& failed) {
  using kind = session::send_failure::kind;
  switch (failed.how) {
    case kind::malformed:
      return "the router address " + address + " is malformed";
    case kind::unresolved: {
      const std::optional<session::router_address> at = session::parse_router_address(address);
      return "cannot find the router " + (at ? at->at.host : address) + ": " + failed.why;
    }
    case kind::send_failed:
      return "cannot send to the router at " + address + ": " + failed.why;
    case kind::tls_refused:
      return failed.why;
    default:
      return "cannot reach the router at " + address + ": " + failed.why;
  }
}

// Keeps what the session reports, to name the cause of a failure in one line.
class reason : public engine::events {
 public:
  explicit reason(std::string router) : router_(std::move(router)) {}
  void sending(session::stage at, const std::string&) override { last_ = at; }
  void send_failed(session::stage, const session::send_failure& failed) override {
    line_ = send_failure_line(router_, failed);
  }
  void no_answer(unsigned seconds) override {
    line_ = "the router at " + router_ + " did not answer the " + request_name(last_) +
            " request within " + std::to_string(seconds) + " s";
  }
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

  // The line for a failed login, or for a capture request that could not be sent.
  std::string for_login(session::result how) const {
    if (how == session::result::not_sent) return line_;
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

// The line for how a capture's stream ended, "" for an ending that is no failure: the one
// table for one capture and for several. `query` names the capture among several ("" for
// the only one); `written` tells whether its stream brought anything at all.
std::string ending_line(relay::ending how, const std::string& detail, bool not_pcap,
                        bool written, const std::string& shown, const std::string& query) {
  const std::string capture = query.empty() ? "the capture" : "the capture " + quoted(query);
  if (not_pcap) return capture + " from the router at " + shown + " is not pcap: " + detail;
  switch (how) {
    case relay::ending::closed:
      if (written || !query.empty()) return "";
      return "the router at " + shown + " ended the capture without sending any data";
    case relay::ending::interrupted:
    case relay::ending::reader_gone:
      return "";
    case relay::ending::refused:
      return "the router at " + shown + " refused " + capture + ": " + quoted(detail);
    case relay::ending::header_cut:
      return "the router at " + shown + " closed " + capture + " before its header ended";
    case relay::ending::header_endless:
      return "the router at " + shown + " sent a capture header that did not end" +
             (query.empty() ? "" : " (" + quoted(query) + ")");
    case relay::ending::receive_failed:
      return "receiving " + capture + " from the router at " + shown + " failed: " + detail;
    case relay::ending::write_failed:
      return "moving the capture into Wireshark's pipe failed: " + detail;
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

// The engine's events as the one line that Wireshark shows when the capture ends, the
// exit code, and the run's phases and steps for Wireshark's status bar and log window.
class capture_events : public reason {
 public:
  capture_events(const router_target& target, wireshark_side& wireshark)
      : reason(target.address), target_(target), wireshark_(wireshark) {}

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
  void running() override {
    log("5. Wireshark reads the capture");
    if (names_.size() < 2) {
      status("capture running: " + names_.front());
      return;
    }
    std::string list;
    for (const std::string& name : names_) list += (list.empty() ? "" : ", ") + name;
    status("capture running: " + std::to_string(names_.size()) + " interfaces (" + list + ")");
  }

  void capture_waiting(std::size_t index, const std::string& why, int seconds) override {
    if (names_.size() < 2) {
      log("capture " + interrupted(why, seconds));
      status("capture " + interrupted(why, seconds));
      return;
    }
    log(number(index) + "capture " + interrupted(why, seconds));
    status(which(index) + " " + interrupted(why, seconds));
  }
  void capture_resumed(std::size_t index, unsigned gap_s) override {
    if (names_.size() < 2) {
      log("capture " + resumed_after(gap_s));
      status("capture " + resumed_after(gap_s));
      return;
    }
    log(number(index) + "capture " + resumed_after(gap_s));
    status(which(index) + " " + resumed_after(gap_s));
  }

  bool network_needed() override {
    sockets_ = std::make_unique<net::socket_library>();
    return sockets_->code() == 0;
  }

  void ended(const engine::result& r) override {
    if (r.login != session::result::ok) {
      const std::string why =
          sockets_ && sockets_->code() != 0
              ? "cannot start the socket library: error " + std::to_string(sockets_->code())
              : for_login(r.login);
      code_ = wireshark_.refuse(why);
      return;
    }
    switch (r.ended_in) {
      case engine::step::login:
        break;
      case engine::step::capture:
        // A refused one of several captures has been reported as it ended; it ends the
        // run, so Wireshark shows it as a dialog too.
        if (r.error == "refused") wireshark_.view().error(last_failure_);
        code_ = wireshark_.refuse(r.error == "refused" ? "" : for_login(session::result::not_sent));
        break;
      case engine::step::sink:
        // Without a reason the wait was interrupted: Wireshark stopped before it read.
        if (!r.error.empty()) wireshark_.fail(r.error);
        code_ = r.error.empty() ? 0 : 1;
        break;
      case engine::step::relay: {
        std::string why = r.stopped.empty() ? ending_line(r.relay.how, r.relay.detail, false,
                                                          r.relay.written > 0, target_.address, "")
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
    for (const std::string& query : queries) names_.push_back(output::interface_name(query));
    queries_ = queries;
  }

  void capture_ended(std::size_t index, const engine::capture_end& end) override {
    const std::string line =
        ending_line(end.how, end.detail, end.not_pcap, true, target_.address, queries_[index]);
    log(number(index) + (line.empty() ? "the router ended the capture" : "error - " + line));
    status(which(index) + " ended" + (line.empty() ? "" : ": " + line));
    if (line.empty()) return;
    report(line);
    last_failure_ = line;
  }

  int code() const { return code_; }

 private:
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
  wireshark_side& wireshark_;
  std::unique_ptr<net::socket_library> sockets_;
  std::vector<std::string> queries_;
  std::vector<std::string> names_;
  std::string last_failure_;  // of one of several captures
  int code_ = 1;
};

// Wireshark's pipe, handed to the engine once the capture has started.
class wireshark_fifo : public engine::sink_factory {
 public:
  explicit wireshark_fifo(wireshark_side& wireshark) : wireshark_(wireshark) {}
  std::unique_ptr<relay::sink> open(std::string& why) override {
    return wireshark_.take_pipe(why);
  }

 private:
  wireshark_side& wireshark_;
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

  const std::vector<std::string> queries = capture_queries(s);
  if (queries.size() > engine::max_captures)
    return wireshark.refuse("one capture takes at most " + std::to_string(engine::max_captures) +
                            " interfaces");
  engine::settings o =
      platform::run_settings(queries, target->address, target->user, *s.password);
  // No pause: a block time is reported at once rather than waited out, since Wireshark
  // would show nothing but a capture that hangs meanwhile.
  o.resume = s.resume;
  // One capture without resuming goes on unchanged, moved inside the kernel where it can
  // be; otherwise pcapng, so that a gap can be marked and a changed stream header becomes
  // an interface of its own, and several captures merge by time.
  o.form = queries.size() == 1 && !s.resume ? output::form::unchanged : output::form::pcapng;
  o.read_size = o.form == output::form::unchanged ? read_size : records_read_size;
  o.move = true;
  o.logout_reply_ms = logout_reply_ms;

  // The extcap's messages name the dialog's field, not the option.
  net::router_channel router(target->address, platform::connect_timeout_ms(), target->pin,
                             tls::pin_request::field);
  net::router_channel quiet(target->address, logout_connect_ms, target->pin);
  capture_events events(*target, wireshark);
  wireshark_fifo fifo(wireshark);
  events.name_captures(queries);
  std::string names;
  for (const std::string& query : queries) names += " " + output::interface_name(query);
  events.log("capsiphon-extcap " + std::string(version) + ": capture of" + names + " from " +
             target->address);
  events.status("logging in to " + target->address);
  platform::run_environment environment;
  const engine::result ran = engine::run(router, quiet, fifo, environment, events, o);
  if (ran.logged_in) events.log("logged out");
  // Every capture ended before the stream began: the reader still waits for the FIFO.
  if (!wireshark.pipe_taken()) wireshark.refuse("");
  return events.code();
}

}  // namespace capsiphon::extcap
