// Resuming: the waits and settings, the whole-record output over streams cut anywhere, and the
// driver's loop of wait, new login and restart over a scripted router.
#include "core/resume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "canned_connection.h"
#include "core/driver.h"

namespace capsiphon {
namespace {

using relay::io_result;
using relay::step;

TEST(Resume, WaitsAndSettings) {
  const int units[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(resume::wait_units(i), units[i]) << i;
  EXPECT_EQ(resume::wait_units(1000), 30);

  const struct {
    std::optional<std::string> setting;
    int ms;
  } waits[] = {{std::nullopt, 1000}, {"20", 20},   {"1", 1},        {"60000", 60000}, {"0", 1000},
               {"", 1000},           {"-5", 1000}, {"60001", 1000}, {"12ms", 1000},   {" 5", 1000}};
  for (const auto& w : waits)
    EXPECT_EQ(resume::base_wait_ms(w.setting), w.ms) << w.setting.value_or("(none)");

  const struct {
    std::optional<std::string> setting;
    int idle, interval, count;
  } keepalives[] = {{std::nullopt, 10, 5, 3}, {"1,1,2", 1, 1, 2},    {"3600,60,9", 3600, 60, 9},
                    {"1,1", 10, 5, 3},        {"1,1,2,3", 10, 5, 3}, {"0,1,2", 10, 5, 3},
                    {"1,,2", 10, 5, 3},       {"a,b,c", 10, 5, 3},   {"1,1,3601", 10, 5, 3}};
  for (const auto& k : keepalives) {
    const resume::keepalive got = resume::keepalive_from(k.setting);
    EXPECT_EQ((std::vector<int>{got.idle_s, got.interval_s, got.count}),
              (std::vector<int>{k.idle, k.interval, k.count}))
        << k.setting.value_or("(none)");
  }
}

// A little-endian microsecond pcap stream: its file header with `link`, then `count`
// records of `size` bytes each, numbered from `first`.
std::string pcap_header(std::uint32_t link = 1) {
  std::string h("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8);
  h.append(8, '\0');
  const std::uint32_t snaplen = 65535;
  h.append(reinterpret_cast<const char*>(&snaplen), 4);
  h.append(reinterpret_cast<const char*>(&link), 4);
  return h;
}

std::string record(std::uint32_t number, std::uint32_t size = 60) {
  std::string r;
  const std::uint32_t fields[] = {1000 + number, number, size, size};
  r.append(reinterpret_cast<const char*>(fields), sizeof fields);
  r.append(size, static_cast<char>('a' + number % 26));
  return r;
}

std::string records(std::uint32_t first, std::uint32_t count) {
  std::string out;
  for (std::uint32_t i = first; i < first + count; ++i) out += record(i);
  return out;
}

class string_sink : public relay::sink {
 public:
  // Takes at most `room` bytes per write, and says would_block every other call, so that
  // the output's own waits are used.
  explicit string_sink(std::size_t room = std::string::npos) : room_(room) {}
  io_result write(const char* d, std::size_t size) override {
    if (room_ != std::string::npos && (blocked_ = !blocked_)) return {step::would_block, 0};
    const std::size_t n = std::min(size, room_);
    data.append(d, n);
    return {step::done, n};
  }
  step wait() override { return step::done; }
  std::string error() const override { return ""; }
  std::string data;

 private:
  std::size_t room_;
  bool blocked_ = false;
};

// Feeds `stream` in pieces of `piece` bytes.
void feed(resume::whole_records& out, const std::string& stream, std::size_t piece) {
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    const io_result got = out.write(stream.data() + at, n);
    ASSERT_EQ(got.status, step::done);
    ASSERT_EQ(got.count, n);
  }
}

TEST(WholeRecords, PcapOutputIsWholeRecordsAcrossGaps) {
  const std::string first = pcap_header() + records(0, 5);
  const std::string cut_record = record(5).substr(0, 30);
  const std::string second = pcap_header() + records(10, 4);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{76}, std::size_t{4096}}) {
    string_sink pipe(piece == 7 ? 5 : std::string::npos);
    resume::whole_records out(pipe, resume::whole_records::form::pcap, "1.0", {"lan", "r lan"});
    feed(out, first + cut_record, piece);
    EXPECT_EQ(pipe.data, first) << "the cut record waits: " << piece;
    EXPECT_EQ(out.cut(), cut_record.size());
    unsigned told = 0;
    out.restart([&told] { return ++told; });
    EXPECT_FALSE(out.flowing());
    feed(out, second + record(14).substr(0, 17), piece);
    EXPECT_EQ(told, 1u);
    EXPECT_TRUE(out.flowing());
    EXPECT_FALSE(out.stopped());
    EXPECT_EQ(pipe.data, first + records(10, 4)) << "the same header is left out: " << piece;
  }
}

TEST(WholeRecords, ChangedHeaderEndsPcapAndMakesANewPcapngInterface) {
  string_sink pipe;
  resume::whole_records pcap(pipe, resume::whole_records::form::pcap, "1.0", {"lan", "r lan"});
  feed(pcap, pcap_header() + records(0, 2), 100);
  pcap.restart(nullptr);
  const std::string changed = pcap_header(101) + records(2, 1);
  const io_result got = pcap.write(changed.data(), changed.size());
  EXPECT_EQ(got.status, step::failed);
  EXPECT_TRUE(pcap.stopped());
  EXPECT_EQ(pcap.why(),
            "the resumed capture's pcap header differs from the first one (link type 1, now "
            "101): a pcap stream cannot change it");
  EXPECT_EQ(pipe.data, pcap_header() + records(0, 2));

  string_sink next;
  resume::whole_records pcapng(next, resume::whole_records::form::pcapng, "1.0",
                               {"1-lan", "r 1-lan"});
  feed(pcapng, pcap_header() + records(0, 2) + record(2).substr(0, 9), 3);
  pcapng.restart([] { return 7u; });
  feed(pcapng, changed, 5);
  pcapng.restart([] { return 9u; });
  feed(pcapng, changed, 5);
  EXPECT_FALSE(pcapng.stopped());
  // The blocks: their types, the packets' interfaces and comments.
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at + 8 <= next.data.size();) {
    std::uint32_t type, length;
    std::memcpy(&type, next.data.data() + at, 4);
    std::memcpy(&length, next.data.data() + at + 4, 4);
    ASSERT_GE(length, 12u);
    std::string shown = type == 0x0a0d0d0a ? "SHB" : type == 1 ? "IDB" : "EPB";
    if (type == 1) {
      std::uint16_t link;
      std::memcpy(&link, next.data.data() + at + 8, 2);
      shown += " " + std::to_string(link);
    }
    if (type == 6) {
      std::uint32_t interface;
      std::memcpy(&interface, next.data.data() + at + 8, 4);
      shown += " " + std::to_string(interface);
      const std::string block = next.data.substr(at, length);
      const std::size_t comment = block.find("capture resumed");
      if (comment != std::string::npos) shown += " '" + block.substr(comment, 34) + "'";
    }
    blocks.push_back(shown);
    at += length;
  }
  EXPECT_EQ(blocks, (std::vector<std::string>{"SHB", "IDB 1", "EPB 0", "EPB 0", "IDB 101",
                                              "EPB 1 'capture resumed after a gap of 7 s'",
                                              "EPB 1 'capture resumed after a gap of 9 s'"}));
}

