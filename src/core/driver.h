// The capture run, once for every front end: login, capture start, sink, relay, logout.
//
// The driver prints nothing and makes no system call of its own: the front end gives it
// the channel to the router, the sink factory and the platform's hooks, hears its
// events, and turns the result into text. Each step is a function of its own, so that
// a retry around capture start and relay, or several captures in one run, are loops
// over them rather than a second copy of the run.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/relay.h"
#include "core/session.h"
#include "core/several.h"

namespace capsiphon::driver {

// The step that decided how the run ended.
enum class step {
  login,    // the login failed (result::login says how)
  capture,  // the capture request could not be sent (result::error says why)
  sink,     // there was no sink to write to (result::error says why; "" after an interrupt)
  relay,    // the relay ran and ended as result::relay says
};

struct result {
  driver::step ended_in = step::login;
  session::result login = session::result::ok;
  relay::outcome relay;    // when ended_in is relay
  std::string error;       // the failing side's own text (capture, sink)
  bool logged_in = false;  // a session was opened (and has been logged out again)
  // With several captures: those that ended with an error (each reported as it ended).
  std::size_t failed_captures = 0;
  // A resumed capture could not go on (relay ending write_failed): the reason, which
  // completes "error - ".
  std::string stopped;
};

// Makes the sink once the capture has started: creates or opens the pipe and waits for
// its reader. Null when there is none, with the reason in `why` ("" when the run was
// interrupted first).
class sink_factory {
 public:
  virtual ~sink_factory() = default;
  virtual std::unique_ptr<relay::sink> open(std::string& why) = 0;
};

// What the front end hears besides the session's own reports; with several captures
// also each capture's chunks and ending (several::listener).
class events : public session::reporter, public several::listener {
 public:
  // The network is needed from now on (after the password has been found usable).
  // False stops the run; the front end has said why.
  virtual bool network_needed() { return true; }
  // How the run ended, while the sink is still open and before the logout.
  virtual void ended(const result&) {}
  // Resuming: the capture failed (`reason`), and the driver waits `seconds` (in units of
  // the base wait) before it logs in again and restarts it.
  virtual void resume_wait(const std::string& /*reason*/, int /*seconds*/) {}
  // Resuming: the restarted capture's stream flows, `gap_s` seconds after it failed.
  virtual void resumed(unsigned /*gap_s*/) {}
};

// What the driver asks of the operating system: plain functions, so that tests and
// fuzzers can stand in for them.
struct platform {
  // The key derivation, the block-time wait and the interrupt check of the login (see
  // session::login_options).
  std::string (*pbkdf2)(const std::string& password, const std::string& salt, unsigned iterations,
                        bool (*stop)()) = nullptr;
  bool (*pause)(int ms) = nullptr;  // null: a block time is reported, not waited out
  bool (*interrupted)() = nullptr;
  // The relay's one wait over both ends; null: each end's own wait.
  std::unique_ptr<relay::waiter> (*waiter_for)(relay::source&, relay::sink&) = nullptr;
  // The run is past its interruptible part: the logout must still reach the router.
  void (*finishing)() = nullptr;
};

// Resuming a capture whose connection fails (a receive error, a reset, a connection that
// keepalive found dead): after a wait, a new login and the same capture request, its
// records follow on in the same output. An orderly close still ends the capture.
struct resume_settings {
  bool on = false;
  int base_wait_ms = 1000;  // the first wait; then 2, 4, 8, 16 and 30 times as long
  // Sleeps `ms` milliseconds; false when the run was interrupted meanwhile. Required when on.
  bool (*pause)(int ms) = nullptr;
  // The output is pcapng (a new interface when the router's stream header changes);
  // otherwise pcap, which ends at such a change.
  bool pcapng = false;
  std::string address;  // the router's address as given, for the pcapng interface's text
};

struct options {
  std::string user;  // empty: the user the router preselects
  std::string password;
  std::string query;  // the capture query
  relay::settings relay;
  int reply_timeout_ms = session::reply_timeout_ms;  // each login reply's wait
  int logout_reply_ms = 1000;
  driver::platform platform;
  resume_settings resume;
};

// Runs the capture: logs in over `router`, starts the capture, opens the sink, relays,
// and logs out over `quiet` (a channel that bounds its connection time and reports
// nothing) whenever a session was opened, also after an interrupt. `progress` hears the
// relay's chunks.
result run(session::channel& router, session::channel& quiet, sink_factory& sinks, events& report,
           relay::observer& progress, const options& o);

// What a run with several captures needs besides `options` (whose query it ignores).
struct several_options {
  std::vector<std::string> queries;  // one capture each, in this order
  std::string address;               // the router's address as given, without the user
  several::settings how;
  several::wait_function wait = nullptr;  // required
};

// The options of several captures of the router at `address` as the user gave it (a user
// in front is left out), received in reads of `read_size`; `merge_wait` is the setting
// CAPSIPHON_MERGE_WAIT_MS, when set. The front end adds the wait.
several_options several_for(std::vector<std::string> queries, const std::string& address,
                            std::size_t read_size, const std::optional<std::string>& merge_wait);

// Runs several captures with one login: starts each, reads every reply's header and pcap
// file header, and only when none was refused opens the sink and writes one pcapng
// stream into it, merged by time (see several::capture_set). A refused capture
// (ended_in capture, error "refused") or one whose request could not be sent
// (ended_in capture) ends the run before the sink; one that fails later ends alone.
// The ending goes to `report.ended` as for run(); result::relay tells how the merged
// stream ended.
result run_several(session::channel& router, session::channel& quiet, sink_factory& sinks,
                   events& report, const options& o, const several_options& s);

}  // namespace capsiphon::driver
