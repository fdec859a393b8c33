// Win32 side of the process set-up: unbuffered console output and the console control handler.
#include "platform/process.h"

#include <csignal>
#include <cstdio>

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
  if (InterlockedCompareExchange(&caught_signal, sig, 0) != 0) {
    // The user asked twice: the clean-up is not waited for any longer.
    ExitProcess(static_cast<UINT>(128 + sig));
  }

  AcquireSRWLockExclusive(&release_lock);
  if (pending_release != nullptr) {
    pending_release(pending_context);
    pending_release = nullptr;
  }
  ReleaseSRWLockExclusive(&release_lock);

  if (sig == SIGTERM) {
    // The system ends the process as soon as this handler returns from a close,
    // logoff or shutdown event. Holding on lets the run's thread finish its clean-up
    // and exit; the system's own grace period bounds the wait.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

namespace win32 {

bool interrupt_pending() { return InterlockedCompareExchange(&caught_signal, 0, 0) != 0; }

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

}  // namespace win32

namespace process {

void start() {
  // The C runtime on Windows has no line buffering (_IOLBF buffers fully), so output
  // redirected to a file or a pipe would show up in blocks of 4 KB. Unbuffered,
  // every line appears when it is printed and in the order printed.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void catch_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }

int interrupted() { return static_cast<int>(InterlockedCompareExchange(&caught_signal, 0, 0)); }

}  // namespace process
}  // namespace capsiphon
