// The console program: the run's stages and the exact text it prints, over the core library.
//
// The run itself (login, capture start, pipe, streams, logout) is the core's engine; this
// file chooses its settings and its sink, and turns its events into the numbered lines.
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
#include "core/engine.h"
#include "core/fingerprint.h"
#include "core/router_address.h"
#include "core/session_text.h"
#include "core/text_codec.h"
#include "platform/capture_pipe.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/run_loop.h"
#include "platform/run_settings.h"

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

// The console's text for how a capture's stream ended; "" when it needs none. The one table
// for one capture and for several. `into` names the output: "the pipe", "the file",
// "standard output".
std::string ending_text(relay::ending how, const std::string& detail,
                        const std::string& into = "the pipe") {
  switch (how) {
    case relay::ending::closed:
    case relay::ending::interrupted:
      return "";
    case relay::ending::reader_gone:
      return "the reader closed " + into + " - capture stopped";
    case relay::ending::refused:
      return "error - capture refused: " + shown(detail);
    case relay::ending::header_cut:
      return "error - the router closed the capture before its header ended";
    case relay::ending::header_endless:
      return "error - the router's capture header did not end";
    case relay::ending::receive_failed:
      return "error receiving: " + detail;
    case relay::ending::write_failed:
      return "error writing to the pipe: " + detail;
  }
  return "";
}

// A reply shown after "error - unexpected answer:": its first part only; a router (or
// something posing as one) can send a megabyte.
constexpr std::size_t shown_reply_limit = 4096;

// The engine's events as the console's numbered lines, and the run's exit code.
class console_events : public engine::events {
 public:
  // `ip`: the router's address as given, for the "connecting" lines; `queries`: the
  // captures, for the lines of a run with several. With `output` (-w) no progress lines are
  // shown: the output has lines of its own, and tells its own failures.
  console_events(progress_lines& progress, std::string ip, std::vector<std::string> queries,
                 capture_output* output)
      : progress_(progress), ip_(std::move(ip)), queries_(std::move(queries)), output_(output) {}

