// The capture engine over a scripted router, a scripted sink and an injected clock: every
// capture a state machine in one loop, the outputs, resuming, sessions and their logouts.
#include "core/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/posted_reporter.h"

namespace capsiphon {
namespace {

using relay::ending;
using relay::io_result;
using relay::step;

// --- bytes -------------------------------------------------------------------------------

void put32(std::string& out, std::uint32_t v, bool big = false) {
  // Shifts by 0, 8, 16 and 24 bits, or the other way round when `big`, so the result does not
  // depend on the host's byte order: 1 gives 01 00 00 00 or 00 00 00 01.
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i));
}

// A pcap file header: microseconds, little-endian unless `big`, link type `link`.
std::string pcap_header(std::uint32_t link = 1, std::uint32_t magic = 0xa1b2c3d4,
                        bool big = false) {
  std::string out;
  put32(out, magic, big);
  out += big ? std::string("\0\2\0\4", 4) : std::string("\2\0\4\0", 4);
  put32(out, 0, big);
  put32(out, 0, big);
  put32(out, 65535, big);
  put32(out, link, big);
  return out;
}

// A record of `size` bytes of `fill` at (seconds, fraction).
std::string record(std::uint32_t seconds, std::uint32_t fraction, char fill,
                   std::uint32_t size = 40, bool big = false) {
  // A record is 16 bytes of header and `size` of data, 56 with the default size; the messages
  // tested below ("53 bytes into a record") count from the header's first byte. Both sizes are the
  // same, as for a packet that was not cut.
  std::string out;
  put32(out, seconds, big);
  put32(out, fraction, big);
  put32(out, size, big);
  put32(out, size, big);
  out.append(size, fill);
  return out;
}

const std::string ok_head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
const std::string challenge_reply =
    "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>0000000000000000</SID>"
    "<Challenge>1234567z</Challenge></SessionInfo>";

std::string login_reply(const std::string& sid) {
  return "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>" + sid + "</SID></SessionInfo>";
}

// The blocks of a pcapng stream as "SHB", "IDB link name" and "EPB id fill [comment]".
std::vector<std::string> blocks(const std::string& s) {
  // Walks from block to block by the length each one states. The numbers are read in the host's
  // byte order, through memcpy since the offsets need not be aligned. A tail of fewer than 12
  // bytes, less than the smallest block, ends the walk without an entry.
  std::vector<std::string> out;
  auto u32 = [&s](std::size_t i) {
    std::uint32_t v;
    std::memcpy(&v, s.data() + i, 4);
    return v;
  };
  for (std::size_t at = 0; at + 12 <= s.size();) {
    const std::uint32_t type = u32(at), length = u32(at + 4);
    // A stated length of 0 would leave `at` in place for ever, and one past the end would make the
    // reads below run out of the string; both are told as "cut".
    if (length < 12 || at + length > s.size()) {
      out.push_back("cut");
      break;
    }
    if (type == 0x0A0D0D0A) out.push_back("SHB");
    if (type == 1) {
      // The name is expected as the block's first option, at offset 16: its code is in the low
      // half of the number and its length in the high half, with the text from offset 20.
      const std::uint16_t name_length = static_cast<std::uint16_t>(u32(at + 16) >> 16);
      out.push_back("IDB " + std::to_string(u32(at + 8) & 0xffff) + " " +
                    s.substr(at + 20, name_length));
    }
    if (type == 6) {
      const std::uint32_t captured = u32(at + 20);
      std::string text = "EPB " + std::to_string(u32(at + 8)) + " " + s[at + 28];
      // The data is padded to a multiple of 4 before the options start: 40 bytes stay 40, 41 take
      // 44. The options may not reach into the last 4 bytes, the trailing length; option code 1 is
      // a comment.
      const std::size_t options = at + 28 + (captured + 3) / 4 * 4;
      if (options + 4 <= at + length - 4 && (u32(options) & 0xffff) == 1)
        text += " [" + s.substr(options + 4, u32(options) >> 16) + "]";
      out.push_back(text);
    }
    at += length;
  }
  return out;
}

// --- the test's world: a clock, connections that deliver at scripted times ----------------

std::uint64_t now_ms = 0;

// A capture reply: pieces that arrive at times after the connection's first receive, then
// how it ends.
struct reply_script {
  // In order of time: the connection looks at the next piece only, so an earlier one behind it
  // would be held up.
  std::vector<std::pair<std::uint64_t, std::string>> pieces;  // (after ms, bytes)
  enum class end { close, reset, silent } how = end::close;
  std::uint64_t end_after = 0;          // the end comes this long after the first receive
  std::size_t cut = std::string::npos;  // the most bytes one receive takes
  std::uint64_t filler = 0;             // bytes ('f') after the pieces, made as they are read

  // The reply whole at once, then the close.
  static reply_script whole(std::string bytes, std::size_t cut = std::string::npos) {
    reply_script r;
    r.pieces = {{0, std::move(bytes)}};
    r.cut = cut;
    return r;
  }
};

class scripted_connection : public session::connection {
 public:
  // `capture`: a capture's stream, which the engine reads without ever waiting.
  scripted_connection(reply_script script, bool capture)
      : script_(std::move(script)), capture_(capture), filler_left_(script_.filler) {}
  long receive(char* buffer, std::size_t size, int timeout_ms) override {
    if (capture_) {
      EXPECT_EQ(timeout_ms, 0) << "the engine never waits in a receive";
    }
    // The script's times count from the first receive and not from the request, so a connection
    // opened in a job starts its clock when the engine first reads it.
    if (!started_) {
      started_ = true;
      began_ = now_ms;
    }
    // The pieces that are due are joined, so one receive can return bytes of several; `size` and
    // `cut` set its limit.
    while (next_ < script_.pieces.size() && script_.pieces[next_].first + began_ <= now_ms) {
      held_ += script_.pieces[next_].second;
      ++next_;
    }
    if (!held_.empty()) {
      const std::size_t n = std::min({size, held_.size(), script_.cut});
      std::memcpy(buffer, held_.data(), n);
      held_.erase(0, n);
      return static_cast<long>(n);
    }
    // The filler is made in the caller's buffer, so a body of more than 4 GiB costs no memory.
    if (next_ == script_.pieces.size() && filler_left_ > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>({size, filler_left_, script_.cut}));
      std::memset(buffer, 'f', n);
      filler_left_ -= n;
      return static_cast<long>(n);
    }
    // The end comes once the pieces and the filler are out and its own time is reached; until
    // then, and for ever when silent, the receive times out.
    if (next_ < script_.pieces.size() || now_ms < began_ + script_.end_after ||
        script_.how == reply_script::end::silent)
      return session::timed_out;
    return script_.how == reply_script::end::close ? long{session::closed} : long{session::failed};
  }
  std::string error() const override { return "Connection reset by peer"; }
  // When this connection has something new to report, if ever.
  std::uint64_t next_event() const {
    // The answer tells wait() how far the clock may jump. A connection not yet read counts as
    // ready, because its first receive has to start its clock; a silent one with nothing left
    // answers UINT64_MAX, which stands for never.
    if (!started_) return now_ms;
    if (!held_.empty()) return now_ms;
    if (next_ < script_.pieces.size()) return began_ + script_.pieces[next_].first;
    if (filler_left_ > 0) return now_ms;
    if (script_.how == reply_script::end::silent) return UINT64_MAX;
    return std::max(now_ms, began_ + script_.end_after);
  }

 private:
  reply_script script_;
  bool capture_;
  bool started_ = false;
  std::uint64_t began_ = 0;
  std::size_t next_ = 0;
  std::string held_;
  std::uint64_t filler_left_;
};

