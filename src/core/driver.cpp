// The capture run, once for every front end: login, capture start, sink, relay, logout.
#include "core/driver.h"

#include <chrono>

#include "core/resume.h"
#include "core/router_address.h"
#include "core/session_text.h"
#include "version.h"

namespace capsiphon::driver {
namespace {

// The router session this run opened; logged out when the object goes, whatever ended
// the run.
class open_session {
 public:
  open_session(session::channel& quiet, const options& o) : quiet_(quiet), o_(o) {}
  ~open_session() {
    if (sid_.empty()) return;
    if (o_.platform.finishing != nullptr) o_.platform.finishing();
    session::logout(quiet_, sid_, o_.logout_reply_ms);
  }
  open_session(const open_session&) = delete;
  open_session& operator=(const open_session&) = delete;

  void opened(std::string sid) { sid_ = std::move(sid); }
  // The session went with a dropped connection (the router may have rebooted): no logout
  // is owed for it.
  void forget() { sid_.clear(); }
  const std::string& sid() const { return sid_; }

 private:
  session::channel& quiet_;
  const options& o_;
  std::string sid_;
};

session::result log_in(session::channel& router, events& report, const options& o,
                       open_session& session) {
  session::login_options login;
  login.user = o.user;
  login.password = o.password;
  login.pbkdf2 = o.platform.pbkdf2;
  login.pause = o.platform.pause;
  login.interrupted = o.platform.interrupted;
  login.reply_timeout_ms = o.reply_timeout_ms;
  const session::login_result got = session::login(router, login, report);
  if (got.how == session::result::ok) session.opened(got.sid);
  return got.how;
}

// What every run begins with: the password's check (a password that cannot be converted
// is refused before anything is started), the network, the login. False when the run
// ended there; `out` says how, and the front end has been told.
bool begin(session::channel& router, events& report, const options& o, open_session& session,
           result& out) {
  if (!session::password_usable(o.password)) {
    report.password_unusable();
    out.login = session::result::password_unusable;
  } else if (!report.network_needed()) {
    out.login = session::result::not_sent;
  } else {
    out.login = log_in(router, report, o, session);
    out.logged_in = out.login == session::result::ok;
    if (out.logged_in) return true;
  }
  report.ended(out);
  return false;
}

// Why a login during a resume failed, for the line before the next wait.
std::string login_failure(session::result how) {
  switch (how) {
    case session::result::not_sent:
      return "the router cannot be reached";
    case session::result::refused:
      return "the router refused the login";
    case session::result::blocked:
      return "the router blocks logins";
    default:
      return "the login failed";
  }
}

// Why a restarted capture's reply was no stream, for the line before the next wait; ""
// when the relay's ending is no failed attempt.
std::string restart_failure(const relay::outcome& relayed) {
  switch (relayed.how) {
    case relay::ending::refused:
      return "capture refused: " + relayed.detail;
    case relay::ending::header_cut:
      return "the router closed the capture before its header ended";
    case relay::ending::header_endless:
      return "the router's capture header did not end";
    default:
      return "";
  }
}

// The relay of a capture that is resumed when its connection fails: whole records only,
// through resume::whole_records, and after a failure a wait, a new login and the same
// capture request, again and again, until the router closes the stream, the reader
// leaves, the output cannot go on, or an interrupt.
void resumed_relay(session::channel& router, std::unique_ptr<session::connection> stream,
                   relay::sink& sink, events& report, relay::observer& progress, const options& o,
                   open_session& session, result& out) {
  using clock = std::chrono::steady_clock;
  const std::size_t at = o.resume.address.rfind('@');
  resume::whole_records records(
      sink,
      o.resume.pcapng ? resume::whole_records::form::pcapng : resume::whole_records::form::pcap,
      version,
      {several::interface_name(o.query),
       (at == std::string::npos ? o.resume.address : o.resume.address.substr(at + 1)) + " " +
           o.query});
  relay::settings how = o.relay;
  how.move = false;  // the records are read, so the body cannot bypass the program
  out.ended_in = step::relay;
  clock::time_point dropped;
  unsigned attempt = 0;  // failed attempts since the stream last flowed
  for (bool first = true;; first = false) {
    {
      session::capture_source source(*stream);
      std::unique_ptr<relay::waiter> waits =
          o.platform.waiter_for != nullptr ? o.platform.waiter_for(source, sink)
                                           : std::make_unique<relay::separate_waits>(source, sink);
      out.relay = relay::run(source, records, *waits, how, progress);
    }
    stream.reset();
    if (records.stopped()) {
      out.stopped = records.why();
      return;
    }
    if (out.relay.how != relay::ending::receive_failed) {
      const std::string failed = first ? "" : restart_failure(out.relay);
      if (failed.empty()) return;
      out.relay.detail = failed;  // a restart that failed: wait and try again below
    }

    // The connection failed: from here on the stream has a gap, which counts from the
    // failure after the stream last flowed.
    if (first || records.flowing()) {
      dropped = clock::now();
      attempt = 0;
    }
    session.forget();
    std::string reason = out.relay.how == relay::ending::receive_failed
                             ? "error receiving: " + out.relay.detail
                             : out.relay.detail;
    for (; !stream; ++attempt) {
      const int units = resume::wait_units(attempt);
      report.resume_wait(reason, units);
      if (!o.resume.pause(units * o.resume.base_wait_ms)) {
        out.relay = relay::outcome{};
        out.relay.how = relay::ending::interrupted;
        return;
      }
      const session::result login = log_in(router, report, o, session);
      if (login == session::result::interrupted) {
        out.relay = relay::outcome{};
        out.relay.how = relay::ending::interrupted;
        return;
      }
      if (login != session::result::ok) {
        reason = login_failure(login);
        continue;
      }
      stream = session::start_capture(router, o.query, session.sid(), report);
      if (!stream) reason = "the capture request could not be sent";
    }
    records.restart([&report, dropped] {
      const auto gap = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - dropped);
      const auto seconds = static_cast<unsigned>(gap.count());
      report.resumed(seconds);
      return seconds;
    });
  }
}

// One capture: the request, the sink, the relay. Several captures in a run, or a retry
// after a drop, repeat this with the same session.
void capture(session::channel& router, sink_factory& sinks, events& report,
             relay::observer& progress, const options& o, open_session& session, result& out) {
  std::unique_ptr<session::connection> stream =
      session::start_capture(router, o.query, session.sid(), report);
  if (!stream) {
    out.ended_in = step::capture;
    report.ended(out);
    return;
  }
  std::unique_ptr<relay::sink> sink = sinks.open(out.error);
  if (!sink) {
    out.ended_in = step::sink;
    report.ended(out);
    return;
  }
  if (o.resume.on) {
    resumed_relay(router, std::move(stream), *sink, report, progress, o, session, out);
    report.ended(out);
    return;
  }
  session::capture_source source(*stream);
  std::unique_ptr<relay::waiter> waits =
      o.platform.waiter_for != nullptr ? o.platform.waiter_for(source, *sink)
                                       : std::make_unique<relay::separate_waits>(source, *sink);
  out.ended_in = step::relay;
  out.relay = relay::run(source, *sink, *waits, o.relay, progress);
  // The sink is still open while the front end tells how the relay ended: Wireshark
  // collects an extcap's standard error when its pipe closes.
  report.ended(out);
}

}  // namespace

