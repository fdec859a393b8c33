// The console program: the run's stages and the exact text it prints, over the core library.
//
// The run: log into the router and start the capture, create the pipe and wait for
// Wireshark to open it, then relay the capture stream into the pipe until the router
// closes the connection.
#include "cli/console.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "cli/options.h"
#include "cli/progress.h"
#include "core/relay.h"
#include "core/session_text.h"
#include "core/text_codec.h"
#include "platform/capture_pipe.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/process.h"

namespace capsiphon {

std::unique_ptr<session::connection> socketid;

namespace {

WSADATA wsaData;
capture_pipe::handle hPipe = nullptr;
// The router's address and the session the run opened there, for the logout.
std::string router_address;
std::string session_id;

// The logout after the run: bounded in all, so that it never holds up the exit.
constexpr int logout_connect_ms = 1500;
constexpr int logout_reply_ms = 1500;

// Router text, made safe for wherever standard output goes.
std::string shown(const std::string& text) {
  return console_text(text, process::stdout_is_terminal());
}

// The session's events as the console's numbered lines.
class console_reporter : public session::reporter {
 public:
  void sending(session::stage at, const std::string& request) override {
    static const char* const labels[] = {
        "2. get challenge: ", "3. get sid: ", "4. start capture: "};
    std::printf("%s%s", labels[static_cast<int>(at)], request.c_str());
  }
  void challenge(const std::string& value) override {
    std::printf("challenge=%s\n", value.c_str());
  }
  void user(const std::string& name) override { std::printf("user=%s\n", shown(name).c_str()); }
  void blocked(unsigned seconds, bool waiting) override {
    std::printf("router blocks logins for %u s%s\n", seconds, waiting ? " - waiting" : "");
  }
  void derivation_failed() override {
    std::puts("error - the system could not compute the PBKDF2 response");
  }
  void response_ready() override { std::putchar('\n'); }
  void session_id(const std::string& masked) override { std::printf("sid=%s\n", masked.c_str()); }
  void unexpected_answer(const std::string& reply) override {
    // No line end: the clean-up's text follows on the same line.
    std::printf("error - unexpected answer:%s", shown(reply).c_str());
  }
  void refused() override { std::puts("invalid sid - check password!"); }
  void password_unusable() override {
    std::puts("error - the password cannot be encoded: it is not UTF-8 text, or it is too long");
  }
  void capture_requested() override { std::putchar('\n'); }
};

// Every request goes out through sendSocket, to the address the user gave.
class console_channel : public session::channel {
 public:
  explicit console_channel(const char* ip) : ip_(ip) {}
  std::unique_ptr<session::connection> send(session::stage, const std::string& request) override {
    return sendSocket(ip_, request);
  }

