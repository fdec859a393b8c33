// The router's web server: accepts connections and answers each on its own thread.
#include "http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "http_request.h"
#include "login.h"
#include "pcap_stream.h"
#include "router_state.h"
#include "socket_io.h"
#include "tls_front.h"

namespace router_sim {
namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr size_t kBodyBatchBytes = 256 * 1024;
// Generated captures up to this size are built before the server starts listening.
constexpr uint64_t kPrebuiltBodyLimit = 64 * 1024 * 1024;
constexpr milliseconds kCutPause{60};
constexpr milliseconds kLingerLimit{1000};
constexpr milliseconds kDeliveryStall{2000};
constexpr milliseconds kForever{-1};

const char kLoginHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n";
const char kCaptureHeader[] =
    "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n";
const char kForbidden[] = "HTTP/1.0 403 Forbidden\r\n\r\n";
const char kNotFound[] = "HTTP/1.0 404 Not Found\r\n\r\n";
const char kBadRequest[] = "HTTP/1.0 400 Bad Request\r\n\r\n";

// A request begins with its method. Anything else (a TLS handshake, for one) is
// answered at once, as web servers do, instead of waiting for a blank line.
bool starts_like_request(const std::string& bytes) {
  return bytes.empty() || (bytes[0] >= 'A' && bytes[0] <= 'Z');
}

// Write end of the pipe that wakes the accept loop, for the signal handler and for
// the connection that completes the last expected capture.
int g_wake_fd = -1;
// Why the accept loop was woken: to end, or to go down for a while (a reboot).
std::atomic<bool> g_stop{false};
std::atomic<bool> g_go_down{false};

void wake_accept_loop() {
  int saved = errno;
  char byte = 'x';
  ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  (void)ignored;
  errno = saved;
}

void on_stop_signal(int) {
  g_stop = true;
  wake_accept_loop();
}

// Ends an answered connection. Closing outright while the client's bytes sit unread
// would make the kernel reset the connection and could destroy reply data still in
// flight; half-closing gives the client its end of file at once, and the socket is
// closed when the client has closed too (or has taken too long about it).
void finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  wait_for_peer_close(fd, kLingerLimit);
}

// Copies one capture body into the --dump-body file as it is sent. Every capture reply
// carries the same bytes, so when replies overlap only the first one writes the file.
class BodyDump {
 public:
  BodyDump(const std::string& path, std::mutex& owner) {
    if (path.empty() || !owner.try_lock()) return;
    lock_ = std::unique_lock<std::mutex>(owner, std::adopt_lock);
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr)
      std::fprintf(stderr, "router-sim: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
  }
  BodyDump(const BodyDump&) = delete;
  BodyDump& operator=(const BodyDump&) = delete;
  ~BodyDump() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void write(const char* data, size_t size) {
    if (file_ != nullptr) std::fwrite(data, 1, size, file_);
  }
  bool active() const { return file_ != nullptr; }

 private:
  std::unique_lock<std::mutex> lock_;
  FILE* file_ = nullptr;
};

// Whether the capture body goes out in one piece, as fast as the socket takes it.
bool body_is_plain(const Options& options) {
  return options.cuts.empty() && !options.header_cut && !options.cut_body && !options.reset_body &&
         options.rate == 0 && !options.live;
}

// What one capture reply sends: the global settings, or those of the query's interface.
struct CapturePlan {
  const InterfaceStream* stream = nullptr;  // null: the global settings
  uint64_t packets = 0;
  uint32_t frame_size = 0;
  uint64_t rate = 0;
  StreamFormat format;
  std::optional<uint64_t> cut_body;
  std::string capture_status;
};

