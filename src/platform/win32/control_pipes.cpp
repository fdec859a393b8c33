// Win32 side of Wireshark's control pipes: two named pipes opened as a client, moved by a
// thread with overlapped reads and writes.
#include "platform/control_pipes.h"

#include "core/control_packet.h"
#include "platform/win32/winapi.h"

namespace capsiphon::control_pipes {
namespace {

constexpr DWORD read_size = 4096;
// How long the open waits for a pipe instance that another client holds.
constexpr DWORD busy_wait_ms = 2000;

// Opens the named pipe `path` as its client for `access`, overlapped; waits a little while
// the one instance is busy.
HANDLE open_pipe(const std::string& path, DWORD access) {
  for (DWORD waited = 0;; waited += 50) {
    HANDLE h =
        CreateFileA(path.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY || waited >= busy_wait_ms)
      return h;
    WaitNamedPipeA(path.c_str(), 50);
  }
}

}  // namespace

struct link::state {
  HANDLE from = INVALID_HANDLE_VALUE;  // Wireshark's pipe to us
  HANDLE to = INVALID_HANDLE_VALUE;    // our pipe to Wireshark
  HANDLE wake = nullptr;               // set by send() and finish()
  HANDLE thread = nullptr;
  CRITICAL_SECTION lock;
  control::outbox box;  // guarded by `lock`
  bool ending = false;  // guarded by `lock`
  ULONGLONG deadline = 0;

  state() { InitializeCriticalSection(&lock); }
  ~state() {
    for (HANDLE h : {from, to})
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (wake != nullptr) CloseHandle(wake);
    if (thread != nullptr) CloseHandle(thread);
    DeleteCriticalSection(&lock);
  }

  static DWORD WINAPI main(LPVOID self) {
    static_cast<state*>(self)->run();
    return 0;
  }

  // Ends an overlapped operation still under way on `pipe`.
  static void cancel(HANDLE pipe, OVERLAPPED& op, bool& pending) {
    if (!pending) return;
    CancelIoEx(pipe, &op);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &op, &ignored, TRUE);
    pending = false;
  }

  // The thread: one read from Wireshark and one write to it under way at a time, until
  // finish() and its deadline.
  void run() {
    OVERLAPPED reading{};
    OVERLAPPED writing{};
    reading.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    writing.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char in[read_size];
    std::string out;  // the bytes of the write under way
    bool read_pending = false;
    bool write_pending = false;
    bool reads = from != INVALID_HANDLE_VALUE;
    bool writes = to != INVALID_HANDLE_VALUE;
    for (;;) {
      bool end = false;
      {
        EnterCriticalSection(&lock);
        if (!writes) box.drop();
        if (!write_pending && writes && !box.ready().empty()) out = box.ready();
        // At the end the packets held wait for Wireshark's `initialized` too, which may
        // still be on its way when a run ends early, unless Wireshark has closed its end.
        end = ending && (((box.empty() || (!box.initialized() && !reads)) && !write_pending) ||
                         GetTickCount64() >= deadline);
        LeaveCriticalSection(&lock);
      }
      if (end) break;
      if (reads && !read_pending) {
        ResetEvent(reading.hEvent);
        if (ReadFile(from, in, read_size, nullptr, &reading) || GetLastError() == ERROR_IO_PENDING)
          read_pending = true;
        else
          reads = false;  // Wireshark has closed its end
      }
      if (writes && !write_pending && !out.empty()) {
        ResetEvent(writing.hEvent);
        if (WriteFile(to, out.data(), static_cast<DWORD>(out.size()), nullptr, &writing) ||
            GetLastError() == ERROR_IO_PENDING)
          write_pending = true;
        else
          writes = false;
      }
      HANDLE events[3];
      DWORD count = 0;
      events[count++] = wake;
      if (read_pending) events[count++] = reading.hEvent;
      if (write_pending) events[count++] = writing.hEvent;
      DWORD timeout = INFINITE;
      {
        EnterCriticalSection(&lock);
        if (ending) {
          const ULONGLONG now = GetTickCount64();
          timeout = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        }
        LeaveCriticalSection(&lock);
      }
      WaitForMultipleObjects(count, events, FALSE, timeout);
      DWORD n = 0;
      if (read_pending && HasOverlappedIoCompleted(&reading)) {
        read_pending = false;
        if (GetOverlappedResult(from, &reading, &n, FALSE) || GetLastError() == ERROR_MORE_DATA) {
          EnterCriticalSection(&lock);
          box.received(in, n);
          LeaveCriticalSection(&lock);
        } else {
          reads = false;  // Wireshark has closed its end
        }
      }
      if (write_pending && HasOverlappedIoCompleted(&writing)) {
        write_pending = false;
        if (GetOverlappedResult(to, &writing, &n, FALSE)) {
          EnterCriticalSection(&lock);
          box.sent(n);
          LeaveCriticalSection(&lock);
          out.clear();
        } else {
          writes = false;  // Wireshark has closed the pipe
        }
      }
    }
    cancel(from, reading, read_pending);
    cancel(to, writing, write_pending);
    CloseHandle(reading.hEvent);
    CloseHandle(writing.hEvent);
  }
};

link::link() : state_(std::make_unique<state>()) {}

std::unique_ptr<link> link::open(const std::string& from_wireshark,
                                 const std::string& to_wireshark) {
  std::unique_ptr<link> made(new link());
  state& s = *made->state_;
  // Wireshark waits for the extcap to open every pipe it made: both are opened here, at
  // once.
  s.from = open_pipe(from_wireshark, GENERIC_READ);
  s.to = open_pipe(to_wireshark, GENERIC_WRITE);
  s.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (s.wake != nullptr) s.thread = CreateThread(nullptr, 0, state::main, &s, 0, nullptr);
  return made;
}

link::~link() { finish(0); }

void link::send(const std::string& packet) {
  state& s = *state_;
  EnterCriticalSection(&s.lock);
  const bool taken = !s.ending;
  if (taken) s.box.put(packet);
  LeaveCriticalSection(&s.lock);
  if (taken && s.wake != nullptr) SetEvent(s.wake);
}

void link::finish(int ms) {
  state& s = *state_;
  if (s.thread == nullptr) return;
  EnterCriticalSection(&s.lock);
  if (!s.ending) {
    s.ending = true;
    s.deadline = GetTickCount64() + static_cast<ULONGLONG>(ms < 0 ? 0 : ms);
  }
  LeaveCriticalSection(&s.lock);
  SetEvent(s.wake);
  WaitForSingleObject(s.thread, INFINITE);
  CloseHandle(s.thread);
  s.thread = nullptr;
}

}  // namespace capsiphon::control_pipes
