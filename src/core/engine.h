// The capture engine: every run, from one capture to many, plain or over TLS, resuming or
// not, in one loop.
//
// Each capture is a state machine: its capture request (sent, with the login before it,
// by a job beside the loop), its reply's header, its stream's pcap file header, its
// stream, and, when resuming, a wait before it is started again. One loop drives them
// all: it waits once for whatever any of them waits on (their connections, the sink, the
// job, the interrupt, the next timer), then lets each take what has come, so that nothing
// one capture does holds up the bytes of another. Logins and capture requests wait for
// the router, and a login may ask for seconds of key derivation: they run as a job on a
// worker, which the loop waits on like any other event, and captures that need a new
// login at the same time share one. The output's form is chosen once per run
// (capture_output.h). One place decides the order of a run, and one place logs out every
// session that the run opened and that is still in use or was not lost to a failure.
//
// The engine prints nothing and makes no system call of its own: the front end gives it
// the router's channels, the sink and the environment (the one wait, the worker, the
// clock), hears its events, and turns the result into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/capture_output.h"
#include "core/merge.h"
#include "core/relay.h"
#include "core/session.h"

namespace capsiphon::engine {

// The step that decided how the run ended.
enum class step {
  login,    // the login failed (result::login says how)
  capture,  // a capture request could not be sent, or the router refused one of several
  sink,     // there was no sink to write to (result::error says why; "" after an interrupt)
  relay,    // the stream ran and ended as result::relay says
};

struct result {
  engine::step ended_in = step::login;
  session::result login = session::result::ok;
  // How the stream ended (when ended_in is relay): one capture's own ending, or, with
  // several, how the merged stream ended (each capture's own is told as it ended).
  relay::outcome relay;
  std::string error;  // the sink's reason (sink); "refused" (capture, a refused one of several)
  bool logged_in = false;           // a session was opened (and has been logged out again)
  std::size_t failed_captures = 0;  // with several: those that ended with an error
  // The output could not go on (a resumed pcap stream with another header, a stream that
  // is not pcap): the reason, which completes "error - ".
  std::string stopped;
};

// How one of several captures ended.
struct capture_end {
  // closed (the router closed it, or its stream was not pcap: see not_pcap), refused,
  // header_cut, header_endless or receive_failed.
  relay::ending how = relay::ending::closed;
  bool not_pcap = false;  // the stream is not pcap; `detail` completes "... is not pcap: "
  std::string detail;     // the status line, the system's text, or why it is not pcap
};

// What the front end hears, always on the loop's thread, in the order it happens. The
// session's reports come from the jobs too (a capture started again logs in again).
// Captures are named by their position in the queries, from 0.
class events : public session::reporter {
 public:
  // The network is needed from now on (after the password has been found usable).
  // False stops the run; the front end has said why.
  virtual bool network_needed() { return true; }
  // For every chunk received: its size, the position of its first body byte (-1 while the
  // reply's header lasts, 0 after the chunk in which it ended) and the capture's bytes
  // received so far in this reply, header included. A receive is told as the slices of
  // settings::chunk_size that receives of that size would have taken.
  virtual void chunk(std::size_t /*capture*/, std::size_t /*received*/, int /*start*/,
                     std::int64_t /*total*/) {}
  // The loop is about to wait.
  virtual void idle() {}
  // The stream begins to flow into the sink.
  virtual void running() {}
  // Resuming: capture `capture` failed (`reason`); it is started again in `units` times
  // the base wait, while the others go on.
  virtual void capture_waiting(std::size_t /*capture*/, const std::string& /*reason*/,
                               int /*units*/) {}
  // Resuming: the capture's stream flows again, `gap_s` seconds after it failed.
  virtual void capture_resumed(std::size_t /*capture*/, unsigned /*gap_s*/) {}
  // With several captures: how one ended (each is told once).
  virtual void capture_ended(std::size_t /*capture*/, const capture_end&) {}
  // How the run ended, while the sink is still open and before the logout.
  virtual void ended(const result&) {}
};

// Makes the sink once the stream can begin (one capture: once its request is out;
// several: once every stream header has come). Null when there is none, with the reason
// in `why` ("" when the run was interrupted first).
class sink_factory {
 public:
  virtual ~sink_factory() = default;
  virtual std::unique_ptr<relay::sink> open(std::string& why) = 0;
};

// What the loop waits for at once.
struct watch {
  std::vector<session::connection*> readable;  // connections whose data the loop wants
  relay::sink* sink = nullptr;  // the sink, whose reader leaving always ends the wait
  bool room = false;            // and whose room to write ends it too
  bool job = false;             // news from the job beside the loop
  bool interrupt = true;        // an interrupt ends it (not while a job is let finish)
};

enum class woke {
  ready,        // something may have happened: the loop looks at everything
  timed_out,    // the time passed first
  interrupted,  // the run was interrupted
  reader_gone,  // the sink's reader has left
  failed,       // the wait itself failed; `code` of wait() has the system's error
};

// What the engine asks of the operating system.
class environment {
 public:
  virtual ~environment() = default;
  // Milliseconds from any steady origin.
  virtual std::uint64_t now_ms() = 0;
  // The one wait, at most `timeout_ms` (negative: no limit).
  virtual woke wait(const watch& what, int timeout_ms, int& code) = 0;
  // Starts `work` beside the loop, one job at a time. What it reports through the reporter
  // it is given reaches the loop through news(); the loop's wait wakes for each report
  // and for the job's end.
  virtual void start_job(std::function<void(session::reporter&)> work) = 0;
  // Hands what the job has reported since the last call to `to`, on the caller's thread;
  // true once the job has ended and everything it reported has been handed over (what it
  // wrote is then the loop's to read).
  virtual bool news(session::reporter& to) = 0;
  // The run is past its interruptible part: the logouts must still reach the router.
  virtual void finishing() = 0;
};

struct settings {
  std::vector<std::string> queries;  // one capture each, in this order
  // The router's address as the user gave it, without a user in front: the interfaces'
  // descriptions say "<address> <query>".
  std::string address;
  // The login's user, password, key derivation, interrupt check and reply wait; its
  // `pause` waits out a block time (null: the block is reported, not waited out).
  session::login_options login;
  output::form form = output::form::unchanged;
  bool resume = false;
  int resume_base_ms = 1000;          // the first wait; then 2, 4, 8, 16 and 30 times as long
  std::size_t read_size = 64 * 1024;  // the most taken per receive
  std::size_t chunk_size = 0;         // the slices events::chunk tells of; 0: each receive
  // The unchanged form: once the header is past, the body goes through the sink's
  // move_from() where it can (one capture only: the move waits for both ends itself).
  bool move = false;
  // A reply header that has not ended after this many bytes, or a header or pcap file
  // header that has not come this long after the request, ends the attempt: a real
  // router sends both at once.
  std::size_t header_limit = 64 * 1024;
  int header_timeout_ms = 30000;
  merge_limits merge;
  std::size_t output_limit = 256 * 1024;  // the most output held for the sink
  std::string version;                    // the pcapng section header's "capsiphon <version>"
  int logout_reply_ms = 1000;
};

// The most captures one run takes: the one wait of every system watches them all.
inline constexpr std::size_t max_captures = 60;

// Runs the captures: logs in over `router`, starts them, opens the sink, moves their
// streams into it until they end, the reader leaves, the output cannot go on, or an
// interrupt, and logs out over `quiet` (a channel that bounds its connection time and
// reports nothing) every session that is still in use or was not lost to a failure.
result run(session::channel& router, session::channel& quiet, sink_factory& sinks, environment& env,
           events& hear, const settings& s);

}  // namespace capsiphon::engine
