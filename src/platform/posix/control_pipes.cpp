// POSIX side of Wireshark's control pipes: two FIFOs and a thread that polls them.
#include "platform/control_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/control_packet.h"

namespace capsiphon::control_pipes {
namespace {

// How often the thread tries to open Wireshark's reading pipe before Wireshark has.
constexpr int reopen_ms = 20;
constexpr std::size_t read_size = 4096;

using clock = std::chrono::steady_clock;

}  // namespace

struct link::state {
  int from = -1;  // Wireshark's pipe to us, read without blocking
  int to = -1;    // our pipe to Wireshark, once Wireshark reads it
  std::string to_path;
  int wake[2] = {-1, -1};  // send() and finish() write a byte here
  std::mutex lock;
  control::outbox box;  // guarded by `lock`
  bool ending = false;  // guarded by `lock`: finish() has begun
  clock::time_point deadline;
  std::thread thread;

  ~state() {
    for (int fd : {from, to, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  void nudge() {
    const char byte = 0;
    ssize_t ignored = ::write(wake[1], &byte, 1);
    (void)ignored;
  }

  // The thread: opens the pipe to Wireshark once Wireshark reads it, reads Wireshark's
  // packets, and writes what the outbox lets go, until finish() and its deadline.
  void run() {
    bool wireshark_gone = false;
    for (;;) {
      std::string ready;
      bool end = false;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (wireshark_gone) box.drop();
        ready = box.ready();
        // At the end the packets held wait for Wireshark's `initialized` too, which may
        // still be on its way when a run ends early, unless Wireshark has closed its end.
        end =
            ending && (box.empty() || (!box.initialized() && from < 0) || clock::now() >= deadline);
      }
      if (end) return;
      if (to < 0 && !wireshark_gone) {
        to = ::open(to_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (to < 0 && errno != ENXIO && errno != EINTR) wireshark_gone = true;
      }
      pollfd watched[3] = {{wake[0], POLLIN, 0},
                           {from, POLLIN, 0},
                           {to, static_cast<short>(ready.empty() ? 0 : POLLOUT), 0}};
      int timeout = -1;
      if (to < 0 && !wireshark_gone) timeout = reopen_ms;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (ending) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
          const int left_ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
          timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
        }
      }
      if (::poll(watched, 3, timeout) < 0 && errno != EINTR) return;
      if ((watched[0].revents & POLLIN) != 0) {
        char drained[64];
        while (::read(wake[0], drained, sizeof drained) > 0) {
        }
      }
      if ((watched[1].revents & (POLLIN | POLLHUP)) != 0) {
        char buffer[read_size];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n > 0) {
          std::lock_guard<std::mutex> hold(lock);
          box.received(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
          // Wireshark has closed its end: nothing more comes from it.
          ::close(from);
          from = -1;
        }
      }
      if (to >= 0 && (watched[2].revents & (POLLERR | POLLHUP)) != 0) {
        // Wireshark has closed the pipe it reads: nothing more goes out.
        ::close(to);
        to = -1;
        wireshark_gone = true;
      } else if (to >= 0 && !ready.empty() && (watched[2].revents & POLLOUT) != 0) {
        const ssize_t n = ::write(to, ready.data(), ready.size());
        if (n > 0) {
          std::lock_guard<std::mutex> hold(lock);
          box.sent(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          wireshark_gone = true;  // EPIPE: Wireshark has closed the pipe
        }
      }
    }
  }
};

link::link() : state_(std::make_unique<state>()) {}

std::unique_ptr<link> link::open(const std::string& from_wireshark,
                                 const std::string& to_wireshark) {
  std::unique_ptr<link> made(new link());
  state& s = *made->state_;
  // Opening the reading end without waiting lets Wireshark's own open for writing, which
  // blocks its window until a reader is there, go through at once.
  s.from = ::open(from_wireshark.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  s.to_path = to_wireshark;
  if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return made;
  // The thread takes no interrupt: they go to the run's thread, whose waits they end.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  s.thread = std::thread([&s] { s.run(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return made;
}

link::~link() { finish(0); }

void link::send(const std::string& packet) {
  state& s = *state_;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.ending) return;
    s.box.put(packet);
  }
  if (s.wake[1] >= 0) s.nudge();
}

void link::finish(int ms) {
  state& s = *state_;
  if (!s.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.ending) {
      s.ending = true;
      s.deadline = clock::now() + std::chrono::milliseconds(ms);
    }
  }
  s.nudge();
  s.thread.join();
}

}  // namespace capsiphon::control_pipes
