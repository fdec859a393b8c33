/* What the Windows benchmark relays share: the capture request to the simulator over
 * Winsock, and the named pipe \\.\pipe\wireshark made as capsiphon.exe makes it. */
#ifndef WIN_RELAY_COMMON_H
#define WIN_RELAY_COMMON_H

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

/* Connects to HOST:PORT and asks for the capture of session SID; the socket, or
   INVALID_SOCKET after saying why under the name PROGRAM. */
static SOCKET open_capture(const char *program, const char *host, const char *port,
                           const char *sid) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    fprintf(stderr, "%s: WSAStartup failed\n", program);
    return INVALID_SOCKET;
  }
  struct addrinfo hints, *list, *ai;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &list) != 0) {
    fprintf(stderr, "%s: cannot resolve %s\n", program, host);
    return INVALID_SOCKET;
  }
  SOCKET sock = INVALID_SOCKET;
  for (ai = list; ai != NULL && sock == INVALID_SOCKET; ai = ai->ai_next) {
    sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock != INVALID_SOCKET && connect(sock, ai->ai_addr, (int)ai->ai_addrlen) != 0) {
      closesocket(sock);
      sock = INVALID_SOCKET;
    }
  }
  freeaddrinfo(list);
  if (sock == INVALID_SOCKET) {
    fprintf(stderr, "%s: cannot connect to %s:%s\n", program, host, port);
    return INVALID_SOCKET;
  }
  char request[512];
  int len = snprintf(request, sizeof request,
                     "GET /cgi-bin/capture_notimeout?iface=lan&capture=Start&sid=%s HTTP/1.0\r\n\r\n",
                     sid);
  if (len < 0 || (size_t)len >= sizeof request || send(sock, request, len, 0) != len) {
    fprintf(stderr, "%s: cannot send the capture request\n", program);
    closesocket(sock);
    return INVALID_SOCKET;
  }
  return sock;
}

/* Creates \\.\pipe\wireshark (outbound, message type, 64 KiB buffers, one instance,
   blocking writes) and waits for its reader; INVALID_HANDLE_VALUE on failure. */
static HANDLE open_wireshark_pipe(const char *program) {
  HANDLE pipe = CreateNamedPipeA("\\\\.\\pipe\\wireshark", PIPE_ACCESS_OUTBOUND,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536,
                                 65536, 300, NULL);
  if (pipe == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "%s: cannot create the pipe: error %lu\n", program, GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) {
    fprintf(stderr, "%s: no reader: error %lu\n", program, GetLastError());
    CloseHandle(pipe);
    return INVALID_HANDLE_VALUE;
  }
  return pipe;
}

/* The end of the original design's run: the reader takes what is left, then the pipe
   is disconnected and closed. */
static void close_wireshark_pipe(HANDLE pipe) {
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
}

#endif
