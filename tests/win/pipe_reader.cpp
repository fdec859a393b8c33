// Test reader for the Windows build: reads a capture pipe as Wireshark does, into a file.
//
//   pipe_reader OUTPUT_FILE [WAIT_MS [STALL_MS [LIMIT_BYTES]]]
//   pipe_reader --serve PIPE_NAME OUTPUT_FILE [WAIT_MS [LIMIT_BYTES]]
//
// Waits at most WAIT_MS (default 20000) for the pipe to exist, lets STALL_MS
// (default 0) pass before its first read, as a busy reader would, then reads until
// the writer ends the pipe, or until LIMIT_BYTES have come (then it closes the pipe,
// as a reader that quits). Prints "connected" once the pipe is open and "read N bytes"
// at the end. Exit code 0 when the pipe ended, 2 when it never opened, 3 on a read
// or file error, 64 on wrong usage.
//
// With --serve it stands in for Wireshark running an extcap: it creates PIPE_NAME the
// way Wireshark does (duplex, overlapped, byte mode, one instance, 64 KiB buffers),
// prints "listening", waits at most WAIT_MS for the writer to connect and reads as
// before, through overlapped reads. Exit code 2 when no writer connected in time.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// Reads `pipe` into `out` until the writer ends the pipe or `limit` bytes have come.
// Returns the exit code: 0, or 3 after a read or file error.
int copy_pipe(HANDLE pipe, std::FILE* out, const char* out_name, unsigned long long limit,
              bool overlapped) {
  static char buffer[65536];
  OVERLAPPED read_done{};
  read_done.hEvent = overlapped ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
  unsigned long long total = 0;
  int status = 0;
  while (total < limit) {
    DWORD got = 0;
    BOOL ok = ReadFile(pipe, buffer, sizeof buffer, &got, overlapped ? &read_done : nullptr);
    if (!ok && overlapped && GetLastError() == ERROR_IO_PENDING)
      ok = GetOverlappedResult(pipe, &read_done, &got, TRUE);
    if (!ok) {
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
      std::printf("write to %s failed\n", out_name);
      status = 3;
      break;
    }
    total += got;
  }
  if (read_done.hEvent != nullptr) CloseHandle(read_done.hEvent);
  CloseHandle(pipe);
  if (std::fclose(out) != 0 && status == 0) status = 3;
  std::printf("read %llu bytes\n", total);
  return status;
}

// The extcap's side of Wireshark: the pipe is made here and the writer connects to it.
int serve(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pipe_reader --serve PIPE_NAME OUTPUT_FILE [WAIT_MS [LIMIT]]\n");
    return 64;
  }
  const char* name = argv[2];
  const DWORD wait_ms = argc > 4 ? static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)) : 20000;
  const unsigned long long limit = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : ~0ULL;
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", argv[3]);
    return 3;
  }
  HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536,
                                 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::printf("cannot create %s: error %lu\n", name, GetLastError());
    std::fclose(out);
    return 2;
  }
  OVERLAPPED connected{};
  connected.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::printf("listening\n");
  std::fflush(stdout);
  bool ok = ConnectNamedPipe(pipe, &connected) != 0;
  const DWORD error = ok ? 0 : GetLastError();
  if (error == ERROR_PIPE_CONNECTED) {
    ok = true;
  } else if (error == ERROR_IO_PENDING) {
    DWORD ignored = 0;
    ok = WaitForSingleObject(connected.hEvent, wait_ms) == WAIT_OBJECT_0 &&
         GetOverlappedResult(pipe, &connected, &ignored, FALSE);
  }
  CloseHandle(connected.hEvent);
  if (!ok) {
    std::printf("no writer connected: error %lu\n", GetLastError());
    CloseHandle(pipe);
    std::fclose(out);
    return 2;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  return copy_pipe(pipe, out, argv[3], limit, true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve(argc, argv);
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

  return copy_pipe(pipe, out, argv[1], limit, false);
}