TEST(WholeRecords, BodyThatIsNotPcapStops) {
  string_sink pipe;
  resume::whole_records out(pipe, resume::whole_records::form::pcap, "1.0", {"lan", "r lan"});
  const std::string html(40, 'x');
  EXPECT_EQ(out.write(html.data(), html.size()).status, step::failed);
  EXPECT_EQ(out.why(), "the capture stream is not pcap: unknown magic number 78 78 78 78");
  EXPECT_EQ(pipe.data, "");
}

// The driver's loop over a scripted router: a connection that fails after part of its
// reply, and restarts that fail or succeed.
const std::string challenge_reply =
    "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>0000000000000000</SID>"
    "<Challenge>1234567z</Challenge></SessionInfo>";
const std::string login_reply =
    "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>a1b2c3d4e5f60718</SID></SessionInfo>";
const std::string capture_head = "HTTP/1.0 200 OK\r\n\r\n";

using journal = std::vector<std::string>;

// Hands out its reply, then fails (a reset) instead of closing.
class failing : public canned {
 public:
  explicit failing(std::string reply) : canned(reply), left_(reply.size()) {}
  long receive(char* buffer, std::size_t size, int timeout_ms) override {
    if (left_ == 0) return session::failed;
    const long got = canned::receive(buffer, std::min(size, left_), timeout_ms);
    left_ -= static_cast<std::size_t>(got);
    return got;
  }
  std::string error() const override { return "Connection reset by peer"; }

 private:
  std::size_t left_;
};

// A reply that starts with '!' fails after the rest; "" is a connection that cannot be made.
class scripted_router : public session::channel {
 public:
  scripted_router(journal& log, std::deque<std::string> replies)
      : log_(log), replies_(std::move(replies)) {}
  std::unique_ptr<session::connection> send(session::stage at, const std::string&) override {
    static const char* const names[] = {"challenge", "login", "capture", "logout"};
    log_.push_back(names[static_cast<int>(at)]);
    if (replies_.empty()) return nullptr;
    std::string reply = replies_.front();
    replies_.pop_front();
    if (reply.empty()) return nullptr;
    if (reply[0] == '!') return std::make_unique<failing>(reply.substr(1));
    return std::make_unique<canned>(reply);
  }