// The router: login replies in order, capture replies in order; nullopt in the capture
// list is a request that cannot be sent. Every request is logged.
struct scripted_router : session::channel {
  std::deque<std::string> logins;  // challenge and login replies, alternating
  std::deque<std::optional<reply_script>> captures;
  std::vector<std::string> requests;
  // The router is down (every connection refused) from and until these times.
  std::uint64_t down_from = UINT64_MAX;
  std::uint64_t down_until = 0;

  std::unique_ptr<session::connection> send(session::stage at, const std::string& request,
                                            session::send_failure& failed) override {
    // Keeps the request line up to the version; the "response=" that logins() looks for stands in
    // that part.
    requests.push_back(request.substr(0, request.find(" HTTP/1.0")));
    // A request fails when the router is down, when the login replies have run out, or when the
    // capture list is empty or has nullopt in front. A failed capture request uses up its entry,
    // even during an outage.
    if ((now_ms >= down_from && now_ms < down_until) ||
        (at != session::stage::capture && logins.empty()) ||
        (at == session::stage::capture && (captures.empty() || !captures.front()))) {
      if (at == session::stage::capture && !captures.empty()) captures.pop_front();
      failed = {session::send_failure::kind::unreachable, "Connection refused"};
      return nullptr;
    }
    if (at == session::stage::capture) {
      reply_script script = *captures.front();
      captures.pop_front();
      return std::make_unique<scripted_connection>(std::move(script), true);
    }
    reply_script whole = reply_script::whole(logins.front());
    logins.pop_front();
    return std::make_unique<scripted_connection>(std::move(whole), false);
  }
};

// Logouts go here: each one's session id.
struct logout_channel : session::channel {
  std::vector<std::string> sids;
  std::unique_ptr<session::connection> send(session::stage, const std::string& request,
                                            session::send_failure&) override {
    // The 16 characters after "sid=" are the session id, which lets a test tell which sessions
    // were ended and not just how many.
    const std::size_t at = request.find("sid=");
    sids.push_back(request.substr(at + 4, 16));
    return std::make_unique<scripted_connection>(reply_script::whole(login_reply("x")), false);
  }
};

// The sink: what it took and when; it can refuse to take more (would_block) until a time,
// lose its reader, or fail.
struct scripted_sink : relay::sink {
  std::string bytes;
  bool keeps = true;  // false: the bytes are only counted
  std::uint64_t taken = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> writes;  // (time, size)
  std::uint64_t full_until = 0;
  std::uint64_t reader_leaves_at = UINT64_MAX;
  bool fails = false;
  std::size_t room = std::string::npos;  // the most one write takes
  // A clock of its own: due every `period` ms (0: none); every tick is logged, and the
  // tick at or after `tick_fails_at` fails.
  std::uint64_t period = 0;
  std::uint64_t tick_fails_at = UINT64_MAX;
  std::uint64_t next_due = 0;
  std::vector<std::uint64_t> ticks;

  // -1 stands for no clock, 0 for a tick that is due or overdue.
  int due_in_ms() const override {
    if (period == 0) return -1;
    return now_ms >= next_due ? 0 : static_cast<int>(next_due - now_ms);
  }
  bool tick() override {
    // A tick that is not due succeeds and does nothing. The failing tick is not logged, so `ticks`
    // ends with the last good one; the next is counted from now, not from when this one was due.
    if (period == 0 || now_ms < next_due) return true;
    if (now_ms >= tick_fails_at) return false;
    ticks.push_back(now_ms);
    next_due = now_ms + period;
    return true;
  }

  io_result write(const char* data, std::size_t size) override {
    // A reader that has left comes before a failing write, and that before a full sink. Past all
    // three, bytes are taken, at most `room` of them, so the engine has to offer the rest again.
    if (now_ms >= reader_leaves_at) return {step::reader_gone, 0};
    if (fails) return {step::failed, 0, relay::side::sink, 28};
    if (now_ms < full_until) return {step::would_block, 0};
    const std::size_t n = std::min(size, room);
    taken += n;
    if (!keeps) return {step::done, n};
    bytes.append(data, n);
    writes.push_back({now_ms, n});
    return {step::done, n};
  }
  std::string error() const override { return "No space left on device"; }
};

struct one_sink : engine::sink_factory {
  scripted_sink* sink = nullptr;  // handed over once
  bool gives = true;
  std::unique_ptr<relay::sink> open(std::string& why) override {
    if (!gives) {
      why = "no pipe";
      return nullptr;
    }
    auto made = std::make_unique<scripted_sink_proxy>(*sink);
    return made;
  }
  // The test keeps the sink; the engine gets a proxy that it may destroy.
  struct scripted_sink_proxy : relay::sink {
    explicit scripted_sink_proxy(scripted_sink& s) : s_(s) {}
    io_result write(const char* d, std::size_t n) override { return s_.write(d, n); }
    std::string error() const override { return s_.error(); }
    int due_in_ms() const override { return s_.due_in_ms(); }
    bool tick() override { return s_.tick(); }
    scripted_sink& s_;
  };
};

// The environment: the clock moves only in the waits, to the next thing that happens;
// jobs run at once but end `job_ms` later (each entry for one job, the last repeating).
struct scripted_environment : engine::environment {
  std::vector<scripted_connection*> watched_last;
  std::vector<std::uint64_t> job_ms = {0};
  std::uint64_t interrupt_at = UINT64_MAX;
  std::size_t jobs = 0;
  std::uint64_t job_ends = 0;
  bool job_open = false;
  std::deque<session::posted_reporter::report> reports;
  std::vector<int> timeouts;     // every wait's time limit
  std::vector<std::string> log;  // "job 2 started at 100", ...

