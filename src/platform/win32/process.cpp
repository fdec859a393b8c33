// Win32 side of the process set-up: UTF-8 arguments, unbuffered console output and the console
// control handler.
#include "platform/process.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/session_text.h"
#include "platform/win32/interrupt.h"
#include "platform/win32/winapi.h"

namespace capsiphon {
namespace {

// The signal number of the first interrupt, 0 until one arrives. Written by the
// handler's thread with interlocked operations.
volatile LONG caught_signal = 0;

// The release of the blocking call that the run's thread is in, if any. The lock
// keeps the handler from releasing a call whose objects are being torn down.
SRWLOCK release_lock = SRWLOCK_INIT;
void (*pending_release)(void*) = nullptr;
void* pending_context = nullptr;

// The run's thread, for cancelling the blocking call it is in.
HANDLE run_thread = nullptr;
// Set by process::finishing(): a caught interrupt no longer ends the waits.
volatile LONG past_interruptible_part = 0;

// The console's input mode while the password prompt has the echo off.
HANDLE prompt_input = nullptr;
DWORD saved_input_mode = 0;

// An interrupt at the password prompt: the echo comes back before the process ends.
BOOL WINAPI restore_echo(DWORD) {
  if (prompt_input != nullptr) SetConsoleMode(prompt_input, saved_input_mode);
  return FALSE;  // the default handler ends the process
}

// How often, and how long apart, the handler repeats a release that has not ended the
// call yet: a cancellation that comes just before the call begins finds nothing to cancel.
constexpr int release_tries = 100;
constexpr DWORD release_retry_ms = 20;

int signal_for(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return SIGINT;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
    default:
      return 0;
  }
}

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI on_console_event(DWORD event) {
  const int sig = signal_for(event);
  if (sig == 0) return FALSE;
  const LONG first = InterlockedCompareExchange(&caught_signal, sig, 0);
  if (first != 0) {
    // The user asked twice: the clean-up is not waited for any longer. ExitProcess
    // would run the C runtime's exit code on this thread, which can wait forever on a
    // lock that the run's thread holds (its console output, say).
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + first));
  }

  for (int attempt = 0; attempt < release_tries; ++attempt) {
    AcquireSRWLockExclusive(&release_lock);
    const bool pending = pending_release != nullptr;
    if (pending) pending_release(pending_context);
    ReleaseSRWLockExclusive(&release_lock);
    if (!pending) break;
    Sleep(release_retry_ms);
  }

  if (sig == SIGTERM) {
    // The system ends the process as soon as this handler returns from a close,
    // logoff or shutdown event. Holding on lets the run's thread finish its clean-up
    // and exit; the system's own grace period bounds the wait.
    Sleep(INFINITE);
  }
  return TRUE;
}

