// Fuzzes the run of one capture through the engine with a capture connection, a sink and a
// wait whose every step the input decides: reads cut anywhere, would-block, hang-up,
// interrupts, failures, moves that splice straight through.
//
// Input: one byte of layout (bit 0: a refused status line; bits 1-2: how the header ends;
// bit 3: the sink can move), two bytes of body length, the body, then the script that the
// connection, the sink and the wait take their next step from. When the script runs out
// every end just moves, so the run ends. What reached the sink must be exactly the first
// `written` bytes behind the reply's header, and the result's counts must agree with what
// moved.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/posted_reporter.h"

namespace {

using capsiphon::relay::io_result;
using capsiphon::relay::side;
using capsiphon::relay::step;
namespace relay = capsiphon::relay;
namespace session = capsiphon::session;
namespace engine = capsiphon::engine;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// The steps still to take, one byte each.
class script {
 public:
  script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The next step's byte, or -1 once the script is over.
  int next() { return at_ < size_ ? data_[at_++] : -1; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The capture connection: the reply, cut as the script says.
class scripted_source : public session::connection {
 public:
  // `delivered` counts the bytes it gave; it outlives the connection, which the run closes.
  scripted_source(std::string reply, script& steps, std::size_t& delivered)
      : delivered(delivered), reply_(std::move(reply)), steps_(steps) {}
  long receive(char* buffer, std::size_t size, int timeout_ms) override {
    check(size > 0, "a receive of nothing");
    check(timeout_ms == 0, "a receive that waits");
    const int op = steps_.next();
    if (op >= 0) {
      switch (op % 8) {
        case 0:
          return session::timed_out;
        case 1:
          if (op == 1) return session::interrupted;
          break;
        case 2:
          if (op == 2) return session::failed;
          break;
        case 3:
          if (op == 3) return session::closed;  // the router closes early
          break;
        default:
          break;
      }
    }
    if (at_ == reply_.size()) return session::closed;
    std::size_t n = std::min(size, reply_.size() - at_);
    if (op >= 0) n = std::min<std::size_t>(n, 1 + static_cast<std::size_t>(op) % 61);
    std::memcpy(buffer, reply_.data() + at_, n);
    at_ += n;
    delivered += n;
    return static_cast<long>(n);
  }
  std::string error() const override { return "source failed"; }
  int descriptor() const override { return 7; }

  // A move's take of the reply, as splice would take it from the socket.
  std::size_t take(std::size_t most, std::string& into) {
    const std::size_t n = std::min(most, reply_.size() - at_);
    into.append(reply_, at_, n);
    at_ += n;
    delivered += n;
    return n;
  }
  bool drained() const { return at_ == reply_.size(); }
  std::size_t& delivered;

 private:
  std::string reply_;
  std::size_t at_ = 0;
  script& steps_;
};

class scripted_sink : public relay::sink {
 public:
  // What it takes goes to `into`, which outlives it.
  scripted_sink(script& steps, scripted_source& from, bool can_move, std::string& into)
      : steps_(steps), from_(from), can_move_(can_move), data_(into) {}
  io_result write(const char* data, std::size_t size) override {
    check(size > 0, "a write of nothing");
    check(!gone_, "a write after the reader left");
    const int op = steps_.next();
    std::size_t n = size;
    if (op >= 0) {
      switch (op % 8) {
        case 0:
          return {step::would_block, 0};
        case 1:
          if (op == 1) return hang_up();
          break;
        case 2:
          if (op == 2) return {step::failed, 0, side::sink, 28};
          break;
        case 3:
          if (op == 3) return {step::interrupted, 0};
          break;
        default:
          break;
      }
      n = std::min<std::size_t>(n, 1 + static_cast<std::size_t>(op) % 97);
    }
    data_.append(data, n);
    return {step::done, n};
  }
  std::string error() const override { return "sink failed"; }
  io_result move_from(int descriptor, std::size_t size) override {
    check(descriptor == 7, "a move from another source");
    if (!can_move_) return {step::unsupported, 0};
    const int op = steps_.next();
    if (op >= 0) {
      switch (op % 8) {
        case 1:
          if (op == 1) return hang_up();
          break;
        case 2:
          if (op == 2) return {step::failed, 0, side::source, 104};  // reset mid-body
          break;
        case 3:
          if (op == 3) return {step::failed, 0, side::sink, 28};
          break;
        case 4:
          if (op == 4) return {step::interrupted, 0};
          break;
        default:
          break;
      }
    }
    if (from_.drained()) return {step::end, 0};
    std::size_t most = size;
    if (op >= 0) most = std::min<std::size_t>(most, 1 + static_cast<std::size_t>(op) % 131);
    return {step::done, from_.take(most, data_)};
  }

 private:
  io_result hang_up() {
    gone_ = true;
    return {step::reader_gone, 0};
  }
  script& steps_;
  scripted_source& from_;
  bool can_move_;
  bool gone_ = false;
  std::string& data_;
};

// The login's replies, then the capture connection; logouts go nowhere.
class scripted_router : public session::channel {
 public:
  explicit scripted_router(std::unique_ptr<scripted_source> capture)
      : capture_(std::move(capture)) {}
  std::unique_ptr<session::connection> send(session::stage at, const std::string&,
                                            session::send_failure& failed) override {
    if (at == session::stage::challenge)
      return std::make_unique<canned>(
          "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>0000000000000000</SID>"
          "<Challenge>1234567z</Challenge></SessionInfo>");
    if (at == session::stage::login)
      return std::make_unique<canned>(
          "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>a1b2c3d4e5f60718</SID></SessionInfo>");
    if (at == session::stage::capture && capture_) return std::move(capture_);
    failed = {session::send_failure::kind::unreachable, "gone"};
    return nullptr;
  }

 private:
  // A reply that is there whole at once.
  class canned : public session::connection {
   public:
    explicit canned(std::string text) : text_(std::move(text)) {}
    long receive(char* buffer, std::size_t size, int) override {
      const std::size_t n = std::min(size, text_.size() - at_);
      std::memcpy(buffer, text_.data() + at_, n);
      at_ += n;
      return static_cast<long>(n);
    }
    std::string error() const override { return ""; }

   private:
    std::string text_;
    std::size_t at_ = 0;
  };
  std::unique_ptr<scripted_source> capture_;
};

class one_sink : public engine::sink_factory {
 public:
  explicit one_sink(std::unique_ptr<scripted_sink> sink) : sink_(std::move(sink)) {}
  std::unique_ptr<relay::sink> open(std::string&) override { return std::move(sink_); }

 private:
  std::unique_ptr<scripted_sink> sink_;
};

// The one wait: what the script says; a job (the login) ends at once.
class scripted_environment : public engine::environment {
 public:
  explicit scripted_environment(script& steps) : steps_(steps) {}
  std::uint64_t now_ms() override { return ++now_; }
  engine::woke wait(const engine::watch&, int, int& code) override {
    switch (steps_.next()) {
      case 1:
        return engine::woke::reader_gone;
      case 2:
        return engine::woke::interrupted;
      case 3:
        code = 5;
        return engine::woke::failed;
      case 4:
        return engine::woke::timed_out;
      default:
        return engine::woke::ready;
    }
  }
  void start_job(std::function<void(session::reporter&)> work) override {
    session::posted_reporter report([this](session::posted_reporter::report r) {
      reports_.push_back(std::move(r));
    });
    work(report);
  }
  bool news(session::reporter& to) override {
    for (const auto& r : reports_) r(to);
    reports_.clear();
    return true;
  }
  void finishing() override {}

 private:
  script& steps_;
  std::uint64_t now_ = 0;
  std::vector<session::posted_reporter::report> reports_;
};

class totals : public engine::events {
 public:
  void chunk(std::size_t capture, std::size_t received, int start, std::int64_t total) override {
    check(capture == 0, "a chunk of another capture");
    check(received > 0, "a chunk of nothing");
    check(start >= -1 && start <= static_cast<int>(received), "start outside the chunk");
    check(total == last_ + static_cast<std::int64_t>(received), "totals that do not add up");
    last_ = total;
  }
  std::int64_t last_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t layout = data[0];
  std::size_t body_size =
      static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8);
  data += 3;
  size -= 3;
  body_size = std::min(body_size, size);
  const std::string body(reinterpret_cast<const char*>(data), body_size);
  static const char* const endings[] = {"\r\n\r\n", "\r\n\r\n", "\r\n\r", ""};
  const bool refused = (layout & 1) != 0;
  const std::string ending = endings[(layout >> 1) & 3];
  const std::string header =
      std::string(refused ? "HTTP/1.0 403 Forbidden" : "HTTP/1.0 200 OK") + "\r\nX: y" + ending;
  // The header ends at the reply's first CR LF CR LF, which the body may hold when the
  // header itself does not end.
  const std::string reply = header + body;
  const std::size_t end = reply.find("\r\n\r\n");
  const bool header_ends = end != std::string::npos;
  const std::size_t header_size = header_ends ? end + 4 : reply.size();
  const std::string expected = reply.substr(header_size);

  script steps(data + body_size, size - body_size);
  std::size_t delivered = 0;
  auto made_source = std::make_unique<scripted_source>(reply, steps, delivered);
  scripted_source& source = *made_source;
  std::string sink_data;
  auto made_sink = std::make_unique<scripted_sink>(steps, source, (layout & 8) != 0, sink_data);
  scripted_router router(std::move(made_source));
  scripted_router quiet(nullptr);
  one_sink sinks(std::move(made_sink));
  scripted_environment environment(steps);
  totals watch;
  engine::settings how;
  how.queries = {"iface=lan"};
  how.login.password = "pw";
  how.read_size = 64;
  how.move = true;
  const engine::result ran = engine::run(router, quiet, sinks, environment, watch, how);
  if (ran.ended_in != engine::step::relay) {
    check(sink_data.empty(), "bytes written without a relay");
    return 0;
  }
  const relay::outcome& out = ran.relay;

  check(out.received == static_cast<std::int64_t>(delivered), "received miscounted");
  check(out.written >= 0 && out.unwritten >= 0, "negative counts");
  check(out.written == static_cast<std::int64_t>(sink_data.size()), "written miscounted");
  check(sink_data == expected.substr(0, sink_data.size()), "the sink got other bytes");
  const std::int64_t body_received = out.received - static_cast<std::int64_t>(header_size);
  if (out.written > 0) check(header_ends && !refused, "a body written without a 200 header");
  if (header_ends && !refused && body_received >= 0)
    check(out.written + out.unwritten <= body_received, "more written than received");
  switch (out.how) {
    case relay::ending::closed:
      check(header_ends && !refused, "closed without a header");
      check(out.written == body_received && out.unwritten == 0, "a close that lost bytes");
      break;
    case relay::ending::refused:
      check(refused && out.written == 0, "refused wrongly");
      break;
    case relay::ending::header_cut:
    case relay::ending::header_endless:
      check(out.written == 0, "a header ending with data written");
      break;
    case relay::ending::receive_failed:
      check(out.detail == "source failed" || out.detail == "sink failed",
            "a receive failure without its text");
      break;
    case relay::ending::write_failed:
      // The sink's failure, or the one wait's own.
      check(out.detail == "sink failed" || out.detail == "the wait failed",
            "a write failure with the source's text");
      break;
    case relay::ending::reader_gone:
    case relay::ending::interrupted:
      break;
  }
  return 0;
}