CapturePlan plan_capture(const Options& options, const std::string& query) {
  CapturePlan plan;
  plan.packets = options.packets;
  plan.frame_size = options.packet_size;
  plan.rate = options.rate;
  plan.cut_body = options.cut_body;
  plan.capture_status = options.capture_status;
  // Live, the global rate spaces the timestamps, which then pace the packets.
  if (options.live && options.rate > 0) plan.format.spacing_ns = 1000000000 / options.rate;
  auto id = query_param(query, "ifaceorminor");
  if (!id) id = query_param(query, "iface");
  for (const InterfaceStream& spec : options.interfaces) {
    if (!id || spec.id != *id) continue;
    plan.stream = &spec;
    plan.packets = spec.packets.value_or(options.packets);
    plan.frame_size = spec.packet_size.value_or(options.packet_size);
    plan.rate = spec.rate.value_or(options.rate);
    plan.format.link_type = spec.link_type;
    plan.format.big_endian = spec.big_endian;
    plan.format.magic = spec.magic;
    plan.format.spacing_ns = spec.rate ? 1000000000 / *spec.rate : 1000000;
    plan.format.offset_ns = spec.offset_us * 1000;
    plan.format.interface_index = static_cast<uint32_t>(&spec - options.interfaces.data() + 1);
    if (spec.cut_body)
      plan.cut_body = std::min(*spec.cut_body, options.cut_body.value_or(UINT64_MAX));
    if (!spec.capture_status.empty()) plan.capture_status = spec.capture_status;
    break;
  }
  return plan;
}

// The one clock of --live: it starts when a capture begins while none is running, so
// that the captures of one client run share it and a later run starts afresh.
class LiveClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  time_point join() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_++ == 0) origin_ = std::chrono::steady_clock::now();
    return origin_;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }

 private:
  std::mutex mutex_;
  int running_ = 0;
  time_point origin_;
};

class Server {
 public:
  Server(const Options& options, std::string prebuilt_body, FILE* log)
      : options_(options),
        state_(options, RouterState::Clock::now()),
        prebuilt_body_(std::move(prebuilt_body)),
        log_(log) {}

  void serve(Fd connection);
  // Writes `text` into the request log as a line of its own, starting with "# ".
  void note(const std::string& text);
  // The restart after --down-for: every session is forgotten.
  void forget_sessions() { state_.forget_sessions(); }

 private:
  bool read_request(int fd, std::string& header, std::string& rest);
  bool read_body(int fd, const std::string& header, std::string rest, std::string& body);
  void log_request(const std::string& request);
  bool withhold_answer(int fd, Stage stage);
  void answer_login_page(int fd, const std::string& parameters);
  void answer_challenge(int fd, bool version2);
  void answer_login(int fd, const std::string& parameters, const std::string& response,
                    bool version2);
  void answer_logout(int fd, const std::string& parameters, bool version2);
  void send_login_reply(int fd, const std::string& xml);
  void answer_capture(Fd& connection, const std::string& query);
  bool send_body(SegmentWriter& writer, BodyDump& dump, const CapturePlan& plan);
  bool send_plain_body(int fd, BodyDump& dump, const CapturePlan& plan, uint64_t& sent,
                       bool& recorded);
  void dump_plain_body(BodyDump& dump, uint64_t sent);
  void report_rate(uint64_t bytes, std::chrono::steady_clock::duration elapsed);
  void capture_completed();

  const Options& options_;
  RouterState state_;
  // The generated capture, built once when it is cheap or --preload asks for it;
  // empty when the body comes from --pcap or is generated as it goes.
  const std::string prebuilt_body_;
  FILE* log_;
  std::mutex log_mutex_;
  std::mutex dump_owner_;
  std::atomic<uint64_t> captures_completed_{0};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> cut_{false};
  LiveClock live_clock_;
};

void Server::serve(Fd connection) {
  int fd = connection.get();
  std::string header;
  std::string rest;
  bool complete = read_request(fd, header, rest);
  RequestLine line;
  bool parsed = complete && parse_request_line(header, line);
  std::string body;
  if (parsed && line.method == "POST") complete = read_body(fd, header, std::move(rest), body);
  // A form POST is one request, so its header and body make one log line.
  if (!header.empty()) log_request(header + body);
  if (!complete) {
    if (!starts_like_request(header)) {
      send_all(fd, kBadRequest, sizeof kBadRequest - 1);
      finish(fd);
    }
    return;
  }

  if (parsed && line.path == "/login_sid.lua" && (line.method == "GET" || line.method == "POST")) {
    std::string parameters = line.query;
    if (!body.empty()) parameters += (parameters.empty() ? "" : "&") + body;
    answer_login_page(fd, parameters);
    return;
  }
  if (parsed && line.method == "GET" && line.path == "/cgi-bin/capture_notimeout") {
    answer_capture(connection, line.query);
    return;
  }
  send_all(fd, kNotFound, sizeof kNotFound - 1);
  finish(fd);
}

