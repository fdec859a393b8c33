/* win_reader: the one reader of the Windows relay benchmark; it times what it reads.
 *
 *   win_reader open PIPE OUTPUT      opens PIPE, made by the relay (as Wireshark opens
 *                                    \\.\pipe\wireshark), waiting up to 60 s for it
 *   win_reader serve PIPE OUTPUT     creates PIPE as Wireshark does for an extcap, prints
 *                                    "listening" and waits up to 60 s for the relay
 *
 * Reads 64 KiB at a time into OUTPUT until the writer ends the pipe, then prints one line
 * "BYTES SECONDS": the bytes read and the time from the first byte's arrival to the
 * last's. Exit code 0 when the pipe ended, 2 when it never opened, 3 on an error, 64 on
 * wrong usage.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <string.h>

static HANDLE open_pipe(const char *name) {
  ULONGLONG deadline = GetTickCount64() + 60000;
  for (;;) {
    HANDLE pipe = CreateFileA(name, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    if (GetTickCount64() >= deadline) return INVALID_HANDLE_VALUE;
    if (!WaitNamedPipeA(name, 300)) Sleep(5);
  }
}

static HANDLE serve_pipe(const char *name) {
  HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536,
                                 0, NULL);
  if (pipe == INVALID_HANDLE_VALUE) return pipe;
  printf("listening\n");
  fflush(stdout);
  OVERLAPPED op;
  memset(&op, 0, sizeof op);
  op.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (!ConnectNamedPipe(pipe, &op)) {
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      DWORD ignored;
      if (WaitForSingleObject(op.hEvent, 60000) != WAIT_OBJECT_0 ||
          !GetOverlappedResult(pipe, &op, &ignored, FALSE)) {
        CancelIo(pipe);
        CloseHandle(pipe);
        return INVALID_HANDLE_VALUE;
      }
    } else if (error != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);
      return INVALID_HANDLE_VALUE;
    }
  }
  CloseHandle(op.hEvent);
  return pipe;
}

/* A read on a handle made for overlapped I/O (serve) or not (open). */
static BOOL read_some(HANDLE pipe, OVERLAPPED *op, char *buffer, DWORD size, DWORD *got) {
  if (op == NULL) return ReadFile(pipe, buffer, size, got, NULL);
  if (!ReadFile(pipe, buffer, size, NULL, op) && GetLastError() != ERROR_IO_PENDING) return FALSE;
  return GetOverlappedResult(pipe, op, got, TRUE);
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "open") != 0 && strcmp(argv[1], "serve") != 0)) {
    fprintf(stderr, "usage: win_reader open|serve PIPE OUTPUT\n");
    return 64;
  }
  const int serving = strcmp(argv[1], "serve") == 0;
  FILE *out = fopen(argv[3], "wb");
  if (out == NULL) {
    fprintf(stderr, "win_reader: cannot open %s\n", argv[3]);
    return 3;
  }
  HANDLE pipe = serving ? serve_pipe(argv[2]) : open_pipe(argv[2]);
  if (pipe == INVALID_HANDLE_VALUE) {
    printf("pipe did not open: error %lu\n", GetLastError());
    return 2;
  }
  OVERLAPPED op, *overlapped = NULL;
  if (serving) {
    memset(&op, 0, sizeof op);
    op.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    overlapped = &op;
  }

  static char buffer[65536];
  LARGE_INTEGER frequency, first, last;
  QueryPerformanceFrequency(&frequency);
  first.QuadPart = last.QuadPart = 0;
  unsigned long long total = 0;
  int status = 0;
  for (;;) {
    DWORD got = 0;
    if (!read_some(pipe, overlapped, buffer, sizeof buffer, &got)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) break;
      if (error != ERROR_MORE_DATA) {
        fprintf(stderr, "win_reader: read failed: error %lu\n", error);
        status = 3;
        break;
      }
    }
    if (got == 0) continue;
    QueryPerformanceCounter(&last);
    if (total == 0) first = last;
    if (fwrite(buffer, 1, got, out) != got) {
      fprintf(stderr, "win_reader: cannot write %s\n", argv[3]);
      status = 3;
      break;
    }
    total += got;
  }
  if (fclose(out) != 0) status = 3;
  CloseHandle(pipe);
  printf("%llu %.6f\n", total, (double)(last.QuadPart - first.QuadPart) / (double)frequency.QuadPart);
  return status;
}
