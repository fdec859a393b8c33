// The capture driver over a scripted router and sink: which steps run, the logout after
// every session, and the order of the clean-up.
#include "core/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "canned_connection.h"

namespace capsiphon {
namespace {

using relay::io_result;
using relay::step;

const std::string challenge_reply =
    "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>0000000000000000</SID>"
    "<Challenge>1234567z</Challenge></SessionInfo>";
const std::string login_reply =
    "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>a1b2c3d4e5f60718</SID></SessionInfo>";
const std::string refused_reply =
    "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>0000000000000000</SID></SessionInfo>";
const std::string capture_reply = "HTTP/1.0 200 OK\r\n\r\nthe capture body";

// What happened, in order, across the router, the sink and the events.
using journal = std::vector<std::string>;

// Answers each stage with its canned reply; a missing reply is a connection that failed.
class scripted_router : public session::channel {
 public:
  scripted_router(journal& log, std::deque<std::string> replies)
      : log_(log), replies_(std::move(replies)) {}
  std::unique_ptr<session::connection> send(session::stage at, const std::string&) override {
    static const char* const names[] = {"challenge", "login", "capture", "logout"};
    // Logged before the reply is looked up, so a request that fails to connect is in the journal
    // too. The names are indexed by the stage's number, so their order must follow session::stage.
    log_.push_back(std::string("request ") + names[static_cast<int>(at)]);
    if (replies_.empty()) return nullptr;
    std::string reply = replies_.front();
    replies_.pop_front();
    if (reply.empty()) return nullptr;
    return std::make_unique<canned>(reply);
  }

 private:
  journal& log_;
  std::deque<std::string> replies_;
};

class recording_sink : public relay::sink {
 public:
  recording_sink(journal& log, step answer) : log_(log), answer_(answer) {}
  // The destructor writes the journal line, which places the moment the driver lets go of its sink
  // among the other events and shows which bytes had arrived by then.
  ~recording_sink() override { log_.push_back("sink closed with " + data); }
  io_result write(const char* d, std::size_t size) override {
    // An answer other than done takes nothing, so in the interrupt case the journal's line ends
    // after "with ".
    if (answer_ != step::done) return {answer_, 0};
    data.append(d, size);
    return {step::done, size};
  }
  step wait() override { return step::done; }
  std::string error() const override { return "sink error"; }
  std::string data;

 private:
  journal& log_;
  step answer_;
};

class factory : public driver::sink_factory {
 public:
  factory(journal& log, bool gives, step answer) : log_(log), gives_(gives), answer_(answer) {}
  std::unique_ptr<relay::sink> open(std::string& why) override {
    // Logged for a refused open as well: in the "no sink" case this line marks the attempt.
    log_.push_back("sink opened");
    if (!gives_) {
      why = "no pipe";
      return nullptr;
    }
    return std::make_unique<recording_sink>(log_, answer_);
  }

 private:
  journal& log_;
  bool gives_;
  step answer_;
};

class recording_events : public driver::events {
 public:
  recording_events(journal& log, bool network) : log_(log), network_(network) {}
  bool network_needed() override {
    log_.push_back("network");
    return network_;
  }
  void ended(const driver::result& r) override {
    // The number is that of driver::step: in the cases below 0 is login, 1 capture, 2 sink and 3
    // relay.
    log_.push_back("ended in step " + std::to_string(static_cast<int>(r.ended_in)));
  }

