// The vocabulary of moving a capture: what one step of input or output did, the sink that
// the capture goes into, and how a capture's stream ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace capsiphon::relay {

// What one step of input or output did, without waiting.
enum class step {
  done,         // bytes moved
  would_block,  // nothing can move now; the run's one wait tells when it can
  end,          // the peer closed the stream
  interrupted,  // the run was interrupted
  failed,       // the system refused; error() has its text
  reader_gone,  // the sink's reader has left
  unsupported,  // the sink cannot move bytes straight from this source
};

// Which end of the run a step's failure belongs to.
enum class side { source, sink };

struct io_result {
  step status = step::done;
  std::size_t count = 0;  // bytes moved, when status is done
  // For failed: the end that failed and the system's error code (0 when there is none).
  // Only a step that involves both ends (sink::move_from) needs to name the source.
  side at = side::sink;
  int code = 0;
};

// Where the capture goes: a pipe that Wireshark reads. Its writes never wait: the run
// waits once for everything (see engine::environment::wait), the sink's room among it.
class sink {
 public:
  virtual ~sink() = default;
  // Writes what can go now of `data`: done (count > 0), would_block, reader_gone,
  // interrupted or failed. A sink may also start a write that goes on after would_block:
  // the caller then passes the same bytes again (more may follow them) once the wait has
  // seen the sink's room, and that call reports the started write's result.
  virtual io_result write(const char* data, std::size_t size) = 0;
  // The system's text for the latest failure of this sink's own calls (move_from
  // included, whichever end failed in it).
  virtual std::string error() const = 0;
  // Moves up to `size` bytes straight from the source `descriptor` into the sink,
  // waiting for both sides at once as needed, so that a reader that leaves is seen
  // while the source is silent: done (count), end (the source closed), interrupted,
  // reader_gone, failed (with the failing side in `at`, and error() telling), or
  // unsupported when this sink cannot (the run then copies).
  virtual io_result move_from(int /*descriptor*/, std::size_t /*size*/) {
    return {step::unsupported, 0};
  }
  // The system's handle of the sink, for the wait that watches it beside the
  // connections; -1 when there is none.
  virtual int descriptor() const { return -1; }
  // A sink with a clock of its own (files switched by time): the milliseconds until it
  // must act, 0 now, or -1 when it needs no time; tick() then acts (the run calls it after
  // every wait), false when that failed (error() tells).
  virtual int due_in_ms() const { return -1; }
  virtual bool tick() { return true; }
};

// How a capture's stream ended.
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
  std::int64_t unwritten = 0;  // body bytes received but not written when the run stopped
  std::string detail;          // the status line (refused) or the system's text (failures)
  int code = 0;                // the system's error code of a failure, when it gave one
};

}  // namespace capsiphon::relay
