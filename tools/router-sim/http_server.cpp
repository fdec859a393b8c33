// The router's web server: accepts connections and answers each on its own thread.
#include "http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "http_request.h"
#include "login.h"
#include "pcap_stream.h"
#include "socket_io.h"

namespace router_sim {
namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr size_t kBodyBatchBytes = 256 * 1024;
constexpr milliseconds kSplitPause{100};
constexpr milliseconds kCutPause{60};
constexpr milliseconds kLingerLimit{1000};
constexpr milliseconds kForever{-1};

const char kLoginHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n";
const char kCaptureHeader[] =
    "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n";
const char kForbidden[] = "HTTP/1.0 403 Forbidden\r\n\r\n";
const char kNotFound[] = "HTTP/1.0 404 Not Found\r\n\r\n";

// Write end of the pipe that wakes the accept loop, for the signal handler and for
// the connection that completes the last expected capture.
int g_wake_fd = -1;

void wake_accept_loop() {
  int saved = errno;
  char byte = 'x';
  ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  (void)ignored;
  errno = saved;
}

void on_stop_signal(int) { wake_accept_loop(); }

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

 private:
  std::unique_lock<std::mutex> lock_;
  FILE* file_ = nullptr;
};

class Server {
 public:
  Server(const Options& options, std::unique_ptr<LoginScheme> scheme, FILE* log)
      : options_(options), scheme_(std::move(scheme)), log_(log) {}

  void serve(Fd connection);

 private:
  bool read_request(int fd, std::string& request);
  void log_request(const std::string& request);
  bool withhold_answer(int fd, Stage stage);
  void answer_challenge(int fd);
  void answer_login(int fd, const std::string& query, const std::string& response);
  void send_login_reply(int fd, const std::string& xml);
  void answer_capture(int fd, const std::string& query);
  bool send_body(SegmentWriter& writer, BodyDump& dump);
  void capture_completed();

  const Options& options_;
  std::unique_ptr<LoginScheme> scheme_;
  FILE* log_;
  std::mutex log_mutex_;
  std::mutex dump_owner_;
  std::atomic<uint64_t> captures_completed_{0};
};

void Server::serve(Fd connection) {
  int fd = connection.get();
  std::string request;
  bool complete = read_request(fd, request);
  if (!request.empty()) log_request(request);
  if (!complete) return;

  RequestLine line;
  if (parse_request_line(request, line) && line.method == "GET") {
    if (line.path == "/login_sid.lua") {
      if (auto response = query_param(line.query, "response")) {
        answer_login(fd, line.query, *response);
      } else {
        answer_challenge(fd);
      }
      return;
    }
    if (line.path == "/cgi-bin/capture_notimeout") {
      answer_capture(fd, line.query);
      return;
    }
  }
  send_all(fd, kNotFound, sizeof kNotFound - 1);
  finish(fd);
}

// Reads through the blank line that ends the header; `request` keeps exactly that much.
// Returns false when the client stopped sending before it, `request` then holding what came.
bool Server::read_request(int fd, std::string& request) {
  char buffer[4096];
  while (request.size() < kMaxRequestBytes) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    request.append(buffer, static_cast<size_t>(got));
    size_t end = find_header_end(request);
    if (end != std::string::npos) {
      request.resize(end);
      return true;
    }
  }
  return false;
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

void Server::answer_challenge(int fd) {
  if (withhold_answer(fd, Stage::challenge)) return;
  if (options_.no_tag.has(Stage::challenge)) {
    send_login_reply(fd, session_info_without_tags());
  } else {
    send_login_reply(fd, session_info_xml(kNoSession, scheme_->challenge()));
  }
}

void Server::answer_login(int fd, const std::string& query, const std::string& response) {
  if (withhold_answer(fd, Stage::login)) return;
  if (options_.no_tag.has(Stage::login)) {
    send_login_reply(fd, session_info_without_tags());
    return;
  }
  std::string username = query_param(query, "username").value_or("");
  bool granted = scheme_->accepts(response) && user_accepted(options_.username, username);
  send_login_reply(fd, session_info_xml(granted ? options_.sid : kNoSession, scheme_->challenge()));
}

