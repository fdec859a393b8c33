/* floor_tls_relay: the least a relay of capsiphon's console design can do over TLS; the
 * console program's HTTPS runs are measured against it.
 *
 *   floor_tls_relay HOST PORT SID FIFO
 *
 * As floor_relay, with a TLS session (OpenSSL, TLS 1.2 or newer, the certificate not
 * checked: the simulator's own on loopback) between the socket and the chunks: per
 * SSL_read of at most 512 bytes, one progress line on stdout in capsiphon's format and
 * one write of the chunk's body bytes into FIFO, until the peer closes (with or without
 * close_notify).
 *
 * Exit code 0 when the peer closed, 1 on an error, 64 on wrong usage.
 */
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "header_end.h"
#include "relay_common.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: floor_tls_relay HOST PORT SID FIFO\n");
    return 64;
  }
  signal(SIGPIPE, SIG_IGN);
  int sock = connect_to(argv[1], argv[2]);
  if (sock < 0) {
    fprintf(stderr, "floor_tls_relay: cannot connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  SSL_CTX *context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL *ssl = SSL_new(context);
  SSL_set_fd(ssl, sock);
  char request[512];
  int len = snprintf(request, sizeof request,
                     "GET /cgi-bin/capture_notimeout?iface=lan&capture=Start&sid=%s HTTP/1.0\r\n"
                     "Host: %s:%s\r\n\r\n",
                     argv[3], argv[1], argv[2]);
  if (SSL_connect(ssl) != 1 || len < 0 || (size_t)len >= sizeof request ||
      SSL_write(ssl, request, len) != len) {
    fprintf(stderr, "floor_tls_relay: TLS or the request failed\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }
  int fifo = open(argv[4], O_WRONLY);
  if (fifo < 0) {
    fprintf(stderr, "floor_tls_relay: cannot open %s: %s\n", argv[4], strerror(errno));
    return 1;
  }

  char buf[512];
  int matched = 0;     /* bytes of CR LF CR LF that end the header scanned so far */
  long long total = 0; /* bytes received, header included */
  for (;;) {
    size_t got = 0;
    if (SSL_read_ex(ssl, buf, sizeof buf, &got) != 1) {
      int error = SSL_get_error(ssl, 0);
      if (error == SSL_ERROR_ZERO_RETURN) break;
      fprintf(stderr, "floor_tls_relay: SSL_read failed (%d)\n", error);
      ERR_print_errors_fp(stderr);
      return 1;
    }
    int start = header_end_scan(buf, (long)got, &matched);
    total += (long long)got;
    printf("bytes received %u  start=%d  total=%lld\n", (unsigned)got, start, total);
    if (start >= 0 && (size_t)start < got &&
        write_all(fifo, buf + start, got - (size_t)start) != 0) {
      fprintf(stderr, "floor_tls_relay: write: %s\n", strerror(errno));
      return 1;
    }
  }
  close(fifo);
  SSL_free(ssl);
  SSL_CTX_free(context);
  close(sock);
  return fflush(stdout) == 0 ? 0 : 1;
}