// Reads through the blank line that ends the header; `header` keeps exactly that much and
// `rest` what came after it. Returns false when the client stopped sending before the
// blank line, `header` then holding what came.
bool Server::read_request(int fd, std::string& header, std::string& rest) {
  char buffer[4096];
  while (header.size() < kMaxRequestBytes) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    header.append(buffer, static_cast<size_t>(got));
    if (!starts_like_request(header)) return false;
    size_t end = find_header_end(header);
    if (end != std::string::npos) {
      rest = header.substr(end);
      header.resize(end);
      return true;
    }
  }
  return false;
}

// Reads the Content-Length bytes of a POST body (none when the field is missing or not a
// number), of which `rest` already holds the first. False when the client stopped early,
// `body` then holding what came.
bool Server::read_body(int fd, const std::string& header, std::string rest, std::string& body) {
  std::string length_text = header_field(header, "Content-Length").value_or("0");
  size_t length = 0;
  if (!length_text.empty() && length_text.size() <= 9 &&
      length_text.find_first_not_of("0123456789") == std::string::npos) {
    length = std::min<size_t>(std::stoul(length_text), kMaxRequestBytes);
  }
  body = std::move(rest);
  char buffer[4096];
  while (body.size() < length) {
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, length - body.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    body.append(buffer, static_cast<size_t>(got));
  }
  body.resize(length);
  return true;
}

void Server::note(const std::string& text) {
  if (log_ == nullptr) return;
  const std::string line = "# " + text + "\n";
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::fwrite(line.data(), 1, line.size(), log_);
  std::fflush(log_);
}

void Server::log_request(const std::string& request) {
  if (log_ == nullptr) return;
  std::string line = escape_for_log(request) + "\n";
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::fwrite(line.data(), 1, line.size(), log_);
  // Tests read the log while the simulator runs.
  std::fflush(log_);
}

// Applies --close and --silent; true when the request gets no answer at all.
bool Server::withhold_answer(int fd, Stage stage) {
  if (options_.close_early.has(stage)) return true;
  if (options_.silent.has(stage)) {
    wait_for_peer_close(fd, kForever);
    return true;
  }
  return false;
}

void Server::answer_login_page(int fd, const std::string& parameters) {
  bool version2 = query_param(parameters, "version").value_or("") == "2";
  auto logout = query_param(parameters, "logout");
  if (logout && *logout != "0") {
    answer_logout(fd, parameters, version2);
  } else if (auto response = query_param(parameters, "response")) {
    answer_login(fd, parameters, *response, version2);
  } else {
    answer_challenge(fd, version2);
  }
}

void Server::answer_challenge(int fd, bool version2) {
  if (withhold_answer(fd, Stage::challenge)) return;
  if (dropped_ && options_.slow_login_after_drop_ms > 0)
    std::this_thread::sleep_for(milliseconds(options_.slow_login_after_drop_ms));
  if (options_.no_tag.has(Stage::challenge)) {
    send_login_reply(fd, session_info_without_tags());
  } else {
    send_login_reply(fd, session_info_xml(state_.challenge(version2, RouterState::Clock::now())));
  }
}

void Server::answer_login(int fd, const std::string& parameters, const std::string& response,
                          bool version2) {
  if (withhold_answer(fd, Stage::login)) return;
  if (options_.no_tag.has(Stage::login)) {
    send_login_reply(fd, session_info_without_tags());
    return;
  }
  std::string username = query_param(parameters, "username").value_or("");
  send_login_reply(
      fd, session_info_xml(state_.login(username, response, version2, RouterState::Clock::now())));
}

void Server::answer_logout(int fd, const std::string& parameters, bool version2) {
  std::string sid = query_param(parameters, "sid").value_or("");
  send_login_reply(fd, session_info_xml(state_.logout(sid, version2, RouterState::Clock::now())));
}

void Server::send_login_reply(int fd, const std::string& xml) {
  std::string reply = kLoginHeader + xml;
  if (options_.reply_split == 0) {
    send_all(fd, reply.data(), reply.size());
  } else {
    set_nodelay(fd);
    for (size_t at = 0; at < reply.size(); at += options_.reply_split) {
      if (at > 0) std::this_thread::sleep_for(milliseconds(options_.split_pause_ms));
      if (!send_all(fd, reply.data() + at, std::min(options_.reply_split, reply.size() - at)))
        return;
    }
  }
  finish(fd);
}

