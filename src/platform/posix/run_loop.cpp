// POSIX side of the engine's environment: one poll for everything, a worker thread, the clock.
#include "platform/run_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/posted_reporter.h"
#include "platform/posix/interrupt.h"
#include "platform/process.h"

namespace capsiphon::platform {

struct run_environment::state {
  // The worker: one job at a time. What it reports waits in `reports` until the loop takes
  // it; a byte in the pipe wakes the loop's poll for each report and for the job's end.
  std::thread worker;
  std::mutex lock;
  std::deque<session::posted_reporter::report> reports;
  bool job_ended = true;
  int wake[2] = {-1, -1};

  void poke() {
    const char byte = 'x';
    // A full pipe already holds a wake-up for the loop: nothing is lost.
    ssize_t ignored = wake[1] >= 0 ? ::write(wake[1], &byte, 1) : 0;
    (void)ignored;
  }
  void drain() {
    char bytes[64];
    while (wake[0] >= 0 && ::read(wake[0], bytes, sizeof bytes) > 0) {
    }
  }
  bool news_waiting() {
    std::lock_guard<std::mutex> hold(lock);
    return job_ended || !reports.empty();
  }
};

run_environment::run_environment() : state_(std::make_unique<state>()) {
  if (::pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) state_->wake[0] = state_->wake[1] = -1;
}

run_environment::~run_environment() {
  if (state_->worker.joinable()) state_->worker.join();
  for (int fd : state_->wake)
    if (fd >= 0) ::close(fd);
}

std::uint64_t run_environment::now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void run_environment::start_job(std::function<void(session::reporter&)> work) {
  state& s = *state_;
  if (s.worker.joinable()) s.worker.join();
  s.job_ended = false;
  s.worker = std::thread([&s, work = std::move(work)] {
    session::posted_reporter report([&s](session::posted_reporter::report r) {
      {
        std::lock_guard<std::mutex> hold(s.lock);
        s.reports.push_back(std::move(r));
      }
      s.poke();
    });
    work(report);
    {
      std::lock_guard<std::mutex> hold(s.lock);
      s.job_ended = true;
    }
    s.poke();
  });
}

bool run_environment::news(session::reporter& to) {
  state& s = *state_;
  s.drain();
  std::deque<session::posted_reporter::report> taken;
  bool ended = false;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    taken.swap(s.reports);
    ended = s.job_ended;
  }
  for (const auto& report : taken) report(to);
  if (ended && s.worker.joinable()) s.worker.join();
  return ended;
}

engine::woke run_environment::wait(const engine::watch& what, int timeout_ms, int& code) {
  using clock = std::chrono::steady_clock;
  std::vector<pollfd> watched;
  watched.reserve(what.readable.size() + 3);
  for (const session::connection* from : what.readable) {
    // Data that a connection holds already (TLS decrypts ahead) would not wake the poll.
    if (from->buffered()) return engine::woke::ready;
    watched.push_back({from->wait_descriptor(), POLLIN, 0});
  }
  const std::size_t at_sink = watched.size();
  // The sink is always watched: POLLERR on a FIFO's writing end says its reader left.
  if (what.sink != nullptr)
    watched.push_back({what.sink->descriptor(), static_cast<short>(what.room ? POLLOUT : 0), 0});
  if (what.job) watched.push_back({state_->wake[0], POLLIN, 0});
  const int interrupt = what.interrupt ? posix::interrupt_descriptor() : -1;
  if (interrupt >= 0) watched.push_back({interrupt, POLLIN, 0});
  // Without a descriptor to spare for the worker's wake-up (or for the interrupt's), the
  // poll looks at the job (or the flag) again every few milliseconds instead.
  constexpr int unwatched_slice_ms = 10;
  const bool unwatched = (what.job && state_->wake[0] < 0) || (what.interrupt && interrupt < 0);
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (what.interrupt && posix::interrupt_pending()) return engine::woke::interrupted;
    int slice = timeout_ms;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      slice = left > 0 ? static_cast<int>(left) : 0;
    }
    if (unwatched) {
      if (what.job && state_->wake[0] < 0 && state_->news_waiting()) return engine::woke::ready;
      if (slice < 0 || slice > unwatched_slice_ms) slice = unwatched_slice_ms;
    }
    const int ready = ::poll(watched.data(), static_cast<nfds_t>(watched.size()), slice);
    if (what.interrupt && posix::interrupt_pending()) return engine::woke::interrupted;
    if (ready < 0) {
      if (errno == EINTR) continue;
      code = errno;
      return engine::woke::failed;
    }
    if (ready == 0) {
      if (timeout_ms >= 0 && clock::now() >= deadline) return engine::woke::timed_out;
      continue;
    }
    if (what.sink != nullptr && (watched[at_sink].revents & (POLLERR | POLLHUP)) != 0)
      return engine::woke::reader_gone;
    return engine::woke::ready;
  }
}

void run_environment::finishing() { process::finishing(); }

}  // namespace capsiphon::platform
