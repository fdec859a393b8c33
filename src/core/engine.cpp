// The capture engine: every capture a state machine, all of them driven by one loop.
#include "core/engine.h"

#include <algorithm>
#include <utility>

#include "core/header_scan.h"
#include "core/resume.h"
#include "core/session_text.h"

namespace capsiphon::engine {
namespace {

// Captures whose next attempts are due this close together share one login.
constexpr std::uint64_t shared_login_window_ms = 200;

enum class phase {
  requested,    // its capture request (with the login before it) is a job's
  header,       // the request is out: the reply's header comes
  file_header,  // the reply said 200: its pcap file header comes (the record forms)
  streaming,    // its stream flows
  waiting,      // resuming: it waits for its next attempt
  ended,        // it has ended for good
};

struct capture {
  std::string query;
  phase at = phase::requested;
  std::unique_ptr<session::connection> connection;
  std::size_t session = 0;  // the session its stream belongs to
  header_scan header;
  status_line status;
  std::int64_t received = 0;   // bytes of this reply, header included
  std::uint64_t deadline = 0;  // when its header (and file header) must have come
  pcap_reader reader;
  // Several captures: the body that came before the stream began (the sink waits for
  // every stream header), read as records once it has.
  std::string early;
  bool accepted = false;   // a reply of it said 200: once the stream runs, it may resume
  bool restarted = false;  // this attempt started it again after a failure
  bool delivered = false;  // records came in this attempt
  // Resuming: the failed attempts since the stream last delivered, when the next is due,
  // and since when the stream has had its gap.
  unsigned attempts = 0;
  std::uint64_t due = 0;
  std::uint64_t dropped = 0;
  std::string comment;  // for its next packet
};

// A session the run opened, and the captures whose streams belong to it.
struct session_use {
  std::string sid;
  std::size_t users = 0;
  // Its last capture failed with it (the router may have rebooted): no logout is owed.
  bool lost = false;
};

// The work of a job: the login, then the capture requests. The worker writes the results;
// the loop reads them once the job has ended.
struct job_work {
  bool first = false;
  std::vector<std::size_t> captures;
  session::result login = session::result::ok;
  std::string sid;
  std::vector<std::unique_ptr<session::connection>> connections;
  std::vector<session::send_failure> failures;
};

// Why a login during a restart failed, for the line before the next wait.
std::string login_failure(session::result how) {
  switch (how) {
    case session::result::not_sent:
      return "the router cannot be reached";
    case session::result::refused:
      return "the router refused the login";
    case session::result::blocked:
      return "the router blocks logins";
    case session::result::no_answer:
      return "the router did not answer the login";
    default:
      return "the login failed";
  }
}

class loop {
 public:
  loop(session::channel& router, session::channel& quiet, sink_factory& sinks, environment& env,
       events& hear, const settings& s)
      : router_(router),
        quiet_(quiet),
        sinks_(sinks),
        env_(env),
        hear_(hear),
        s_(s),
        buffer_(new char[s.read_size]) {
    std::vector<output::interface_text> texts;
    for (const std::string& query : s.queries) {
      captures_.emplace_back();
      captures_.back().query = query;
      texts.push_back({output::interface_name(query), s.address + " " + query});
    }
    out_ = std::make_unique<output::writer>(s.form, std::move(texts), s.version, s.merge);
  }

  result run();

 private:
  bool several() const { return captures_.size() > 1; }
  // The output holds back the routers: one capture's stream waits in its socket while a
  // read's worth waits for the sink (as a relay holds one read); merged streams wait while
  // the output or the merge is over its limit.
  bool output_full() const {
    if (s_.form != output::form::pcapng) return out_->ready() > 0;
    return out_->ready() >= s_.output_limit || out_->waiting_bytes() > s_.merge.bytes;
  }
  // Whether the loop takes what capture `c` receives: its reply's head always, its stream
  // once the sink is there (before, several captures' streams wait in their sockets).
  bool reading(const capture& c) const {
    return c.at == phase::header || c.at == phase::file_header ||
           (c.at == phase::streaming && (sink_ != nullptr || !several()));
  }
  bool records() const { return s_.form != output::form::unchanged; }
  std::uint64_t now() { return env_.now_ms(); }