void Server::send_login_reply(int fd, const std::string& xml) {
  std::string reply = kLoginHeader + xml;
  if (options_.reply_split == 0) {
    send_all(fd, reply.data(), reply.size());
  } else {
    set_nodelay(fd);
    for (size_t at = 0; at < reply.size(); at += options_.reply_split) {
      if (at > 0) std::this_thread::sleep_for(kSplitPause);
      if (!send_all(fd, reply.data() + at, std::min(options_.reply_split, reply.size() - at)))
        return;
    }
  }
  finish(fd);
}

void Server::answer_capture(int fd, const std::string& query) {
  if (withhold_answer(fd, Stage::capture)) return;
  auto sid = query_param(query, "sid");
  if (!sid || *sid != options_.sid) {
    send_all(fd, kForbidden, sizeof kForbidden - 1);
    finish(fd);
    return;
  }

  std::string header = kCaptureHeader;
  if (options_.header_pad) header += "X-Pad: " + std::string(*options_.header_pad, 'a') + "\r\n";
  header += "\r\n";
  std::vector<uint64_t> cuts = options_.cuts;
  if (options_.header_cut) cuts.push_back(header.size() - 4 + *options_.header_cut);

  SegmentWriter writer(fd, cuts, kCutPause);
  bool sent;
  {
    BodyDump dump(options_.dump_body_file, dump_owner_);
    sent = writer.write(header) && send_body(writer, dump) && writer.flush();
  }
  if (!sent) return;
  if (options_.hold_ms > 0) std::this_thread::sleep_for(milliseconds(options_.hold_ms));
  ::shutdown(fd, SHUT_WR);
  capture_completed();
  wait_for_peer_close(fd, kLingerLimit);
}

// Sends the capture body, honouring --cut-body; false when the client went away.
bool Server::send_body(SegmentWriter& writer, BodyDump& dump) {
  uint64_t left = options_.cut_body.value_or(UINT64_MAX);
  auto emit = [&](const char* data, size_t size) {
    size = static_cast<size_t>(std::min<uint64_t>(size, left));
    left -= size;
    dump.write(data, size);
    return writer.write(data, size);
  };

  if (!options_.pcap_file.empty()) {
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

  PcapGenerator generator(options_.packet_size, options_.body_crlf);
  std::string batch = PcapGenerator::global_header();
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < options_.packets && batch.size() < left; ++i) {
    if (options_.rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / options_.rate));
    }
    generator.append_packet(i, batch);
    if (options_.rate > 0 || batch.size() >= kBodyBatchBytes) {
      if (!emit(batch.data(), batch.size())) return false;
      batch.clear();
      // A paced packet must reach the client now, not when the batch would fill.
      if (options_.rate > 0 && !writer.flush()) return false;
    }
  }
  return emit(batch.data(), batch.size());
}

void Server::capture_completed() {
  if (options_.captures > 0 && ++captures_completed_ == options_.captures) wake_accept_loop();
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
  std::unique_ptr<LoginScheme> scheme =
      make_login_scheme(options.scheme, options.challenge, options.password);
  if (!scheme) {
    std::fprintf(stderr, "router-sim: unknown login scheme %s\n", options.scheme.c_str());
    return 2;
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
  std::printf("listening on %s\n", local_endpoint(listener.get()).c_str());
  std::fflush(stdout);

  // Connection threads may outlive this function (a silent one waits for its client
  // indefinitely), so the state they share is deliberately never freed.
  auto* server = new Server(options, std::move(scheme), log);

  for (;;) {
    pollfd watched[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "router-sim: poll failed: %s\n", std::strerror(errno));
      return 1;
    }
    if (watched[1].revents != 0) return 0;
    if (watched[0].revents == 0) continue;

    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(milliseconds(50));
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
