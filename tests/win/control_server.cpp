// Test helper for the Windows build: Wireshark's side of an extcap with a toolbar.
//
//   control_server PREFIX DATA_FILE CONTROL_FILE [WAIT_MS]
//
// Creates the three pipes that Wireshark makes for such an extcap, as it makes them
// (duplex, overlapped, byte mode, one instance, 64 KiB buffers): PREFIX_data (the capture,
// --fifo), PREFIX_ws_to_ext (--extcap-control-in) and PREFIX_ext_to_ws
// (--extcap-control-out). Prints "listening", waits at most WAIT_MS (default 20000) for
// the extcap to open all three, as Wireshark does, then writes the initialized packet into
// PREFIX_ws_to_ext and reads the other two into DATA_FILE and CONTROL_FILE until the
// extcap closes them. Prints "read N bytes, M control bytes". Exit code 0 then, 2 when a
// pipe was not opened in time, 3 on an error, 64 on wrong usage.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

HANDLE make_pipe(const std::string& name) {
  return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 300,
                          nullptr);
}

// A pipe that is read into a file with one overlapped read at a time.
struct reading {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::FILE* out = nullptr;
  OVERLAPPED io{};
  char buffer[65536];
  bool open = true;
  unsigned long long total = 0;

  // Starts the next read; false once the extcap has closed its end.
  bool next() {
    ResetEvent(io.hEvent);
    if (!ReadFile(pipe, buffer, sizeof buffer, nullptr, &io) && GetLastError() != ERROR_IO_PENDING)
      open = false;
    return open;
  }
  // Takes a read that has ended.
  void take() {
    DWORD got = 0;
    if (!GetOverlappedResult(pipe, &io, &got, FALSE)) {
      open = false;
      return;
    }
    std::fwrite(buffer, 1, got, out);
    total += got;
    next();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: control_server PREFIX DATA_FILE CONTROL_FILE [WAIT_MS]\n");
    return 64;
  }
  const std::string prefix = argv[1];
  const DWORD wait_ms = argc > 4 ? static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10)) : 20000;
  HANDLE pipes[3] = {make_pipe(prefix + "_data"), make_pipe(prefix + "_ws_to_ext"),
                     make_pipe(prefix + "_ext_to_ws")};
  for (HANDLE h : pipes)
    if (h == INVALID_HANDLE_VALUE) {
      std::printf("cannot create a pipe: error %lu\n", GetLastError());
      return 3;
    }
  std::printf("listening\n");
  std::fflush(stdout);

  // Wireshark waits until the extcap has opened every pipe.
  for (HANDLE h : pipes) {
    OVERLAPPED io{};
    io.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ConnectNamedPipe(h, &io)) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (WaitForSingleObject(io.hEvent, wait_ms) != WAIT_OBJECT_0) {
          std::printf("a pipe was not opened\n");
          return 2;
        }
      } else if (error != ERROR_PIPE_CONNECTED) {
        std::printf("connect failed: error %lu\n", error);
        return 3;
      }
    }
    CloseHandle(io.hEvent);
  }

  const unsigned char initialized[] = {'T', 0, 0, 2, 0, 0};
  OVERLAPPED written{};
  written.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD count = 0;
  if (!WriteFile(pipes[1], initialized, sizeof initialized, nullptr, &written) &&
      GetLastError() != ERROR_IO_PENDING) {
    std::printf("write failed: error %lu\n", GetLastError());
    return 3;
  }
  GetOverlappedResult(pipes[1], &written, &count, TRUE);

  static reading data;
  static reading control;
  data.pipe = pipes[0];
  control.pipe = pipes[2];
  data.out = std::fopen(argv[2], "wb");
  control.out = std::fopen(argv[3], "wb");
  if (data.out == nullptr || control.out == nullptr) return 3;
  data.io.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  control.io.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  data.next();
  control.next();
  while (data.open || control.open) {
    HANDLE events[2];
    reading* of[2];
    DWORD n = 0;
    for (reading* r : {&data, &control})
      if (r->open) {
        events[n] = r->io.hEvent;
        of[n++] = r;
      }
    const DWORD woke = WaitForMultipleObjects(n, events, FALSE, 60000);
    if (woke >= WAIT_OBJECT_0 + n) {
      std::printf("the extcap kept its pipes open\n");
      return 3;
    }
    of[woke - WAIT_OBJECT_0]->take();
  }
  std::fclose(data.out);
  std::fclose(control.out);
  std::printf("read %llu bytes, %llu control bytes\n", data.total, control.total);
  return 0;
}
