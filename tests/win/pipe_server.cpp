// Test helper for the Windows build: makes a capture pipe the way Wireshark does for an extcap.
//
//   pipe_server PIPE_NAME OUTPUT_FILE [WAIT_MS [LIMIT_BYTES]]
//
// Creates PIPE_NAME as Wireshark creates \\.\pipe\wireshark_extcap_<if>_<time> (duplex,
// overlapped, byte mode, one instance, 64 KiB buffers), prints "listening", waits at
// most WAIT_MS (default 20000) for the extcap to open it, then reads into OUTPUT_FILE
// until the writer closes its end, or until LIMIT_BYTES have come (then it closes the
// pipe, as Wireshark does when the capture is stopped). Prints "read N bytes". Exit code
// 0 when the pipe ended or the limit was reached, 2 when nobody opened it, 3 on an
// error, 64 on wrong usage.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pipe_server PIPE_NAME OUTPUT_FILE [WAIT_MS [LIMIT_BYTES]]\n");
    return 64;
  }
  const DWORD wait_ms = argc > 3 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 20000;
  const unsigned long long limit = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : ~0ULL;

  HANDLE pipe = CreateNamedPipeA(argv[1], PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536,
                                 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::printf("cannot create the pipe: error %lu\n", GetLastError());
    return 3;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 3;
  std::printf("listening\n");
  std::fflush(stdout);

  OVERLAPPED io{};
  io.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ConnectNamedPipe(pipe, &io)) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      if (WaitForSingleObject(io.hEvent, wait_ms) != WAIT_OBJECT_0) {
        std::printf("nobody opened the pipe\n");
        return 2;
      }
    } else if (error != ERROR_PIPE_CONNECTED) {
      std::printf("connect failed: error %lu\n", error);
      return 3;
    }
  }

  static char buffer[65536];
  unsigned long long total = 0;
  int status = 0;
  while (total < limit) {
    DWORD got = 0;
    ResetEvent(io.hEvent);
    BOOL ok = ReadFile(pipe, buffer, sizeof buffer, &got, &io);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(pipe, &io, &got, TRUE);
    if (!ok) {
      const DWORD error = GetLastError();
      if (error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED) {
        std::printf("read failed: error %lu\n", error);
        status = 3;
      }
      break;
    }
    std::fwrite(buffer, 1, got, out);
    total += got;
  }
  CloseHandle(pipe);
  std::fclose(out);
  std::printf("read %llu bytes\n", total);
  return status;
}