  std::uint64_t now_ms() override { return capsiphon::now_ms; }
  // Finds the earliest time at which something watched can happen, moves the clock there and says
  // why it woke; nothing really sleeps. The sink's own clock is not among the causes looked at
  // here: the engine has to fit it into `timeout_ms`, or the ticks come late.
  engine::woke wait(const engine::watch& what, int timeout_ms, int&) override {
    timeouts.push_back(timeout_ms);
    if (what.interrupt && capsiphon::now_ms >= interrupt_at) return engine::woke::interrupted;
    std::uint64_t until = timeout_ms < 0 ? UINT64_MAX : capsiphon::now_ms + timeout_ms;
    for (session::connection* c : what.readable)
      until = std::min(until, static_cast<scripted_connection*>(c)->next_event());
    if (what.job && job_open) until = std::min(until, job_ends);
    if (what.interrupt) until = std::min(until, interrupt_at);
    if (what.sink != nullptr) {
      auto* sink = static_cast<one_sink::scripted_sink_proxy*>(what.sink);
      until = std::min(until, sink->s_.reader_leaves_at);
      // With room already there the limit is the present, so the wait returns at once; with a full
      // sink it is the time when it takes bytes again.
      if (what.room) until = std::min(until, std::max(sink->s_.full_until, capsiphon::now_ms));
    }
    // No time limit and nothing that could happen: a real loop would hang here. The failure is
    // noted, and the interrupt lets the run come to its end.
    if (until == UINT64_MAX) {
      ADD_FAILURE() << "a wait that nothing can end, at " << capsiphon::now_ms;
      return engine::woke::interrupted;
    }
    capsiphon::now_ms = std::max(capsiphon::now_ms, until);
    // Asked again now that the clock has moved. When several things fall on the same millisecond,
    // the interrupt goes before the reader's leaving, and that before the rest.
    if (what.interrupt && capsiphon::now_ms >= interrupt_at) return engine::woke::interrupted;
    if (what.sink != nullptr &&
        capsiphon::now_ms >=
            static_cast<one_sink::scripted_sink_proxy*>(what.sink)->s_.reader_leaves_at)
      return engine::woke::reader_gone;
    return engine::woke::ready;
  }
  void start_job(std::function<void(session::reporter&)> work) override {
    EXPECT_FALSE(job_open) << "one job at a time";
    log.push_back("job " + std::to_string(jobs) + " at " + std::to_string(capsiphon::now_ms));
    session::posted_reporter report(
        [this](session::posted_reporter::report r) { reports.push_back(std::move(r)); });
    // The work runs to its end here, at the time of the start, so whether the router is down is
    // judged then. What it reports is queued and reaches the engine through news() once job_ends
    // is reached; until then the engine must go on with its captures.
    work(report);
    // The last entry serves the later jobs too: with {0, 3000} the first login takes no time and
    // each restart 3 s.
    job_ends = capsiphon::now_ms + job_ms[std::min(jobs, job_ms.size() - 1)];
    ++jobs;
    job_open = true;
  }
  bool news(session::reporter& to) override {
    if (!job_open || capsiphon::now_ms < job_ends) return false;
    // Passes on the queued reports in their order and then closes the job, so that start_job may
    // be called again. The true comes once for each job.
    for (const auto& r : reports) r(to);
    reports.clear();
    job_open = false;
    return true;
  }
  void finishing() override { log.push_back("finishing"); }
};

// What the front end hears, as lines with the time.
struct journal : engine::events {
  std::vector<std::string> lines;
  std::vector<std::tuple<std::size_t, std::size_t, int, std::int64_t>> chunks;
  bool keeps_chunks = true;  // false: only the last total
  std::int64_t last_total = 0;
  engine::result ending;
  // The time in front makes a line tell when as well as what: "1500 [0] wait 2: ..." is capture 0
  // at 1.5 s.
  void note(const std::string& line) { lines.push_back(std::to_string(now_ms) + " " + line); }
  void sending(session::stage at, const std::string&) override {
    static const char* const names[] = {"challenge", "login", "capture", "logout"};
    note(std::string("sending ") + names[static_cast<int>(at)]);
  }
  void send_failed(session::stage, const session::send_failure& f) override {
    note("send failed: " + f.why);
  }
  void unexpected_answer(const std::string&) override { note("unexpected answer"); }
  void no_answer(unsigned seconds) override { note("no answer " + std::to_string(seconds)); }
  void chunk(std::size_t c, std::size_t size, int start, std::int64_t total) override {
    last_total = total;
    if (keeps_chunks) chunks.emplace_back(c, size, start, total);
  }
  void running() override { note("running"); }
  void capture_waiting(std::size_t c, const std::string& why, int units) override {
    note("[" + std::to_string(c) + "] wait " + std::to_string(units) + ": " + why);
  }
  void capture_resumed(std::size_t c, unsigned gap) override {
    note("[" + std::to_string(c) + "] resumed after " + std::to_string(gap));
  }
  void capture_ended(std::size_t c, const engine::capture_end& end) override {
    note("[" + std::to_string(c) + "] ended " + std::to_string(static_cast<int>(end.how)) +
         (end.not_pcap ? " not pcap: " : " ") + end.detail);
  }
  void ended(const engine::result& r) override {
    ending = r;
    note("ended " + std::to_string(static_cast<int>(r.ended_in)) + " " +
         std::to_string(static_cast<int>(r.relay.how)));
  }
};

// One run: the settings, the router and the sink as the case wants them.
struct run_case {
  engine::settings settings;
  scripted_router router;
  logout_channel quiet;
  scripted_sink sink;
  one_sink sinks;
  scripted_environment env;
  journal heard;
  engine::result result;