void Server::answer_capture(Fd& connection, const std::string& query) {
  int fd = connection.get();
  if (withhold_answer(fd, Stage::capture)) return;
  auto sid = query_param(query, "sid");
  if (!sid || !state_.session_open(*sid)) {
    send_all(fd, kForbidden, sizeof kForbidden - 1);
    finish(fd);
    return;
  }
  CapturePlan plan = plan_capture(options_, query);
  // The first capture reply is the one that --drop-capture, --stall-capture or
  // --cut-capture cuts.
  const bool drop = options_.drop_capture && !dropped_.exchange(true);
  const bool stall = options_.stall_capture && !stalled_.exchange(true);
  const bool cut = options_.cut_capture && !cut_.exchange(true);
  const bool relinked = options_.link_after_drop && !drop && dropped_;
  if (relinked) plan.format.link_type = *options_.link_after_drop;
  if (drop || stall || cut) {
    const uint64_t at = drop ? *options_.drop_capture
                        : stall ? *options_.stall_capture
                                : *options_.cut_capture;
    plan.cut_body = std::min(plan.cut_body.value_or(UINT64_MAX), at);
  }
  if (!plan.capture_status.empty()) {
    const std::string refusal = "HTTP/1.0 " + plan.capture_status +
                                "\r\nContent-Type: text/html\r\n\r\n<html>refused</html>";
    send_all(fd, refusal.data(), refusal.size());
    finish(fd);
    return;
  }

  std::string header = kCaptureHeader;
  if (options_.header_pad) header += "X-Pad: " + std::string(*options_.header_pad, 'a') + "\r\n";
  header += "\r\n";

  bool sent;
  uint64_t body_bytes = 0;
  std::chrono::steady_clock::duration elapsed{};
  if (body_is_plain(options_) && plan.stream == nullptr && !drop && !stall && !cut && !relinked) {
    BodyDump dump(options_.dump_body_file, dump_owner_);
    // MSG_MORE holds the header back until the body's first bytes can go with it.
    sent = send_counted(fd, header.data(), header.size(), MSG_MORE) == header.size();
    auto start = std::chrono::steady_clock::now();
    bool recorded = false;
    if (sent) sent = send_plain_body(fd, dump, plan, body_bytes, recorded);
    elapsed = std::chrono::steady_clock::now() - start;
    if (!recorded) dump_plain_body(dump, body_bytes);
  } else {
    std::vector<uint64_t> cuts = options_.cuts;
    if (options_.header_cut) cuts.push_back(header.size() - 4 + *options_.header_cut);
    SegmentWriter writer(fd, cuts, kCutPause);
    BodyDump dump(options_.dump_body_file, dump_owner_);
    // The header stays in the writer's batch, so that it leaves with the first body bytes.
    sent = writer.write(header);
    auto start = std::chrono::steady_clock::now();
    if (sent) sent = send_body(writer, dump, plan) && writer.flush();
    elapsed = std::chrono::steady_clock::now() - start;
    body_bytes = writer.written() - std::min<uint64_t>(writer.written(), header.size());
  }
  if (options_.report_rate) report_rate(body_bytes, elapsed);
  if (!sent) return;
  if (drop) {
    wait_until_delivered(fd, kDeliveryStall);
    note("drop: capture reset after " + std::to_string(body_bytes) + " body bytes");
    reset_connection(std::move(connection));
    if (options_.down_for > 0) {
      g_go_down = true;
      wake_accept_loop();
    }
    return;
  }
  if (cut) note("cut: capture closed after " + std::to_string(body_bytes) + " body bytes");
  if (stall) {
    note("stall: capture stalled after " + std::to_string(body_bytes) + " body bytes");
    wait_for_peer_close(fd, std::chrono::hours(24));
    note("stall: the client closed the stalled capture");
    return;
  }
  if (options_.reset_body) {
    // Everything sent must have reached the client before the reset, or the kernel
    // would throw away the last bytes instead of delivering them.
    wait_until_delivered(fd, kDeliveryStall);
  }
  if (options_.hold_ms > 0) std::this_thread::sleep_for(milliseconds(options_.hold_ms));
  if (options_.reset_body) {
    reset_connection(std::move(connection));
    capture_completed();
    return;
  }
  ::shutdown(fd, SHUT_WR);
  capture_completed();
  wait_for_peer_close(fd, kLingerLimit);
}

