// Win32 side of the capture pipe: the named pipe \\.\pipe\wireshark, outbound, one instance.
#include "platform/capture_pipe.h"

#include <cstdio>
#include <string>

#include "platform/win32/interrupt.h"
#include "platform/win32/winapi.h"

namespace capsiphon::capture_pipe {

struct endpoint : relay::sink {
  explicit endpoint(HANDLE pipe) : pipe(pipe) {}
  relay::io_result write(const char* data, std::size_t size) override {
    return capture_pipe::write(this, data, size);
  }
  relay::step wait() override { return relay::step::done; }
  std::string error() const override { return write_error(); }
  bool blocks() const override { return true; }

  HANDLE pipe;
};

// The value of a refused pipe, as INVALID_HANDLE_VALUE is the value of a refused
// CreateNamedPipeA.
handle const refused = reinterpret_cast<handle>(INVALID_HANDLE_VALUE);

namespace {

constexpr char pipe_name[] = "\\\\.\\pipe\\wireshark";
constexpr DWORD buffer_size = 65536;
constexpr DWORD default_timeout_ms = 300;
// How long the clean-up waits for the reader to take what is still in the pipe. Giving
// up loses nothing: the pipe is then closed without disconnecting the reader, and
// what is in it stays readable until the reader has taken it.
constexpr DWORD flush_wait_ms = 5000;

// The code of the refusal, taken right after CreateNamedPipeA, and of a failed write.
DWORD refusal_code = 0;
DWORD write_code = 0;
// Set once the reader has taken everything, so that disconnecting it discards nothing.
bool flushed = false;

HANDLE native(handle pipe) { return pipe->pipe; }

bool usable(handle pipe) { return pipe != nullptr && pipe != refused; }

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

}  // namespace

const std::string& name() {
  static const std::string text = pipe_name;
  return text;
}

const char* reader_program() { return "wireshark.exe"; }

handle create() {
  HANDLE pipe = CreateNamedPipeA(pipe_name, PIPE_ACCESS_OUTBOUND,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                 1,  // one instance: a second run is refused, not interleaved
                                 buffer_size, buffer_size, default_timeout_ms, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    refusal_code = GetLastError();
    return refused;
  }
  return new endpoint(pipe);
}

wait_outcome wait_for_reader(handle pipe) {
  if (!usable(pipe)) return wait_outcome::failed;
  win32::interruptible_call call(connect_as_reader, nullptr);
  if (call.interrupted()) return wait_outcome::interrupted;
  // ERROR_PIPE_CONNECTED means that the reader came before the call: connected too.
  ConnectNamedPipe(native(pipe), nullptr);
  return win32::interrupt_pending() ? wait_outcome::interrupted : wait_outcome::connected;
}

namespace {

// One write, one message: in blocking mode it returns once the pipe has taken all of
// it. An interrupt cancels a write that waits for a reader who does not read, which
// leaves what is already in the pipe to the reader.
relay::io_result write_pipe(HANDLE pipe, const void* data, std::size_t size) {
  DWORD written = 0;
  BOOL ok = FALSE;
  {
    win32::interruptible_call call(win32::cancel_run_thread_io, nullptr);
    if (call.interrupted()) return {relay::step::interrupted, 0};
    ok = WriteFile(pipe, data, static_cast<DWORD>(size), &written, nullptr);
  }
  if (ok) return {relay::step::done, written};
  const DWORD code = GetLastError();
  if (code == ERROR_OPERATION_ABORTED) return {relay::step::interrupted, 0};
  if (reader_left(code)) return {relay::step::reader_gone, 0};
  write_code = code;
  return {relay::step::failed, 0};
}

// A named pipe that another program made and reads, opened as its client. Only the
// server may disconnect a pipe; the client just closes its handle.
class opened_pipe : public relay::sink {
 public:
  explicit opened_pipe(HANDLE pipe) : pipe_(pipe) {}
  ~opened_pipe() override { CloseHandle(pipe_); }
  relay::io_result write(const char* data, std::size_t size) override {
    return write_pipe(pipe_, data, size);
  }
  relay::step wait() override { return relay::step::done; }
  std::string error() const override { return write_error(); }
  bool blocks() const override { return true; }

 private:
  HANDLE pipe_;
};

}  // namespace

relay::io_result write(handle pipe, const void* data, std::size_t size) {
  if (!usable(pipe)) return {relay::step::failed, 0};
  return write_pipe(native(pipe), data, size);
}

relay::step wait_writable(handle) { return relay::step::done; }  // write() blocks itself

void flush(handle pipe) {
  if (!usable(pipe) || win32::interrupt_pending()) return;
  win32::interruptible_call call(win32::cancel_run_thread_io, nullptr);
  if (call.interrupted()) return;
  HANDLE limit = nullptr;
  const bool limited = CreateTimerQueueTimer(&limit, nullptr, on_flush_limit, nullptr,
                                             flush_wait_ms, 0, WT_EXECUTEONLYONCE) != FALSE;
  flushed = FlushFileBuffers(native(pipe)) != FALSE;
  // Also waits for a limit that is firing right now, so that it cannot cancel a later call.
  if (limited) DeleteTimerQueueTimer(nullptr, limit, INVALID_HANDLE_VALUE);
}

void disconnect(handle pipe) {
  // Disconnecting discards what the reader has not read yet; only a pipe that has been
  // flushed is disconnected. Closing alone keeps the rest readable.
  if (usable(pipe) && flushed) DisconnectNamedPipe(native(pipe));
}

void close(handle pipe) {
  if (!usable(pipe)) return;
  CloseHandle(native(pipe));
  delete pipe;
}

relay::sink& as_sink(handle pipe) { return *pipe; }

std::unique_ptr<relay::sink> open_existing(const std::string& path, std::string& error) {
  for (;;) {
    if (win32::interrupt_pending()) return nullptr;
    HANDLE pipe = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return std::make_unique<opened_pipe>(pipe);
    const DWORD code = GetLastError();
    // A busy pipe frees up when its server connects the next instance.
    if (code != ERROR_PIPE_BUSY) {
      error = "cannot open pipe " + path + ": " + win32::error_text(code);
      return nullptr;
    }
    WaitNamedPipeA(path.c_str(), 50);
  }
}

void show_last_error() {
  const std::string text = win32::system_message(refusal_code);
  const std::string shown = text.empty() ? "error " + std::to_string(refusal_code) : text;
  MessageBoxA(nullptr, shown.c_str(), "GetLastError", MB_OK | MB_ICONINFORMATION);
  if (refusal_code == ERROR_PIPE_BUSY || refusal_code == ERROR_ACCESS_DENIED)
    std::fprintf(stderr,
                 "the pipe %s is held by another program, perhaps another capsiphon: end it, "
                 "then start again\n",
                 pipe_name);
}

std::string write_error() { return win32::error_text(write_code); }

}  // namespace capsiphon::capture_pipe
