// Fuzzes the relay with a source and a sink whose every step the input decides: reads cut
// anywhere, would-block, hang-up, interrupts, failures, moves that splice straight through.
//
// Input: one byte of layout (bit 0: a refused status line; bits 1-2: how the header ends;
// bit 3: the sink can move), two bytes of body length, the body, then the script that the
// source, the sink and the wait take their next step from. When the script runs out
// every end just moves, so the run ends. What reached the sink must be exactly the first
// `written` bytes behind the reply's header, and the outcome's counts must agree with
// what moved.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/relay.h"

namespace {

using capsiphon::relay::io_result;
using capsiphon::relay::side;
using capsiphon::relay::step;
namespace relay = capsiphon::relay;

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

class scripted_source : public relay::source {
 public:
  scripted_source(std::string reply, script& steps) : reply_(std::move(reply)), steps_(steps) {}
  io_result receive(char* buffer, std::size_t size) override {
    check(size > 0, "a receive of nothing");
    const int op = steps_.next();
    if (op >= 0) {
      switch (op % 8) {
        case 0:
          return {step::would_block, 0};
        case 1:
          if (op == 1) return {step::interrupted, 0};
          break;
        case 2:
          if (op == 2) return {step::failed, 0, side::source, 104};
          break;
        case 3:
          if (op == 3) return {step::end, 0};  // the router closes early
          break;
        default:
          break;
      }
    }
    if (at_ == reply_.size()) return {step::end, 0};
    std::size_t n = std::min(size, reply_.size() - at_);
    if (op >= 0) n = std::min<std::size_t>(n, 1 + static_cast<std::size_t>(op) % 61);
    std::memcpy(buffer, reply_.data() + at_, n);
    at_ += n;
    delivered += n;
    return {step::done, n};
  }
  step wait() override { return step::done; }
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
  std::size_t delivered = 0;

 private:
  std::string reply_;
  std::size_t at_ = 0;
  script& steps_;
};

class scripted_sink : public relay::sink {
 public:
  scripted_sink(script& steps, scripted_source& from, bool can_move)
      : steps_(steps), from_(from), can_move_(can_move) {}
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
  step wait() override { return step::done; }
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
  const std::string& data() const { return data_; }

 private:
  io_result hang_up() {
    gone_ = true;
    return {step::reader_gone, 0};
  }
  script& steps_;
  scripted_source& from_;
  bool can_move_;
  bool gone_ = false;
  std::string data_;
};

class scripted_wait : public relay::waiter {
 public:
  explicit scripted_wait(script& steps) : steps_(steps) {}
  io_result wait(relay::want, int) override {
    switch (steps_.next()) {
      case 1:
        return {step::reader_gone, 0};
      case 2:
        return {step::interrupted, 0};
      case 3:
        return {step::failed, 0, side::source, 5};
      case 4:
        return {step::would_block, 0};  // the wait's time ran out
      default:
        return {step::done, 0};
    }
  }

 private:
  script& steps_;
};

class totals : public relay::observer {
 public:
  void chunk(std::size_t received, int start, std::int64_t total) override {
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
  scripted_source source(reply, steps);
  scripted_sink sink(steps, source, (layout & 8) != 0);
  scripted_wait waits(steps);
  totals watch;
  relay::settings how;
  how.read_size = 64;
  how.move = true;
  how.header_timeout_ms = -1;  // no clock in a fuzz run: the wait's time-outs stand for it
  const relay::outcome out = relay::run(source, sink, waits, how, watch);

  check(out.received == static_cast<std::int64_t>(source.delivered), "received miscounted");
  check(out.written >= 0 && out.unwritten >= 0, "negative counts");
  check(out.written == static_cast<std::int64_t>(sink.data().size()), "written miscounted");
  check(sink.data() == expected.substr(0, sink.data().size()), "the sink got other bytes");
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
      check(out.detail == "sink failed", "a write failure with the source's text");
      break;
    case relay::ending::reader_gone:
    case relay::ending::interrupted:
      break;
  }
  return 0;
}