// Sends the capture body, honouring the cut and --reset-body; false when the client
// went away.
bool Server::send_body(SegmentWriter& writer, BodyDump& dump, const CapturePlan& plan) {
  uint64_t left =
      std::min(plan.cut_body.value_or(UINT64_MAX), options_.reset_body.value_or(UINT64_MAX));
  auto emit = [&](const char* data, size_t size) {
    size = static_cast<size_t>(std::min<uint64_t>(size, left));
    left -= size;
    dump.write(data, size);
    return writer.write(data, size);
  };

  if (!options_.pcap_file.empty() && plan.stream == nullptr) {
    std::ifstream in(options_.pcap_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "router-sim: cannot open %s: %s\n", options_.pcap_file.c_str(),
                   std::strerror(errno));
      return false;
    }
    std::string chunk(kBodyBatchBytes, '\0');
    while (left > 0 && in) {
      in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
      if (!emit(chunk.data(), static_cast<size_t>(in.gcount()))) return false;
    }
    return true;
  }

  PcapGenerator generator(plan.frame_size, options_.body_crlf, plan.format);
  std::string batch = generator.global_header();
  std::chrono::steady_clock::time_point start;
  if (options_.live) {
    // Routers send the file header at once, whenever the first packet comes.
    start = live_clock_.join();
    struct Leave {
      LiveClock& clock;
      ~Leave() { clock.leave(); }
    };
    Leave leave{live_clock_};
    if (!emit(batch.data(), batch.size()) || !writer.flush()) return false;
    batch.clear();
    for (uint64_t i = 0; i < plan.packets && left > 0; ++i) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(generator.time_offset_ns(i)));
      generator.append_packet(i, batch);
      if (!emit(batch.data(), batch.size()) || !writer.flush()) return false;
      batch.clear();
    }
    return true;
  }
  start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < plan.packets && batch.size() < left; ++i) {
    if (plan.rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / plan.rate));
    }
    generator.append_packet(i, batch);
    if (plan.rate > 0 || batch.size() >= kBodyBatchBytes) {
      if (!emit(batch.data(), batch.size())) return false;
      batch.clear();
      // A paced packet must reach the client now, not when the batch would fill.
      if (plan.rate > 0 && !writer.flush()) return false;
    }
  }
  return emit(batch.data(), batch.size());
}

// Sends the whole body with as few copies as the kernel allows; `sent` counts what went
// out. A regular file or a prebuilt capture is recorded afterwards by dump_plain_body, so
// that writing the file does not slow the sending down; anything else is recorded as it
// goes, and `recorded` says so.
bool Server::send_plain_body(int fd, BodyDump& dump, const CapturePlan& plan, uint64_t& sent,
                             bool& recorded) {
  recorded = false;
  if (!options_.pcap_file.empty()) {
    Fd file(::open(options_.pcap_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      std::fprintf(stderr, "router-sim: cannot open %s: %s\n", options_.pcap_file.c_str(),
                   std::strerror(errno));
      return false;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode))
      return send_file(fd, file.get(), sent);
  } else if (!prebuilt_body_.empty()) {
    sent = send_counted(fd, prebuilt_body_.data(), prebuilt_body_.size());
    return sent == prebuilt_body_.size();
  }
  // A pipe can be read only once, so its bytes are recorded on the way through.
  recorded = true;
  SegmentWriter writer(fd, {}, kCutPause);
  bool ok = send_body(writer, dump, plan) && writer.flush();
  sent = writer.written();
  return ok;
}

void Server::dump_plain_body(BodyDump& dump, uint64_t sent) {
  if (!dump.active()) return;
  if (options_.pcap_file.empty()) {
    dump.write(prebuilt_body_.data(), static_cast<size_t>(sent));
    return;
  }
  Fd file(::open(options_.pcap_file.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<char> buffer(kBodyBatchBytes);
  uint64_t copied = 0;
  while (file && copied < sent) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), sent - copied));
    ssize_t got = ::read(file.get(), buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    dump.write(buffer.data(), static_cast<size_t>(got));
    copied += static_cast<uint64_t>(got);
  }
}

void Server::report_rate(uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  double rate = seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
  std::fprintf(stderr, "sent %llu body bytes in %.6f s (%.1f MB/s)\n",
               static_cast<unsigned long long>(bytes), seconds, rate);
}

