// POSIX side of the relay's one wait: a poll over the socket, the sink and the interrupt.
#include "platform/relay_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/posix/interrupt.h"

namespace capsiphon::platform {
namespace {

class poll_waiter : public relay::waiter {
 public:
  poll_waiter(relay::source& source, int sink) : from_(source), sink_(sink) {}
  relay::io_result wait(relay::want what, int timeout_ms) override {
    const bool for_source = what == relay::want::source_data;
    if (for_source && from_.buffered()) timeout_ms = 0;
    // The sink is always watched: POLLERR on a FIFO's writing end says its reader left.
    pollfd ends[2] = {{from_.wait_descriptor(), static_cast<short>(for_source ? POLLIN : 0), 0},
                      {sink_, static_cast<short>(for_source ? 0 : POLLOUT), 0}};
    switch (posix::wait_any(ends, 2, timeout_ms)) {
      case posix::wait_result::interrupted:
        return {relay::step::interrupted, 0};
      case posix::wait_result::timed_out:
        if (for_source && from_.buffered()) return {relay::step::done, 0};
        return {relay::step::would_block, 0};
      case posix::wait_result::failed:
        return {relay::step::failed, 0, for_source ? relay::side::source : relay::side::sink,
                errno};
      case posix::wait_result::ready:
        break;
    }
    // A reader that left while data waits for it is told by the write that follows.
    if ((ends[1].revents & (POLLERR | POLLHUP)) != 0 && for_source)
      return {relay::step::reader_gone, 0};
    return {relay::step::done, 0};
  }

 private:
  relay::source& from_;
  int sink_;
};

}  // namespace

std::unique_ptr<relay::waiter> waiter_for(relay::source& from, relay::sink& to) {
  if (from.wait_descriptor() < 0 || to.descriptor() < 0)
    return std::make_unique<relay::separate_waits>(from, to);
  return std::make_unique<poll_waiter>(from, to.descriptor());
}

relay::io_result wait_several(const std::vector<relay::source*>& sources, relay::sink* sink,
                              bool room, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  // The interrupt's descriptor may be missing: the poll then looks at the flag again
  // every few milliseconds.
  constexpr int unwatched_slice_ms = 50;
  std::vector<pollfd> watched;
  watched.reserve(sources.size() + 2);
  // Data that a source holds already would not wake the poll: it only looks then.
  bool held = false;
  for (relay::source* from : sources) {
    if (from == nullptr) continue;
    watched.push_back({from->wait_descriptor(), POLLIN, 0});
    held = held || from->buffered();
  }
  if (held) timeout_ms = 0;
  const std::size_t at_sink = watched.size();
  // The sink is always watched: POLLERR on a FIFO's writing end says its reader left.
  if (sink != nullptr)
    watched.push_back({sink->descriptor(), static_cast<short>(room ? POLLOUT : 0), 0});
  const int wake = posix::interrupt_descriptor();
  if (wake >= 0) watched.push_back({wake, POLLIN, 0});
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (posix::interrupt_pending()) return {relay::step::interrupted, 0};
    int slice = timeout_ms;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      slice = static_cast<int>(std::max<long long>(left, 0));
    }
    if (wake < 0 && (slice < 0 || slice > unwatched_slice_ms)) slice = unwatched_slice_ms;
    const int rc = poll(watched.data(), static_cast<nfds_t>(watched.size()), slice);
    if (posix::interrupt_pending()) return {relay::step::interrupted, 0};
    if (rc < 0 && errno != EINTR) return {relay::step::failed, 0, relay::side::sink, errno};
    if (rc > 0) {
      if (sink != nullptr && (watched[at_sink].revents & (POLLERR | POLLHUP)) != 0)
        return {relay::step::reader_gone, 0};
      return {relay::step::done, 0};
    }
    if (rc == 0 && held) return {relay::step::done, 0};
    if (rc == 0 && timeout_ms >= 0 && clock::now() >= deadline)
      return {relay::step::would_block, 0};
  }
}

}  // namespace capsiphon::platform
