// The relay: carries the router's capture reply into a sink, its header checked and left out.
#include "core/relay.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/header_scan.h"

namespace capsiphon::relay {

io_result separate_waits::wait(want what, int) {
  if (what == want::source_data) {
    const step got = from_.wait();
    return {got, 0, side::source, 0};
  }
  return {to_.wait(), 0, side::sink, 0};
}

namespace {

using clock = std::chrono::steady_clock;

// The ending of a step that stopped the relay, with its side's failure recorded.
void stop(outcome& out, const io_result& r, source& from, sink& to, bool via_sink) {
  switch (r.status) {
    case step::interrupted:
      out.how = ending::interrupted;
      return;
    case step::reader_gone:
      out.how = ending::reader_gone;
      return;
    default:
      break;
  }
  // Only the sink's move_from can fail on the source's side and know it: its own
  // error() then has the text.
  const bool source_side = r.at == side::source;
  out.how = source_side ? ending::receive_failed : ending::write_failed;
  out.code = r.code;
  out.detail = via_sink || !source_side ? to.error() : from.error();
}

// Writes all of `data`, waiting for the reader as needed. Returns done, or the step that
// stopped it, with the bytes left unwritten counted in `out`.
bool write_all(source& from, sink& to, waiter& waits, const char* data, std::size_t size,
               observer& watch, outcome& out) {
  while (size > 0) {
    if (to.blocks()) watch.idle();
    io_result put = to.write(data, size);
    if (put.status == step::would_block) {
      watch.idle();
      const io_result woke = waits.wait(want::sink_room, -1);
      if (woke.status == step::done || woke.status == step::would_block) continue;
      put = woke;
      if (put.status == step::failed) {
        out.unwritten = static_cast<std::int64_t>(size);
        stop(out, put, from, to, false);
        return false;
      }
    }
    if (put.status != step::done) {
      out.unwritten = static_cast<std::int64_t>(size);
      put.at = side::sink;
      stop(out, put, from, to, false);
      return false;
    }
    data += put.count;
    size -= put.count;
    out.written += static_cast<std::int64_t>(put.count);
  }
  return true;
}

// Moves the rest of the body from the source straight into the sink. Returns false when
// the sink cannot, before anything has moved; `out` has the ending otherwise.
bool move_body(source& from, sink& to, std::size_t size, observer& watch, outcome& out) {
  const int descriptor = from.descriptor();
  if (descriptor < 0) return false;
  for (;;) {
    const io_result moved = to.move_from(descriptor, size);
    switch (moved.status) {
      case step::unsupported:
        return false;
      case step::done:
        out.received += static_cast<std::int64_t>(moved.count);
        out.written += static_cast<std::int64_t>(moved.count);
        watch.chunk(moved.count, 0, out.received);
        continue;
      case step::end:
        out.how = ending::closed;
        return true;
      default:
        stop(out, moved, from, to, true);
        return true;
    }
  }
}

// Milliseconds left of the header's time, at least 0; -1 when it has no limit.
int header_time_left(const settings& how, clock::time_point began) {
  if (how.header_timeout_ms < 0) return -1;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began).count();
  return spent >= how.header_timeout_ms ? 0 : static_cast<int>(how.header_timeout_ms - spent);
}

}  // namespace

outcome run(source& from, sink& to, waiter& waits, const settings& how, observer& watch) {
  std::unique_ptr<char[]> buf(new char[how.read_size]);
  header_scan header;
  status_line status;
  int start = -1;  // position of the latest chunk's first body byte, -1 in the header
  outcome out;
  bool move = how.move;
  const clock::time_point began = clock::now();

  for (;;) {
    io_result got = from.receive(buf.get(), how.read_size);
    if (got.status == step::would_block) {
      watch.idle();
      const int left = start == -1 ? header_time_left(how, began) : -1;
      if (left == 0) {
        out.how = ending::header_endless;
        return out;
      }
      got = waits.wait(want::source_data, left);
      if (got.status == step::done || got.status == step::would_block) continue;
      if (got.status == step::failed) {
        stop(out, got, from, to, got.at == side::sink);
        return out;
      }
    }
    if (got.status == step::end) {
      out.how = header.done() ? ending::closed : ending::header_cut;
      return out;
    }
    if (got.status != step::done) {
      got.at = side::source;
      stop(out, got, from, to, false);
      return out;
    }

    const std::size_t num_read = got.count;
    const std::size_t slice = how.chunk_size == 0 ? num_read : how.chunk_size;
    // Where this receive's body begins in buf: nowhere while the header lasts.
    std::size_t body_from = start == -1 ? num_read : 0;
    for (std::size_t at = 0; at < num_read;) {
      const std::size_t size = std::min(slice, num_read - at);
      if (start == -1) {
        status.feed(buf.get() + at, size);
        start = header.feed(buf.get() + at, size);
        if (start != -1) body_from = at + static_cast<std::size_t>(start);
      } else {
        start = 0;
      }
      out.received += static_cast<std::int64_t>(size);
      watch.chunk(size, start, out.received);
      at += size;

      if (status.complete() && !status.ok()) {
        out.how = ending::refused;
        out.detail = status.text();
        return out;
      }
      if (start == -1 && static_cast<std::size_t>(out.received) > how.header_limit) {
        out.how = ending::header_endless;
        return out;
      }
    }
    if (start == -1 && header_time_left(how, began) == 0) {
      out.how = ending::header_endless;
      return out;
    }
    if (start != -1) {
      if (body_from < num_read &&
          !write_all(from, to, waits, buf.get() + body_from, num_read - body_from, watch, out))
        return out;
      start = 0;
      if (move && move_body(from, to, how.read_size, watch, out)) return out;
      move = false;  // the sink cannot; the body is copied from here on
    }
  }
}

outcome run(source& from, sink& to, std::size_t read_size, observer& watch, bool move) {
  separate_waits waits(from, to);
  settings how;
  how.read_size = read_size;
  how.move = move;
  how.header_timeout_ms = -1;
  return run(from, to, waits, how, watch);
}

}  // namespace capsiphon::relay
