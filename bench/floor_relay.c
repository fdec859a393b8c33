/* floor_relay: the least a relay of capsiphon's design can do; the console program is
 * measured against it.
 *
 *   floor_relay HOST PORT SID FIFO
 *
 * Connects to HOST:PORT, asks for the live capture with session id SID, opens FIFO for
 * writing (blocking until a reader has it), then per received chunk of at most 512
 * bytes: one progress line on stdout, in capsiphon's format and with stdio's default
 * buffering (full buffering when stdout is a file), and one write of the chunk's body
 * bytes into FIFO, until the peer closes. The header ends at the first CR LF CR LF,
 * also when its bytes arrive in different chunks.
 *
 * Exit code 0 when the peer closed, 1 on an error, 64 on wrong usage.
 */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "header_end.h"
#include "relay_common.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: floor_relay HOST PORT SID FIFO\n");
    return 64;
  }
  signal(SIGPIPE, SIG_IGN);
  int sock = open_capture("floor_relay", argv[1], argv[2], argv[3]);
  if (sock < 0) return 1;
  int fifo = open(argv[4], O_WRONLY);
  if (fifo < 0) {
    fprintf(stderr, "floor_relay: cannot open %s: %s\n", argv[4], strerror(errno));
    return 1;
  }

  char buf[512];
  int matched = 0;     /* bytes of CR LF CR LF that end the header scanned so far */
  long long total = 0; /* bytes received, header included */
  for (;;) {
    ssize_t got = recv(sock, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fprintf(stderr, "floor_relay: recv: %s\n", strerror(errno));
      return 1;
    }
    if (got == 0) break;
    int start = header_end_scan(buf, (long)got, &matched);
    total += got;
    printf("bytes received %u  start=%d  total=%lld\n", (unsigned)got, start, total);
    if (start >= 0 && start < got && write_all(fifo, buf + start, (size_t)(got - start)) != 0) {
      fprintf(stderr, "floor_relay: write: %s\n", strerror(errno));
      return 1;
    }
  }
  close(fifo);
  close(sock);
  return fflush(stdout) == 0 ? 0 : 1;
}
