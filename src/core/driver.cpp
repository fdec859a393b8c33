// The capture run, once for every front end: login, capture start, sink, relay, logout.
#include "core/driver.h"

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

// One capture: the request, the sink, the relay. Several captures in a run, or a retry
// after a drop, repeat this with the same session.
void capture(session::channel& router, sink_factory& sinks, events& report,
             relay::observer& progress, const options& o, const std::string& sid, result& out) {
  std::unique_ptr<session::connection> stream =
      session::start_capture(router, o.query, sid, report);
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
  capture(router, sinks, report, progress, o, session.sid(), out);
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
  several::capture_set captures(std::move(streams), std::move(texts), s.how, s.wait, report);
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