  void start_job(std::vector<std::size_t> which, bool first);
  bool job_running() const { return job_ != nullptr; }
  void take_job_news();
  void job_ended();
  bool first_job_ended(job_work& work);

  bool open_sink();
  bool all_started() const;
  bool begin_stream_when_ready();
  bool read_captures();
  bool write_until_over();
  void receive(std::size_t i);
  void take_chunks(std::size_t i, const char* data, std::size_t size);
  void take_early(std::size_t i, const char* data, std::size_t size);
  void take_body(std::size_t i, const char* data, std::size_t size);
  void take_records(std::size_t i);
  void stream_ended(std::size_t i);
  void check_deadlines();
  void start_due();

  // Capture `i`'s attempt failed: it waits for its next one when it may resume, or ends.
  void fail(std::size_t i, const capture_end& how, const std::string& reason);
  void end(std::size_t i, const capture_end& how);
  void leave_session(capture& c, bool failed);
  void stop(relay::ending how, const relay::io_result& r = {});
  void write_out();
  bool move_body();
  void wait();
  void log_out();

  session::channel& router_;
  session::channel& quiet_;
  sink_factory& sinks_;
  environment& env_;
  events& hear_;
  const settings& s_;
  std::unique_ptr<char[]> buffer_;
  std::vector<capture> captures_;
  std::vector<session_use> sessions_;
  std::unique_ptr<output::writer> out_;
  std::unique_ptr<job_work> job_;
  std::unique_ptr<relay::sink> sink_;
  bool want_room_ = false;
  bool moving_ = false;  // the unchanged body goes through the sink's move_from
  bool stopping_ = false;
  bool refused_ = false;  // the router refused one of several captures before the stream
  result result_;
};

void loop::start_job(std::vector<std::size_t> which, bool first) {
  job_ = std::make_unique<job_work>();
  job_->first = first;
  job_->captures = std::move(which);
  std::vector<std::string> queries;
  for (std::size_t i : job_->captures) {
    captures_[i].at = phase::requested;
    queries.push_back(captures_[i].query);
  }
  job_work* work = job_.get();
  session::channel* router = &router_;
  const session::login_options login = s_.login;
  env_.start_job([work, router, login, queries](session::reporter& report) {
    const session::login_result got = session::login(*router, login, report);
    work->login = got.how;
    work->sid = got.sid;
    if (got.how != session::result::ok) return;
    for (const std::string& query : queries) {
      session::send_failure failed;
      work->connections.push_back(session::start_capture(*router, query, got.sid, report, failed));
      work->failures.push_back(failed);
      // The first start stops at the first capture that cannot be requested.
      if (work->first && !work->connections.back()) return;
    }
  });
}

void loop::take_job_news() {
  if (job_ && env_.news(hear_)) job_ended();
}

// The first job decides whether the run goes on; a restart's job decides each capture's.
bool loop::first_job_ended(job_work& work) {
  result_.login = work.login;
  if (work.login != session::result::ok) {
    result_.ended_in = step::login;
    return false;
  }
  result_.logged_in = true;
  sessions_.push_back({work.sid, 0, false});
  for (std::size_t k = 0; k < work.connections.size(); ++k) {
    if (!work.connections[k]) {
      result_.ended_in = step::capture;
      return false;
    }
  }
  return true;
}

void loop::job_ended() {
  std::unique_ptr<job_work> work = std::move(job_);
  if (work->first) {
    if (!first_job_ended(*work)) {
      stopping_ = true;
      return;
    }
  } else if (work->login == session::result::interrupted) {
    stop(relay::ending::interrupted);
    return;
  } else if (work->login != session::result::ok) {
    for (std::size_t i : work->captures) fail(i, {}, login_failure(work->login));
    return;
  } else {
    sessions_.push_back({work->sid, 0, false});
  }
  const std::size_t session = sessions_.size() - 1;
  const std::uint64_t t = now();
  for (std::size_t k = 0; k < work->captures.size(); ++k) {
    const std::size_t i = work->captures[k];
    capture& c = captures_[i];
    if (k >= work->connections.size() || !work->connections[k]) {
      fail(i, {}, "the capture request could not be sent");
      continue;
    }
    c.connection = std::move(work->connections[k]);
    c.session = session;
    ++sessions_[session].users;
    c.at = phase::header;
    c.header = header_scan();
    c.status = status_line();
    c.reader = pcap_reader();
    c.received = 0;
    c.delivered = false;
    c.restarted = !work->first;
    c.deadline = t + static_cast<std::uint64_t>(s_.header_timeout_ms);
  }
  // A session whose every capture request failed went with the failure.
  if (sessions_[session].users == 0) sessions_[session].lost = true;
}

bool loop::open_sink() {
  hear_.idle();
  sink_ = sinks_.open(result_.error);
  if (!sink_) {
    result_.ended_in = step::sink;
    return false;
  }
  result_.ended_in = step::relay;
  // Several captures: what came before is read now. Their stream headers first, so that
  // the interfaces follow the queries' order (a capture that ended before gets none).
  std::vector<std::string> early(captures_.size());
  for (std::size_t i = 0; i < captures_.size(); ++i) {
    capture& c = captures_[i];
    early[i] = std::move(c.early);
    c.early.clear();
    if (c.at != phase::streaming || early[i].empty()) continue;
    c.reader.feed(early[i].data(), early[i].size());
    if (c.reader.next() == pcap_reader::item::header) out_->stream_header(i, c.reader.header());
  }
  out_->start();
  hear_.running();
  for (std::size_t i = 0; i < captures_.size(); ++i)
    if (!early[i].empty() && captures_[i].at == phase::streaming) take_records(i);
  return true;
}

// Several captures: every one has its stream header, or has ended.
bool loop::all_started() const {
  return std::all_of(captures_.begin(), captures_.end(), [](const capture& c) {
    return c.at == phase::streaming || c.at == phase::ended;
  });
}

// The capture's stream no longer belongs to its session. `failed`: its connection failed
// and the capture waits to log in again; a session whose last stream went so may have gone
// with a router that rebooted, and no logout is owed for it.
void loop::leave_session(capture& c, bool failed) {
  session_use& used = sessions_[c.session];
  if (used.users > 0 && --used.users == 0 && failed) used.lost = true;
}

void loop::end(std::size_t i, const capture_end& how) {
  capture& c = captures_[i];
  if (c.at == phase::ended) return;
  const bool failed = how.not_pcap || how.how != relay::ending::closed;
  if (c.connection) leave_session(c, false);
  c.connection.reset();
  c.at = phase::ended;
  out_->capture_ended(i);
  if (failed) ++result_.failed_captures;
  if (several()) {
    hear_.capture_ended(i, how);
    if (!sink_ && how.how == relay::ending::refused) refused_ = true;
    return;
  }
  // One capture: its ending is the run's.
  if (how.not_pcap) {
    result_.stopped = "the capture stream is not pcap: " + how.detail;
    result_.relay.how = relay::ending::write_failed;
  } else {
    result_.relay.how = how.how;
    result_.relay.detail = how.detail;
  }
}

void loop::fail(std::size_t i, const capture_end& how, const std::string& reason) {
  capture& c = captures_[i];
  const bool resumable = s_.resume && c.accepted && sink_ != nullptr;
  if (!resumable) {
    end(i, how);
    return;
  }
  if (c.connection) leave_session(c, true);
  c.connection.reset();
  const std::uint64_t t = now();
  // The gap counts from the failure after the stream last delivered; attempts that
  // failed since make the waits grow.
  if (!c.restarted || c.delivered) {
    c.dropped = t;
    c.attempts = 0;
  }
  c.at = phase::waiting;
  c.restarted = true;
  c.delivered = false;
  const int units = resume::wait_units(c.attempts++);
  c.due = t + static_cast<std::uint64_t>(units) * static_cast<std::uint64_t>(s_.resume_base_ms);
  hear_.capture_waiting(i, reason, units);
}

void loop::stop(relay::ending how, const relay::io_result& r) {
  if (stopping_) return;
  stopping_ = true;
  // Stopped before the stream began (an interrupt while several captures start): there
  // was no sink to write to.
  if (!sink_ && result_.logged_in) result_.ended_in = step::sink;
  result_.relay.how = how;
  result_.relay.code = r.code;
  if (how == relay::ending::write_failed) result_.relay.detail = sink_ ? sink_->error() : "";
  result_.relay.unwritten = static_cast<std::int64_t>(out_->ready() + out_->waiting_bytes());
}

// The chunks of one receive as the front end hears them, the header scanned through them.
void loop::take_chunks(std::size_t i, const char* data, std::size_t size) {
  capture& c = captures_[i];
  const std::size_t slice = s_.chunk_size == 0 ? size : s_.chunk_size;
  std::size_t body_from = c.header.done() ? 0 : size;
  for (std::size_t at = 0; at < size;) {
    const std::size_t piece = std::min(slice, size - at);
    int start = 0;
    if (!c.header.done()) {
      c.status.feed(data + at, piece);
      start = c.header.feed(data + at, piece);
      if (start != -1) body_from = at + static_cast<std::size_t>(start);
    }
    c.received += static_cast<std::int64_t>(piece);
    if (!several()) result_.relay.received = c.received;
    hear_.chunk(i, piece, start, c.received);
    at += piece;
    if (c.status.complete() && !c.status.ok()) {
      const capture_end refused{relay::ending::refused, false, c.status.text()};
      if (c.restarted)
        fail(i, refused, "capture refused: " + c.status.text());
      else
        end(i, refused);
      return;
    }
    if (!c.header.done() && static_cast<std::size_t>(c.received) > s_.header_limit) {
      if (c.restarted)
        fail(i, {relay::ending::header_endless, false, ""},
             "the router's capture header did not end");
      else
        end(i, {relay::ending::header_endless, false, ""});
      return;
    }
  }
  if (!c.header.done()) return;
  if (c.at == phase::header) {
    c.accepted = true;
    c.at = records() ? phase::file_header : phase::streaming;
  }
  if (body_from < size) take_body(i, data + body_from, size - body_from);
}

// Several captures before the stream began: the body waits, and only its file header is
// read, so that the interfaces are numbered in the order of the queries.
void loop::take_early(std::size_t i, const char* data, std::size_t size) {
  capture& c = captures_[i];
  c.early.append(data, size);
  if (c.at != phase::file_header || c.early.size() < sizeof(pcap_file_header::raw)) return;
  pcap_reader probe;
  probe.feed(c.early.data(), sizeof(pcap_file_header::raw));
  if (probe.next() != pcap_reader::item::header) {
    end(i, {relay::ending::closed, true, probe.error()});
    return;
  }
  c.at = phase::streaming;
}

void loop::take_body(std::size_t i, const char* data, std::size_t size) {
  if (several() && !sink_) {
    take_early(i, data, size);
    return;
  }
  if (!records()) {
    // The unchanged form writes straight from the receive while nothing waits before it.
    if (sink_ && out_->ready() == 0 && !stopping_) {
      const relay::io_result put = sink_->write(data, size);
      if (put.status == relay::step::done) {
        result_.relay.written += static_cast<std::int64_t>(put.count);
        data += put.count;
        size -= put.count;
      }
      out_->body(data, size);
      if (put.status != relay::step::done && put.status != relay::step::would_block)
        stop(put.status == relay::step::reader_gone   ? relay::ending::reader_gone
             : put.status == relay::step::interrupted ? relay::ending::interrupted
                                                      : relay::ending::write_failed,
             put);
      return;
    }
    out_->body(data, size);
    return;
  }
  captures_[i].reader.feed(data, size);
  take_records(i);
}

void loop::take_records(std::size_t i) {
  capture& c = captures_[i];
  const std::uint64_t arrived = now();  // the merge's time for every record of this receive
  for (;;) {
    switch (c.reader.next()) {
      case pcap_reader::item::need_more:
        return;
      case pcap_reader::item::header: {
        if (!out_->stream_header(i, c.reader.header())) {
          result_.stopped = out_->stopped();
          stop(relay::ending::write_failed);
          return;
        }
        c.at = phase::streaming;
        if (c.restarted) {
          const auto gap = static_cast<unsigned>((arrived - c.dropped) / 1000);
          if (s_.form == output::form::pcapng)
            c.comment = "capture resumed after a gap of " + std::to_string(gap) + " s";
          hear_.capture_resumed(i, gap);
        }
        continue;
      }
      case pcap_reader::item::record:
        c.delivered = true;
        out_->record(i, c.reader.record(), c.comment, arrived);
        c.comment.clear();
        continue;
      case pcap_reader::item::error:
        end(i, {relay::ending::closed, true, c.reader.error()});
        return;
    }
  }
}

// The router closed capture `i`'s connection in order.
void loop::stream_ended(std::size_t i) {
  capture& c = captures_[i];
  if (!c.header.done()) {
    const capture_end cut{relay::ending::header_cut, false, ""};
    if (c.restarted)
      fail(i, cut, "the router closed the capture before its header ended");
    else
      end(i, cut);
    return;
  }
  if (!records() || c.reader.pending() == 0) {
    if (records() && !c.reader.has_header() && several())
      end(i, {relay::ending::closed, true, "the stream ended before its file header"});
    else
      end(i, {relay::ending::closed, false, ""});
    return;
  }
  // A router that stops its capture ends after a whole record: a stream cut inside one
  // (or inside its file header) was cut, by a proxy or a router that dropped it, and is
  // resumed like a reset. Without resuming, the cut record is left out.
  const std::string cut =
      c.reader.has_header()
          ? "the stream ended " + std::to_string(c.reader.pending()) + " bytes into a record"
          : "the stream ended before its file header";
  if (s_.resume && c.accepted && sink_)
    fail(i, {relay::ending::receive_failed, false, cut}, "error receiving: " + cut);
  else if (several())
    end(i, {relay::ending::closed, true, cut});
  else
    end(i, {relay::ending::closed, false, ""});
}

void loop::receive(std::size_t i) {
  capture& c = captures_[i];
  const long got = c.connection->receive(buffer_.get(), s_.read_size, 0);
  if (got > 0) {
    take_chunks(i, buffer_.get(), static_cast<std::size_t>(got));
    return;
  }
  switch (got) {
    case session::timed_out:
      return;
    case session::closed:
      stream_ended(i);
      return;
    case session::interrupted:
      stop(relay::ending::interrupted);
      return;
    default: {
      const std::string why = c.connection->error();
      fail(i, {relay::ending::receive_failed, false, why}, "error receiving: " + why);
      return;
    }
  }
}

void loop::check_deadlines() {
  const std::uint64_t t = now();
  for (std::size_t i = 0; i < captures_.size(); ++i) {
    capture& c = captures_[i];
    if ((c.at != phase::header && c.at != phase::file_header) || t < c.deadline) continue;
    if (c.at == phase::header) {
      const capture_end endless{relay::ending::header_endless, false, ""};
      if (c.restarted)
        fail(i, endless, "the router's capture header did not end");
      else
        end(i, endless);
      continue;
    }
    const std::string late =
        "its file header did not come within " + std::to_string(s_.header_timeout_ms / 1000) + " s";
    if (c.restarted)
      fail(i, {relay::ending::receive_failed, false, late}, "the capture stream stalled: " + late);
    else
      end(i, {relay::ending::closed, true, late});
  }
}

// Starts the attempts that are due, all in one job with one login.
void loop::start_due() {
  if (job_running() || stopping_) return;
  const std::uint64_t t = now();
  bool due = false;
  for (const capture& c : captures_) due = due || (c.at == phase::waiting && c.due <= t);
  if (!due) return;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < captures_.size(); ++i) {
    const capture& c = captures_[i];
    if (c.at == phase::waiting && c.due <= t + shared_login_window_ms) which.push_back(i);
  }
  start_job(std::move(which), false);
}

void loop::write_out() {
  out_->take(now(), s_.output_limit);
  want_room_ = false;
  while (!stopping_ && out_->ready() > 0) {
    const relay::io_result put = sink_->write(out_->data(), out_->ready());
    switch (put.status) {
      case relay::step::done:
        out_->consume(put.count);
        result_.relay.written += static_cast<std::int64_t>(put.count);
        out_->take(now(), s_.output_limit);
        continue;
      case relay::step::would_block:
        want_room_ = true;
        return;
      case relay::step::reader_gone:
        stop(relay::ending::reader_gone, put);
        return;
      case relay::step::interrupted:
        stop(relay::ending::interrupted, put);
        return;
      default:
        stop(relay::ending::write_failed, put);
        return;
    }
  }
}

// The unchanged form of one capture: the body bypasses the program where the sink can take
// it so. False when it cannot; the run is over otherwise.
bool loop::move_body() {
  capture& c = captures_.front();
  const int from = c.connection->descriptor();
  if (from < 0) return false;
  for (;;) {
    const relay::io_result moved = sink_->move_from(from, s_.read_size);
    switch (moved.status) {
      case relay::step::unsupported:
        return false;
      case relay::step::done:
        c.received += static_cast<std::int64_t>(moved.count);
        result_.relay.received = c.received;
        result_.relay.written += static_cast<std::int64_t>(moved.count);
        hear_.chunk(0, moved.count, 0, c.received);
        continue;
      case relay::step::end:
        end(0, {relay::ending::closed, false, ""});
        return true;
      case relay::step::interrupted:
        stop(relay::ending::interrupted);
        return true;
      case relay::step::reader_gone:
        stop(relay::ending::reader_gone);
        return true;
      default:
        if (moved.at == relay::side::source) {
          end(0, {relay::ending::receive_failed, false, sink_->error()});
          result_.relay.code = moved.code;
        } else {
          stop(relay::ending::write_failed, moved);
        }
        return true;
    }
  }
}

void loop::wait() {
  watch what;
  const std::uint64_t t = now();
  std::uint64_t until = UINT64_MAX;
  const bool full = output_full();
  for (const capture& c : captures_) {
    if (c.at == phase::header || c.at == phase::file_header) until = std::min(until, c.deadline);
    if (c.at == phase::waiting && !job_running()) until = std::min(until, c.due);
    if (!reading(c) || (full && sink_)) continue;
    what.readable.push_back(c.connection.get());
  }
  if (sink_ && !full) {
    if (const std::optional<std::uint64_t> due = out_->deadline()) until = std::min(until, *due);
  }
  if (sink_) {
    // A sink with a clock of its own (files switched by time) acts on time, also while
    // nothing comes.
    if (const int due = sink_->due_in_ms(); due >= 0)
      until = std::min(until, t + static_cast<std::uint64_t>(due));
  }
  what.sink = sink_.get();
  what.room = want_room_;
  what.job = job_running();
  const int timeout = until == UINT64_MAX ? -1
                      : until <= t        ? 0
                                   : static_cast<int>(std::min<std::uint64_t>(until - t, 1 << 30));
  hear_.idle();
  int code = 0;
  switch (env_.wait(what, timeout, code)) {
    case woke::interrupted:
      stop(relay::ending::interrupted);
      return;
    case woke::reader_gone:
      stop(relay::ending::reader_gone);
      return;
    case woke::failed:
      stop(relay::ending::write_failed, {relay::step::failed, 0, relay::side::sink, code});
      result_.relay.detail = "the wait failed";
      return;
    default:
      return;
  }
}

void loop::log_out() {
  for (const session_use& used : sessions_)
    if (!used.lost) session::logout(quiet_, used.sid, s_.logout_reply_ms);
}

// The sink opens once the stream can begin: for one capture as soon as its request is out,
// for several once every stream header has come (so that a refusal is known first). False
// when the run ends here.
bool loop::begin_stream_when_ready() {
  if (sink_ || !result_.logged_in || job_running()) return true;
  if (!several()) return captures_.front().at == phase::requested || open_sink();
  if (!all_started()) return true;
  if (std::none_of(captures_.begin(), captures_.end(),
                   [](const capture& c) { return c.at == phase::streaming; })) {
    // Every capture ended before its stream began.
    result_.ended_in = step::relay;
    return false;
  }
  return open_sink();
}

// One receive from each capture that the loop reads; true when any of them brought bytes.
bool loop::read_captures() {
  bool active = false;
  for (std::size_t i = 0; i < captures_.size() && !stopping_; ++i) {
    capture& c = captures_[i];
    if (!reading(c)) continue;
    if (sink_ && output_full()) break;
    const std::int64_t before = c.received;
    receive(i);
    active = active || captures_[i].received != before;
  }
  return active;
}

// Writes what the output holds; false when the run is over (every capture has ended and
// everything has gone, or the stream stopped).
bool loop::write_until_over() {
  if (sink_ && !sink_->tick()) {
    stop(relay::ending::write_failed);
    return false;
  }
  if (!sink_) {
    return !(result_.logged_in &&
             std::all_of(captures_.begin(), captures_.end(),
                         [](const capture& c) { return c.at == phase::ended; }));
  }
  write_out();
  if (stopping_) return false;
  if (!records() && !several() && s_.move && !moving_ && captures_.front().at == phase::streaming &&
      out_->ready() == 0) {
    moving_ = true;
    if (move_body()) return false;
  }
  if (std::all_of(captures_.begin(), captures_.end(),
                  [](const capture& c) { return c.at == phase::ended; }) &&
      out_->drained()) {
    if (several()) result_.relay.how = relay::ending::closed;
    stopping_ = true;
    return false;
  }
  return true;
}

result loop::run() {
  if (!session::password_usable(s_.login.password)) {
    hear_.password_unusable();
    result_.login = session::result::password_unusable;
    hear_.ended(result_);
    return result_;
  }
  if (!hear_.network_needed()) {
    result_.login = session::result::not_sent;
    hear_.ended(result_);
    return result_;
  }
  std::vector<std::size_t> all(captures_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  start_job(all, true);

  while (!stopping_) {
    take_job_news();
    if (stopping_ || !begin_stream_when_ready()) break;
    const bool active = read_captures();
    if (stopping_) break;
    check_deadlines();
    if (refused_) {
      // A refused one of several captures ends the run before the sink, as the router's
      // answer to a request.
      result_.ended_in = step::capture;
      result_.error = "refused";
      break;
    }
    if (!begin_stream_when_ready() || !write_until_over()) break;
    start_due();
    if (!active) wait();
  }

  // A job under way ends before the logout (an interrupt ends its waits): the sessions it
  // opened are logged out too.
  while (job_) {
    if (env_.news(hear_)) {
      std::unique_ptr<job_work> work = std::move(job_);
      if (work->login == session::result::ok) {
        if (work->first) {
          result_.login = session::result::ok;
          result_.logged_in = true;
        }
        sessions_.push_back({work->sid, 0, false});
      } else if (work->first) {
        result_.login = work->login;
      }
      break;
    }
    watch what;
    what.job = true;
    what.interrupt = false;
    int code = 0;
    env_.wait(what, -1, code);
  }
  hear_.ended(result_);
  // The sink goes (Wireshark collects an extcap's last words as its pipe closes), then the
  // captures' connections: the logouts may need what they held.
  sink_.reset();
  for (capture& c : captures_) c.connection.reset();
  if (!sessions_.empty()) {
    env_.finishing();
    log_out();
  }
  return result_;
}

}  // namespace

result run(session::channel& router, session::channel& quiet, sink_factory& sinks, environment& env,
           events& hear, const settings& s) {
  loop l(router, quiet, sinks, env, hear, s);
  return l.run();
}

}  // namespace capsiphon::engine
