// The relay: carries the router's capture reply into a sink, its header checked and left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace capsiphon::relay {

// What one step of input or output did, without waiting.
enum class step {
  done,         // bytes moved
  would_block,  // nothing can move now; wait() tells when it can
  end,          // the peer closed the stream
  interrupted,  // the run was interrupted
  failed,       // the system refused; error() has its text
  reader_gone,  // the sink's reader has left
  unsupported,  // the sink cannot move bytes straight from this source
};

// Which end of the relay a step's failure belongs to.
enum class side { source, sink };

struct io_result {
  step status = step::done;
  std::size_t count = 0;  // bytes moved, when status is done
  // For failed: the end that failed and the system's error code (0 when there is none).
  // Only a step that involves both ends (sink::move_from, waiter::wait) needs to name
  // the source; the relay takes a failed write as the sink's and a failed receive as
  // the source's.
  side at = side::sink;
  int code = 0;
};

// The capture connection, as the relay reads it.
class source {
 public:
  virtual ~source() = default;
  // Takes up to `size` bytes that have arrived: done (count > 0), end, would_block,
  // interrupted or failed. An interrupt is reported here as well, so that a stream that
  // never pauses cannot keep the run from ending.
  virtual io_result receive(char* buffer, std::size_t size) = 0;
  // Waits until receive() has something to report: done, interrupted or failed.
  virtual step wait() = 0;
  // The system's text for this source's latest failure.
  virtual std::string error() const = 0;
  // The system's handle of the connection, for sinks that move bytes from it without
  // copying them through the program; -1 when there is none.
  virtual int descriptor() const { return -1; }
  // The handle that a wait for arriving data may watch; -1 when there is none.
  virtual int wait_descriptor() const { return descriptor(); }
  // True while received data waits inside the source, where a wait on
  // wait_descriptor() does not see it: receive() has it at once.
  virtual bool buffered() const { return false; }
};

// Where the capture body goes.
class sink {
 public:
  virtual ~sink() = default;
  // Writes what can go now of `data`: done (count > 0), would_block, reader_gone,
  // interrupted or failed. A sink that cannot report would_block may block instead.
  // A sink may also start a write that goes on after would_block: the caller then
  // passes the same bytes again (more may follow them) once wait() has returned, and
  // that call reports the started write's result.
  virtual io_result write(const char* data, std::size_t size) = 0;
  // Waits until write() can take more: done, reader_gone, interrupted or failed.
  virtual step wait() = 0;
  // The system's text for the latest failure of this sink's own calls (move_from
  // included, whichever end failed in it).
  virtual std::string error() const = 0;
  // Moves up to `size` bytes straight from the source `descriptor` into the sink,
  // waiting for both sides at once as needed, so that a reader that leaves is seen
  // while the source is silent: done (count), end (the source closed), interrupted,
  // reader_gone, failed (with the failing side in `at`, and error() telling), or
  // unsupported when this sink cannot (the relay then copies).
  virtual io_result move_from(int /*descriptor*/, std::size_t /*size*/) {
    return {step::unsupported, 0};
  }
  // True for a sink whose write() waits itself (it never says would_block): the relay
  // then tells its observer before every write that it may wait.
  virtual bool blocks() const { return false; }
  // The system's handle of the sink, for a wait that watches it beside the source; -1
  // when there is none.
  virtual int descriptor() const { return -1; }
};

// What the relay waits for.
enum class want { source_data, sink_room };

// The relay's one wait: until the wanted end can move, and meanwhile also for the
// sink's reader leaving and for an interrupt, whatever the other end does.
class waiter {
 public:
  virtual ~waiter() = default;
  // Returns done (the wanted end is ready), reader_gone, interrupted, failed (with the
  // side and code), or would_block when `timeout_ms` (negative: no limit) passed first.
  virtual io_result wait(want what, int timeout_ms) = 0;
};

// The wait of a source and a sink that cannot be watched together: each end's own
// wait(), which sees nothing of the other end and knows no time limit.
class separate_waits : public waiter {
 public:
  separate_waits(source& from, sink& to) : from_(from), to_(to) {}
  io_result wait(want what, int timeout_ms) override;

 private:
  source& from_;
  sink& to_;
};

// What the caller learns while the relay runs.
class observer {
 public:
  virtual ~observer() = default;
  // For every chunk received (a receive, or each slice of one; see settings::chunk_size),
  // before its bytes are written: the chunk's size, the position of its first body byte
  // (-1 while the header lasts, 0 after the chunk in which it ended) and the bytes
  // received so far, header included.
  virtual void chunk(std::size_t received, int start, std::int64_t total) = 0;
  // The relay is about to wait for the router or for the reader.
  virtual void idle() {}
};

enum class ending {
  closed,          // the router closed the stream after its header: the normal end
  refused,         // the status line was not 200; nothing was written
  header_cut,      // the router closed before the header ended; nothing was written
  header_endless,  // the header went on past the size or time limit; nothing was written
  receive_failed,  // receiving from the router failed
  write_failed,    // writing into the sink failed, but not because its reader left
  reader_gone,     // the sink's reader left
  interrupted,     // the run was interrupted
};

struct outcome {
  ending how = ending::closed;
  std::int64_t received = 0;   // bytes received, header included
  std::int64_t written = 0;    // body bytes written into the sink
  std::int64_t unwritten = 0;  // body bytes received but not written when the relay stopped
  std::string detail;          // the status line (refused) or the system's text (failures)
  int code = 0;                // the system's error code of a failure, when it gave one
};

struct settings {
  std::size_t read_size = 512;  // the most bytes taken per receive (and per move)
  // The largest chunk the observer hears of; 0: each receive is one chunk. A receive is
  // reported as the slices of this size (the last one shorter) that receives of this
  // size would have taken from the same arrival, with the same start and totals, so
  // that large receives show the lines of small ones. The body part of a receive is
  // still written at once.
  std::size_t chunk_size = 0;
  // With `move`, the body behind the first chunk goes through the sink's move_from()
  // where the sink supports it, in moves of read_size.
  bool move = false;
  // A header that has not ended after this many bytes or this much time ends the relay
  // (header_endless): a real router's capture header is a few hundred bytes, sent at once.
  std::size_t header_limit = 64 * 1024;
  int header_timeout_ms = 30000;
};

// Receives the reply in reads of at most `read_size` bytes until the router closes, and
// writes every byte behind the header into `to`, unchanged and in order. Nothing is
// written unless the status line says 200; no chunk is reported after the one that
// completed a refused status line or overran the header's size limit. Holds one read's worth of
// data at a time. Every wait goes through `waits`.
outcome run(source& from, sink& to, waiter& waits, const settings& how, observer& watch);

// The same with each end's own wait (separate_waits) and no header time limit.
outcome run(source& from, sink& to, std::size_t read_size, observer& watch, bool move = false);

}  // namespace capsiphon::relay
