// The relay over in-memory ends: every way of cutting the stream, and every way it can end.
#include "core/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "progress_check.h"

namespace capsiphon {
namespace {

using relay::io_result;
using relay::step;

// Cases take this header's 59 bytes as the place where the body begins, so counts of received
// bytes are 59 higher than counts of written ones.
const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

// About a quarter of the bytes are forced to CR or LF, so pieces of the header's end mark also
// turn up inside the body, where the relay must pass them on untouched. The same size and seed
// give the same body again.
std::string body_of(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string body(size, '\0');
  for (char& c : body) c = static_cast<char>(rng() % 4 == 0 ? "\r\n"[rng() % 2] : rng());
  return body;
}

// A reply handed out in pieces whose sizes come from a random source, with a pause
// (would_block) now and then, ending as configured.
class memory_source : public relay::source {
 public:
  // `last` is what receive() reports once the reply has been handed out: end for a plain close,
  // failed for a broken connection.
  memory_source(std::string reply, unsigned seed, step last = step::end)
      : reply_(std::move(reply)), rng_(seed), last_(last) {}

  // A pending interrupt is looked at first, so it wins even when the reply has also been used up.
  // The size must be at least 1, because the random piece is drawn with a remainder by it.
  io_result receive(char* buffer, std::size_t size) override {
    if (pending_interrupt_) return {step::interrupted, 0};
    if (at_ == reply_.size()) return {last_, 0};
    // After a wait the next receive is sure to bring bytes, so a relay that waits after each
    // would_block always gets on.
    if (rng_() % 4 == 0 && !waited_) return {step::would_block, 0};
    waited_ = false;
    std::size_t n = std::min<std::size_t>({size, reply_.size() - at_, 1 + rng_() % size});
    std::memcpy(buffer, reply_.data() + at_, n);
    at_ += n;
    // The flag goes up only after the piece that reaches the mark has been copied, so that piece
    // still counts as received and the interrupt shows on the next call. A mark of 0 switches this
    // off.
    if (interrupt_at_ != 0 && at_ >= interrupt_at_) pending_interrupt_ = true;
    return {step::done, n};
  }
  step wait() override {
    ++waits;
    waited_ = true;
    return step::done;
  }
  std::string error() const override { return "Connection reset by peer"; }

  void interrupt_after(std::size_t bytes) { interrupt_at_ = bytes; }
  // Counted so that a case can compare it with the observer's idle calls.
  int waits = 0;

 private:
  std::string reply_;
  std::mt19937 rng_;
  step last_;
  std::size_t at_ = 0;
  bool waited_ = false;
  std::size_t interrupt_at_ = 0;
  bool pending_interrupt_ = false;
};

// Takes random parts of each write, is full now and then, and can lose its reader.
class memory_sink : public relay::sink {
 public:
  explicit memory_sink(unsigned seed, std::size_t reader_leaves_after = SIZE_MAX)
      : rng_(seed), leaves_after_(reader_leaves_after) {}

  // With a limit of 1000 and 990 bytes held, a write of 512 takes at most 10, so the sink ends on
  // exactly 1000 bytes. The next write then reports reader_gone. That first check also keeps the
  // last term of the minimum above zero, so a done write never has a count of 0.
  io_result write(const char* data, std::size_t size) override {
    if (data_.size() >= leaves_after_) return {step::reader_gone, 0};
    if (rng_() % 3 == 0 && !waited_) return {step::would_block, 0};
    waited_ = false;
    std::size_t n = std::min<std::size_t>({size, 1 + rng_() % size, leaves_after_ - data_.size()});
    data_.append(data, n);
    return {step::done, n};
  }
  step wait() override {
    ++waits;
    waited_ = true;
    return wait_result;
  }
  std::string error() const override { return "No space left on device"; }

  const std::string& data() const { return data_; }
  int waits = 0;
  // write() itself never fails or reports an interrupt; a case brings those in here, and the relay
  // meets them when it waits after a would_block.
  step wait_result = step::done;

