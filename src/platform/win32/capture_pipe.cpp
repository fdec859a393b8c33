// Win32 side of the capture pipe: the named pipe \\.\pipe\wireshark (one instance), and the
// pipe that Wireshark makes for an extcap.
#include "platform/capture_pipe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/interrupt.h"
#include "platform/win32/pipe_events.h"
#include "platform/win32/winapi.h"

namespace capsiphon::capture_pipe {
namespace {

constexpr char pipe_name[] = "\\\\.\\pipe\\wireshark";
constexpr DWORD buffer_size = 65536;
constexpr DWORD default_timeout_ms = 300;
// How long the clean-up waits for the reader to take what is still in the pipe. Giving
// up loses nothing: the pipe is then closed without disconnecting the reader, and
// what is in it stays readable until the reader has taken it.
constexpr DWORD flush_wait_ms = 5000;

// The most bytes one write takes: what the created pipe's buffer holds.
constexpr std::size_t write_size = buffer_size;

// Ends the pipe's flush when it waits too long (or on an interrupt): the flush is a
// synchronous call on the run's thread, on a handle opened for overlapped I/O, and
// either way of cancelling reaches it.
void cancel_flush(void* pipe) {
  CancelIoEx(static_cast<HANDLE>(pipe), nullptr);
  win32::cancel_run_thread_io(nullptr);
}

VOID CALLBACK on_flush_limit(PVOID pipe, BOOLEAN) { cancel_flush(pipe); }

// Waits for the overlapped operation `op` on `pipe` to end, or for an interrupt, which
// cancels it; either way the operation has ended on return, and GetOverlappedResult
// tells how. True when it ended by itself.
bool wait_or_cancel(HANDLE pipe, OVERLAPPED& op) {
  HANDLE events[2] = {op.hEvent, static_cast<HANDLE>(win32::interrupt_event())};
  const DWORD count = events[1] != nullptr ? 2 : 1;
  if (WaitForMultipleObjects(count, events, FALSE, INFINITE) == WAIT_OBJECT_0) return true;
  if (HasOverlappedIoCompleted(&op)) return true;
  CancelIoEx(pipe, &op);
  DWORD ignored = 0;
  GetOverlappedResult(pipe, &op, &ignored, TRUE);
  return false;
}

bool reader_left(DWORD code) {
  return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED;
}

// The result of a write that did not succeed, from its error code.
relay::io_result write_failure(DWORD error, DWORD& code) {
  if (error == ERROR_OPERATION_ABORTED) return {relay::step::interrupted, 0};
  if (reader_left(error)) return {relay::step::reader_gone, 0};
  code = error;
  return {relay::step::failed, 0, relay::side::sink, static_cast<int>(error)};
}

}  // namespace

// One end of a pipe opened for overlapped I/O: the write under way, from the object's own
// copy of the bytes, and a read of one byte kept under way, which ends when the other end
// closes (a pipe has no other event for its reader leaving; a reader writes nothing). The
// run's one wait watches both events (win32::events_of).
struct pipe_end {
  pipe_end() {
    write.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    peek.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~pipe_end() {
    stop();
    for (OVERLAPPED* op : {&write, &peek})
      if (op->hEvent != nullptr) CloseHandle(op->hEvent);
  }
  pipe_end(const pipe_end&) = delete;
  pipe_end& operator=(const pipe_end&) = delete;

  // Ends the operations under way. What a write under way had not put into the pipe
  // counts as unwritten already: only a run that stopped leaves one.
  void stop() {
    if (pipe == INVALID_HANDLE_VALUE) return;
    for (OVERLAPPED* op : {&write, &peek}) {
      bool& under_way = op == &write ? writing : peeking;
      if (!under_way) continue;
      CancelIoEx(pipe, op);
      DWORD ignored = 0;
      GetOverlappedResult(pipe, op, &ignored, TRUE);
      under_way = false;
    }
  }

  // A write that the pipe cannot take at once is left under way and reported as
  // would_block; the next call, which the run makes with the same bytes once its wait has
  // seen the write end, reports how it ended. No write begins once the run has been
  // interrupted.
  relay::io_result put(const char* data, std::size_t size) {
    if (!writing) {
      if (win32::interrupt_pending()) return {relay::step::interrupted, 0};
      const std::size_t taken = std::min(size, write_size);
      std::memcpy(bytes.get(), data, taken);
      ResetEvent(write.hEvent);
      if (!WriteFile(pipe, bytes.get(), static_cast<DWORD>(taken), nullptr, &write)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return write_failure(error, code);
      }
      writing = true;
      if (!HasOverlappedIoCompleted(&write)) return {relay::step::would_block, 0};
    } else if (!HasOverlappedIoCompleted(&write)) {
      return {relay::step::would_block, 0};
    }
    writing = false;
    DWORD written = 0;
    if (!GetOverlappedResult(pipe, &write, &written, FALSE))
      return write_failure(GetLastError(), code);
    return {relay::step::done, written};
  }

  // Starts the one-byte read that tells of the other end closing, unless one is under way.
  void watch_reader() {
    if (peeking || gone) return;
    ResetEvent(peek.hEvent);
    DWORD got = 0;
    if (ReadFile(pipe, &peeked, 1, &got, &peek) || GetLastError() == ERROR_IO_PENDING) {
      peeking = true;
      return;
    }
    // The other end has gone already (or the pipe cannot be read, and then only a write
    // that fails tells): the event says so to the wait at once.
    gone = reader_left(GetLastError());
    if (gone) SetEvent(peek.hEvent);
  }

  // After the read's event: true when the other end has closed; a byte that it wrote is
  // dropped, and the read starts again.
  bool reader_closed() {
    if (gone) return true;
    if (!peeking || !HasOverlappedIoCompleted(&peek)) return false;
    peeking = false;
    DWORD got = 0;
    if (!GetOverlappedResult(pipe, &peek, &got, FALSE) && reader_left(GetLastError())) {
      gone = true;
      return true;
    }
    watch_reader();
    return false;
  }

  HANDLE pipe = INVALID_HANDLE_VALUE;
  OVERLAPPED write{};
  bool writing = false;
  std::unique_ptr<char[]> bytes{new char[write_size]};  // what the write under way takes
  DWORD code = 0;                                       // the latest failure
  OVERLAPPED peek{};
  bool peeking = false;
  bool gone = false;
  char peeked = 0;
};

const char* reader_program() { return "wireshark.exe"; }

// ---- the named pipe this run creates ------------------------------------------------

// The pipe is duplex: Wireshark only reads it, and the read kept under way on this side
// (pipe_end) tells when it has closed its end.
struct created_pipe::state {
  state() { control.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~state() {
    if (control.hEvent != nullptr) CloseHandle(control.hEvent);
  }
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  pipe_end end;
  bool connected = false;
  OVERLAPPED control{};  // ConnectNamedPipe, for the reader's coming
};

created_pipe::created_pipe() : state_(std::make_unique<state>()) {}

std::unique_ptr<created_pipe> created_pipe::create() {
  std::unique_ptr<created_pipe> pipe(new created_pipe());
  pipe->name_ = pipe_name;
  HANDLE h = CreateNamedPipeA(pipe_name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT,
                              1,  // one instance: a second run is refused, not interleaved
                              buffer_size, buffer_size, default_timeout_ms, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    pipe->failure_ = {win32::error_text(code), static_cast<int>(code),
                      code == ERROR_PIPE_BUSY || code == ERROR_ACCESS_DENIED
                          ? std::string("the pipe ") + pipe_name +
                                " is held by another program, perhaps another capsiphon: end "
                                "it, then start again"
                          : ""};
    return pipe;
  }
  pipe->state_->end.pipe = h;
  pipe->made_ = true;
  return pipe;
}

created_pipe::~created_pipe() {
  state& s = *state_;
  pipe_end& end = s.end;
  if (end.pipe == INVALID_HANDLE_VALUE) return;
  // The read that watches the reader goes first: the flush must not wait for it.
  end.stop();
  bool flushed = false;
  if (s.connected && !win32::interrupt_pending()) {
    win32::interruptible_call call(cancel_flush, end.pipe);
    if (!call.interrupted()) {
      HANDLE limit = nullptr;
      const bool limited = CreateTimerQueueTimer(&limit, nullptr, on_flush_limit, end.pipe,
                                                 flush_wait_ms, 0, WT_EXECUTEONLYONCE) != FALSE;
      flushed = FlushFileBuffers(end.pipe) != FALSE;
      // Also waits for a limit that is firing right now, so that it cannot cancel a
      // later call.
      if (limited) DeleteTimerQueueTimer(nullptr, limit, INVALID_HANDLE_VALUE);
    }
  }
  // Disconnecting discards what the reader has not read yet; only a pipe that has been
  // flushed is disconnected. Closing alone keeps the rest readable.
  if (flushed) DisconnectNamedPipe(end.pipe);
  CloseHandle(end.pipe);
  end.pipe = INVALID_HANDLE_VALUE;
}

wait_outcome created_pipe::wait_for_reader() {
  if (!made_) return wait_outcome::failed;
  if (win32::interrupt_pending()) return wait_outcome::interrupted;
  state& s = *state_;
  DWORD code = 0;
  ResetEvent(s.control.hEvent);
  if (!ConnectNamedPipe(s.end.pipe, &s.control)) {
    code = GetLastError();
    if (code == ERROR_IO_PENDING) {
      if (!wait_or_cancel(s.end.pipe, s.control)) return wait_outcome::interrupted;
      DWORD ignored = 0;
      code = GetOverlappedResult(s.end.pipe, &s.control, &ignored, FALSE) ? 0 : GetLastError();
    }
  }
  if (win32::interrupt_pending()) return wait_outcome::interrupted;
  // ERROR_PIPE_CONNECTED: the reader came before the call, which counts as connected.
  if (code != 0 && code != ERROR_PIPE_CONNECTED) {
    failure_ = {"cannot open pipe " + name_ + ": " + win32::error_text(code),
                static_cast<int>(code), ""};
    return wait_outcome::failed;
  }
  s.connected = true;
  s.end.watch_reader();
  return wait_outcome::connected;
}

relay::io_result created_pipe::write(const char* data, std::size_t size) {
  if (!state_->connected) return {relay::step::failed, 0};
  return state_->end.put(data, size);
}

std::string created_pipe::error() const { return win32::error_text(state_->end.code); }
int created_pipe::descriptor() const { return -1; }

void created_pipe::show_failure() const {
  const std::string text = win32::system_message(static_cast<DWORD>(failure_.code));
  const std::string shown = text.empty() ? failure_.what : text;
  MessageBoxA(nullptr, shown.c_str(), "GetLastError", MB_OK | MB_ICONINFORMATION);
  if (!failure_.remedy.empty()) std::fprintf(stderr, "%s\n", failure_.remedy.c_str());
}

// ---- a named pipe that another program made -----------------------------------------

// Opened as the pipe's client, for overlapped I/O, and for reading too where the pipe
// allows it (Wireshark's is duplex), so that the read kept under way tells when Wireshark
// has closed its end. Only the server may disconnect a pipe; the client just closes its
// handle.
struct opened_pipe::state {
  pipe_end end;
};

opened_pipe::opened_pipe() : state_(std::make_unique<state>()) {}

opened_pipe::~opened_pipe() {
  pipe_end& end = state_->end;
  if (end.pipe == INVALID_HANDLE_VALUE) return;
  end.stop();
  CloseHandle(end.pipe);
  end.pipe = INVALID_HANDLE_VALUE;
}

std::unique_ptr<opened_pipe> opened_pipe::open(const std::string& path, failure& why) {
  why = {};
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  for (;;) {
    if (win32::interrupt_pending()) return nullptr;
    HANDLE h =
        CreateFileA(path.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::unique_ptr<opened_pipe> pipe(new opened_pipe());
      pipe->state_->end.pipe = h;
      // Anything but a pipe (an ordinary file above all) would take the capture in place.
      if (GetFileType(h) != FILE_TYPE_PIPE) {
        why = {"cannot open pipe " + path + ": it is not a pipe", 0, ""};
        return nullptr;
      }
      if ((access & GENERIC_READ) != 0) pipe->state_->end.watch_reader();
      return pipe;
    }
    const DWORD code = GetLastError();
    // A pipe that only its server may read is opened for writing alone.
    if (code == ERROR_ACCESS_DENIED && (access & GENERIC_READ) != 0) {
      access = GENERIC_WRITE;
      continue;
    }
    // A busy pipe frees up when its server connects the next instance.
    if (code != ERROR_PIPE_BUSY) {
      why = {"cannot open pipe " + path + ": " + win32::error_text(code), static_cast<int>(code),
             ""};
      return nullptr;
    }
    WaitNamedPipeA(path.c_str(), 50);
  }
}

relay::io_result opened_pipe::write(const char* data, std::size_t size) {
  return state_->end.put(data, size);
}

std::string opened_pipe::error() const { return win32::error_text(state_->end.code); }
int opened_pipe::descriptor() const { return -1; }
relay::io_result opened_pipe::move_from(int, std::size_t) { return {relay::step::unsupported, 0}; }

// ---- the opening of a named pipe that Wireshark made, at the program's start ---------

// Wireshark waits for its extcap to open every pipe it made, so there is nothing to wait
// for here: the pipe is opened as the object is made.
struct pipe_opening::state {
  std::unique_ptr<opened_pipe> pipe;
  failure why;
  bool taken = false;
};

pipe_opening::pipe_opening() : state_(std::make_unique<state>()) {}

std::unique_ptr<pipe_opening> pipe_opening::begin(const std::string& path) {
  std::unique_ptr<pipe_opening> opening(new pipe_opening());
  opening->state_->pipe = opened_pipe::open(path, opening->state_->why);
  return opening;
}

pipe_opening::~pipe_opening() = default;

std::unique_ptr<opened_pipe> pipe_opening::take(failure& why) {
  state& s = *state_;
  why = s.taken ? failure{} : s.why;
  s.taken = true;
  return std::move(s.pipe);
}

}  // namespace capsiphon::capture_pipe

namespace capsiphon::win32 {

namespace {

capture_pipe::pipe_end* end_of(relay::sink& sink) {
  if (auto* created = dynamic_cast<capture_pipe::created_pipe*>(&sink))
    return &created->system_side().end;
  if (auto* opened = dynamic_cast<capture_pipe::opened_pipe*>(&sink))
    return &opened->system_side().end;
  return nullptr;
}

}  // namespace

sink_events events_of(relay::sink& sink) {
  capture_pipe::pipe_end* end = end_of(sink);
  if (end == nullptr) return {};
  return {end->writing ? end->write.hEvent : nullptr,
          end->peeking || end->gone ? end->peek.hEvent : nullptr};
}

bool reader_closed(relay::sink& sink) {
  capture_pipe::pipe_end* end = end_of(sink);
  return end != nullptr && end->reader_closed();
}

}  // namespace capsiphon::win32
