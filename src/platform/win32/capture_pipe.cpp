// Win32 side of the capture pipe: the named pipe \\.\pipe\wireshark, outbound, one instance.
#include "platform/capture_pipe.h"

#include <string>

#include "platform/win32/interrupt.h"
#include "platform/win32/winapi.h"

namespace capsiphon::capture_pipe {

// A handle carries the pipe's Win32 handle itself, so a refused pipe is
// INVALID_HANDLE_VALUE, as CreateNamedPipeA returned it.
handle const refused = reinterpret_cast<handle>(INVALID_HANDLE_VALUE);

namespace {

constexpr char pipe_name[] = "\\\\.\\pipe\\wireshark";
constexpr DWORD buffer_size = 65536;
constexpr DWORD default_timeout_ms = 300;
// A reader that has not taken a pipe buffer's worth of data in this time has stopped
// reading; waits that must end are cut off after it.
constexpr DWORD stalled_reader_ms = 5000;

// The code of the refusal, taken right after CreateNamedPipeA.
DWORD refusal_code = 0;

HANDLE native(handle pipe) { return reinterpret_cast<HANDLE>(pipe); }

bool usable(handle pipe) { return pipe != nullptr && pipe != refused; }

// Ends a ConnectNamedPipe that waits for a reader by opening the pipe as the reader
// would. The connection stays made, so ConnectNamedPipe returns also when it has
// not begun yet (ERROR_PIPE_CONNECTED, or ERROR_NO_DATA once the client is gone).
void connect_as_reader(void*) {
  HANDLE client = CreateFileA(pipe_name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
}

// Ends a WriteFile or FlushFileBuffers that waits for the reader by cutting the
// reader off; every later write fails at once.
void cut_off_reader(void* pipe) { DisconnectNamedPipe(static_cast<HANDLE>(pipe)); }

VOID CALLBACK on_stalled_reader(PVOID pipe, BOOLEAN) { cut_off_reader(pipe); }

// Makes `call`, a pipe call that waits for the reader. An interrupt during the call
// ends it. Once the run has been interrupted, or when `bounded` is set, the reader
// is cut off after stalled_reader_ms: the call is still made, so that the reader
// gets what the relay has already taken from the router, but not waited for long.
template <typename Call>
void wait_on_reader(HANDLE pipe, bool bounded, Call call) {
  win32::interruptible_call guard(cut_off_reader, pipe);
  HANDLE limit = nullptr;
  const bool limited = (bounded || guard.interrupted()) &&
                       CreateTimerQueueTimer(&limit, nullptr, on_stalled_reader, pipe,
                                             stalled_reader_ms, 0, WT_EXECUTEONLYONCE) != FALSE;
  call();
  // Also waits for a limit that is firing right now, so the pipe outlives it.
  if (limited) DeleteTimerQueueTimer(nullptr, limit, INVALID_HANDLE_VALUE);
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
  return reinterpret_cast<handle>(pipe);
}

void wait_for_reader(handle pipe) {
  if (!usable(pipe)) return;
  win32::interruptible_call call(connect_as_reader, nullptr);
  if (call.interrupted()) return;
  // ERROR_PIPE_CONNECTED means that the reader came before the call: connected too.
  ConnectNamedPipe(native(pipe), nullptr);
}

unsigned long write(handle pipe, const void* data, std::size_t size) {
  if (!usable(pipe)) return 0;
  DWORD written = 0;
  // One write, one message: in blocking mode it returns once the pipe has taken all
  // of it, and with 0 written once the reader has gone. A slow reader holds up the
  // relay for as long as it takes.
  wait_on_reader(native(pipe), false, [&] {
    WriteFile(native(pipe), data, static_cast<DWORD>(size), &written, nullptr);
  });
  return written;
}

void flush(handle pipe) {
  if (!usable(pipe)) return;
  wait_on_reader(native(pipe), true, [&] { FlushFileBuffers(native(pipe)); });
}

void disconnect(handle pipe) {
  if (usable(pipe)) DisconnectNamedPipe(native(pipe));
}

void close(handle pipe) {
  if (usable(pipe)) CloseHandle(native(pipe));
}

void show_last_error() {
  char* lpMsgBuf = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                nullptr, refusal_code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                reinterpret_cast<LPSTR>(&lpMsgBuf), 0, nullptr);
  if (length == 0) {
    // The system has no text for this code; the code itself must still reach the user.
    const std::string text = "error " + std::to_string(refusal_code);
    MessageBoxA(nullptr, text.c_str(), "GetLastError", MB_OK | MB_ICONINFORMATION);
    return;
  }
  MessageBoxA(nullptr, lpMsgBuf, "GetLastError", MB_OK | MB_ICONINFORMATION);
  LocalFree(lpMsgBuf);
}

}  // namespace capsiphon::capture_pipe