 private:
  journal& log_;
  bool network_;
};

class quiet_progress : public relay::observer {
 public:
  void chunk(std::size_t, int, std::int64_t) override {}
};

// note_finishing takes no arguments, so it finds the current case's journal through this pointer,
// which the test sets before each run and clears at the end.
journal* finishing_log = nullptr;
void note_finishing() { finishing_log->push_back("finishing"); }

TEST(Driver, StepsAndTheLogoutForEveryEnding) {
  struct case_ {
    const char* name;
    std::string password;
    bool network;
    std::deque<std::string> replies;  // challenge, login, capture, logout; "" fails to send
    bool sink_given;
    step sink_answer;
    journal expected;
    driver::step ended_in;
    session::result login;
  };
  const std::string body_closed = "sink closed with the capture body";
  // The order to read off the journals: the driver tells how the run ended, destroys its sink,
  // calls finishing and sends the logout last. Where no session was opened, both finishing and the
  // logout are missing. An unusable password ends the run before network_needed is asked.
  const case_ cases[] = {
      {"whole capture",
       "secret",
       true,
       {challenge_reply, login_reply, capture_reply, login_reply},
       true,
       step::done,
       {"network", "request challenge", "request login", "request capture", "sink opened",
        "ended in step 3", body_closed, "finishing", "request logout"},
       driver::step::relay,
       session::result::ok},
      {"interrupt in the relay still logs out",
       "secret",
       true,
       {challenge_reply, login_reply, capture_reply, login_reply},
       true,
       step::interrupted,
       {"network", "request challenge", "request login", "request capture", "sink opened",
        "ended in step 3", "sink closed with ", "finishing", "request logout"},
       driver::step::relay,
       session::result::ok},
      {"no sink",
       "secret",
       true,
       {challenge_reply, login_reply, capture_reply, login_reply},
       false,
       step::done,
       {"network", "request challenge", "request login", "request capture", "sink opened",
        "ended in step 2", "finishing", "request logout"},
       driver::step::sink,
       session::result::ok},
      {"capture request not sent",
       "secret",
       true,
       {challenge_reply, login_reply, "", login_reply},
       true,
       step::done,
       {"network", "request challenge", "request login", "request capture", "ended in step 1",
        "finishing", "request logout"},
       driver::step::capture,
       session::result::ok},
      {"login refused: no session, no logout",
       "secret",
       true,
       {challenge_reply, refused_reply},
       true,
       step::done,
       {"network", "request challenge", "request login", "ended in step 0"},
       driver::step::login,
       session::result::refused},
      {"no network",
       "secret",
       false,
       {},
       true,
       step::done,
       {"network", "ended in step 0"},
       driver::step::login,
       session::result::not_sent},
      {"unusable password: nothing starts",
       "bad\xff",
       true,
       {},
       true,
       step::done,
       {"ended in step 0"},
       driver::step::login,
       session::result::password_unusable},
  };
  for (const case_& c : cases) {
    journal log;
    finishing_log = &log;
    std::deque<std::string> replies = c.replies;
    std::deque<std::string> logout_replies;
    // Four replies mean that the last one answers the logout, which the driver sends through its
    // second channel. Both routers write to one journal, so a logout shows in its place among the
    // requests; in the cases with fewer replies `quiet` has none to give.
    if (replies.size() == 4) {
      logout_replies.push_back(replies.back());
      replies.pop_back();
    }
    scripted_router router(log, replies);
    scripted_router quiet(log, logout_replies);
    factory sinks(log, c.sink_given, c.sink_answer);
    recording_events events(log, c.network);
    quiet_progress progress;
    driver::options o;
    o.password = c.password;
    o.query = "iface=lan";
    o.platform.finishing = note_finishing;
    const driver::result r = driver::run(router, quiet, sinks, events, progress, o);
    // Comparing the whole journal also catches a step too many, such as a logout without a
    // session.
    EXPECT_EQ(log, c.expected) << c.name;
    EXPECT_EQ(r.ended_in, c.ended_in) << c.name;
    EXPECT_EQ(r.login, c.login) << c.name;
    // logged_in tells about the session and not the capture: it stays true when the capture
    // request or the sink fails.
    EXPECT_EQ(r.logged_in, c.login == session::result::ok) << c.name;
  }
  // The last journal was a local of the loop and is gone; the pointer must not keep its address.
  finishing_log = nullptr;
}

}  // namespace
}  // namespace capsiphon
