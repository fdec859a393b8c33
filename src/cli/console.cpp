// The console program: the run's stages and the exact text it prints, over the core library.
//
// The run itself (login, capture start, pipe, relay, logout) is the core's driver; this
// file chooses its options and its sink, and turns its events into the numbered lines.
#include "cli/console.h"

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cli/capture_output.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "core/driver.h"
#include "core/fingerprint.h"
#include "core/resume.h"
#include "core/router_address.h"
#include "core/session_text.h"
#include "core/text_codec.h"
#include "platform/capture_pipe.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/relay_wait.h"
#include "version.h"

namespace capsiphon {
namespace {

// The logout after the run: bounded in all, so that it never holds up the exit.
constexpr int logout_connect_ms = 1500;
constexpr int logout_reply_ms = 1500;
// The console takes what has arrived in large receives, one system call for many
// chunks, and shows them as the 512-byte chunks that one-by-one receives would have
// taken, so that its lines stay what they have always been.
constexpr std::size_t read_size = 64 * 1024;
constexpr std::size_t chunk_size = 512;
// Several captures show each receive as one chunk: small reads keep their lines as the
// router sends.
constexpr std::size_t several_read_size = 512;

// Router text, made safe for wherever standard output goes.
std::string shown(const std::string& text) {
  return console_text(text, process::stdout_is_terminal());
}

// The console's label of each request, one per stage: the logout is never shown.
constexpr const char* labels[] = {"2. get challenge: ", "3. get sid: ", "4. start capture: ", ""};
static_assert(std::size(labels) == static_cast<std::size_t>(session::stage::logout) + 1,
              "a label for every stage");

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

// The exit code and the line for how the relay ended; "" when it needs none. `into` names
// the output in the lines; with `output` (-w), which tells its own failures, a failed write
// has no line here.
int relay_ending(const relay::outcome& out, const capture_output* output = nullptr) {
  const std::string into = output != nullptr ? output->name() : "the pipe";
  switch (out.how) {
    case relay::ending::closed:
    case relay::ending::interrupted:
      break;
    case relay::ending::reader_gone:
      say("the reader closed " + into + " - capture stopped\n");
      return 0;
    case relay::ending::refused:
      say("error - capture refused: " + shown(out.detail) + "\n");
      return 1;
    case relay::ending::header_cut:
      say("error - the router closed the capture before its header ended\n");
      return 1;
    case relay::ending::header_endless:
      say("error - the router's capture header did not end\n");
      return 1;
    case relay::ending::receive_failed:
      say("error receiving: " + out.detail + "\n");
      return 1;
    case relay::ending::write_failed:
      if (output == nullptr) say("error writing to the pipe: " + out.detail + "\n");
      return 1;
  }
  if (out.unwritten > 0)
    say(std::to_string(out.unwritten) + " bytes received from the router were not written to " +
        into + "\n");
  return 0;
}

// The driver's events as the console's numbered lines, and the run's exit code.
class console_events : public driver::events {
 public:
  // `queries` are the captures of a run with several, for their lines; empty otherwise.
  // With `output` (-w) no progress lines are shown, and the output has its own.
  console_events(progress_lines& progress, std::vector<std::string> queries = {},
                 capture_output* output = nullptr)
      : progress_(progress), queries_(std::move(queries)), output_(output) {}

