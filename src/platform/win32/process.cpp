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
// Set by request_stop(): the waits end as after an interrupt.
volatile LONG stop_wanted = 0;

// The release of the blocking call that the run's thread is in, if any. The lock
// keeps the handler from releasing a call whose objects are being torn down.
SRWLOCK release_lock = SRWLOCK_INIT;
void (*pending_release)(void*) = nullptr;
void* pending_context = nullptr;

// The run's thread, for cancelling the blocking call it is in.
HANDLE run_thread = nullptr;
// Set by process::finishing(): a caught interrupt no longer ends the waits.
volatile LONG past_interruptible_part = 0;
// Set on the first interrupt and never reset, so that every later wait on it ends.
HANDLE interrupted_event = nullptr;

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

// Ends the blocking call that the run's thread is in, if any, once the interrupt (or the
// stop) has been recorded; runs on another thread.
void release_run() {
  if (interrupted_event != nullptr) SetEvent(interrupted_event);
  for (int attempt = 0; attempt < release_tries; ++attempt) {
    AcquireSRWLockExclusive(&release_lock);
    const bool pending = pending_release != nullptr;
    if (pending) pending_release(pending_context);
    ReleaseSRWLockExclusive(&release_lock);
    if (!pending) break;
    Sleep(release_retry_ms);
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
  release_run();

  if (sig == SIGTERM) {
    // The system ends the process as soon as this handler returns from a close,
    // logoff or shutdown event. Holding on lets the run's thread finish its clean-up
    // and exit; the system's own grace period bounds the wait.
    Sleep(INFINITE);
  }
  return TRUE;
}

// The timer of stop_after(), on a thread of the timer queue.
VOID CALLBACK on_stop_timer(PVOID, BOOLEAN) { process::request_stop(); }

// Standard output's writer: what write_console_nowait() takes is written on a thread of
// its own, so that a console that does not take it (paused, or a pipe nobody reads)
// holds up only that thread, as a full terminal holds up nothing on POSIX.
constexpr std::size_t console_queue_limit = 64 * 1024;
// How long the exit waits for the writer to hand over what it still holds: bounded, so
// that a console that is never read cannot keep the process.
constexpr DWORD console_exit_wait_ms = 2000;

struct console_writer {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  std::string queue;  // taken, not yet handed to WriteFile
  bool busy = false;  // a WriteFile is under way
  bool gone = false;  // standard output failed: everything counts as written
  bool closing = false;  // the process exits: the thread ends once the queue is empty
  HANDLE thread = nullptr;
};

console_writer& writer() {
  static console_writer out;
  return out;
}

DWORD WINAPI write_console_queue(void*) {
  console_writer& out = writer();
  std::string block;
  for (;;) {
    AcquireSRWLockExclusive(&out.lock);
    while (out.queue.empty() && !out.closing)
      SleepConditionVariableSRW(&out.changed, &out.lock, INFINITE, 0);
    if (out.queue.empty()) {
      ReleaseSRWLockExclusive(&out.lock);
      return 0;
    }
    // Text mode as the C runtime writes standard output: every LF goes out as CR LF.
    block.clear();
    for (char c : out.queue) {
      if (c == '\n') block += '\r';
      block += c;
    }
    out.queue.clear();
    out.busy = true;
    ReleaseSRWLockExclusive(&out.lock);
    // Looked up for every block: -w - points standard output at standard error.
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t at = 0;
    bool failed = false;
    while (at < block.size() && !failed) {
      DWORD written = 0;
      failed = WriteFile(output, block.data() + at, static_cast<DWORD>(block.size() - at), &written,
                         nullptr) == FALSE;
      at += written;
    }
    AcquireSRWLockExclusive(&out.lock);
    out.busy = false;
    if (failed) {
      out.gone = true;
      out.queue.clear();
    }
    ReleaseSRWLockExclusive(&out.lock);
    WakeAllConditionVariable(&out.changed);
  }
}

// At exit: the writer's last text reaches standard output, and the thread has ended before
// the process does. Ending the process under a thread that still waits would lose that
// text, and Wine's loader itself crashes now and then when it ends such a thread.
void end_console_writer() {
  console_writer& out = writer();
  AcquireSRWLockExclusive(&out.lock);
  out.closing = true;
  ReleaseSRWLockExclusive(&out.lock);
  WakeAllConditionVariable(&out.changed);
  WaitForSingleObject(out.thread, console_exit_wait_ms);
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
  return (InterlockedCompareExchange(&caught_signal, 0, 0) != 0 ||
          InterlockedCompareExchange(&stop_wanted, 0, 0) != 0) &&
         InterlockedCompareExchange(&past_interruptible_part, 0, 0) == 0;
}

void* interrupt_event() {
  return InterlockedCompareExchange(&past_interruptible_part, 0, 0) == 0 ? interrupted_event
                                                                         : nullptr;
}

interruptible_call::interruptible_call(void (*release)(void*), void* context) {
  AcquireSRWLockExclusive(&release_lock);
  // Checked under the lock: an interrupt that came first is seen here, one that
  // comes later finds the release registered.
  armed_ = caught_signal == 0 && stop_wanted == 0;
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

std::wstring wide_text(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string utf8_text(const wchar_t* text) { return utf8_of(text); }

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
  // Without a real handle of the run's thread an interrupt could not cancel a write
  // that waits for a reader: asked once more by thread id when the copy fails.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &run_thread, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    run_thread = OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, GetCurrentThreadId());
  interrupted_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  writer().thread = CreateThread(nullptr, 0, write_console_queue, nullptr, 0, nullptr);
  if (writer().thread != nullptr) std::atexit(end_console_writer);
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

void request_stop() {
  if (InterlockedCompareExchange(&stop_wanted, 1, 0) == 0) release_run();
}

void stop_after(std::uint64_t ms) {
  HANDLE timer = nullptr;
  CreateTimerQueueTimer(&timer, nullptr, on_stop_timer, nullptr,
                        static_cast<DWORD>(std::min<std::uint64_t>(ms, 0xfffffffe)), 0,
                        WT_EXECUTEONLYONCE);
}

bool stop_requested() { return InterlockedCompareExchange(&stop_wanted, 0, 0) != 0; }

bool pause(int ms) {
  if (win32::interrupt_pending()) return false;
  if (HANDLE event = win32::interrupt_event(); event != nullptr) {
    WaitForSingleObject(event, static_cast<DWORD>(ms));
    return !win32::interrupt_pending();
  }
  // Without the event: short naps with a look at the flag between them.
  for (int slept = 0; slept < ms && !win32::interrupt_pending(); slept += 50)
    Sleep(static_cast<DWORD>(std::min(50, ms - slept)));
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

std::string read_password_file(const std::string& path, std::string& refused) {
  refused.clear();
  const std::wstring wide = win32::wide_text(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    refused = "cannot read the password file " + path + ": " + win32::error_text(GetLastError());
    return "";
  }
  std::string text;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    refused = "the password file " + path + " is not a regular file";
  } else {
    char buffer[1024];
    DWORD got = 0;
    while (text.size() <= max_password_line + 2 && text.find('\n') == std::string::npos) {
      if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
        refused =
            "cannot read the password file " + path + ": " + win32::error_text(GetLastError());
        break;
      }
      if (got == 0) break;
      text.append(buffer, got);
    }
  }
  CloseHandle(file);
  if (!refused.empty()) return "";
  std::string why;
  std::string line = session::password_file_line(text, max_password_line, why);
  if (!why.empty()) refused = "the first line of the password file " + path + " " + why;
  return line;
}

std::size_t write_console_nowait(const char* data, std::size_t size) {
  console_writer& out = writer();
  if (out.thread == nullptr) {
    // The console and pipes on Windows have no way to ask for room, and a paused
    // console blocks a write: without the writer's thread the write goes here.
    std::fwrite(data, 1, size, stdout);
    return size;
  }
  AcquireSRWLockExclusive(&out.lock);
  std::size_t taken = size;
  if (!out.gone) {
    taken = std::min(size, console_queue_limit - std::min(console_queue_limit, out.queue.size()));
    out.queue.append(data, taken);
  }
  ReleaseSRWLockExclusive(&out.lock);
  WakeAllConditionVariable(&out.changed);
  return taken;
}

void make_console_room(std::size_t) {}

bool wait_console(int ms) {
  console_writer& out = writer();
  AcquireSRWLockExclusive(&out.lock);
  if (!out.gone && (out.busy || out.queue.size() >= console_queue_limit))
    SleepConditionVariableSRW(&out.changed, &out.lock, static_cast<DWORD>(ms), 0);
  const bool room = out.gone || out.queue.size() < console_queue_limit;
  ReleaseSRWLockExclusive(&out.lock);
  return room;
}

bool console_idle() {
  console_writer& out = writer();
  AcquireSRWLockExclusive(&out.lock);
  const bool idle = out.gone || (!out.busy && out.queue.empty());
  ReleaseSRWLockExclusive(&out.lock);
  return idle;
}

bool stdout_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace process
}  // namespace capsiphon
