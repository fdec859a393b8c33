// Test reader for the Windows build: reads \\.\pipe\wireshark as Wireshark does, into a file.
//
//   pipe_reader OUTPUT_FILE [WAIT_MS [STALL_MS [LIMIT_BYTES]]]
//
// Waits at most WAIT_MS (default 20000) for the pipe to exist, lets STALL_MS
// (default 0) pass before its first read, as a busy reader would, then reads until
// the writer ends the pipe, or until LIMIT_BYTES have come (then it closes the pipe,
// as a reader that quits). Prints "connected" once the pipe is open and "read N bytes"
// at the end. Exit code 0 when the pipe ended, 2 when it never opened, 3 on a read
// or file error, 64 on wrong usage.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char pipe_name[] = "\\\\.\\pipe\\wireshark";

HANDLE open_pipe(DWORD wait_ms) {
  const ULONGLONG deadline = GetTickCount64() + wait_ms;
  for (;;) {
    HANDLE pipe = CreateFileA(pipe_name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    if (GetTickCount64() >= deadline) return INVALID_HANDLE_VALUE;
    // WaitNamedPipeA waits while the instance is busy; it fails at once while the
    // pipe does not exist yet, and the loop then asks again a little later.
    if (!WaitNamedPipeA(pipe_name, 300)) Sleep(20);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pipe_reader OUTPUT_FILE [WAIT_MS [STALL_MS [LIMIT_BYTES]]]\n");
    return 64;
  }
  const DWORD wait_ms = argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : 20000;
  const DWORD stall_ms = argc > 3 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 0;
  const unsigned long long limit = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : ~0ULL;

  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 3;
  }
  HANDLE pipe = open_pipe(wait_ms);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::printf("pipe did not open: error %lu\n", GetLastError());
    std::fclose(out);
    return 2;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  Sleep(stall_ms);

  static char buffer[65536];
  unsigned long long total = 0;
  int status = 0;
  while (total < limit) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
      DWORD error = GetLastError();
      // The writer's disconnect or close is the end of the stream.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) break;
      if (error != ERROR_MORE_DATA) {
        std::printf("read failed: error %lu\n", error);
        status = 3;
        break;
      }
    }
    if (got > 0 && std::fwrite(buffer, 1, got, out) != got) {
      std::printf("write to %s failed\n", argv[1]);
      status = 3;
      break;
    }
    total += got;
  }
  CloseHandle(pipe);
  if (std::fclose(out) != 0 && status == 0) status = 3;
  std::printf("read %llu bytes\n", total);
  return status;
}