 private:
  journal& log_;
  std::deque<std::string> replies_;
};

class one_sink : public driver::sink_factory {
 public:
  std::unique_ptr<relay::sink> open(std::string&) override {
    auto sink = std::make_unique<string_sink>();
    given = sink.get();
    return sink;
  }
  string_sink* given = nullptr;
};

class resume_events : public driver::events {
 public:
  explicit resume_events(journal& log) : log_(log) {}
  void resume_wait(const std::string& reason, int seconds) override {
    log_.push_back("wait " + std::to_string(seconds) + ": " + reason);
  }
  void resumed(unsigned) override { log_.push_back("resumed"); }
  void ended(const driver::result& r) override {
    log_.push_back("ended " + std::to_string(static_cast<int>(r.relay.how)) + " " + r.stopped);
    if (sink_data != nullptr && sinks->given != nullptr) *sink_data = sinks->given->data;
  }
  one_sink* sinks = nullptr;
  std::string* sink_data = nullptr;

 private:
  journal& log_;
};

class no_progress : public relay::observer {
 public:
  void chunk(std::size_t, int, std::int64_t) override {}
};

journal* pause_log = nullptr;
bool pause_ok = true;
bool note_pause(int ms) {
  pause_log->push_back("pause " + std::to_string(ms));
  return pause_ok;
}

TEST(DriverResume, WaitsLogsInAgainAndCarriesOnWithWholeRecords) {
  const std::string first = pcap_header() + records(0, 3);
  const std::string cut = record(3).substr(0, 20);
  const std::string second = pcap_header() + records(20, 2);
  const struct {
    const char* name;
    std::deque<std::string> replies;
    bool pause_ok;
    journal expected;
    std::string written;
  } cases[] = {
      {"reset mid-record, resumed at once",
       {challenge_reply, login_reply, "!" + capture_head + first + cut, challenge_reply,
        login_reply, capture_head + second},
       true,
       {"challenge", "login", "capture", "wait 1: error receiving: Connection reset by peer",
        "pause 40", "challenge", "login", "capture", "resumed", "ended 0 ", "logout"},
       first + records(20, 2)},
      {"failed login and refused restart count as attempts",
       {challenge_reply, login_reply, "!" + capture_head + first + cut, "", challenge_reply,
        login_reply, "HTTP/1.0 403 Forbidden\r\n\r\n", challenge_reply, login_reply,
        capture_head + second},
       true,
       {"challenge", "login", "capture", "wait 1: error receiving: Connection reset by peer",
        "pause 40", "challenge", "wait 2: the router cannot be reached", "pause 80", "challenge",
        "login", "capture", "wait 4: capture refused: HTTP/1.0 403 Forbidden", "pause 160",
        "challenge", "login", "capture", "resumed", "ended 0 ", "logout"},
       first + records(20, 2)},
      {"interrupt during the wait: no logout for the lost session",
       {challenge_reply, login_reply, "!" + capture_head + first + cut},
       false,
       {"challenge", "login", "capture", "wait 1: error receiving: Connection reset by peer",
        "pause 40", "ended 7 "},
       first},
      {"orderly close ends, the cut record left out",
       {challenge_reply, login_reply, capture_head + first + cut},
       true,
       {"challenge", "login", "capture", "ended 0 ", "logout"},
       first},
      {"changed header ends the pcap output",
       {challenge_reply, login_reply, "!" + capture_head + first, challenge_reply, login_reply,
        capture_head + pcap_header(101) + records(20, 2)},
       true,
       {"challenge", "login", "capture", "wait 1: error receiving: Connection reset by peer",
        "pause 40", "challenge", "login", "capture",
        "ended 5 the resumed capture's pcap header differs from the first one (link type 1, "
        "now 101): a pcap stream cannot change it",
        "logout"},
       first},
  };
  for (const auto& c : cases) {
    journal log;
    pause_log = &log;
    pause_ok = c.pause_ok;
    scripted_router router(log, c.replies);
    scripted_router quiet(log, {login_reply});
    one_sink sinks;
    std::string written;
    resume_events events(log);
    events.sinks = &sinks;
    events.sink_data = &written;
    no_progress progress;
    driver::options o;
    o.password = "secret";
    o.query = "iface=lan";
    o.relay.read_size = 50;
    o.resume.on = true;
    o.resume.base_wait_ms = 40;
    o.resume.pause = note_pause;
    driver::run(router, quiet, sinks, events, progress, o);
    EXPECT_EQ(log, c.expected) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
  }
  pause_log = nullptr;
}

}  // namespace
}  // namespace capsiphon