std::string utf8_of(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return "";
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

namespace win32 {

bool interrupt_pending() {
  return InterlockedCompareExchange(&caught_signal, 0, 0) != 0 &&
         InterlockedCompareExchange(&past_interruptible_part, 0, 0) == 0;
}

interruptible_call::interruptible_call(void (*release)(void*), void* context) {
  AcquireSRWLockExclusive(&release_lock);
  // Checked under the lock: an interrupt that came first is seen here, one that
  // comes later finds the release registered.
  armed_ = caught_signal == 0;
  if (armed_) {
    pending_release = release;
    pending_context = context;
  }
  ReleaseSRWLockExclusive(&release_lock);
}

interruptible_call::~interruptible_call() {
  AcquireSRWLockExclusive(&release_lock);
  pending_release = nullptr;
  pending_context = nullptr;
  ReleaseSRWLockExclusive(&release_lock);
}

void cancel_run_thread_io(void*) {
  if (run_thread != nullptr) CancelSynchronousIo(run_thread);
}

std::string system_message(unsigned long code) {
  char* text = nullptr;
  // Without IGNORE_INSERTS a text holding "%1" would make FormatMessage read arguments
  // that were never passed.
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  if (length == 0) return "";
  std::string message(text, length);
  LocalFree(text);
  return message;
}

std::string error_text(unsigned long code) {
  std::string text = system_message(code);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace win32

namespace process {

void start() {
  // The C runtime on Windows has no line buffering (_IOLBF buffers fully), so output
  // redirected to a file or a pipe would show up in blocks of 4 KB. Unbuffered,
  // every line appears when it is printed and in the order printed.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &run_thread, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
}

std::vector<std::string> arguments(int argc, char** argv) {
  // main's argv is in the ANSI code page, which cannot hold every character and is not
  // the UTF-8 that the login hashes; the wide command line holds what the user typed.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    args.assign(argv, argv + argc);
    return args;
  }
  for (int i = 0; i < count; ++i) args.push_back(utf8_of(wide[i]));
  LocalFree(wide);
  return args;
}

void catch_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }

int interrupted() { return static_cast<int>(InterlockedCompareExchange(&caught_signal, 0, 0)); }

bool pause(int ms) {
  // Short naps with a look at the interrupt flag between them.
  for (int slept = 0; slept < ms; slept += 50) {
    if (win32::interrupt_pending()) return false;
    Sleep(static_cast<DWORD>(std::min(50, ms - slept)));
  }
  return !win32::interrupt_pending();
}

void finishing() { InterlockedExchange(&past_interruptible_part, 1); }

std::optional<std::string> environment(const char* name) {
  // getenv would give the ANSI code page, which cannot hold every character.
  const std::wstring wide(name, name + std::strlen(name));
  const wchar_t* value = _wgetenv(wide.c_str());
  if (value == nullptr) return std::nullopt;
  return utf8_of(value);
}

std::string read_password(const char* prompt, std::string& refused) {
  refused.clear();
  const std::optional<std::string> variable = environment("CAPSIPHON_PASSWORD");
  if (session::read_password_variable(variable) != session::password_variable::unset)
    return *variable;  // empty for "no password"
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  std::string line;
  bool too_long = false;
  bool nul = false;
  if (GetConsoleMode(input, &mode)) {
    std::fputs(prompt, stderr);
    saved_input_mode = mode;
    prompt_input = input;
    SetConsoleCtrlHandler(restore_echo, TRUE);
    SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    std::wstring typed;
    wchar_t buffer[256];
    DWORD got = 0;
    while (ReadConsoleW(input, buffer, 256, &got, nullptr) && got > 0) {
      typed.append(buffer, got);
      if (typed.find(L'\n') != std::wstring::npos) break;
      // A UTF-16 unit gives at most three UTF-8 bytes.
      if (typed.size() > max_password_line) {
        too_long = true;
        break;
      }
    }
    SetConsoleMode(input, mode);
    SetConsoleCtrlHandler(restore_echo, FALSE);
    prompt_input = nullptr;
    std::fputs("\n", stderr);
    typed = typed.substr(0, typed.find_first_of(L"\r\n"));
    nul = typed.find(L'\0') != std::wstring::npos;
    line = utf8_of(typed.c_str());
  } else {
    char byte;
    DWORD got = 0;
    while (ReadFile(input, &byte, 1, &got, nullptr) && got == 1 && byte != '\n') {
      if (line.size() == max_password_line) {
        too_long = true;
        break;
      }
      if (byte == '\0') {
        nul = true;
        break;
      }
      line += byte;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (too_long || line.size() > max_password_line) {
    refused = "the password line on standard input is longer than " +
              std::to_string(max_password_line) + " bytes";
  } else if (nul || line.find('\0') != std::string::npos) {
    refused = "the password line on standard input holds a NUL byte";
  }
  if (!refused.empty()) line.clear();
  return line;
}

std::size_t write_console_nowait(const char* data, std::size_t size) {
  // The console and pipes on Windows have no way to ask for room: the write blocks.
  std::fwrite(data, 1, size, stdout);
  return size;
}

void make_console_room(std::size_t) {}

bool wait_console(int) { return true; }  // the writes themselves wait

bool stdout_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace process
}  // namespace capsiphon
