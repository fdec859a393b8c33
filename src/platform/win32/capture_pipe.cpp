// Win32 side of the capture pipe: the named pipe \\.\pipe\wireshark, outbound, one instance.
#include "platform/capture_pipe.h"

#include <cstdio>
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

std::string text_of(DWORD code) {
  std::string text = win32::system_message(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Ends a ConnectNamedPipe that waits for a reader by opening the pipe as the reader
// would. The connection stays made, so ConnectNamedPipe returns also when it has
// not begun yet (ERROR_PIPE_CONNECTED, or ERROR_NO_DATA once the client is gone).
void connect_as_reader(void*) {
  HANDLE client = CreateFileA(pipe_name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
}

VOID CALLBACK on_flush_limit(PVOID, BOOLEAN) { win32::cancel_run_thread_io(nullptr); }

bool reader_left(DWORD code) {
  return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED;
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
  const DWORD error = GetLastError();
  if (error == ERROR_OPERATION_ABORTED) return {relay::step::interrupted, 0};
  if (reader_left(error)) return {relay::step::reader_gone, 0};
  code = error;
  return {relay::step::failed, 0, relay::side::sink, static_cast<int>(error)};
}

}  // namespace

const char* reader_program() { return "wireshark.exe"; }

// ---- the named pipe this run creates ------------------------------------------------

struct created_pipe::state {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  bool connected = false;
  DWORD write_code = 0;
};

created_pipe::created_pipe() : state_(std::make_unique<state>()) {}

std::unique_ptr<created_pipe> created_pipe::create() {
  std::unique_ptr<created_pipe> pipe(new created_pipe());
  pipe->name_ = pipe_name;
  HANDLE h = CreateNamedPipeA(pipe_name, PIPE_ACCESS_OUTBOUND,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT,
                              1,  // one instance: a second run is refused, not interleaved
                              buffer_size, buffer_size, default_timeout_ms, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    pipe->failure_ = {text_of(code), static_cast<int>(code),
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
  bool flushed = false;
  if (s.connected && !win32::interrupt_pending()) {
    win32::interruptible_call call(win32::cancel_run_thread_io, nullptr);
    if (!call.interrupted()) {
      HANDLE limit = nullptr;
      const bool limited = CreateTimerQueueTimer(&limit, nullptr, on_flush_limit, nullptr,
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
  BOOL connected = FALSE;
  DWORD code = 0;
  {
    win32::interruptible_call call(connect_as_reader, nullptr);
    if (call.interrupted()) return wait_outcome::interrupted;
    connected = ConnectNamedPipe(state_->pipe, nullptr);
    code = connected ? 0 : GetLastError();
  }
  if (win32::interrupt_pending()) return wait_outcome::interrupted;
  // ERROR_PIPE_CONNECTED: the reader came before the call, which counts as connected.
  if (!connected && code != ERROR_PIPE_CONNECTED) {
    failure_ = {"cannot open pipe " + name_ + ": " + text_of(code), static_cast<int>(code), ""};
    return wait_outcome::failed;
  }
  state_->connected = true;
  return wait_outcome::connected;
}

relay::io_result created_pipe::write(const char* data, std::size_t size) {
  if (!state_->connected) return {relay::step::failed, 0};
  return write_pipe(state_->pipe, data, size, state_->write_code);
}

relay::step created_pipe::wait() { return relay::step::done; }  // write() blocks itself
std::string created_pipe::error() const { return text_of(state_->write_code); }

bool created_pipe::reader_left() const {
  // Asked to connect while its reader is still there, a pipe says ERROR_PIPE_CONNECTED
  // at once; once the reader has closed its end, ERROR_NO_DATA.
  if (!state_->connected) return false;
  if (ConnectNamedPipe(state_->pipe, nullptr)) return false;
  const DWORD code = GetLastError();
  return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE;
}
bool created_pipe::blocks() const { return true; }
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
      why = {"cannot open pipe " + path + ": " + text_of(code), static_cast<int>(code), ""};
      return nullptr;
    }
    WaitNamedPipeA(path.c_str(), 50);
  }
}

relay::io_result opened_pipe::write(const char* data, std::size_t size) {
  return write_pipe(state_->pipe, data, size, state_->code);
}

relay::step opened_pipe::wait() { return relay::step::done; }
std::string opened_pipe::error() const { return text_of(state_->code); }
bool opened_pipe::blocks() const { return true; }
int opened_pipe::descriptor() const { return -1; }
relay::io_result opened_pipe::move_from(int, std::size_t) { return {relay::step::unsupported, 0}; }

}  // namespace capsiphon::capture_pipe