result run(session::channel& router, session::channel& quiet, sink_factory& sinks, events& report,
           relay::observer& progress, const options& o) {
  result out;
  open_session session(quiet, o);
  if (!begin(router, report, o, session, out)) return out;
  capture(router, sinks, report, progress, o, session, out);
  return out;
}

result run_several(session::channel& router, session::channel& quiet, sink_factory& sinks,
                   events& report, const options& o, const several_options& s) {
  result out;
  open_session session(quiet, o);
  if (!begin(router, report, o, session, out)) return out;

  std::vector<std::unique_ptr<session::connection>> streams;
  std::vector<several::interface_text> texts;
  for (const std::string& query : s.queries) {
    std::unique_ptr<session::connection> stream =
        session::start_capture(router, query, session.sid(), report);
    if (!stream) {
      out.ended_in = step::capture;
      report.ended(out);
      return out;
    }
    streams.push_back(std::move(stream));
    texts.push_back({several::interface_name(query), s.address + " " + query});
  }
  several::settings how = s.how;
  if (o.resume.on) {
    // Each capture resumes on its own, with a login of its own; the others go on.
    how.resume_base_ms = o.resume.base_wait_ms;
    how.restart = [&](std::size_t index, std::string& why) {
      std::unique_ptr<session::connection> stream;
      const session::result login = log_in(router, report, o, session);
      if (login != session::result::ok)
        why = login_failure(login);
      else if (!(stream = session::start_capture(router, s.queries[index], session.sid(), report)))
        why = "the capture request could not be sent";
      return stream;
    };
  }
  several::capture_set captures(std::move(streams), std::move(texts), std::move(how), s.wait,
                                report);
  switch (captures.start()) {
    case several::capture_set::start_result::refused:
      out.ended_in = step::capture;
      out.error = "refused";
      out.failed_captures = captures.failed();
      report.ended(out);
      return out;
    case several::capture_set::start_result::interrupted:
      out.ended_in = step::sink;
      out.failed_captures = captures.failed();
      report.ended(out);
      return out;
    case several::capture_set::start_result::none_left:
      out.ended_in = step::relay;
      out.failed_captures = captures.failed();
      report.ended(out);
      return out;
    case several::capture_set::start_result::ready:
      break;
  }
  std::unique_ptr<relay::sink> sink = sinks.open(out.error);
  if (!sink) {
    out.ended_in = step::sink;
    out.failed_captures = captures.failed();
    report.ended(out);
    return out;
  }
  out.ended_in = step::relay;
  out.relay = captures.run(*sink);
  out.failed_captures = captures.failed();
  report.ended(out);
  return out;
}

several_options several_for(std::vector<std::string> queries, const std::string& address,
                            std::size_t read_size, const std::optional<std::string>& merge_wait) {
  several_options s;
  s.queries = std::move(queries);
  s.address = session::address_without_user(address);
  s.how.read_size = read_size;
  s.how.version = version;
  s.how.merge.wait_ms = merge_wait_ms(merge_wait, s.how.merge.wait_ms);
  return s;
}

}  // namespace capsiphon::driver
