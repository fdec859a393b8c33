/* win_floor_relay: the original Windows design of the console relay, as the floor that
 * capsiphon.exe is measured against.
 *
 *   win_floor_relay HOST PORT SID
 *
 * Asks the simulator at HOST:PORT for the capture of session SID, creates
 * \\.\pipe\wireshark and waits for its reader, then per receive of at most 512 bytes:
 * one progress line with printf (the C runtime's default buffering of standard output)
 * and one blocking WriteFile of the receive's body bytes, until the peer closes. The
 * header ends at the first CR LF CR LF, also across receives.
 *
 * Exit code 0 when the peer closed, 1 on an error, 64 on wrong usage.
 */
#include "header_end.h"
#include "win_relay_common.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: win_floor_relay HOST PORT SID\n");
    return 64;
  }
  SOCKET sock = open_capture("win_floor_relay", argv[1], argv[2], argv[3]);
  if (sock == INVALID_SOCKET) return 1;
  HANDLE pipe = open_wireshark_pipe("win_floor_relay");
  if (pipe == INVALID_HANDLE_VALUE) return 1;

  char buf[512];
  int matched = 0;     /* bytes of CR LF CR LF that end the header scanned so far */
  long long total = 0; /* bytes received, header included */
  for (;;) {
    int got = recv(sock, buf, sizeof buf, 0);
    if (got < 0) {
      fprintf(stderr, "win_floor_relay: recv: error %d\n", WSAGetLastError());
      return 1;
    }
    if (got == 0) break;
    int start = header_end_scan(buf, (long)got, &matched);
    total += got;
    printf("bytes received %d  start=%d  total=%lld\n", got, start, total);
    if (start >= 0 && start < got) {
      DWORD written = 0;
      if (!WriteFile(pipe, buf + start, (DWORD)(got - start), &written, NULL)) {
        fprintf(stderr, "win_floor_relay: WriteFile: error %lu\n", GetLastError());
        return 1;
      }
    }
  }
  fflush(stdout);
  close_wireshark_pipe(pipe);
  closesocket(sock);
  WSACleanup();
  return 0;
}
