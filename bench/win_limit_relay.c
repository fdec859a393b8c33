/* win_limit_relay: the least a Windows relay can do per byte, the limit that
 * capsiphon.exe is measured against.
 *
 *   win_limit_relay HOST PORT SID
 *
 * Asks the simulator at HOST:PORT for the capture of session SID, creates
 * \\.\pipe\wireshark and waits for its reader, then receives up to 64 KiB at a time and
 * writes each receive's body bytes with one blocking WriteFile, printing nothing, until
 * the peer closes. The header ends at the first CR LF CR LF, also across receives.
 *
 * Exit code 0 when the peer closed, 1 on an error, 64 on wrong usage.
 */
#include "header_end.h"
#include "win_relay_common.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: win_limit_relay HOST PORT SID\n");
    return 64;
  }
  SOCKET sock = open_capture("win_limit_relay", argv[1], argv[2], argv[3]);
  if (sock == INVALID_SOCKET) return 1;
  HANDLE pipe = open_wireshark_pipe("win_limit_relay");
  if (pipe == INVALID_HANDLE_VALUE) return 1;

  static char buf[65536];
  int matched = 0;
  for (;;) {
    int got = recv(sock, buf, sizeof buf, 0);
    if (got < 0) {
      fprintf(stderr, "win_limit_relay: recv: error %d\n", WSAGetLastError());
      return 1;
    }
    if (got == 0) break;
    int start = header_end_scan(buf, (long)got, &matched);
    if (start >= 0 && start < got) {
      DWORD written = 0;
      if (!WriteFile(pipe, buf + start, (DWORD)(got - start), &written, NULL)) {
        fprintf(stderr, "win_limit_relay: WriteFile: error %lu\n", GetLastError());
        return 1;
      }
    }
  }
  close_wireshark_pipe(pipe);
  closesocket(sock);
  WSACleanup();
  return 0;
}