  void sending(session::stage at, const std::string& request) override {
    std::printf("%s%s", labels[static_cast<std::size_t>(at)], request.c_str());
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
  void capture_requested() override {
    std::putchar('\n');
    // A restarted capture's progress lines bypass stdio's buffer: its lines go first.
    std::fflush(stdout);
  }

  void resume_wait(const std::string& reason, int seconds) override {
    progress_.settle();
    std::printf("capture interrupted: %s - logging in again in %d s\n", shown(reason).c_str(),
                seconds);
    std::fflush(stdout);
  }
  void resumed(unsigned gap_s) override {
    progress_.settle();
    std::printf("capture resumed after %u s; packets in between are missing\n", gap_s);
    std::fflush(stdout);
  }

  bool network_needed() override {
    std::printf("1. init winsock...");
    sockets_ = std::make_unique<net::socket_library>();
    if (sockets_->code() != 0) {
      std::printf("WSAStartup failed with error: %d\n", sockets_->code());
      return false;
    }
    std::putchar('\n');
    return true;
  }

  // Several captures: the progress lines carry the capture's number.
  void chunk(std::size_t index, std::size_t received, int start, std::int64_t total) override {
    if (output_ != nullptr) return;
    if (!progress_started_) {
      // The progress lines bypass stdio's buffer: what it holds goes first.
      std::fflush(stdout);
      progress_started_ = true;
    }
    progress_.chunk_of(static_cast<unsigned>(index + 1), received, start, total);
  }
  void idle() override { progress_.idle(); }

  void capture_resume_wait(std::size_t index, const std::string& reason, int seconds) override {
    progress_.settle();
    std::printf("[%u] ", static_cast<unsigned>(index + 1));
    resume_wait(reason, seconds);
  }
  void capture_resumed(std::size_t index, unsigned gap_s) override {
    progress_.settle();
    std::printf("[%u] ", static_cast<unsigned>(index + 1));
    resumed(gap_s);
  }

  void capture_ended(std::size_t index, const several::capture_end& end) override {
    progress_.settle();
    const std::string number = "[" + std::to_string(index + 1) + "] ";
    std::string line;
    if (end.not_pcap) {
      line = "error - the capture stream is not pcap: " + end.detail;
    } else {
      switch (end.how) {
        case relay::ending::refused:
          line =
              "error - capture refused: " + shown(end.detail) + " (" + shown(queries_[index]) + ")";
          break;
        case relay::ending::header_cut:
          line = "error - the router closed the capture before its header ended";
          break;
        case relay::ending::header_endless:
          line = "error - the router's capture header did not end";
          break;
        case relay::ending::receive_failed:
          line = "error receiving: " + end.detail;
          break;
        default:
          line = "the router ended the capture";
          break;
      }
    }
    say(number + line + "\n");
    std::fflush(stdout);
  }

  // Tells how the run ended, then begins the clean-up, which the driver carries on
  // (pipe, connection, logout) and run() ends with "done".
  void ended(const driver::result& r) override {
    if (r.ended_in == driver::step::relay) {
      console_stuck = !progress_.finish(r.relay.how == relay::ending::interrupted);
      if (console_stuck) console_backlog = progress_.unwritten();
      if (r.stopped.empty()) {
        code_ = relay_ending(r.relay, output_);
      } else {
        say("error - " + shown(r.stopped) + "\n");
        code_ = 1;
      }
      if (r.failed_captures > 0) code_ = 1;
      if (output_ != nullptr && !output_->finish()) code_ = 1;
    }
    say("cleanup...");
  }

  int code() const { return code_; }

 private:
  progress_lines& progress_;
  std::vector<std::string> queries_;
  capture_output* output_;
  bool progress_started_ = false;
  std::unique_ptr<net::socket_library> sockets_;
  int code_ = 1;
};

// The relay's chunks, unseen: with -w the console shows no progress lines.
class silent_progress : public relay::observer {
 public:
  void chunk(std::size_t, int, std::int64_t) override {}
};

// Every request goes out through sendSocket, to the address the user gave.
class console_channel : public session::channel {
 public:
  console_channel(const char* ip, const std::optional<std::string>& pin) : ip_(ip), pin_(pin) {}
  std::unique_ptr<session::connection> send(session::stage, const std::string& request) override {
    return sendSocket(ip_, request, pin_);
  }