  explicit run_case(std::vector<std::string> queries, output::form form = output::form::unchanged,
                    bool resume = false) {
    settings.queries = std::move(queries);
    settings.address = "192.168.178.1";
    settings.login.password = "secret";
    settings.form = form;
    settings.resume = resume;
    // The first wait before a restart; it doubles with each failure in a row, so the tests see 1,
    // 2, 4 and 8 s.
    settings.resume_base_ms = 1000;
    settings.read_size = 4096;
    settings.version = "1.0";
    settings.merge.wait_ms = 250;
    // Enough for one login. A test that restarts captures has to add more with more_logins(), or
    // the router refuses the next login.
    router.logins = {challenge_reply, login_reply("1111111111111111")};
    // Points into this object, so a run_case must not be copied or moved after this.
    sinks.sink = &sink;
  }
  // Each later login's session id.
  void more_logins(std::initializer_list<const char*> sids) {
    for (const char* sid : sids) {
      router.logins.push_back(challenge_reply);
      router.logins.push_back(login_reply(sid));
    }
  }
  engine::result& run() {
    // The clock is shared by the tests in this file, so each run sets it back.
    now_ms = 0;
    result = engine::run(router, quiet, sinks, env, heard, settings);
    return result;
  }
  // Counts the second request of a login, the one with the response; an attempt that fails at the
  // challenge is not in it.
  std::size_t logins() const {
    return static_cast<std::size_t>(std::count_if(
        router.requests.begin(), router.requests.end(),
        [](const std::string& r) { return r.find("response=") != std::string::npos; }));
  }
};

// --- one capture, unchanged ---------------------------------------------------------------

TEST(Engine, UnchangedBodyArrivesWholeHoweverTheReplyIsCut) {
  std::string body;
  // 7 shares no factor with 256, so 256 bytes in a row hold each byte value once, zero and line
  // ends among them: the body must pass as binary.
  for (int i = 0; i < 2000; ++i) body += static_cast<char>(i * 7);
  for (std::size_t cut :
       {std::size_t{1}, std::size_t{3}, std::size_t{61}, std::size_t{512}, std::size_t{4096}}) {
    for (std::size_t room : {std::size_t{1}, std::size_t{100}, std::string::npos}) {
      SCOPED_TRACE("cut " + std::to_string(cut) + ", room " + std::to_string(room));
      run_case c({"iface=lan"});
      c.router.captures = {reply_script::whole(ok_head + body, cut)};
      c.sink.room = room;
      const engine::result& r = c.run();
      EXPECT_EQ(r.ended_in, engine::step::relay);
      EXPECT_EQ(r.relay.how, ending::closed);
      EXPECT_TRUE(c.sink.bytes == body);
      EXPECT_EQ(r.relay.written, static_cast<std::int64_t>(body.size()));
      // `received` counts the reply's header too, `written` just the body.
      EXPECT_EQ(r.relay.received, static_cast<std::int64_t>(ok_head.size() + body.size()));
      EXPECT_EQ(c.quiet.sids, std::vector<std::string>{"1111111111111111"});
    }
  }
}

TEST(Engine, TotalsBeyondFourGigabytes) {
  // 2^32 + 12345, so a total kept in 32 bits would come out as 12345. The bytes are made by the
  // filler and merely counted by the sink, so the run needs little memory.
  const std::uint64_t body_size = (std::uint64_t{1} << 32) + 12345;
  run_case c({"iface=lan"});
  reply_script reply = reply_script::whole(ok_head);
  reply.filler = body_size;
  c.router.captures = {reply};
  c.settings.read_size = 1 << 20;
  c.sink.keeps = false;
  c.heard.keeps_chunks = false;
  const engine::result& r = c.run();
  EXPECT_EQ(r.relay.how, ending::closed);
  EXPECT_EQ(c.sink.taken, body_size);
  EXPECT_EQ(static_cast<std::uint64_t>(r.relay.written), body_size);
  EXPECT_EQ(static_cast<std::uint64_t>(r.relay.received), ok_head.size() + body_size);
  EXPECT_EQ(static_cast<std::uint64_t>(c.heard.last_total), ok_head.size() + body_size);
}

TEST(Engine, LargeReceivesShowTheChunksOfSmallOnes) {
  // The header's end before, across and after the 512-byte boundaries; receives of any
  // size are told as the chunks that 512-byte receives would have taken.
  std::string body(70000, 'b');
  for (std::size_t header_size :
       {std::size_t{30}, std::size_t{510}, std::size_t{512}, std::size_t{515}, std::size_t{1027}}) {
    // The fixed parts are 17 + 3 + 4 = 24 bytes, and x's make up the rest: 6 of them for a header
    // of 30.
    const std::string head =
        "HTTP/1.0 200 OK\r\nX: " + std::string(header_size - 24, 'x') + "\r\n\r\n";
    ASSERT_EQ(head.size(), header_size);
    std::vector<std::tuple<std::size_t, std::size_t, int, std::int64_t>> seen[2];
    for (int large = 0; large < 2; ++large) {
      run_case c({"iface=lan"});
      c.settings.read_size = large ? 65536 : 512;
      // The first run receives 512 bytes at a time and tells them as they are; the second receives
      // up to 64 KiB and has to split what it tells.
      c.settings.chunk_size = large ? 512 : 0;
      c.router.captures = {reply_script::whole(head + body, large ? std::string::npos : 512)};
      c.run();
      EXPECT_TRUE(c.sink.bytes == body) << header_size;
      seen[large] = c.heard.chunks;
    }
    EXPECT_EQ(seen[1], seen[0]) << header_size;
    // The first chunk's start is where the body begins in it. With a header of 512 the chunk is
    // all header and the start is 512; with a longer one the header has not ended yet, which is
    // told as -1.
    EXPECT_EQ(std::get<2>(seen[0].front()),
              header_size <= 512 ? static_cast<int>(header_size) : -1);
  }
}

TEST(Engine, EndingsOfOneCapture) {
  const std::string body(300, 'z');
  struct case_ {
    const char* name;
    reply_script reply;
    ending how;
    std::string detail;
    std::string written;
  };
  reply_script reset = reply_script::whole(ok_head + body);
  reset.how = reply_script::end::reset;
  // The header never ends and nothing more arrives, so a time limit of the engine's own has to end
  // the run. Without one its wait would have nothing to end it, and the environment would report
  // that as a failure.
  reply_script endless;
  endless.pieces = {{0, "HTTP/1.0 200 OK\r\nX: y"}};
  endless.how = reply_script::end::silent;
  const case_ cases[] = {
      {"closed", reply_script::whole(ok_head + body), ending::closed, "", body},
      {"refused", reply_script::whole("HTTP/1.0 403 Forbidden\r\n\r\n" + body), ending::refused,
       "HTTP/1.0 403 Forbidden", ""},
      {"refused, status line cut", reply_script::whole("HTTP/1.0 403 Forb\r\n\r\n", 3),
       ending::refused, "HTTP/1.0 403 Forb", ""},
      {"header cut", reply_script::whole("HTTP/1.0 200 OK\r\n\r"), ending::header_cut, "", ""},
      {"header endless (size)",
       reply_script::whole("HTTP/1.0 200 OK\r\nX: " + std::string(70000, 'h')),
       ending::header_endless, "", ""},
      {"header endless (time)", endless, ending::header_endless, "", ""},
      {"reset", reset, ending::receive_failed, "Connection reset by peer", body},
  };
  for (const case_& k : cases) {
    SCOPED_TRACE(k.name);
    run_case c({"iface=lan"});
    c.router.captures = {k.reply};
    const engine::result& r = c.run();
    EXPECT_EQ(r.relay.how, k.how);
    EXPECT_EQ(r.relay.detail, k.detail);
    // In the refused cases the error page's bytes must not reach the sink; after a reset, what had
    // come before is kept.
    EXPECT_TRUE(c.sink.bytes == k.written) << c.sink.bytes.size();
    EXPECT_EQ(c.quiet.sids.size(), 1u) << "without resuming the run's session is logged out";
  }
}

