/* sink: takes a capture from the simulator and throws it away, to show how fast the
 * simulator sends when the reader costs next to nothing.
 *
 *   sink HOST PORT SID
 *
 * Asks for the live capture with session id SID, skips the reply header and discards
 * the body in the kernel (recv with MSG_TRUNC copies nothing), until the peer closes.
 * Prints the number of body bytes. Exit code 0 when the peer closed, 1 on an error,
 * 64 on wrong usage.
 */
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay_common.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: sink HOST PORT SID\n");
    return 64;
  }
  int sock = open_capture("sink", argv[1], argv[2], argv[3]);
  if (sock < 0) return 1;

  /* The header byte by byte, so that nothing of the body is read with it. */
  static const char header_end[] = "\r\n\r\n";
  int matched = 0;
  while (matched < 4) {
    char c;
    ssize_t got = recv(sock, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fprintf(stderr, "sink: the reply ended in its header\n");
      return 1;
    }
    matched = c == header_end[matched] ? matched + 1 : c == '\r';
  }

  long long body = 0;
  for (;;) {
    ssize_t got = recv(sock, NULL, 1 << 20, MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fprintf(stderr, "sink: recv: %s\n", strerror(errno));
      return 1;
    }
    if (got == 0) break;
    body += got;
  }
  printf("%lld\n", body);
  return 0;
}
