// capsiphon: streams a Fritzbox router's live packet capture into Wireshark.
//
// The run: log into the router and start the capture, create the pipe and wait for
// Wireshark to open it, then relay the capture stream into the pipe until the router
// closes the connection.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "header_scan.h"
#include "platform/capture_pipe.h"
#include "platform/net.h"
#include "platform/process.h"
#include "router_session.h"

namespace capsiphon {
namespace {

capture_pipe::handle hPipe = nullptr;

void print_last_error() { capture_pipe::show_last_error(); }

// Creates the pipe and waits until its reader has opened it. A refused pipe is
// reported, and the run goes on without it.
void named_pipe_create() {
  hPipe = capture_pipe::create();
  if (hPipe == capture_pipe::refused) {
    print_last_error();
    return;
  }
  capture_pipe::wait_for_reader(hPipe);
}

// Writes size * nitems bytes into the pipe; returns the count written.
unsigned long data_write(const void* ptr, std::size_t size, std::size_t nitems) {
  if (hPipe == nullptr) return 0;
  return capture_pipe::write(hPipe, ptr, size * nitems);
}

// Releases the pipe, the router connection and the socket library, in that order.
void cleanup() {
  std::printf("cleanup...");
  if (hPipe != nullptr) {
    capture_pipe::flush(hPipe);
    capture_pipe::disconnect(hPipe);
    capture_pipe::close(hPipe);
  }
  closesocket(socketid);
  WSACleanup();
  std::puts("done");
}

// Carries the router's capture reply into the pipe: the header is skipped, every
// byte behind it is written unchanged, until the router closes the connection.
void relay() {
  char buf[1024];
  header_scan header;
  int start = -1;          // position in buf of the chunk's first body byte, -1 in the header
  std::int64_t total = 0;  // bytes received on this connection, header included

  for (;;) {
    long received = net::receive(socketid, buf, 512, -1);
    if (received == net::recv_failed) {
      std::printf("error receiving: %s\n", net::last_error().c_str());
      return;
    }
    if (received <= 0) return;  // closed by the router, or the run was interrupted
    unsigned num_read = static_cast<unsigned>(received);

    if (start == -1) start = header.feed(buf, num_read);
    total += num_read;
    std::printf("bytes received %u  start=%d  total=%" PRId64 "\n", num_read, start, total);

    if (start != -1) {
      if (static_cast<unsigned>(start) < num_read) data_write(buf + start, 1, num_read - start);
      start = 0;
    }
  }
}

int run(int argc, char** argv) {
  std::puts("capsiphon 1.0 - fritzbox realtime capturing with wireshark\n");
  if (argc <= 3) {
    std::puts("  usage: capsiphon ip password customdata");
    std::puts("  example: capsiphon 192.168.2.1 password iface=lan");
    return 1;
  }

  int res = connectFritzbox(argv[1], argv[2], argv[3]);
  if (res != 0) {
    cleanup();
    return res;
  }

  process::catch_interrupts();
  const char* reader = capture_pipe::reader_program();
  std::printf("5. creating named pipe - now start %s like this:\n%s -k -i %s\n", reader, reader,
              capture_pipe::name().c_str());
  named_pipe_create();
  if (process::interrupted() == 0) relay();

  cleanup();
  int sig = process::interrupted();
  return sig != 0 ? 128 + sig : 0;
}

}  // namespace
}  // namespace capsiphon

int main(int argc, char** argv) {
  capsiphon::process::start();
  return capsiphon::run(argc, argv);
}