TEST(Engine, TheSinksEndings) {
  const std::string body(5000, 'q');
  struct case_ {
    const char* name;
    std::uint64_t reader_leaves_at;
    bool fails;
    std::uint64_t interrupt_at;
    ending how;
  };
  const case_ cases[] = {
      {"reader leaves", 50, false, UINT64_MAX, ending::reader_gone},
      {"write fails", UINT64_MAX, true, UINT64_MAX, ending::write_failed},
      {"interrupt", UINT64_MAX, false, 50, ending::interrupted},
  };
  for (const case_& k : cases) {
    SCOPED_TRACE(k.name);
    run_case c({"iface=lan"});
    reply_script slow;
    // 1000 bytes of the body come at once and 4000 at 100 ms. The reader's leaving and the
    // interrupt, both at 50 ms, thus fall in a wait with nothing left to write.
    slow.pieces = {{0, ok_head + body.substr(0, 1000)}, {100, body.substr(1000)}};
    c.router.captures = {slow};
    c.sink.reader_leaves_at = k.reader_leaves_at;
    c.sink.fails = k.fails;
    c.env.interrupt_at = k.interrupt_at;
    const engine::result& r = c.run();
    EXPECT_EQ(r.relay.how, k.how);
    // The body bytes received are accounted for as written or unwritten: the failing sink took
    // none of the 1000, while in the other two cases the sum is what the sink took.
    EXPECT_EQ(r.relay.written + r.relay.unwritten,
              k.fails ? 1000 : static_cast<std::int64_t>(c.sink.bytes.size()));
    if (k.fails) {
      EXPECT_EQ(r.relay.detail, "No space left on device");
    }
    EXPECT_EQ(c.quiet.sids.size(), 1u);
  }
}

TEST(Engine, ASinksClockActsOnTimeWhileNothingComes) {
  // Files switched by time: the sink's clock wakes the loop on time though the router is
  // silent, and a tick that fails ends the run as a failed write, logged out.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the tick fails" : "ticks");
    run_case c({"iface=lan"}, output::form::pcap, true);
    reply_script silent;
    silent.pieces = {{0, ok_head + pcap_header() + record(1, 0, 'a')}};
    silent.how = reply_script::end::silent;
    c.router.captures = {silent};
    c.sink.period = 1000;
    // Set by hand, since a next_due of 0 would make the first tick due at the start.
    c.sink.next_due = 1000;
    if (fails) c.sink.tick_fails_at = 3500;
    c.env.interrupt_at = 5500;
    const engine::result& r = c.run();
    // In the failing run the tick at 4000 is the first one at or after 3500, so it fails and is
    // not in the list. In the other, the interrupt at 5500 comes before a sixth.
    const std::vector<std::uint64_t> expected =
        fails ? std::vector<std::uint64_t>{1000, 2000, 3000}
              : std::vector<std::uint64_t>{1000, 2000, 3000, 4000, 5000};
    EXPECT_EQ(c.sink.ticks, expected);
    EXPECT_EQ(r.relay.how, fails ? ending::write_failed : ending::interrupted);
    EXPECT_EQ(c.sink.bytes, pcap_header() + record(1, 0, 'a'));
    EXPECT_EQ(c.quiet.sids.size(), 1u);
  }
}

TEST(Engine, LoginFailuresEndTheRunBeforeAnyCapture) {
  struct case_ {
    const char* name;
    std::deque<std::string> logins;
    session::result how;
    std::string heard;
  };
  const case_ cases[] = {
      {"unreachable", {}, session::result::not_sent, "0 send failed: Connection refused"},
      {"refused", {challenge_reply, login_reply("0000000000000000")}, session::result::refused, ""},
      {"no tag",
       {"HTTP/1.0 200 OK\r\n\r\n<html/>"},
       session::result::unexpected_answer,
       "0 unexpected answer"},
  };
  for (const case_& k : cases) {
    SCOPED_TRACE(k.name);
    run_case c({"iface=lan"});
    c.router.logins = k.logins;
    const engine::result& r = c.run();
    EXPECT_EQ(r.ended_in, engine::step::login);
    EXPECT_EQ(r.login, k.how);
    EXPECT_FALSE(r.logged_in);
    EXPECT_TRUE(c.quiet.sids.empty());
    if (!k.heard.empty()) {
      EXPECT_NE(std::find(c.heard.lines.begin(), c.heard.lines.end(), k.heard),
                c.heard.lines.end());
    }
  }
}

TEST(Engine, NoSinkAndNoCaptureRequest) {
  run_case nosink({"iface=lan"});
  // The reply is good and waits to be read; just the sink is missing. The session is logged out
  // all the same, as it is below where the capture request cannot be sent.
  nosink.router.captures = {reply_script::whole(ok_head + "x")};
  nosink.sinks.gives = false;
  const engine::result& r = nosink.run();
  EXPECT_EQ(r.ended_in, engine::step::sink);
  EXPECT_EQ(r.error, "no pipe");
  EXPECT_EQ(nosink.quiet.sids.size(), 1u);

  run_case norequest({"iface=lan"});
  norequest.router.captures = {std::nullopt};
  const engine::result& n = norequest.run();
  EXPECT_EQ(n.ended_in, engine::step::capture);
  EXPECT_EQ(norequest.quiet.sids.size(), 1u);
}

// --- several captures ---------------------------------------------------------------------

