// What the capture engine asks of the operating system: the one wait over everything a run
// waits for, the worker that runs its logins and capture requests, and the clock.
#pragma once

#include <memory>

#include "core/engine.h"

namespace capsiphon::platform {

// The engine's environment on this system. POSIX: one poll over the capture connections,
// the sink, the worker's wake-up pipe and the interrupt's descriptor. Windows: one
// WaitForMultipleObjects over an event per connection (made once, with WSAEventSelect),
// the sink's events (its write under way, its reader leaving), the worker's event and the
// interrupt's event; one wait takes at most 64 handles, which is what bounds the number of
// captures of a run (engine::max_captures). The worker is a thread of its own that runs
// one job at a time; what the job reports is handed to the loop's thread.
class run_environment : public engine::environment {
 public:
  run_environment();
  ~run_environment() override;
  run_environment(const run_environment&) = delete;
  run_environment& operator=(const run_environment&) = delete;

  std::uint64_t now_ms() override;
  engine::woke wait(const engine::watch& what, int timeout_ms, int& code) override;
  void start_job(std::function<void(session::reporter&)> work) override;
  bool news(session::reporter& to) override;
  void finishing() override;

  struct state;

 private:
  std::unique_ptr<state> state_;
};

}  // namespace capsiphon::platform
