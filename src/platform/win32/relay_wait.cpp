// Win32 side of the relay's one wait: the socket's event and the interrupt event together.
#include "platform/relay_wait.h"

#include <chrono>

#include "platform/capture_pipe.h"
#include "platform/net.h"
#include "platform/win32/interrupt.h"
#include "platform/win32/winapi.h"

namespace capsiphon::platform {
namespace {

// How often a wait for the router looks whether the pipe's reader has left: a pipe
// has no event for it.
constexpr int reader_probe_ms = 50;

// The relay's wait on Windows: the socket's event and the interrupt event in one
// WaitForMultipleObjects, with a look at the created pipe's reader between slices. A
// wait for the sink is the sink's own: its write under way, or the interrupt.
class socket_wait : public relay::waiter {
 public:
  socket_wait(relay::source& from, relay::sink& to, const capture_pipe::created_pipe* pipe)
      : from_(from), to_(to), pipe_(pipe) {}

  relay::io_result wait(relay::want what, int timeout_ms) override {
    if (what == relay::want::sink_room) return {to_.wait(), 0};
    // Data that the source holds already (TLS decrypts ahead) would not wake the socket.
    if (from_.buffered()) return {relay::step::done, 0};
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    const SOCKET socket = static_cast<SOCKET>(static_cast<unsigned int>(from_.wait_descriptor()));
    for (;;) {
      int slice = pipe_ != nullptr ? reader_probe_ms : timeout_ms;
      if (timeout_ms >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return {relay::step::would_block, 0};
        if (slice < 0 || left < slice) slice = static_cast<int>(left);
      }
      net::error why;
      switch (net::wait_readable(socket, why, slice)) {
        case 1:
          return {relay::step::done, 0};
        case session::interrupted:
          return {relay::step::interrupted, 0};
        case session::failed:
          return {relay::step::failed, 0, relay::side::source, why.code};
        default:
          break;
      }
      if (pipe_ != nullptr && pipe_->reader_left()) return {relay::step::reader_gone, 0};
    }
  }

 private:
  relay::source& from_;
  relay::sink& to_;
  const capture_pipe::created_pipe* pipe_;
};

}  // namespace

std::unique_ptr<relay::waiter> waiter_for(relay::source& from, relay::sink& to) {
  if (from.wait_descriptor() < 0) return std::make_unique<relay::separate_waits>(from, to);
  return std::make_unique<socket_wait>(from, to,
                                       dynamic_cast<const capture_pipe::created_pipe*>(&to));
}

relay::io_result wait_several(const std::vector<relay::source*>&, relay::sink* sink, bool room,
                              int timeout_ms) {
  if (win32::interrupt_pending()) return {relay::step::interrupted, 0};
  // Room is wanted only while a write is under way: its end (or the interrupt, which
  // cancels it) is what the run waits for, as a write that blocks would.
  if (room && sink != nullptr) return {sink->wait(), 0};
  if (const auto* pipe = dynamic_cast<const capture_pipe::created_pipe*>(sink);
      pipe != nullptr && pipe->reader_left())
    return {relay::step::reader_gone, 0};
  constexpr int slice_ms = 10;
  Sleep(timeout_ms >= 0 && timeout_ms < slice_ms ? static_cast<DWORD>(timeout_ms) : slice_ms);
  if (win32::interrupt_pending()) return {relay::step::interrupted, 0};
  return {relay::step::done, 0};
}

}  // namespace capsiphon::platform