  void sending(session::stage at, const std::string& request) override {
    std::printf("%s%sconnecting %s...", labels[static_cast<std::size_t>(at)], request.c_str(),
                ip_.c_str());
  }
  void sent(session::stage) override { std::putchar('\n'); }
  void send_failed(session::stage, const session::send_failure& failed) override {
    switch (failed.how) {
      case session::send_failure::kind::socket_refused:
        std::puts("error creating socket");
        break;
      case session::send_failure::kind::tls_refused:
        std::printf("error - %s\n", failed.why.c_str());
        break;
      case session::send_failure::kind::send_failed:
        std::puts("error sending");
        break;
      default:
        std::puts("error connecting");
        break;
    }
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
    std::printf("error - unexpected answer:%s", shown(reply.substr(0, shown_reply_limit)).c_str());
  }
  void no_answer(unsigned seconds) override {
    std::printf("error - no answer from the router within %u s\n", seconds);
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

  void chunk(std::size_t capture, std::size_t received, int start, std::int64_t total) override {
    if (output_ != nullptr) return;
    if (!progress_started_) {
      // The progress lines bypass stdio's buffer: what it holds goes first.
      std::fflush(stdout);
      progress_started_ = true;
    }
    if (several())
      progress_.chunk_of(static_cast<unsigned>(capture + 1), received, start, total);
    else
      progress_.chunk(received, start, total);
  }
  void idle() override { progress_.idle(); }

  void capture_waiting(std::size_t capture, const std::string& reason, int seconds) override {
    own_line(capture, "capture interrupted: " + shown(reason) + " - logging in again in " +
                          std::to_string(seconds) + " s");
  }
  void capture_resumed(std::size_t capture, unsigned gap_s) override {
    own_line(capture, "capture resumed after " + std::to_string(gap_s) +
                          " s; packets in between are missing");
  }
  void capture_ended(std::size_t capture, const engine::capture_end& end) override {
    std::string line;
    if (end.not_pcap)
      line = "error - the capture stream is not pcap: " + end.detail;
    else if (end.how == relay::ending::closed)
      line = "the router ended the capture";
    else
      line = ending_text(end.how, end.detail);
    if (end.how == relay::ending::refused) line += " (" + shown(queries_[capture]) + ")";
    progress_.settle();
    say("[" + std::to_string(capture + 1) + "] " + line + "\n");
    std::fflush(stdout);
  }

  // Tells how the run ended, then begins the clean-up, which the engine carries on
  // (pipe, connections, logout) and run() ends with "done".
  void ended(const engine::result& r) override {
    if (r.ended_in == engine::step::relay) {
      console_stuck = !progress_.finish(r.relay.how == relay::ending::interrupted);
      if (console_stuck) console_backlog = progress_.unwritten();
      if (!r.stopped.empty()) {
        say("error - " + shown(r.stopped) + "\n");
        code_ = 1;
      } else {
        const std::string into = output_ != nullptr ? output_->name() : "the pipe";
        // The output tells its own failed writes.
        const std::string line =
            output_ != nullptr && r.relay.how == relay::ending::write_failed
                ? ""
                : ending_text(r.relay.how, r.relay.detail, into);
        if (!line.empty()) say(line + "\n");
        code_ = r.relay.how == relay::ending::closed || r.relay.how == relay::ending::interrupted ||
                        r.relay.how == relay::ending::reader_gone
                    ? 0
                    : 1;
        // What an interrupt (or the router's end, while output waited) left unwritten.
        if (line.empty() && code_ == 0 && r.relay.unwritten > 0)
          say(std::to_string(r.relay.unwritten) +
              " bytes received from the router were not written to " + into + "\n");
      }
      if (r.failed_captures > 0) code_ = 1;
      if (output_ != nullptr && !output_->finish()) code_ = 1;
    }
    say("cleanup...");
  }

  int code() const { return code_; }

 private:
  bool several() const { return queries_.size() > 1; }
  // A line of the run's own in the middle of the stream: after the progress lines held
  // before it, numbered with the capture when there are several.
  void own_line(std::size_t capture, const std::string& text) {
    progress_.settle();
    if (several()) std::printf("[%u] ", static_cast<unsigned>(capture + 1));
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

  progress_lines& progress_;
  std::string ip_;
  std::vector<std::string> queries_;
  capture_output* output_;
  bool progress_started_ = false;
  std::unique_ptr<net::socket_library> sockets_;
  int code_ = 1;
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
  const std::optional<std::string> given = platform::pin_text(line.pin);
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
class named_pipe_create : public engine::sink_factory {
 public:
  std::unique_ptr<relay::sink> open(std::string& why) override {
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
};

}  // namespace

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

  const std::vector<std::string> queries(argv.begin() + 3, argv.end());
  if (queries.size() > engine::max_captures) {
    std::printf("error - one run takes at most %u captures\n",
                static_cast<unsigned>(engine::max_captures));
    return 1;
  }
  engine::settings o = platform::run_settings(queries, argv[1], to ? to->at.user : "", password);
  o.login.pause = process::pause;  // a block time is waited out
  // -w resumes by default, in pcapng, so that a gap can be marked.
  o.resume = (line.resume || line.write_to) && !line.no_resume;
  // One capture goes on unchanged; resuming keeps whole records, so that a gap cuts none;
  // several merge into one pcapng stream. Large receives, shown as the 512-byte chunks
  // that one-by-one receives would have taken.
  o.form = queries.size() > 1 || (o.resume && line.write_to) ? output::form::pcapng
           : o.resume                                         ? output::form::pcap
                                                              : output::form::unchanged;
  o.read_size = read_size;
  o.chunk_size = chunk_size;
  o.logout_reply_ms = logout_reply_ms;

  progress_lines progress;
  net::router_channel router(ip, platform::connect_timeout_ms(), pin);
  net::router_channel quiet(ip, logout_connect_ms, pin);
  platform::run_environment environment;
  console_events events(progress, ip, queries, output.get());
  named_pipe_create pipe;
  if (output && output->stop_ms() != 0) process::stop_after(output->stop_ms());
  engine::run(router, quiet, output ? static_cast<engine::sink_factory&>(*output) : pipe,
              environment, events, o);
  const int code = events.code();
  say("done\n");
  if (console_stuck) write_backlog();
  const int sig = process::interrupted();
  return sig != 0 ? 128 + sig : code;
}

}  // namespace capsiphon