 private:
  const char* ip_;
  const std::optional<std::string>& pin_;
};

// The pin for an https run from --pin or else CAPSIPHON_PIN, as a digest; false after
// printing why the run cannot go on. A pin for plain HTTP is refused when given on the
// command line (it would protect nothing), and the variable is left unread.
bool choose_pin(const command_line& line, const session::router_address& to,
                std::optional<std::string>& pin) {
  if (!to.tls) {
    if (!line.pin) return true;
    std::puts("error - --pin needs an https:// address");
    return false;
  }
  const std::optional<std::string> given =
      line.pin ? line.pin : process::environment("CAPSIPHON_PIN");
  if (!given) return true;
  pin = tls::parse_pin(*given);
  if (pin) return true;
  std::printf(
      "error - the pin %s is not a SHA-256 fingerprint: 64 hex digits, with or without "
      "colons\n",
      shown(*given).c_str());
  return false;
}

// The console's sink: the pipe that this run creates, once the capture has started.
class named_pipe_create : public driver::sink_factory {
 public:
  // `progress`: lines still held there go out before the pipe's.
  explicit named_pipe_create(progress_lines* progress = nullptr) : progress_(progress) {}
  std::unique_ptr<relay::sink> open(std::string& why) override {
    if (progress_ != nullptr) progress_->idle();
    std::unique_ptr<capture_pipe::created_pipe> pipe = capture_pipe::created_pipe::create();
    const char* reader = capture_pipe::reader_program();
    std::printf("5. creating named pipe - now start %s like this:\n%s -k -i %s\n", reader, reader,
                pipe->name().c_str());
    if (pipe->ok()) {
      switch (pipe->wait_for_reader()) {
        case capture_pipe::wait_outcome::connected:
          // The progress lines bypass stdio's buffer.
          std::fflush(stdout);
          return pipe;
        case capture_pipe::wait_outcome::interrupted:
          return nullptr;
        case capture_pipe::wait_outcome::failed:
          break;
      }
    }
    pipe->show_failure();
    why = pipe->failure().what;
    return nullptr;
  }