 private:
  const char* ip_;
};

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

// Set when standard output did not take the progress lines at the end of the relay: the
// rest of the run's text then waits in console_backlog, so that a paused console cannot
// hold up the clean-up of an interrupted run, and goes out after it (write_backlog).
bool console_stuck = false;
std::string console_backlog;

void say(const std::string& text) {
  if (console_stuck) {
    console_backlog += text;
  } else {
    std::fputs(text.c_str(), stdout);
  }
}

// How long the end of the run waits for a console that does not take its last text.
constexpr int backlog_wait_ms = 2000;

// Writes the text that the console did not take, the last progress line and the clean-up's
// words among it, once the run has released everything: the wait holds up nothing but
// the exit now, and it is bounded, so that a console that is never read cannot keep the
// process. A full pipe is given room for it first.
void write_backlog() {
  process::finishing();
  process::make_console_room(console_backlog.size());
  std::size_t at = 0;
  for (int waited = 0; at < console_backlog.size(); waited += 100) {
    at += process::write_console_nowait(console_backlog.data() + at, console_backlog.size() - at);
    if (at == console_backlog.size() || waited >= backlog_wait_ms) break;
    process::wait_console(100);
  }
  console_backlog.clear();
}

// Releases the pipe, the router connection and the socket library, in that order.
void cleanup() {
  say("cleanup...");
  if (hPipe != nullptr) {
    capture_pipe::flush(hPipe);
    capture_pipe::disconnect(hPipe);
    capture_pipe::close(hPipe);
  }
  socketid.reset();
  if (!session_id.empty()) {
    // Even after an interrupt the session is ended, so that it does not linger on the
    // router; nothing about it is printed.
    process::finishing();
    net::router_channel quiet(router_address, logout_connect_ms);
    session::logout(quiet, session_id, logout_reply_ms);
  }
  WSACleanup();
  say("done\n");
}

// The pipe as the relay writes it: through data_write.
class pipe_sink : public relay::sink {
 public:
  relay::io_result write(const char* data, std::size_t size) override {
    return data_write(data, 1, size);
  }
  relay::step wait() override { return capture_pipe::wait_writable(hPipe); }
  std::string error() const override { return capture_pipe::write_error(); }
  bool blocks() const override { return capture_pipe::as_sink(hPipe).blocks(); }
};

// Carries the router's capture reply into the pipe and tells how it ended. Returns the
// exit code that the ending calls for, unless an interrupt decides it.
int relay_capture() {
  session::capture_source source(*socketid);
  pipe_sink sink;
  progress_lines progress;
  std::fflush(stdout);  // the progress lines bypass stdio's buffer
  const relay::outcome out = relay::run(source, sink, 512, progress);
  console_stuck = !progress.finish(out.how == relay::ending::interrupted);
  if (console_stuck) console_backlog = progress.unwritten();
  switch (out.how) {
    case relay::ending::closed:
    case relay::ending::interrupted:
      break;
    case relay::ending::reader_gone:
      say("the reader closed the pipe - capture stopped\n");
      return 0;
    case relay::ending::refused:
      say("error - capture refused: " + shown(out.detail) + "\n");
      return 1;
    case relay::ending::header_cut:
      say("error - the router closed the capture before its header ended\n");
      return 1;
    case relay::ending::receive_failed:
      say("error receiving: " + out.detail + "\n");
      return 1;
    case relay::ending::write_failed:
      say("error writing to the pipe: " + out.detail + "\n");
      return 1;
  }
  if (out.unwritten > 0)
    say(std::to_string(out.unwritten) +
        " bytes received from the router were not written to the pipe\n");
  return 0;
}

}  // namespace

std::unique_ptr<session::connection> sendSocket(const char* ip, const std::string& data) {
  std::printf("connecting %s...", ip);
  std::optional<session::endpoint> router = session::split_address(ip);
  net::open_failure why = net::open_failure::unresolved;
  SOCKET s = router ? net::open(router->host, router->port, why, session::connect_timeout_ms)
                    : INVALID_SOCKET;
  if (s == INVALID_SOCKET) {
    std::puts(why == net::open_failure::socket_refused ? "error creating socket"
                                                       : "error connecting");
    return nullptr;
  }
  auto connection = std::make_unique<net::tcp_connection>(s);
  if (!net::send_all(s, data.data(), data.size())) {
    std::puts("error sending");
    return nullptr;
  }
  std::putchar('\n');
  return connection;
}

int connectFritzbox(const char* ip, const char* pw, const char* customdata) {
  console_reporter report;
  console_channel router(ip);
  // The password is looked at before anything is sent.
  if (!session::password_usable(pw)) {
    report.password_unusable();
    return 1;
  }

  std::printf("1. init winsock...");
  int res = WSAStartup(0x0202, &wsaData);
  if (res != 0) {
    std::printf("WSAStartup failed with error: %d\n", res);
    return 1;
  }
  std::putchar('\n');

  session::login_options options;
  options.password = pw;
  if (std::optional<session::endpoint> at = session::split_address(ip)) options.user = at->user;
  options.pbkdf2 = crypto::pbkdf2_hmac_sha256;
  options.interrupted = [] { return process::interrupted() != 0; };
  options.pause = process::pause;
  const session::login_result login = session::login(router, options, report);
  if (login.how != session::result::ok) return 1;
  router_address = ip;
  session_id = login.sid;
  socketid = session::start_capture(router, customdata, login.sid, report);
  return socketid ? 0 : 1;
}

int run(const std::vector<std::string>& arguments) {
  const command_line line = parse_command_line(arguments);
  if (line.asked == command_line::action::help || line.asked == command_line::action::version) {
    std::fputs(
        line.asked == command_line::action::help ? help_text().c_str() : version_text().c_str(),
        stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::puts("capsiphon 1.0 - fritzbox realtime capturing with wireshark\n");
  if (line.asked == command_line::action::unknown_option)
    std::printf("unknown option %s (--help lists the options)\n", line.unknown.c_str());
  const std::vector<std::string>& argv = line.argv;
  if (line.asked == command_line::action::unknown_option || argv.size() <= 3) {
    std::fputs(usage_lines().c_str(), stdout);
    return 1;
  }

  std::string password = argv[2];
  if (password == "-") {
    std::string refused;
    password = process::read_password("password: ", refused);
    if (!refused.empty()) {
      std::printf("error - %s\n", refused.c_str());
      return 1;
    }
    if (password.empty()) {
      std::puts(
          "error - no password: set CAPSIPHON_PASSWORD, type it at the prompt, or give it "
          "on standard input");
      return 1;
    }
  }

  int res = connectFritzbox(argv[1].c_str(), password.c_str(), argv[3].c_str());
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
  if (console_stuck) write_backlog();
  int sig = process::interrupted();
  return sig != 0 ? 128 + sig : code;
}

}  // namespace capsiphon
