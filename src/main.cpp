// capsiphon: streams a Fritzbox router's live packet capture into Wireshark.
//
// The run: log into the router and start the capture, create the pipe and wait for
// Wireshark to open it, then relay the capture stream into the pipe until the router
// closes the connection.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/capture_pipe.h"
#include "platform/net.h"
#include "platform/process.h"
#include "relay.h"
#include "router_session.h"
#include "text_codec.h"

namespace capsiphon {
namespace {

capture_pipe::handle hPipe = nullptr;

void print_last_error() { capture_pipe::show_last_error(); }

// Creates the pipe and waits until its reader has opened it. False when there is no
// pipe to write to: it was refused (reported here) or the wait was interrupted.
bool named_pipe_create() {
  hPipe = capture_pipe::create();
  if (hPipe == capture_pipe::refused) {
    print_last_error();
    return false;
  }
  switch (capture_pipe::wait_for_reader(hPipe)) {
    case capture_pipe::wait_outcome::connected:
      return true;
    case capture_pipe::wait_outcome::failed:
      print_last_error();
      return false;
    case capture_pipe::wait_outcome::interrupted:
      return false;
  }
  return false;
}

// Writes what the pipe takes now of size * nitems bytes.
relay::io_result data_write(const void* ptr, std::size_t size, std::size_t nitems) {
  return capture_pipe::write(hPipe, ptr, size * nitems);
}

// Releases the pipe, the router connection and the socket library, in that order.
void cleanup() {
  std::printf("cleanup...");
  std::int64_t dropped = 0;
  if (hPipe != nullptr) {
    dropped = capture_pipe::flush(hPipe);
    capture_pipe::disconnect(hPipe);
    capture_pipe::close(hPipe);
  }
  closesocket(socketid);
  WSACleanup();
  std::puts("done");
  if (dropped > 0)
    std::printf("%" PRId64 " bytes in the pipe were dropped: the reader did not take them\n",
                dropped);
}

// The relay's two ends as the console program has them: the connection in `socketid`
// and the pipe in `hPipe`.
class capture_source : public relay::source {
 public:
  relay::io_result receive(char* buffer, std::size_t size) override {
    long got = net::receive(socketid, buffer, size, 0);
    if (got > 0) return {relay::step::done, static_cast<std::size_t>(got)};
    switch (got) {
      case net::recv_closed:
        return {relay::step::end, 0};
      case net::recv_timed_out:
        return {relay::step::would_block, 0};
      case net::recv_interrupted:
        return {relay::step::interrupted, 0};
      default:
        return {relay::step::failed, 0};
    }
  }
  relay::step wait() override {
    return net::wait_readable(socketid) == net::recv_interrupted ? relay::step::interrupted
                                                                 : relay::step::done;
  }
  std::string error() const override { return net::last_error(); }
};

class pipe_sink : public relay::sink {
 public:
  relay::io_result write(const char* data, std::size_t size) override {
    return data_write(data, 1, size);
  }
  relay::step wait() override { return capture_pipe::wait_writable(hPipe); }
  std::string error() const override { return capture_pipe::write_error(); }
};

// One progress line per chunk.
class progress_lines : public relay::observer {
 public:
  void chunk(std::size_t received, int start, std::int64_t total) override {
    std::printf("bytes received %zu  start=%d  total=%" PRId64 "\n", received, start, total);
  }
};

// Carries the router's capture reply into the pipe and tells how it ended. Returns the
// exit code that the ending calls for, unless an interrupt decides it.
int relay_capture() {
  capture_source source;
  pipe_sink sink;
  progress_lines progress;
  const relay::outcome out = relay::run(source, sink, 512, progress);
  const bool terminal = process::stdout_is_terminal();
  switch (out.how) {
    case relay::ending::closed:
    case relay::ending::interrupted:
      break;
    case relay::ending::reader_gone:
      std::puts("the reader closed the pipe - capture stopped");
      return 0;
    case relay::ending::refused:
      std::printf("error - capture refused: %s\n", console_text(out.detail, terminal).c_str());
      return 1;
    case relay::ending::header_cut:
      std::puts("error - the router closed the capture before its header ended");
      return 1;
    case relay::ending::receive_failed:
      std::printf("error receiving: %s\n", out.detail.c_str());
      return 1;
    case relay::ending::write_failed:
      std::printf("error writing to the pipe: %s\n", out.detail.c_str());
      return 1;
  }
  if (out.unwritten > 0)
    std::printf("%" PRId64 " bytes received from the router were not written to the pipe\n",
                out.unwritten);
  return 0;
}

int run(const std::vector<std::string>& argv) {
  std::puts("capsiphon 1.0 - fritzbox realtime capturing with wireshark\n");
  if (argv.size() <= 3) {
    std::puts("  usage: capsiphon ip password customdata");
    std::puts("  example: capsiphon 192.168.2.1 password iface=lan");
    return 1;
  }

  int res = connectFritzbox(argv[1].c_str(), argv[2].c_str(), argv[3].c_str());
  if (res != 0) {
    cleanup();
    return res;
  }

  process::catch_interrupts();
  const char* reader = capture_pipe::reader_program();
  std::printf("5. creating named pipe - now start %s like this:\n%s -k -i %s\n", reader, reader,
              capture_pipe::name().c_str());
  int code = 1;
  if (named_pipe_create()) code = relay_capture();

  cleanup();
  int sig = process::interrupted();
  return sig != 0 ? 128 + sig : code;
}

}  // namespace
}  // namespace capsiphon

int main(int argc, char** argv) {
  capsiphon::process::start();
  return capsiphon::run(capsiphon::process::arguments(argc, argv));
}
