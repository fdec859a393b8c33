// Test helper for the Windows build: holds \\.\pipe\wireshark so that capsiphon is refused.
//
//   pipe_holder [HOLD_MS]
//
// Creates the pipe with capsiphon's parameters (one instance), then tries a second
// instance of the name and prints "second instance: error N: TEXT" with the system's
// code and text for the refusal. Prints "holding" and keeps the pipe until its
// standard input ends or HOLD_MS (default 30000) have passed. Exit code 0 when the
// second instance was refused, 1 when it was not, 2 when the first failed too.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char pipe_name[] = "\\\\.\\pipe\\wireshark";

HANDLE create_instance() {
  return CreateNamedPipeA(pipe_name, PIPE_ACCESS_OUTBOUND,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 300,
                          nullptr);
}

std::string system_text(DWORD code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (length == 0) return "";
  std::string message(text, length);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

DWORD WINAPI wait_for_end_of_input(void*) {
  char discard[256];
  DWORD got = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, discard, sizeof discard, &got, nullptr) && got > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const DWORD hold_ms = argc > 1 ? static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)) : 30000;

  HANDLE first = create_instance();
  if (first == INVALID_HANDLE_VALUE) {
    std::printf("first instance: error %lu\n", GetLastError());
    return 2;
  }
  HANDLE second = create_instance();
  const DWORD code = second == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  std::printf("second instance: error %lu: %s\n", code, system_text(code).c_str());
  std::printf("holding\n");
  std::fflush(stdout);

  HANDLE watcher = CreateThread(nullptr, 0, wait_for_end_of_input, nullptr, 0, nullptr);
  if (watcher != nullptr) {
    WaitForSingleObject(watcher, hold_ms);
  } else {
    Sleep(hold_ms);
  }
  CloseHandle(first);
  return code != 0 ? 0 : 1;
}