void Server::capture_completed() {
  if (options_.captures > 0 && ++captures_completed_ == options_.captures) {
    g_stop = true;
    wake_accept_loop();
  }
}

bool install_signal_handlers() {
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // A client that disappears mid-reply must cost that connection only.
  return ::sigaction(SIGTERM, &stop, nullptr) == 0 && ::sigaction(SIGINT, &stop, nullptr) == 0 &&
         ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

}  // namespace

int run_server(const Options& options) {
  std::string prebuilt_body;
  if (options.pcap_file.empty()) {
    uint64_t record = PcapGenerator(options.packet_size, options.body_crlf).record_size();
    bool cheap = options.packets <= kPrebuiltBodyLimit / record;
    if (cheap || options.preload) {
      try {
        prebuilt_body =
            PcapGenerator(options.packet_size, options.body_crlf).whole_capture(options.packets);
        warm_for_sending(prebuilt_body);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "router-sim: cannot build the capture of %llu packets in memory: %s\n",
                     static_cast<unsigned long long>(options.packets), e.what());
        return 1;
      }
    }
  }
  FILE* log = nullptr;
  if (!options.log_file.empty()) {
    log = std::fopen(options.log_file.c_str(), "a");
    if (log == nullptr) {
      std::fprintf(stderr, "router-sim: cannot open %s: %s\n", options.log_file.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "router-sim: cannot create pipe: %s\n", std::strerror(errno));
    return 1;
  }
  Fd wake_read(wake[0]);
  g_wake_fd = wake[1];
  if (!install_signal_handlers()) {
    std::fprintf(stderr, "router-sim: cannot install signal handlers: %s\n", std::strerror(errno));
    return 1;
  }

  std::string error;
  Fd listener = open_listener(options.listen_address, options.port, error);
  if (!listener) {
    std::fprintf(stderr, "router-sim: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<TlsFront> tls;
  if (options.tls) {
    tls = TlsFront::create(options, error);
    if (!tls) {
      std::fprintf(stderr, "router-sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("certificate sha256 %s\n", tls->fingerprint().c_str());
  }
  std::printf("listening on %s\n", local_endpoint(listener.get()).c_str());
  std::fflush(stdout);

  // Connection threads may outlive this function (a silent one waits for its client
  // indefinitely), so the state they share is deliberately never freed.
  auto* server = new Server(options, std::move(prebuilt_body), log);

  for (;;) {
    pollfd watched[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "router-sim: poll failed: %s\n", std::strerror(errno));
      return 1;
    }
    if (watched[1].revents != 0) {
      char drained[64];
      ssize_t ignored = ::read(wake_read.get(), drained, sizeof drained);
      (void)ignored;
      if (g_stop) return 0;
      if (g_go_down.exchange(false)) {
        // A reboot: nothing listens for a while (connection attempts are refused), and
        // the router that comes back knows no session.
        const std::string endpoint = local_endpoint(listener.get());
        const auto port =
            static_cast<uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
        listener = Fd();
        server->note("down: refusing connections for " + std::to_string(options.down_for) + " s");
        pollfd stop = {wake_read.get(), POLLIN, 0};
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(options.down_for);
        while (!g_stop && std::chrono::steady_clock::now() < until) {
          const auto left =
              std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
          if (::poll(&stop, 1, static_cast<int>(left.count()) + 1) > 0) {
            ssize_t got = ::read(wake_read.get(), drained, sizeof drained);
            (void)got;
          }
        }
        if (g_stop) return 0;
        server->forget_sessions();
        listener = open_listener(options.listen_address, port, error);
        if (!listener) {
          std::fprintf(stderr, "router-sim: cannot listen again on %s: %s\n", endpoint.c_str(),
                       error.c_str());
          return 1;
        }
        server->note("up: every session forgotten");
      }
      continue;
    }
    if (watched[0].revents == 0) continue;

    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(milliseconds(50));
      continue;
    }
    if (tls) {
      tls->accept(
          std::move(connection), [server](Fd fd) { server->serve(std::move(fd)); },
          [server](const std::string& text) { server->note(text); });
      continue;
    }
    try {
      std::thread([server](Fd fd) { server->serve(std::move(fd)); }, std::move(connection))
          .detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "router-sim: cannot start a connection thread: %s\n", e.what());
    }
  }
}

}  // namespace router_sim