TEST(Engine, SeveralMergeByTimeWhateverTheCuts) {
  // The second capture counts in nanoseconds: its 500 ns come before the first one's 1 us, though
  // 500 is more than 1, and its 11.999999999 s come before 12 s. It is also big-endian and of
  // another link type, so the order rests on both headers being read right.
  const std::string micro = pcap_header(1) + record(10, 1, 'a') + record(12, 0, 'a');
  const std::string nano = pcap_header(101, 0xa1b23c4d, true) + record(10, 500, 'b', 40, true) +
                           record(11, 999999999, 'b', 40, true);
  for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{4096}}) {
    SCOPED_TRACE(cut);
    run_case c({"iface=1-lan", "iface=2-1"}, output::form::pcapng);
    c.settings.merge.wait_ms = 3600 * 1000;  // the order from the data alone
    c.router.captures = {reply_script::whole(ok_head + micro, cut),
                         reply_script::whole(ok_head + nano, cut)};
    const engine::result& r = c.run();
    EXPECT_EQ(r.relay.how, ending::closed);
    // The interface blocks follow the order of the queries, the packets their times: b, a, b, a.
    EXPECT_EQ(blocks(c.sink.bytes),
              (std::vector<std::string>{"SHB", "IDB 1 1-lan", "IDB 101 2-1", "EPB 1 b", "EPB 0 a",
                                        "EPB 1 b", "EPB 0 a"}));
    EXPECT_EQ(r.failed_captures, 0u);
  }
}

TEST(Engine, SeveralBadOrCutStreamsEndAloneARefusalStopsTheRun) {
  const std::string good = pcap_header() + record(1, 0, 'g') + record(2, 0, 'g');
  const std::string cut = pcap_header() + record(1, 5, 'c') + record(1, 6, 'c');
  // The first capture is no pcap at all and gets no interface block, so b and c become interfaces
  // 0 and 1. The journal still counts captures by query, which is why the line below says [2] for
  // c. Its last record has 53 of its 56 bytes and is left out.
  run_case c({"a", "b", "c"}, output::form::pcapng);
  c.router.captures = {reply_script::whole(ok_head + "<html>no capture here</html>"),
                       reply_script::whole(ok_head + good),
                       reply_script::whole(ok_head + cut.substr(0, cut.size() - 3))};
  const engine::result& r = c.run();
  EXPECT_EQ(r.relay.how, ending::closed);
  EXPECT_EQ(blocks(c.sink.bytes), (std::vector<std::string>{"SHB", "IDB 1 b", "IDB 1 c", "EPB 0 g",
                                                            "EPB 1 c", "EPB 0 g"}));
  EXPECT_EQ(r.failed_captures, 2u);
  EXPECT_NE(std::find(c.heard.lines.begin(), c.heard.lines.end(),
                      "0 [2] ended 0 not pcap: the stream ended 53 bytes into a record"),
            c.heard.lines.end());

  run_case refused({"a", "b"}, output::form::pcapng);
  refused.router.captures = {reply_script::whole(ok_head + good),
                             reply_script::whole("HTTP/1.0 403 Forbidden\r\n\r\n")};
  // A refusal ends the run, where a bad stream ends just its own capture; nothing is written, not
  // even from the good reply.
  const engine::result& rr = refused.run();
  EXPECT_EQ(rr.ended_in, engine::step::capture);
  EXPECT_EQ(rr.error, "refused");
  EXPECT_TRUE(refused.sink.bytes.empty());
  EXPECT_EQ(refused.quiet.sids.size(), 1u);
}

TEST(Engine, SeveralMergePastItsByteLimitShedsAndTheSinkHoldsTheRoutersBack) {
  std::string early = pcap_header(), late = pcap_header();
  for (std::uint32_t i = 0; i < 50; ++i) {
    early += record(1, i, 'e', 100);
    late += record(2, i, 'l', 100);
  }
  run_case c({"e", "l"}, output::form::pcapng);
  // Each capture sends 50 * (16 + 100) = 5800 bytes of records, well past the 1000 set here, and
  // the wait of an hour releases nothing. The sink takes 300 bytes at a time against an output
  // limit of 512. The test asks that no record is lost and leaves their order open.
  c.settings.merge.bytes = 1000;
  c.settings.merge.wait_ms = 3600 * 1000;
  c.settings.output_limit = 512;
  c.sink.room = 300;
  c.router.captures = {reply_script::whole(ok_head + early),
                       reply_script::whole(ok_head + late, 16)};
  EXPECT_EQ(c.run().relay.how, ending::closed);
  const std::vector<std::string> written = blocks(c.sink.bytes);
  EXPECT_EQ(std::count(written.begin(), written.end(), "EPB 0 e"), 50);
  EXPECT_EQ(std::count(written.begin(), written.end(), "EPB 1 l"), 50);
}

// --- resuming -----------------------------------------------------------------------------

// A stream of `count` records of capture `fill`, one every `every` ms from `from` ms.
reply_script live(char fill, std::uint32_t first_second, int count, std::uint64_t every,
                  reply_script::end how, std::uint64_t end_after, bool header = true) {
  reply_script r;
  r.pieces.push_back({0, ok_head + (header ? pcap_header() : "")});
  // Records arrive `every` ms apart but their timestamps are a second apart, from `first_second`
  // on, so arrival and capture time are separate. The end waits for the last piece even if
  // `end_after` is earlier.
  for (int i = 0; i < count; ++i)
    r.pieces.push_back({static_cast<std::uint64_t>(i) * every,
                        record(first_second + static_cast<std::uint32_t>(i), 0, fill)});
  r.how = how;
  r.end_after = end_after;
  return r;
}

TEST(Engine, ARestartHoldsUpNoOtherCapture) {
  // Capture 0 is reset at 100 ms; its new login takes 3 s, during which capture 1 sends a
  // record every 100 ms: each reaches the sink within the merge's wait of its arrival,
  // not in a burst when the login ends.
  run_case c({"a", "b"}, output::form::pcapng, true);
  c.more_logins({"2222222222222222"});
  c.router.captures = {live('a', 0, 1, 100, reply_script::end::reset, 100),
                       live('b', 0, 60, 100, reply_script::end::close, 6000),
                       live('a', 1000, 5, 100, reply_script::end::close, 600)};
  c.env.job_ms = {0, 3000};
  const engine::result& r = c.run();
  EXPECT_EQ(r.relay.how, ending::closed);
  EXPECT_EQ(c.env.log[1], "job 1 at 1100");  // after the first wait of 1 s
  // b's records go out as they come, while the restart's job runs (1100 to 4100).
  std::size_t during = 0;
  // Records of b come at 1200, 1300, ... 4000 ms, 29 in all. Written as they come they make about
  // as many writes; held up by the login they would go out from 4100 on, outside this span.
  for (const auto& [at, size] : c.sink.writes)
    if (at >= 1200 && at < 4100) ++during;
  EXPECT_GE(during, 25u) << "b's records waited for a's login";
  const std::vector<std::string> written = blocks(c.sink.bytes);
  EXPECT_EQ(std::count(written.begin(), written.end(), "EPB 1 b"), 60);
  // By prefix, because the first record after the restart carries a comment behind its letter. One
  // record from before the reset and five after it make 6.
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [](const std::string& b) { return b.rfind("EPB 0 a", 0) == 0; }),
            6);
  EXPECT_NE(
      std::find(written.begin(), written.end(), "EPB 0 a [capture resumed after a gap of 4 s]"),
      written.end());
}

