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

struct io_result {
  step status = step::done;
  std::size_t count = 0;  // bytes moved, when status is done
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
  virtual std::string error() const = 0;
  // The system's handle of the connection, for sinks that move bytes from it without
  // copying them through the program; -1 when there is none.
  virtual int descriptor() const { return -1; }
};

// Where the capture body goes.
class sink {
 public:
  virtual ~sink() = default;
  // Writes what can go now of `data`: done (count > 0), would_block, reader_gone,
  // interrupted or failed. A sink that cannot report would_block may block instead.
  virtual io_result write(const char* data, std::size_t size) = 0;
  // Waits until write() can take more: done, reader_gone, interrupted or failed.
  virtual step wait() = 0;
  virtual std::string error() const = 0;
  // Moves up to `size` bytes straight from the source `descriptor` into the sink,
  // waiting for either side as needed: done (count), end (the source closed),
  // interrupted, reader_gone, failed (error() of the source or the sink tells), or
  // unsupported when this sink cannot (the relay then copies).
  virtual io_result move_from(int /*descriptor*/, std::size_t /*size*/) {
    return {step::unsupported, 0};
  }
  // True for a sink whose write() waits itself (it never says would_block): the relay
  // then tells its observer before every write that it may wait.
  virtual bool blocks() const { return false; }
};

// What the caller learns while the relay runs.
class observer {
 public:
  virtual ~observer() = default;
  // After every receive, before its bytes are written: the bytes received, the position
  // of the chunk's first body byte (-1 while the header lasts, 0 after the chunk in
  // which it ended) and the bytes received so far, header included.
  virtual void chunk(std::size_t received, int start, std::int64_t total) = 0;
  // The relay is about to wait for the router or for the reader.
  virtual void idle() {}
};

enum class ending {
  closed,          // the router closed the stream after its header: the normal end
  refused,         // the status line was not 200; nothing was written
  header_cut,      // the router closed before the header ended; nothing was written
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
};

// Receives the reply in reads of at most `read_size` bytes until the router closes, and
// writes every byte behind the header into `to`, unchanged and in order. Nothing is
// written unless the status line says 200. Holds one read's worth of data at a time.
// With `move`, the body behind the first chunk goes through the sink's move_from()
// where the sink supports it, in moves of `read_size`.
outcome run(source& from, sink& to, std::size_t read_size, observer& watch, bool move = false);

}  // namespace capsiphon::relay
