// Win32 side of the capture pipe: the named pipe \\.\pipe\wireshark, outbound, one instance.
#include "platform/capture_pipe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/interrupt.h"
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

// The most bytes one write of the created pipe takes: what its buffer holds.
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

// One write, one message: in blocking mode it returns once the pipe has taken all of
// it. An interrupt cancels a write that waits for a reader who does not read, which
// leaves what is already in the pipe to the reader. A failure's code goes to `code`.
relay::io_result write_pipe(HANDLE pipe, const void* data, std::size_t size, DWORD& code) {
  DWORD written = 0;
  BOOL ok = FALSE;
  {
    win32::interruptible_call call(win32::cancel_run_thread_io, nullptr);
    if (call.interrupted()) return {relay::step::interrupted, 0};
    ok = WriteFile(pipe, data, static_cast<DWORD>(size), &written, nullptr);
  }
  if (ok) return {relay::step::done, written};
  return write_failure(GetLastError(), code);
}

}  // namespace

const char* reader_program() { return "wireshark.exe"; }

// ---- the named pipe this run creates ------------------------------------------------

// The pipe is opened for overlapped I/O: a write that the pipe cannot take at once goes
// on in the background from the object's own copy of the bytes, while the relay tells
// its console what it waits for, and then waits for the write with the interrupt.
struct created_pipe::state {
  state() {
    write.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    control.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~state() {
    if (write.hEvent != nullptr) CloseHandle(write.hEvent);
    if (control.hEvent != nullptr) CloseHandle(control.hEvent);
  }
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  HANDLE pipe = INVALID_HANDLE_VALUE;
  bool connected = false;
  DWORD write_code = 0;
  OVERLAPPED write{};    // the write under way, while `writing`
  OVERLAPPED control{};  // ConnectNamedPipe, for the reader's coming and leaving
  bool writing = false;
  std::unique_ptr<char[]> bytes{new char[write_size]};  // what the write under way takes
};

created_pipe::created_pipe() : state_(std::make_unique<state>()) {}

std::unique_ptr<created_pipe> created_pipe::create() {
  std::unique_ptr<created_pipe> pipe(new created_pipe());
  pipe->name_ = pipe_name;
  HANDLE h = CreateNamedPipeA(pipe_name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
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
  pipe->state_->pipe = h;
  pipe->made_ = true;
  return pipe;
}

created_pipe::~created_pipe() {
  state& s = *state_;
  if (s.pipe == INVALID_HANDLE_VALUE) return;
  if (s.writing) {
    // Only a run that stopped in the middle of a write leaves one under way; what it
    // had not put into the pipe counts as unwritten already.
    CancelIoEx(s.pipe, &s.write);
    DWORD ignored = 0;
    GetOverlappedResult(s.pipe, &s.write, &ignored, TRUE);
    s.writing = false;
  }
  bool flushed = false;
  if (s.connected && !win32::interrupt_pending()) {
    win32::interruptible_call call(cancel_flush, s.pipe);
    if (!call.interrupted()) {
      HANDLE limit = nullptr;
      const bool limited = CreateTimerQueueTimer(&limit, nullptr, on_flush_limit, s.pipe,
                                                 flush_wait_ms, 0, WT_EXECUTEONLYONCE) != FALSE;
      flushed = FlushFileBuffers(s.pipe) != FALSE;
      // Also waits for a limit that is firing right now, so that it cannot cancel a
      // later call.
      if (limited) DeleteTimerQueueTimer(nullptr, limit, INVALID_HANDLE_VALUE);
    }
  }
  // Disconnecting discards what the reader has not read yet; only a pipe that has been
  // flushed is disconnected. Closing alone keeps the rest readable.
  if (flushed) DisconnectNamedPipe(s.pipe);
  CloseHandle(s.pipe);
}

wait_outcome created_pipe::wait_for_reader() {
  if (!made_) return wait_outcome::failed;
  if (win32::interrupt_pending()) return wait_outcome::interrupted;
  state& s = *state_;
  DWORD code = 0;
  ResetEvent(s.control.hEvent);
  if (!ConnectNamedPipe(s.pipe, &s.control)) {
    code = GetLastError();
    if (code == ERROR_IO_PENDING) {
      if (!wait_or_cancel(s.pipe, s.control)) return wait_outcome::interrupted;
      DWORD ignored = 0;
      code = GetOverlappedResult(s.pipe, &s.control, &ignored, FALSE) ? 0 : GetLastError();
    }
  }
  if (win32::interrupt_pending()) return wait_outcome::interrupted;
  // ERROR_PIPE_CONNECTED: the reader came before the call, which counts as connected.
  if (code != 0 && code != ERROR_PIPE_CONNECTED) {
    failure_ = {"cannot open pipe " + name_ + ": " + win32::error_text(code),
                static_cast<int>(code), ""};
    return wait_outcome::failed;
  }
  state_->connected = true;
  return wait_outcome::connected;
}

// A write that the pipe cannot take at once is left under way and reported as
// would_block; the next call, which the relay makes with the same bytes once wait() has
// returned, reports how it ended. No write begins once the run has been interrupted.
relay::io_result created_pipe::write(const char* data, std::size_t size) {
  state& s = *state_;
  if (!s.connected) return {relay::step::failed, 0};
  if (!s.writing) {
    if (win32::interrupt_pending()) return {relay::step::interrupted, 0};
    const std::size_t taken = std::min(size, write_size);
    std::memcpy(s.bytes.get(), data, taken);
    if (!WriteFile(s.pipe, s.bytes.get(), static_cast<DWORD>(taken), nullptr, &s.write)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return write_failure(error, s.write_code);
    }
    s.writing = true;
    if (!HasOverlappedIoCompleted(&s.write)) return {relay::step::would_block, 0};
  } else if (!HasOverlappedIoCompleted(&s.write)) {
    return {relay::step::would_block, 0};
  }
  s.writing = false;
  DWORD written = 0;
  if (!GetOverlappedResult(s.pipe, &s.write, &written, FALSE))
    return write_failure(GetLastError(), s.write_code);
  return {relay::step::done, written};
}

// Waits for the write under way; an interrupt cancels it, and write() then tells.
relay::step created_pipe::wait() {
  state& s = *state_;
  if (s.writing) wait_or_cancel(s.pipe, s.write);
  return relay::step::done;
}

std::string created_pipe::error() const { return win32::error_text(state_->write_code); }

bool created_pipe::reader_left() const {
  // Asked to connect while its reader is still there, a pipe says ERROR_PIPE_CONNECTED
  // at once; once the reader has closed its end, ERROR_NO_DATA.
  state& s = *state_;
  if (!s.connected) return false;
  ResetEvent(s.control.hEvent);
  if (ConnectNamedPipe(s.pipe, &s.control)) return false;
  const DWORD code = GetLastError();
  if (code == ERROR_IO_PENDING) {
    // Listening for a new reader: the one that connected is gone.
    CancelIoEx(s.pipe, &s.control);
    DWORD ignored = 0;
    GetOverlappedResult(s.pipe, &s.control, &ignored, TRUE);
    return true;
  }
  return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE;
}
bool created_pipe::blocks() const { return false; }
int created_pipe::descriptor() const { return -1; }

void created_pipe::show_failure() const {
  const std::string text = win32::system_message(static_cast<DWORD>(failure_.code));
  const std::string shown = text.empty() ? failure_.what : text;
  MessageBoxA(nullptr, shown.c_str(), "GetLastError", MB_OK | MB_ICONINFORMATION);
  if (!failure_.remedy.empty()) std::fprintf(stderr, "%s\n", failure_.remedy.c_str());
}

// ---- a named pipe that another program made -----------------------------------------

// Opened as the pipe's client. Only the server may disconnect a pipe; the client just
// closes its handle.
struct opened_pipe::state {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  DWORD code = 0;
};

opened_pipe::opened_pipe() : state_(std::make_unique<state>()) {}

opened_pipe::~opened_pipe() {
  if (state_->pipe != INVALID_HANDLE_VALUE) CloseHandle(state_->pipe);
}

std::unique_ptr<opened_pipe> opened_pipe::open(const std::string& path, failure& why) {
  why = {};
  for (;;) {
    if (win32::interrupt_pending()) return nullptr;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::unique_ptr<opened_pipe> pipe(new opened_pipe());
      pipe->state_->pipe = h;
      // Anything but a pipe (an ordinary file above all) would take the capture in place.
      if (GetFileType(h) != FILE_TYPE_PIPE) {
        why = {"cannot open pipe " + path + ": it is not a pipe", 0, ""};
        return nullptr;
      }
      return pipe;
    }
    const DWORD code = GetLastError();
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
  return write_pipe(state_->pipe, data, size, state_->code);
}

relay::step opened_pipe::wait() { return relay::step::done; }
std::string opened_pipe::error() const { return win32::error_text(state_->code); }
bool opened_pipe::blocks() const { return true; }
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
