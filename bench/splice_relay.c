/* splice_relay: the fastest relay this machine allows, the ceiling for the bulk path.
 *
 *   splice_relay HOST PORT SID FIFO
 *
 * Connects to HOST:PORT, asks for the live capture with session id SID, opens FIFO for
 * writing (blocking until a reader has it) and grows it to 1 MiB where the system lets
 * it, as capsiphon does. The reply header, and the first body bytes that came with it,
 * go through recv and write; after that the body moves from the socket into the FIFO
 * with splice(2), never passing through user space, until the peer closes. Prints
 * nothing.
 *
 * Exit code 0 when the peer closed, 1 on an error, 64 on wrong usage.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay_common.h"


static int fail(const char *what) {
  fprintf(stderr, "splice_relay: %s: %s\n", what, strerror(errno));
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: splice_relay HOST PORT SID FIFO\n");
    return 64;
  }
  signal(SIGPIPE, SIG_IGN);
  int sock = open_capture("splice_relay", argv[1], argv[2], argv[3]);
  if (sock < 0) return 1;
  int fifo = open(argv[4], O_WRONLY);
  if (fifo < 0) return fail(argv[4]);
  /* Where the system refuses, the FIFO keeps its default size. */
  fcntl(fifo, F_SETPIPE_SZ, 1 << 20);

  /* The header, through user space. */
  static const char header_end[] = "\r\n\r\n";
  static char buf[65536];
  int matched = 0;
  for (;;) {
    ssize_t got = recv(sock, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("recv");
    if (got == 0) return 0;  /* closed before the header ended: no body */
    ssize_t i = 0;
    while (i < got && matched < 4) {
      matched = buf[i] == header_end[matched] ? matched + 1 : buf[i] == '\r';
      ++i;
    }
    if (matched == 4) {
      if (i < got && write_all(fifo, buf + i, (size_t)(got - i)) != 0) return fail("write");
      break;
    }
  }

  /* The body, socket to pipe in the kernel. */
  for (;;) {
    ssize_t moved = splice(sock, NULL, fifo, NULL, 1 << 20, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return fail("splice");
    if (moved == 0) break;
  }
  close(fifo);
  close(sock);
  return 0;
}
