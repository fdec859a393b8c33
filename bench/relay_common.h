/* What the benchmark's C programs share: a whole write, and a capture stream from the simulator. */
#ifndef RELAY_COMMON_H
#define RELAY_COMMON_H

#include <errno.h>
#include <netdb.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

/* Connects to the first address of HOST:PORT that answers; -1 when none does. */
static inline int connect_to(const char *host, const char *port) {
  struct addrinfo hints = {0}, *list, *ai;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &list) != 0) return -1;
  int fd = -1;
  for (ai = list; ai != NULL && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

static inline int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Connects to HOST:PORT and asks for the capture of session SID; the socket, or -1 after
   saying why under the name PROGRAM. */
static inline int open_capture(const char *program, const char *host, const char *port,
                               const char *sid) {
  int sock = connect_to(host, port);
  if (sock < 0) {
    fprintf(stderr, "%s: cannot connect to %s:%s\n", program, host, port);
    return -1;
  }
  char request[512];
  int len = snprintf(request, sizeof request,
                     "GET /cgi-bin/capture_notimeout?iface=lan&capture=Start&sid=%s HTTP/1.0\r\n\r\n",
                     sid);
  if (len < 0 || (size_t)len >= sizeof request || write_all(sock, request, (size_t)len) != 0) {
    fprintf(stderr, "%s: cannot send the capture request\n", program);
    close(sock);
    return -1;
  }
  return sock;
}

#endif