 private:
  progress_lines* progress_;
};

}  // namespace

std::unique_ptr<session::connection> sendSocket(const char* ip, const std::string& data,
                                                const std::optional<std::string>& pin) {
  std::printf("connecting %s...", ip);
  const std::optional<session::router_address> to = session::parse_router_address(ip);
  net::dialed made;
  made.failure = net::open_failure::malformed;
  static const int connect_ms = session::wait_setting_ms(
      process::environment("CAPSIPHON_CONNECT_WAIT_MS"), session::connect_timeout_ms);
  if (to) made = net::dial(net::route{*to, pin}, data, connect_ms);
  switch (made.failure) {
    case net::open_failure::none:
      std::putchar('\n');
      return std::move(made.connection);
    case net::open_failure::socket_refused:
      std::puts("error creating socket");
      break;
    case net::open_failure::tls_refused:
      std::printf("error - %s\n", made.tls_text.c_str());
      break;
    case net::open_failure::send_failed:
      std::puts("error sending");
      break;
    default:
      std::puts("error connecting");
      break;
  }
  return nullptr;
}

int run(const std::vector<std::string>& arguments) {
  const command_line line = parse_command_line(arguments);
  if (line.asked == command_line::action::help || line.asked == command_line::action::version) {
    std::fputs(
        line.asked == command_line::action::help ? help_text().c_str() : version_text().c_str(),
        stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // -w -: standard output is the capture's before anything is printed.
  std::unique_ptr<capture_file::standard_output> taken;
  std::string not_taken;
  if (line.asked == command_line::action::run && line.write_to == std::string("-"))
    taken = capture_file::standard_output::take(not_taken);
  std::puts("capsiphon 1.0 - fritzbox realtime capturing with wireshark\n");
  if (line.asked == command_line::action::unknown_option)
    std::printf("unknown option %s (--help lists the options)\n", line.unknown.c_str());
  if (line.asked == command_line::action::missing_value)
    std::printf("option %s needs a value (--help lists the options)\n", line.unknown.c_str());
  const std::vector<std::string>& argv = line.argv;
  if (line.asked == command_line::action::unknown_option ||
      line.asked == command_line::action::missing_value || argv.size() <= 3) {
    std::fputs(usage_lines().c_str(), stdout);
    return 1;
  }

  const char* ip = argv[1].c_str();
  const std::optional<session::router_address> to = session::parse_router_address(ip);
  std::optional<std::string> pin;
  if (to && !choose_pin(line, *to, pin)) return 1;

  // What the options cannot do is said before the login; -w makes its output now, so that
  // a file that exists or cannot be created is known before it too.
  std::string refused = not_taken;
  ring::settings unused;
  if (refused.empty() && line.password_file && argv[2] != "-")
    refused = "--password-file needs - as the password argument";
  if (refused.empty() && line.force && line.write_to.value_or("-") == "-")
    refused = "--force needs -w FILE";
  if (refused.empty() && !line.write_to)
    refused = ring::parse(line.switches, line.stops, ring::target::pipe, unused);
  if (!refused.empty()) {
    std::printf("error - %s\n", refused.c_str());
    return 1;
  }
  std::unique_ptr<capture_output> output;
  if (line.write_to) {
    output = capture_output::make(line, std::move(taken));
    if (!output) return 1;
  }

  std::string password = argv[2];
  if (password == "-" && line.password_file) {
    password = process::read_password_file(*line.password_file, refused);
    if (!refused.empty()) {
      std::printf("error - %s\n", refused.c_str());
      return 1;
    }
  } else if (password == "-") {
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
  // From the login on, an interrupt ends the waits instead of the process, so that a
  // session that was opened is still logged out.
  process::catch_interrupts();

  driver::options o;
  if (to) o.user = to->at.user;
  o.password = password;
  o.query = argv[3];  // the one capture; several go through driver::several_options
  o.relay.read_size = read_size;
  o.relay.chunk_size = chunk_size;
  o.logout_reply_ms = logout_reply_ms;
  o.reply_timeout_ms = session::wait_setting_ms(process::environment("CAPSIPHON_REPLY_WAIT_MS"),
                                                session::reply_timeout_ms);
  o.platform.pbkdf2 = crypto::pbkdf2_hmac_sha256;
  o.platform.pause = process::pause;
  o.platform.interrupted = [] { return process::interrupted() != 0; };
  o.platform.waiter_for = waiter_with_clock;
  o.platform.finishing = process::finishing;
  // -w resumes by default, in pcapng, so that a gap can be marked.
  o.resume.on = (line.resume || line.write_to) && !line.no_resume;
  o.resume.pcapng = line.write_to.has_value();
  o.resume.base_wait_ms = resume::base_wait_ms(process::environment("CAPSIPHON_RESUME_WAIT_MS"));
  o.resume.pause = process::pause;
  o.resume.address = argv[1];

  progress_lines progress;
  silent_progress quiet_progress;  // -w: no progress lines
  console_channel router(ip, pin);
  net::router_channel quiet(ip, logout_connect_ms, pin);
  if (output && output->stop_ms() != 0) process::stop_after(output->stop_ms());
  int code = 1;
  if (argv.size() == 4) {
    console_events events(progress, {}, output.get());
    named_pipe_create pipe;
    driver::run(router, quiet, output ? static_cast<driver::sink_factory&>(*output) : pipe, events,
                output ? quiet_progress : static_cast<relay::observer&>(progress), o);
    code = events.code();
  } else {
    // Every argument after the password is one capture; their streams merge into pcapng.
    driver::several_options several =
        driver::several_for({argv.begin() + 3, argv.end()}, argv[1], several_read_size,
                            process::environment("CAPSIPHON_MERGE_WAIT_MS"));
    several.wait = wait_several_with_clock;
    console_events events(progress, several.queries, output.get());
    named_pipe_create pipe(&progress);
    driver::run_several(router, quiet, output ? static_cast<driver::sink_factory&>(*output) : pipe,
                        events, o, several);
    code = events.code();
  }
  say("done\n");
  if (console_stuck) write_backlog();
  const int sig = process::interrupted();
  return sig != 0 ? 128 + sig : code;
}

}  // namespace capsiphon
