// The relay: carries the router's capture reply into a sink, its header checked and left out.
#include "core/relay.h"

#include <memory>

#include "core/header_scan.h"

namespace capsiphon::relay {
namespace {

ending ending_for(step status, ending failure) {
  switch (status) {
    case step::interrupted:
      return ending::interrupted;
    case step::reader_gone:
      return ending::reader_gone;
    default:
      return failure;
  }
}

// Writes all of `data`, waiting for the reader as needed. Returns done, or the step that
// stopped it, with the bytes left unwritten counted in `out`.
step write_all(sink& to, const char* data, std::size_t size, observer& watch, outcome& out) {
  while (size > 0) {
    if (to.blocks()) watch.idle();
    io_result put = to.write(data, size);
    if (put.status == step::would_block) {
      watch.idle();
      put.status = to.wait();
      if (put.status == step::done) continue;
    }
    if (put.status != step::done) {
      out.unwritten = static_cast<std::int64_t>(size);
      if (put.status == step::failed) out.detail = to.error();
      return put.status;
    }
    data += put.count;
    size -= put.count;
    out.written += static_cast<std::int64_t>(put.count);
  }
  return step::done;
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
      case step::failed:
        out.how = ending::write_failed;
        out.detail = to.error();
        return true;
      default:
        out.how = ending_for(moved.status, ending::write_failed);
        return true;
    }
  }
}

}  // namespace

outcome run(source& from, sink& to, std::size_t read_size, observer& watch, bool move) {
  std::unique_ptr<char[]> buf(new char[read_size]);
  header_scan header;
  status_line status;
  int start = -1;  // position in buf of the chunk's first body byte, -1 in the header
  outcome out;

  for (;;) {
    io_result got = from.receive(buf.get(), read_size);
    if (got.status == step::would_block) {
      watch.idle();
      got.status = from.wait();
      if (got.status == step::done) continue;
    }
    if (got.status == step::end) {
      out.how = header.done() ? ending::closed : ending::header_cut;
      return out;
    }
    if (got.status != step::done) {
      out.how = ending_for(got.status, ending::receive_failed);
      if (out.how == ending::receive_failed) out.detail = from.error();
      return out;
    }

    const std::size_t num_read = got.count;
    if (start == -1) {
      status.feed(buf.get(), num_read);
      start = header.feed(buf.get(), num_read);
    }
    out.received += static_cast<std::int64_t>(num_read);
    watch.chunk(num_read, start, out.received);

    if (status.complete() && !status.ok()) {
      out.how = ending::refused;
      out.detail = status.text();
      return out;
    }
    if (start != -1) {
      if (static_cast<std::size_t>(start) < num_read) {
        step put = write_all(to, buf.get() + start, num_read - start, watch, out);
        if (put != step::done) {
          out.how = ending_for(put, ending::write_failed);
          return out;
        }
      }
      start = 0;
      if (move && move_body(from, to, read_size, watch, out)) return out;
      move = false;  // the sink cannot; the body is copied from here on
    }
  }
}

}  // namespace capsiphon::relay
