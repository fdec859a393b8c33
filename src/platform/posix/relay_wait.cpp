// POSIX side of the relay's one wait: a poll over the socket, the sink and the interrupt.
#include "platform/relay_wait.h"

#include <poll.h>

#include <cerrno>

#include "platform/posix/interrupt.h"

namespace capsiphon::platform {
namespace {

class poll_waiter : public relay::waiter {
 public:
  poll_waiter(int source, int sink) : source_(source), sink_(sink) {}
  relay::io_result wait(relay::want what, int timeout_ms) override {
    const bool for_source = what == relay::want::source_data;
    // The sink is always watched: POLLERR on a FIFO's writing end says its reader left.
    pollfd ends[2] = {{source_, static_cast<short>(for_source ? POLLIN : 0), 0},
                      {sink_, static_cast<short>(for_source ? 0 : POLLOUT), 0}};
    switch (posix::wait_any(ends, 2, timeout_ms)) {
      case posix::wait_result::interrupted:
        return {relay::step::interrupted, 0};
      case posix::wait_result::timed_out:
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
  int source_;
  int sink_;
};

}  // namespace

std::unique_ptr<relay::waiter> waiter_for(relay::source& from, relay::sink& to) {
  if (from.descriptor() < 0 || to.descriptor() < 0)
    return std::make_unique<relay::separate_waits>(from, to);
  return std::make_unique<poll_waiter>(from.descriptor(), to.descriptor());
}

}  // namespace capsiphon::platform