TEST(Engine, AnOutageMakesTheWaitsGrowForSeveralCaptures) {
  // Both captures are reset at 500 ms and the router is down until 8.5 s: their attempts
  // at 1.5, 3.5 and 7.5 s fail (1, 2, 4 s apart), the one at 15.5 s (8 s later) succeeds,
  // and each says it resumed after a gap of 15 s. Both share every login.
  run_case c({"a", "b"}, output::form::pcapng, true);
  c.more_logins({"2222222222222222"});
  c.router.captures = {live('a', 0, 3, 100, reply_script::end::reset, 500),
                       live('b', 0, 3, 100, reply_script::end::reset, 500),
                       live('a', 100, 2, 10, reply_script::end::close, 100),
                       live('b', 100, 2, 10, reply_script::end::close, 100)};
  c.router.down_from = 500;
  c.router.down_until = 8500;
  const engine::result& r = c.run();
  EXPECT_EQ(r.relay.how, ending::closed);
  std::vector<std::string> waits;
  for (const std::string& line : c.heard.lines)
    if (line.find("] wait ") != std::string::npos) waits.push_back(line);
  EXPECT_EQ(waits,
            (std::vector<std::string>{"500 [0] wait 1: error receiving: Connection reset by peer",
                                      "500 [1] wait 1: error receiving: Connection reset by peer",
                                      "1500 [0] wait 2: the router cannot be reached",
                                      "1500 [1] wait 2: the router cannot be reached",
                                      "3500 [0] wait 4: the router cannot be reached",
                                      "3500 [1] wait 4: the router cannot be reached",
                                      "7500 [0] wait 8: the router cannot be reached",
                                      "7500 [1] wait 8: the router cannot be reached"}));
  EXPECT_NE(std::find(c.heard.lines.begin(), c.heard.lines.end(), "15500 [0] resumed after 15"),
            c.heard.lines.end());
  EXPECT_NE(std::find(c.heard.lines.begin(), c.heard.lines.end(), "15500 [1] resumed after 15"),
            c.heard.lines.end());
  // The first login and the four attempts at 1.5, 3.5, 7.5 and 15.5 s. The three in the outage
  // fail before a response is sent, so logins() finds 2.
  EXPECT_EQ(c.env.jobs, 5u) << "one job, and one login, for both captures each time";
  EXPECT_EQ(c.logins(), 2u);
}

TEST(Engine, ARestartThatBringsOnlyTheHeaderKeepsTheGap) {
  // The first restart (at 1.1 s) brings the file header and fails at once; the second (2 s
  // later) flows: the gap counts from the first failure, and the waits grow.
  run_case c({"iface=lan"}, output::form::pcapng, true);
  c.more_logins({"2222222222222222", "3333333333333333"});
  // The second reply resets as soon as it is read: a file header alone does not count as resumed.
  // If it did, the next wait would be 1 s again and the gap would count from 1100 ms.
  c.router.captures = {live('a', 0, 2, 50, reply_script::end::reset, 100),
                       live('a', 0, 0, 0, reply_script::end::reset, 0),
                       live('a', 100, 2, 10, reply_script::end::close, 50)};
  const engine::result& r = c.run();
  EXPECT_EQ(r.relay.how, ending::closed);
  EXPECT_NE(std::find(c.heard.lines.begin(), c.heard.lines.end(),
                      "1100 [0] wait 2: error receiving: Connection reset by peer"),
            c.heard.lines.end());
  EXPECT_NE(std::find(c.heard.lines.begin(), c.heard.lines.end(), "3100 [0] resumed after 3"),
            c.heard.lines.end());
  const std::vector<std::string> written = blocks(c.sink.bytes);
  EXPECT_NE(
      std::find(written.begin(), written.end(), "EPB 0 a [capture resumed after a gap of 3 s]"),
      written.end());
}

TEST(Engine, ACloseInsideARecordIsResumedLikeAReset) {
  const std::string stream = pcap_header() + record(1, 0, 'r') + record(2, 0, 'r');
  for (output::form form : {output::form::pcap, output::form::pcapng}) {
    run_case c({"iface=lan"}, form, true);
    c.more_logins({"2222222222222222"});
    // Ten bytes short, the last record has 46 of its 56 bytes. It must be dropped whole: part of a
    // record in a pcap output would put the records after it out of place.
    c.router.captures = {reply_script::whole(ok_head + stream.substr(0, stream.size() - 10)),
                         reply_script::whole(ok_head + pcap_header() + record(3, 0, 's'))};
    const engine::result& r = c.run();
    EXPECT_EQ(r.relay.how, ending::closed);
    EXPECT_NE(std::find(c.heard.lines.begin(), c.heard.lines.end(),
                        "0 [0] wait 1: error receiving: the stream ended 46 bytes into a record"),
              c.heard.lines.end());
    // The pcap output holds one file header, so the restarted capture's own is left out, and the
    // gap leaves no trace there; pcapng tells it as a comment.
    if (form == output::form::pcap)
      EXPECT_EQ(c.sink.bytes, pcap_header() + record(1, 0, 'r') + record(3, 0, 's'));
    else
      EXPECT_EQ(blocks(c.sink.bytes),
                (std::vector<std::string>{"SHB", "IDB 1 lan", "EPB 0 r",
                                          "EPB 0 s [capture resumed after a gap of 1 s]"}));
  }
  // Without resuming, one of several captures cut inside a record ends alone.
  run_case several({"a", "b"}, output::form::pcapng);
  several.router.captures = {reply_script::whole(ok_head + stream.substr(0, stream.size() - 10)),
                             reply_script::whole(ok_head + stream)};
  several.run();
  // The shorter capture counts as failed; the other one, whole, does not.
  EXPECT_EQ(several.result.failed_captures, 1u);
}

