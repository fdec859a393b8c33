// Win32 side of the engine's environment: one WaitForMultipleObjects for everything, a worker
// thread, the clock.
#include "platform/run_loop.h"

#include <chrono>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "core/posted_reporter.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/win32/interrupt.h"
#include "platform/win32/pipe_events.h"
#include "platform/win32/winapi.h"

namespace capsiphon::platform {

// Lets one loop thread run jobs on a worker thread and sleep in a single wait for sockets, the
// sink, the job and the interrupt. Reports cross from the worker to the loop through a queue under
// `lock`, and `wake` is set for each report and for the job's end. Only news() clears `wake`, so
// after a wait that the job ended, news() has to run before the next wait or that one returns at
// once. Socket events are kept from one wait to the next and dropped when a wait no longer names
// their socket.
struct run_environment::state {
  state() {
    InitializeCriticalSection(&lock);
    // Manual reset, so a report posted while the loop is busy elsewhere still ends its next wait.
    wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~state() {
    // The worker uses the lock, the queue and the event, so it must be finished before any of them
    // goes.
    if (worker != nullptr) {
      WaitForSingleObject(worker, INFINITE);
      CloseHandle(worker);
    }
    for (auto& [socket, event] : sockets) {
      WSAEventSelect(static_cast<::SOCKET>(socket), nullptr, 0);
      WSACloseEvent(event);
    }
    if (wake != nullptr) CloseHandle(wake);
    DeleteCriticalSection(&lock);
  }
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  void post(session::posted_reporter::report r) {
    EnterCriticalSection(&lock);
    reports.push_back(std::move(r));
    // Set under the lock that news() holds while it empties the queue and resets the event;
    // otherwise the event could end up set for a report already taken.
    SetEvent(wake);
    LeaveCriticalSection(&lock);
  }

  // The event of a socket, made once while the socket is watched: its data and its end
  // set it.
  HANDLE event_of(SOCKET socket) {
    auto found = sockets.find(socket);
    if (found != sockets.end()) return found->second;
    WSAEVENT made = WSACreateEvent();
    if (made == WSA_INVALID_EVENT) return nullptr;
    // This also makes the socket non-blocking, and data that is already waiting sets the event at
    // once.
    if (WSAEventSelect(static_cast<::SOCKET>(socket), made, FD_READ | FD_CLOSE) != 0) {
      WSACloseEvent(made);
      return nullptr;
    }
    sockets.emplace(socket, made);
    return made;
  }

  // Sockets that are no longer watched give their events back.
  void forget_others(const std::vector<SOCKET>& watched) {
    for (auto it = sockets.begin(); it != sockets.end();) {
      bool still = false;
      for (SOCKET s : watched) still = still || s == it->first;
      if (still) {
        ++it;
        continue;
      }
      WSAEventSelect(static_cast<::SOCKET>(it->first), nullptr, 0);
      WSACloseEvent(it->second);
      it = sockets.erase(it);
    }
  }

  // The worker: one job at a time. What it reports waits in `reports` until the loop takes
  // it; the event wakes the loop's wait for each report and for the job's end.
  HANDLE worker = nullptr;
  std::function<void(session::reporter&)> work;
  CRITICAL_SECTION lock;
  std::deque<session::posted_reporter::report> reports;
  // True before the first job too, so news() then answers that nothing is running.
  bool job_ended = true;
  HANDLE wake = nullptr;
  std::map<SOCKET, HANDLE> sockets;
};

namespace {

DWORD WINAPI run_job(LPVOID context) {
  auto& s = *static_cast<run_environment::state*>(context);
  session::posted_reporter report(
      [&s](session::posted_reporter::report r) { s.post(std::move(r)); });
  s.work(report);
  // The end is marked after the work has returned, under the lock: whoever sees it finds the job's
  // last reports in the queue as well.
  EnterCriticalSection(&s.lock);
  s.job_ended = true;
  SetEvent(s.wake);
  LeaveCriticalSection(&s.lock);
  return 0;
}

}  // namespace

run_environment::run_environment() : state_(std::make_unique<state>()) {}

// Defined here, where `state` is a complete type, as the unique_ptr needs to delete it.
run_environment::~run_environment() = default;

std::uint64_t run_environment::now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void run_environment::start_job(std::function<void(session::reporter&)> work) {
  state& s = *state_;
  // Blocks until an earlier job is over. With no worker left, `work` and `job_ended` can be
  // written without the lock.
  if (s.worker != nullptr) {
    WaitForSingleObject(s.worker, INFINITE);
    CloseHandle(s.worker);
    s.worker = nullptr;
  }
  s.work = std::move(work);
  // Must precede CreateThread: a short job could otherwise set the flag to true first and have it
  // overwritten.
  s.job_ended = false;
  s.worker = CreateThread(nullptr, 0, run_job, &s, 0, nullptr);
  if (s.worker == nullptr) run_job(&s);  // no thread to spare: the job runs here
}

bool run_environment::news(session::reporter& to) {
  state& s = *state_;
  std::deque<session::posted_reporter::report> taken;
  EnterCriticalSection(&s.lock);
  // The swap keeps the lock short: the reports are delivered after it is released, in the order
  // posted, while the worker may post more.
  taken.swap(s.reports);
  const bool ended = s.job_ended;
  ResetEvent(s.wake);
  LeaveCriticalSection(&s.lock);
  for (const auto& report : taken) report(to);
  if (ended && s.worker != nullptr) {
    WaitForSingleObject(s.worker, INFINITE);
    CloseHandle(s.worker);
    s.worker = nullptr;
  }
  return ended;
}

engine::woke run_environment::wait(const engine::watch& what, int timeout_ms, int& code) {
  state& s = *state_;
  std::vector<HANDLE> handles;
  std::vector<SOCKET> sockets;
  for (session::connection* from : what.readable) {
    // Data that a connection holds already (TLS decrypts ahead) would not set its event.
    if (from->buffered()) return engine::woke::ready;
    const SOCKET socket = static_cast<SOCKET>(static_cast<unsigned int>(from->wait_descriptor()));
    HANDLE event = s.event_of(socket);
    if (event == nullptr) {
      code = static_cast<int>(WSAGetLastError());
      return engine::woke::failed;
    }
    sockets.push_back(socket);
    handles.push_back(event);
  }
  s.forget_others(sockets);
  win32::sink_events sink;
  if (what.sink != nullptr) sink = win32::events_of(*what.sink);
  // A handle that is absent leaves its index equal to the next one. Two sockets and a reader
  // without a write give at_write 2, at_reader 2 and at_job 3.
  const std::size_t at_write = handles.size();
  if (what.room && sink.write != nullptr) handles.push_back(sink.write);
  const std::size_t at_reader = handles.size();
  if (sink.reader != nullptr) handles.push_back(sink.reader);
  const std::size_t at_job = handles.size();
  if (what.job) handles.push_back(s.wake);
  HANDLE interrupt = what.interrupt ? static_cast<HANDLE>(win32::interrupt_event()) : nullptr;
  if (interrupt != nullptr) handles.push_back(interrupt);
  // WaitForMultipleObjects takes at most 64 handles: 62 sockets with write, reader and job make 65
  // and are refused here.
  if (handles.size() > MAXIMUM_WAIT_OBJECTS) {
    code = ERROR_INVALID_PARAMETER;
    return engine::woke::failed;
  }

  using clock = std::chrono::steady_clock;
  // Fixed once, so rounds caused by the reader's event do not lengthen the wait. A negative
  // timeout never reads it.
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Asked first in each round, because the wait reports the lowest signalled index and the
    // interrupt's handle is the last.
    if (what.interrupt && win32::interrupt_pending()) return engine::woke::interrupted;
    DWORD slice = INFINITE;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      // With nothing left the slice is 0, which still polls the handles once before the wait
      // counts as timed out.
      slice = left > 0 ? static_cast<DWORD>(left) : 0;
    }
    const DWORD woke = handles.empty() ? (Sleep(slice), WAIT_TIMEOUT)
                                       : WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                                handles.data(), FALSE, slice);
    if (woke == WAIT_TIMEOUT) return engine::woke::timed_out;
    if (woke == WAIT_FAILED) {
      code = static_cast<int>(GetLastError());
      return engine::woke::failed;
    }
    const std::size_t index = woke - WAIT_OBJECT_0;
    if (index >= handles.size()) return engine::woke::ready;
    if (handles[index] == interrupt) return engine::woke::interrupted;
    if (index < sockets.size()) {
      // The socket's recorded events go with its event: the engine's receive sees them.
      WSANETWORKEVENTS seen{};
      // Also resets the event, which would otherwise stay set and end the next wait with nothing
      // new to read.
      WSAEnumNetworkEvents(static_cast<::SOCKET>(sockets[index]), handles[index], &seen);
      return engine::woke::ready;
    }
    if (index == at_reader && at_reader != at_job && sink.reader != nullptr &&
        handles[index] == sink.reader) {
      if (win32::reader_closed(*what.sink)) return engine::woke::reader_gone;
      // The reader wrote something; the watch goes on.
      continue;
    }
    (void)at_write;
    return engine::woke::ready;
  }
}

void run_environment::finishing() { process::finishing(); }

}  // namespace capsiphon::platform