 private:
  std::mt19937 rng_;
  std::size_t leaves_after_;
  std::string data_;
  bool waited_ = false;
};

// The progress lines that the relay's events make on the console.
class recorder : public relay::observer {
 public:
  // The lines are joined in the order of the events, so progress_holds can check the whole run's
  // starts and totals as one text.
  void chunk(std::size_t received, int start, std::int64_t total) override {
    lines += progress_line(received, start, total);
  }
  void idle() override { ++idles; }
  std::string lines;
  int idles = 0;
};

// Each seed fixes the body, the read size and all cuts, so a failure can be repeated from the seed
// in its message. Seed 1 gives a body of 37 bytes and reads of at most 2; seed 3 gives 111 bytes
// and reads of at most 512.
TEST(Relay, BodyArrivesWholeWhateverTheReadAndWriteSizes) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    const std::string body = body_of(seed * 37 % 5000, seed);
    const std::size_t read_size = seed % 3 == 0 ? 512 : 1 + seed % 700;
    memory_source source(header + body, seed);
    // Another seed than the source's, so that the two ends do not pause and cut in step.
    memory_sink sink(seed * 7);
    recorder watch;
    relay::outcome out = relay::run(source, sink, read_size, watch);
    ASSERT_EQ(out.how, relay::ending::closed) << "seed " << seed;
    // Compared inside ASSERT_TRUE so that a failure does not print thousands of random bytes.
    ASSERT_TRUE(sink.data() == body) << "seed " << seed;
    EXPECT_EQ(out.written, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(out.received, static_cast<std::int64_t>(header.size() + body.size()));
    EXPECT_EQ(out.unwritten, 0);
    EXPECT_EQ(watch.idles, source.waits + sink.waits) << "every wait is announced";
    EXPECT_TRUE(progress_holds(watch.lines, header.size(), header.size() + body.size(), read_size));
  }
}

// The body starts with a CR LF CR LF of its own, right behind the header's. The relay has to stop
// at the first mark: one that skipped further blank lines would lose the body's first four bytes.
TEST(Relay, HeaderEndSplitAtEveryPlace) {
  // The header's last bytes and the first body bytes cut at every position, one byte
  // per read up to the cut and large reads after it.
  const std::string body = "\r\n\r\nbody with its own CR LF CR LF\r\n\r\n";
  const std::string reply = header + body;
  // The source hands out between 1 and read_size bytes at a time. Size 1 therefore splits the
  // four-byte mark at each of its bytes, sizes 2 to 5 split it at random places, and 512 can take
  // header and body together.
  for (std::size_t read_size : {1u, 2u, 3u, 4u, 5u, 512u}) {
    memory_source source(reply, static_cast<unsigned>(read_size));
    memory_sink sink(static_cast<unsigned>(read_size));
    recorder watch;
    relay::outcome out = relay::run(source, sink, read_size, watch);
    EXPECT_EQ(out.how, relay::ending::closed);
    EXPECT_EQ(sink.data(), body) << "read size " << read_size;
    EXPECT_TRUE(progress_holds(watch.lines, header.size(), reply.size(), read_size));
  }
}

// One relay over the in-memory ends, set up as a case needs them.
struct ends {
  // Cases fill these fields by position, as in {step::end, 1000} for a reader that leaves after
  // 1000 bytes, so a new field belongs at the end.
  step last = step::end;                       // how the source ends
  std::size_t reader_leaves_after = SIZE_MAX;  // body bytes the sink takes before its reader goes
  step sink_wait = step::done;                 // what the sink's wait reports
  std::size_t interrupt_after = 0;             // bytes after which the source reports an interrupt
};

struct relayed {
  relay::outcome out;
  std::string written;
};

// Source and sink live only as long as this call, so the written bytes are copied out with the
// outcome.
relayed relay_through(const std::string& reply, unsigned seed, const ends& e) {
  memory_source source(reply, seed, e.last);
  if (e.interrupt_after != 0) source.interrupt_after(e.interrupt_after);
  memory_sink sink(seed, e.reader_leaves_after);
  sink.wait_result = e.sink_wait;
  recorder watch;
  relay::outcome out = relay::run(source, sink, 512, watch);
  return {out, sink.data()};
}

TEST(Relay, EndingsOtherThanAClose) {
  const std::string body = body_of(3000, 5);
  // Minus the header's size: added to the bytes received, it leaves the bytes of body received.
  // With 1559 received, that is 1559 - 59 = 1500.
  const std::int64_t body_received = -static_cast<std::int64_t>(header.size());
  {
    SCOPED_TRACE("refused capture");
    // The detail is the status line without its CR LF, and the refusal's own page must not end up
    // in the capture.
    relayed r = relay_through("HTTP/1.0 403 Forbidden\r\n\r\n<html>no</html>", 1, {});
    EXPECT_EQ(r.out.how, relay::ending::refused);
    EXPECT_EQ(r.out.detail, "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(r.written, "");
  }
  {
    SCOPED_TRACE("closed inside the header");
    // Without its last byte the header stops at CR LF CR, so the end mark is never complete. That
    // must be told apart from a normal close with an empty body.
    relayed r = relay_through(header.substr(0, header.size() - 1), 2, {});
    EXPECT_EQ(r.out.how, relay::ending::header_cut);
    EXPECT_EQ(r.written, "");
  }
  {
    SCOPED_TRACE("receive fails");
    // The failure comes only after the last byte of the reply, so the whole body can be expected
    // in the sink.
    relayed r = relay_through(header + body, 3, {step::failed});
    EXPECT_EQ(r.out.how, relay::ending::receive_failed);
    EXPECT_EQ(r.out.detail, "Connection reset by peer");
    EXPECT_EQ(r.written, body) << "what came before the failure is kept";
  }
  {
    SCOPED_TRACE("reader leaves");
    // The sink tells of the lost reader only when it is offered bytes beyond its 1000, so the
    // relay is still holding some at that moment. Those are the unwritten ones, and written plus
    // unwritten must account for all the body received.
    relayed r = relay_through(header + body, 4, {step::end, 1000});
    EXPECT_EQ(r.out.how, relay::ending::reader_gone);
    EXPECT_EQ(r.written, body.substr(0, 1000));
    EXPECT_EQ(r.out.written, 1000);
    EXPECT_GT(r.out.unwritten, 0);
    EXPECT_EQ(r.out.written + r.out.unwritten, r.out.received + body_received)
        << "nothing is received after the reader has gone";
  }
  {
    SCOPED_TRACE("write fails");
    // The failure enters through the sink's wait, after a write that found it full. How much was
    // written by then depends on the seed, so only the ending and its text are checked.
    relayed r = relay_through(header + body, 6, {step::end, SIZE_MAX, step::failed});
    EXPECT_EQ(r.out.how, relay::ending::write_failed);
    EXPECT_EQ(r.out.detail, "No space left on device");
  }
  {
    SCOPED_TRACE("interrupted while receiving");
    // The mark lies 700 bytes into the body, but the piece that crosses it may run further. The
    // case therefore checks that what was written is a prefix of the body, not its exact length.
    relayed r =
        relay_through(header + body, 7, {step::end, SIZE_MAX, step::done, header.size() + 700});
    EXPECT_EQ(r.out.how, relay::ending::interrupted);
    EXPECT_EQ(r.written, body.substr(0, r.written.size()));
    EXPECT_EQ(r.out.written, r.out.received + body_received)
        << "the chunk in hand is written before the interrupt is seen";
  }
  {
    SCOPED_TRACE("interrupted while the reader is full");
    // Here the interrupt comes in the middle of a chunk, so part of it may stay unwritten. The sum
    // must still match what was received.
    relayed r = relay_through(header + body, 8, {step::end, SIZE_MAX, step::interrupted});
    EXPECT_EQ(r.out.how, relay::ending::interrupted);
    EXPECT_EQ(r.out.written + r.out.unwritten, r.out.received + body_received);
  }
}

// A reply that arrives in pieces of the given sizes (repeated to its end): a receive
// takes what it may of the piece that has arrived, and the next piece arrives only
// after a wait, so that every receive sees one arrival, read whole when it fits.
class arrivals_source : public relay::source {
 public:
  // The list of pieces must not be empty, since it is indexed with a remainder by its size, and
  // each piece must be at least 1 byte. header_size serves only to count the receives of body.
  arrivals_source(std::string reply, std::vector<std::size_t> pieces, std::size_t header_size)
      : reply_(std::move(reply)), pieces_(std::move(pieces)), header_size_(header_size) {}

  // An arrival larger than the buffer is taken over several receives without a wait between them.
  // A piece of 1024 bytes read 512 at a time gives two full receives and then would_block; a 64
  // KiB buffer takes it in one.
  io_result receive(char* buffer, std::size_t size) override {
    if (at_ == reply_.size()) return {step::end, 0};
    if (left_ == 0) {
      if (!arrived_) return {step::would_block, 0};
      // The last piece is cut to what is left of the reply. The end check above has made sure that
      // this is not zero.
      left_ = std::min(pieces_[next_++ % pieces_.size()], reply_.size() - at_);
      arrived_ = false;
    }
    const std::size_t n = std::min(size, left_);
    std::memcpy(buffer, reply_.data() + at_, n);
    at_ += n;
    left_ -= n;
    // Strictly greater, because a receive that stops exactly at the header's end brought no body:
    // with a 512-byte header, reaching 512 does not count and reaching 513 does.
    if (at_ > header_size_) ++body_receives;
    return {step::done, n};
  }
  step wait() override {
    arrived_ = true;
    return step::done;
  }
  std::string error() const override { return ""; }

  int body_receives = 0;  // receives that brought body bytes

 private:
  std::string reply_;
  std::vector<std::size_t> pieces_;
  std::size_t header_size_;
  std::size_t at_ = 0;
  std::size_t left_ = 0;
  std::size_t next_ = 0;
  // True from the start, so the first piece is there before any wait.
  bool arrived_ = true;
};

// Takes every write whole and counts them.
class whole_sink : public relay::sink {
 public:
  // Since no write is ever cut short, the count is that of the relay's own decisions to write,
  // with no retries in it.
  io_result write(const char* data, std::size_t size) override {
    data_.append(data, size);
    ++writes;
    return {step::done, size};
  }
  step wait() override { return step::done; }
  std::string error() const override { return ""; }
  const std::string& data() const { return data_; }
  int writes = 0;

 private:
  std::string data_;
};

// A 200 header of exactly `size` bytes (at least 28), padded in a header line of its own.
std::string header_of(std::size_t size) {
  // These 24 bytes and the closing CR LF CR LF make the least size of 28. A smaller size would
  // wrap the unsigned subtraction below into a huge padding. A size of 512 gives 484 letters of
  // padding.
  const std::string head = "HTTP/1.0 200 OK\r\nX-Pad: ";
  return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
}

struct relayed_lines {
  relay::outcome out;
  std::string lines;
  std::string written;
  int writes = 0;
  int body_receives = 0;
};

// Uses the long form of run(), where the read size and the chunk size of the progress lines are
// set apart. The results are copied out because both ends are local.
relayed_lines relay_arrivals(const std::string& reply, std::size_t header_size,
                             const std::vector<std::size_t>& pieces, std::size_t read_size,
                             std::size_t chunk_size) {
  arrivals_source source(reply, pieces, header_size);
  whole_sink sink;
  relay::separate_waits waits(source, sink);
  relay::settings how;
  how.read_size = read_size;
  how.chunk_size = chunk_size;
  // The source needs a single wait for each piece, so no case here depends on a time limit for the
  // header.
  how.header_timeout_ms = -1;
  recorder watch;
  relayed_lines r;
  r.out = relay::run(source, sink, waits, how, watch);
  r.lines = watch.lines;
  r.written = sink.data();
  r.writes = sink.writes;
  r.body_receives = source.body_receives;
  return r;
}

// Runs the same arrivals twice, once with plain 512-byte reads and once with 64 KiB reads reported
// in chunks of 512. The console text must be identical, so the larger buffer cannot be noticed
// from the progress lines.
TEST(Relay, LargeReceivesShowTheLinesOfSmallOnes) {
  // Sizes just below, on and above one chunk and one large buffer, and mixtures of them. A piece
  // of 65536 + 513 does not fit the large buffer: it is read as 65536 and then 513, which must
  // show as 128 full chunks, another full one and a last one of 1 byte.
  const std::vector<std::vector<std::size_t>> patterns = {{1},
                                                          {511},
                                                          {512},
                                                          {513},
                                                          {65536},
                                                          {65536 + 513},
                                                          {1 << 20},
                                                          {1, 511, 512, 513, 700, 65536},
                                                          {3, 1024, 1535, 509}};
  // The header's end (its CR LF CR LF) before, across and after the 512-byte boundaries.
  std::vector<std::size_t> header_sizes = {header.size(), 1024, 1025, 1027};
  // The end mark is a header's last four bytes. At size 512 it closes the first chunk, at 513 to
  // 515 it lies across the boundary, and from 516 on it is wholly in the second chunk.
  for (std::size_t size = 508; size <= 517; ++size) header_sizes.push_back(size);
  const std::string body = body_of(70000, 17);
  for (const std::vector<std::size_t>& pieces : patterns) {
    for (std::size_t header_size : header_sizes) {
      const std::string head = header_size == header.size() ? header : header_of(header_size);
      const std::string reply = head + body;
      SCOPED_TRACE("first piece " + std::to_string(pieces[0]) + ", header " +
                   std::to_string(header_size));
      const relayed_lines small = relay_arrivals(reply, header_size, pieces, 512, 0);
      // 64 KiB is a whole number of chunks (128), so a receive that fills the buffer ends where a
      // 512-byte read would end too. Another size here could break the equality of the lines.
      const relayed_lines large = relay_arrivals(reply, header_size, pieces, 64 * 1024, 512);
      ASSERT_EQ(large.out.how, relay::ending::closed);
      ASSERT_TRUE(large.written == body);
      EXPECT_EQ(large.lines, small.lines);
      EXPECT_TRUE(progress_holds(large.lines, header_size, reply.size(), 512));
      // Cutting a receive into several progress lines must not cut its write as well.
      EXPECT_EQ(large.writes, large.body_receives) << "one write per receive of body";
      EXPECT_EQ(large.out.received, static_cast<std::int64_t>(reply.size()));
      EXPECT_EQ(large.out.written, static_cast<std::int64_t>(body.size()));
    }
  }
}

TEST(Relay, LargeReceivesStopWhereSmallOnesWould) {
  // Replies that end the relay before the body: the lines stop at the same chunk, and
  // nothing is written.
  const std::string body = body_of(70000, 18);
  struct case_ {
    const char* name;
    std::string reply;
    relay::ending expected;
  };
  // In the boundary case the text before the padding has 13 bytes and the padding 497; with CR LF
  // the status line fills exactly 512 bytes, and the blank line falls into the next chunk. With
  // 600 bytes of padding the line ends inside the second chunk, so the first one cannot decide the
  // refusal.
  const case_ cases[] = {
      {"refused", "HTTP/1.0 403 Forbidden\r\n\r\n" + body, relay::ending::refused},
      {"refused, status line past a chunk", "HTTP/1.0 403 " + std::string(600, 'x') + "\r\n\r\n",
       relay::ending::refused},
      {"refused, status line ends on a boundary",
       "HTTP/1.0 403 " + std::string(512 - 15, 'x') + "\r\n\r\n" + body, relay::ending::refused},
      {"header past its size limit", "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(70000, 'a'),
       relay::ending::header_endless},
  };
  for (const case_& c : cases) {
    for (const std::vector<std::size_t>& pieces :
         std::vector<std::vector<std::size_t>>{{513}, {65536}, {1 << 20}}) {
      SCOPED_TRACE(std::string(c.name) + ", first piece " + std::to_string(pieces[0]));
      // The whole reply is passed as the header's size, so no receive is counted as body.
      const relayed_lines small = relay_arrivals(c.reply, c.reply.size(), pieces, 512, 0);
      const relayed_lines large = relay_arrivals(c.reply, c.reply.size(), pieces, 64 * 1024, 512);
      EXPECT_EQ(small.out.how, c.expected);
      EXPECT_EQ(large.out.how, c.expected);
      EXPECT_EQ(large.lines, small.lines);
      // A large receive may already hold 65536 bytes when the first chunk decides the ending. The
      // count must still stop at that chunk and leave out the rest of the buffer.
      EXPECT_EQ(large.out.received, small.out.received);
      EXPECT_EQ(large.written, "");
      EXPECT_EQ(large.writes, 0);
    }
  }
}

// A sink that can move bytes straight from a source it knows, the way splice() moves them
// from a socket: the relay hands it the source's descriptor and never the data.
class moving_sink : public memory_sink {
 public:
  // Keeps a reference to the source, which must therefore outlive the sink.
  moving_sink(memory_source& from, bool supported)
      : memory_sink(11), from_(from), supported_(supported) {}
  // Plays both ends of a move: it takes bytes from the source itself and keeps them in `moved`,
  // apart from those that came through write(). One move brings at most 700 bytes, whatever size
  // is asked for.
  io_result move_from(int descriptor, std::size_t size) override {
    if (!supported_) return {step::unsupported, 0};
    EXPECT_EQ(descriptor, 42);
    char buffer[700];
    for (;;) {
      io_result got = from_.receive(buffer, std::min(size, sizeof buffer));
      if (got.status == step::would_block) {
        // This wait goes past the relay, so the observer hears nothing of it and idle calls cannot
        // be compared with waits here.
        from_.wait();
        continue;
      }
      // An end or a failure of the source goes back to the relay as the result of the move.
      if (got.status != step::done) return got;
      moved.append(buffer, got.count);
      return got;
    }
  }
  std::string moved;

 private:
  memory_source& from_;
  bool supported_;
};

class described_source : public memory_source {
 public:
  using memory_source::memory_source;
  int descriptor() const override { return 42; }
};

// With moves supported, the body bytes that came in with the header go through write() and the
// rest through move_from(). Joining the two in that order gives the body only if the relay has
// written the first part before it moves. Unsupported, all of it has to come through write().
TEST(Relay, BodyMovedStraightIntoASinkThatCan) {
  const std::string body = body_of(20000, 9);
  for (bool supported : {true, false}) {
    described_source source(header + body, 9);
    moving_sink sink(source, supported);
    recorder watch;
    relay::outcome out = relay::run(source, sink, 512, watch, true);
    EXPECT_EQ(out.how, relay::ending::closed);
    EXPECT_TRUE(sink.data() + sink.moved == body) << "supported " << supported;
    EXPECT_EQ(!sink.moved.empty(), supported) << "the body behind the first chunk is moved";
    EXPECT_EQ(out.written, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(out.received, static_cast<std::int64_t>(header.size() + body.size()));
    // The bound is the 700 bytes of the sink's buffer, not the read size of 512, because moved
    // pieces make progress lines too.
    EXPECT_TRUE(progress_holds(watch.lines, header.size(), header.size() + body.size(), 700));
  }
}

// Hands out the same large block again and again, without copying it each time.
class repeating_source : public relay::source {
 public:
  explicit repeating_source(std::uint64_t body_size) : left_(header.size() + body_size) {}
  // The first call copies the whole header, so the buffer must have room for it. Later calls only
  // claim bytes and leave the buffer as it is, which will do because the sink looks at sizes
  // alone.
  io_result receive(char* buffer, std::size_t size) override {
    if (left_ == 0) return {step::end, 0};
    // The minimum is taken in 64 bits and only then narrowed; it is no larger than `size`, so the
    // cast loses nothing.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    if (first_) {
      std::memcpy(buffer, header.data(), header.size());
      first_ = false;
    }
    left_ -= n;
    return {step::done, n};
  }
  step wait() override { return step::done; }
  std::string error() const override { return ""; }

 private:
  std::uint64_t left_;
  bool first_ = true;
};

class counting_sink : public relay::sink {
 public:
  io_result write(const char*, std::size_t size) override {
    bytes += size;
    return {step::done, size};
  }
  step wait() override { return step::done; }
  std::string error() const override { return ""; }
  std::uint64_t bytes = 0;
};

class last_line : public relay::observer {
 public:
  void chunk(std::size_t, int, std::int64_t total) override { last_total = total; }
  std::int64_t last_total = 0;
};

// A 32-bit count would wrap and show 12345 bytes written instead of 4294979641. Reads of 1 MiB
// keep the run to 4097 receives.
TEST(Relay, TotalsBeyondFourGigabytes) {
  const std::uint64_t body_size = (std::uint64_t{1} << 32) + 12345;
  repeating_source source(body_size);
  counting_sink sink;
  last_line watch;
  relay::outcome out = relay::run(source, sink, 1 << 20, watch);
  EXPECT_EQ(out.how, relay::ending::closed);
  EXPECT_EQ(sink.bytes, body_size);
  EXPECT_EQ(static_cast<std::uint64_t>(out.written), body_size);
  EXPECT_EQ(static_cast<std::uint64_t>(watch.last_total), header.size() + body_size);
}

// A source that hands out its text once, then has nothing more (would_block) for ever.
class stalling_source : public relay::source {
 public:
  explicit stalling_source(std::string text, bool endless_header = false)
      : text_(std::move(text)), endless_(endless_header) {}
  // Once the text is used up there are two ways to go on: an endless header fills every buffer
  // without a CR LF, otherwise each call says would_block. Neither reports an end, so the relay
  // has to stop by a limit or by what the waiter says.
  io_result receive(char* buffer, std::size_t size) override {
    if (at_ == text_.size() && endless_) {
      std::memset(buffer, 'a', size);  // a header line that never ends
      return {step::done, size};
    }
    if (at_ == text_.size()) return {step::would_block, 0};
    const std::size_t n = std::min(size, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return {step::done, n};
  }
  step wait() override { return step::done; }
  std::string error() const override { return "source error"; }

 private:
  std::string text_;
  bool endless_;
  std::size_t at_ = 0;
};

// The one wait as the platform gives it, scripted: what it says when the relay waits for
// the source, and the time limits it was given.
class scripted_waiter : public relay::waiter {
 public:
  explicit scripted_waiter(io_result on_source) : on_source_(on_source) {}
  // Only waits for the source are scripted. If would_block were also the answer to a wait without
  // a limit, the relay could go round for ever, so that case turns into an interrupt and the test
  // ends.
  io_result wait(relay::want what, int timeout_ms) override {
    timeouts.push_back(timeout_ms);
    // The sink's own wait() is not called, so its next write may be refused again; each try is a
    // new draw, and the data gets through after a few.
    if (what == relay::want::sink_room) return {step::done, 0};
    // A wait with a time limit that says "nothing" has used up its time.
    if (on_source_.status == step::would_block && timeout_ms < 0) return {step::interrupted, 0};
    return on_source_;
  }
  std::vector<int> timeouts;

 private:
  io_result on_source_;
};

TEST(Relay, EndingsSeenThroughTheOneWait) {
  struct case_ {
    const char* name;
    std::string reply;
    bool endless_header;
    io_result waiter_says;
    relay::ending expected;
    std::int64_t written;
  };
  const std::string body = body_of(3000, 5);
  // Where a body is sent, the source falls silent only after all of it, so the full body must be
  // written before the waiter's answer ends the relay. The failed wait names the source as its
  // side, and that makes it a receive failure.
  const case_ cases[] = {
      {"reader leaves while the router is silent",
       header + body,
       false,
       {step::reader_gone, 0},
       relay::ending::reader_gone,
       static_cast<std::int64_t>(body.size())},
      {"interrupt while the router is silent",
       header + body,
       false,
       {step::interrupted, 0},
       relay::ending::interrupted,
       static_cast<std::int64_t>(body.size())},
      {"header that never ends in time",
       "HTTP/1.0 200 OK\r\nX-Pad: aaa",
       false,
       {step::would_block, 0},
       relay::ending::header_endless,
       0},
      {"header that never ends in size",
       "HTTP/1.0 200 OK\r\nX-Pad: ",
       true,
       {step::done, 0},
       relay::ending::header_endless,
       0},
      {"the wait itself fails",
       header + body,
       false,
       {step::failed, 0, relay::side::source, 9},
       relay::ending::receive_failed,
       static_cast<std::int64_t>(body.size())},
  };
  for (const case_& c : cases) {
    stalling_source source(c.reply, c.endless_header);
    memory_sink sink(3);
    scripted_waiter waits(c.waiter_says);
    recorder watch;
    relay::settings how;
    how.read_size = 1000;
    how.header_timeout_ms = 50;  // the waiter returns at once: the limit passes in a spin
    const relay::outcome out = relay::run(source, sink, waits, how, watch);
    EXPECT_EQ(out.how, c.expected) << c.name;
    EXPECT_EQ(out.written, c.written) << c.name;
    EXPECT_TRUE(sink.data() == body.substr(0, static_cast<std::size_t>(out.written))) << c.name;
    // The header that is endless in size is left out, because its source never blocks and the
    // relay may never have to wait for it.
    if (c.expected == relay::ending::header_endless && !c.endless_header) {
      ASSERT_FALSE(waits.timeouts.empty()) << c.name;
      EXPECT_GT(waits.timeouts[0], 0) << "the header's wait has a limit";
      // Less than the full limit is allowed, since some of the time may have passed before the
      // first wait.
      EXPECT_LE(waits.timeouts[0], how.header_timeout_ms);
    }
    if (c.expected == relay::ending::header_endless && c.endless_header) {
      // The limit can be noticed only after the read that crosses it, so up to one read more may
      // have come in.
      EXPECT_LE(out.received, static_cast<std::int64_t>(how.header_limit + how.read_size));
    }
    if (c.expected == relay::ending::reader_gone) {
      EXPECT_EQ(waits.timeouts.back(), -1) << "no limit once the body flows";
    }
  }
}

// A sink whose move fails as splice() fails when the router resets the connection.
class reset_while_moving : public memory_sink {
 public:
  reset_while_moving() : memory_sink(4) {}
  io_result move_from(int, std::size_t) override {
    // The sink is the one called, but the failure is marked as the source's, with a code for the
    // relay to hand on.
    return {step::failed, 0, relay::side::source, 104};
  }
  std::string error() const override { return "Connection reset by peer"; }
};

// A move touches both ends, so its failure alone does not say which one broke. The relay must go
// by the side in the result and end with receive_failed, not write_failed, keeping the code
// unchanged.
TEST(Relay, FailedMoveNamesTheSideThatFailed) {
  described_source source(header + body_of(100, 2), 2);
  reset_while_moving sink;
  recorder watch;
  const relay::outcome out = relay::run(source, sink, 512, watch, true);
  EXPECT_EQ(out.how, relay::ending::receive_failed);
  EXPECT_EQ(out.detail, "Connection reset by peer");
  EXPECT_EQ(out.code, 104);
}
}  // namespace
}  // namespace capsiphon