TEST(Engine, APcapOutputStopsAtAChangedHeader) {
  run_case c({"iface=lan"}, output::form::pcap, true);
  c.more_logins({"2222222222222222"});
  // The link type changes from 1 to 101 on the restart. The output's one header says 1, so the run
  // stops before a byte of the new capture is written.
  c.router.captures = {live('a', 0, 2, 10, reply_script::end::reset, 50),
                       reply_script::whole(ok_head + pcap_header(101) + record(5, 0, 'x'))};
  const engine::result& r = c.run();
  EXPECT_EQ(r.stopped,
            "the resumed capture's pcap header differs from the first one (link type 1, now "
            "101): a pcap stream cannot change it");
  EXPECT_EQ(c.sink.bytes, pcap_header() + record(0, 0, 'a') + record(1, 0, 'a'));
  // The first session lost its only capture to the reset and is no longer in use; the one logout
  // is for the second.
  EXPECT_EQ(c.quiet.sids, std::vector<std::string>{"2222222222222222"});
}

TEST(Engine, EverySessionStillInUseIsLoggedOut) {
  // Capture 0 is reset twice while capture 1 streams under the first session: three
  // sessions; the second lost its only capture to a failure; the first and the third are
  // still in use and are logged out.
  run_case c({"a", "b"}, output::form::pcapng, true);
  c.more_logins({"2222222222222222", "3333333333333333"});
  // Capture 0 is reset at 50 ms, restarts under the second session at 1050 and is reset again at
  // 1100; capture 1 runs on till 10 s, which keeps the first session in use.
  c.router.captures = {live('a', 0, 2, 10, reply_script::end::reset, 50),
                       live('b', 0, 100, 100, reply_script::end::close, 10000),
                       live('a', 10, 2, 10, reply_script::end::reset, 50),
                       live('a', 20, 2, 10, reply_script::end::close, 50)};
  c.run();
  EXPECT_EQ(c.logins(), 3u);
  // Sorted, because the order of the logouts is left open.
  std::vector<std::string> logged_out = c.quiet.sids;
  std::sort(logged_out.begin(), logged_out.end());
  EXPECT_EQ(logged_out, (std::vector<std::string>{"1111111111111111", "3333333333333333"}));
}

TEST(Engine, AnInterruptInEveryStateEndsWithoutAnErrorAndLogsOut) {
  struct case_ {
    const char* name;
    std::uint64_t at;
    std::size_t logouts;
  };
  // Capture 0 fails at 150 ms and waits 1 s; its restart's job runs from 1150 to 3150 ms;
  // its new reply's header comes at 3650 ms and its file header at 4150 ms.
  // The first login's job ends at 100 ms: an interrupt before leaves the job to finish, and
  // the session it opened is logged out all the same.
  const case_ cases[] = {
      {"first login's job", 50, 1},  {"streaming", 120, 1},
      {"waiting", 600, 1},           {"restart's job", 2000, 2},
      {"restart's header", 3400, 2}, {"restart's file header", 3900, 2},
  };
  for (const case_& k : cases) {
    SCOPED_TRACE(k.name);
    run_case c({"a", "b"}, output::form::pcapng, true);
    c.more_logins({"2222222222222222"});
    reply_script restart;
    // The times count from the first receive at 3150 ms: 3150 + 500 = 3650 and 3150 + 1000 = 4150,
    // which puts the interrupt at 3400 before the header and the one at 3900 between the two.
    restart.pieces = {{500, ok_head}, {1000, pcap_header() + record(9, 0, 'a')}};
    restart.how = reply_script::end::silent;
    c.router.captures = {live('a', 0, 1, 10, reply_script::end::reset, 50),
                         live('b', 0, 1, 10, reply_script::end::silent, 0), restart};
    c.env.job_ms = {100, 2000};
    c.env.interrupt_at = k.at;
    const engine::result& r = c.run();
    EXPECT_EQ(r.relay.how, ending::interrupted);
    // Capture 1 keeps the first session in use. The restart's login adds a second one, even when
    // the interrupt comes at 2000 ms with its job still running.
    EXPECT_EQ(c.quiet.sids.size(), k.logouts);
    // A reply broken off by the interrupt must not be told as a bad one.
    for (const std::string& line : c.heard.lines) {
      EXPECT_EQ(line.find("unexpected"), std::string::npos) << line;
      EXPECT_EQ(line.find("ended 0 not pcap"), std::string::npos) << line;
    }
  }
}

TEST(Engine, AReplyThatNeverComesIsNoUnexpectedAnswer) {
  // The session's own receive gives up; the engine hears "no answer", not an answer.
  struct silent : session::connection {
    // A real connection waits the reply's time first; this one says at once that it ran out.
    long receive(char*, std::size_t, int) override { return session::timed_out; }
    std::string error() const override { return ""; }
  };
  struct silent_router : session::channel {
    std::unique_ptr<session::connection> send(session::stage, const std::string&,
                                              session::send_failure&) override {
      return std::make_unique<silent>();
    }
  };
  // Put together by hand, because run_case is tied to scripted_router; the clock has to be set
  // back here too.
  silent_router router;
  logout_channel quiet;
  scripted_sink sink;
  one_sink sinks;
  sinks.sink = &sink;
  scripted_environment env;
  journal heard;
  engine::settings s;
  s.queries = {"iface=lan"};
  s.login.password = "pw";
  s.login.reply_timeout_ms = 1;
  now_ms = 0;
  const engine::result r = engine::run(router, quiet, sinks, env, heard, s);
  EXPECT_EQ(r.login, session::result::no_answer);
  // The time limit of 1 ms is told as 1 second, not as 0.
  EXPECT_NE(std::find(heard.lines.begin(), heard.lines.end(), "0 no answer 1"), heard.lines.end());
}

// --- the output's interface names ------------------------------------------------------

TEST(InterfaceName, IsTheQuerysInterfaceIdElseTheWholeQuery) {
  // The key must match from its start, so xiface is passed over, and the value ends at the next &.
  // A key with an empty value gives an empty name and not the whole query; a query with neither
  // key is its own name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ifaceorminor=1-lan&snaplen=", "1-lan"},
      {"snaplen=64&iface=2-1", "2-1"},
      {"iface=lan", "lan"},
      {"xiface=a&iface=b", "b"},
      {"snaplen=1600", "snaplen=1600"},
      {"ifaceorminor=", ""},
  };
  for (const auto& [query, name] : cases) EXPECT_EQ(output::interface_name(query), name) << query;
}

}  // namespace
}  // namespace capsiphon
