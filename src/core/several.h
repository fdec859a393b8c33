// Several captures of one session, merged by time into one pcapng stream.
//
// The single capture's relay carries the router's body unchanged; with several captures
// each body is read as pcap, every record becomes an Enhanced Packet Block of the
// capture's interface, and the merge puts the blocks into timestamp order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/header_scan.h"
#include "core/merge.h"
#include "core/pcap_reader.h"
#include "core/relay.h"
#include "core/session.h"

namespace capsiphon::several {

// How one capture ended.
struct capture_end {
  // closed (the router closed it, or its stream was not pcap: see not_pcap), refused,
  // header_cut, header_endless or receive_failed.
  relay::ending how = relay::ending::closed;
  bool not_pcap = false;  // the stream is not pcap; `detail` completes "... is not pcap: "
  std::string detail;     // the status line, the system's text, or why it is not pcap
};

// What the front end hears of the captures, each named by its position in the queries
// (from 0).
class listener {
 public:
  virtual ~listener() = default;
  // Like relay::observer::chunk, for capture `index`.
  virtual void chunk(std::size_t /*index*/, std::size_t /*received*/, int /*start*/,
                     std::int64_t /*total*/) {}
  // The run is about to wait.
  virtual void idle() {}
  virtual void capture_ended(std::size_t /*index*/, const capture_end&) {}
  // Resuming: capture `index` failed (`reason`); it is started again in `seconds` (in units
  // of the base wait), while the others go on.
  virtual void capture_resume_wait(std::size_t /*index*/, const std::string& /*reason*/,
                                   int /*seconds*/) {}
  // Resuming: capture `index` flows again, `gap_s` seconds after it failed.
  virtual void capture_resumed(std::size_t /*index*/, unsigned /*gap_s*/) {}
};

// Starts capture `index` again (a new login and the same query): its connection with the
// reply unread, or null with the reason in `why`.
using restart_function =
    std::function<std::unique_ptr<session::connection>(std::size_t index, std::string& why)>;

// The one wait over every capture connection, the sink and the interrupt: until one of
// `sources` (null entries are not watched) has something to receive, `sink` (when not
// null) has room (when `room`) or has lost its reader, an interrupt, or `timeout_ms`
// (negative: no limit). Returns done, would_block (the time passed), reader_gone,
// interrupted or failed (with its side). A `done` may be spurious: the caller tries
// each source without waiting.
using wait_function = relay::io_result (*)(const std::vector<relay::source*>& sources,
                                           relay::sink* sink, bool room, int timeout_ms);

struct settings {
  std::size_t read_size = 512;  // the most bytes taken per receive
  // Every capture's reply header and pcap file header must have come this long after the
  // requests; routers send both at once.
  int start_timeout_ms = 5000;
  merge_limits merge;
  std::string version;  // the section header's shb_userappl: "capsiphon <version>"
  // The most pcapng output held for the sink before the merge is asked for more.
  std::size_t output_limit = 256 * 1024;
  // Resuming, once the stream runs: a capture whose connection fails (or whose restart
  // fails) waits 1, 2, 4, 8, 16, 30, ... times `resume_base_ms`, then is started again
  // with this; its first packet after the gap says so in its comment, and a new pcap
  // header becomes a new interface. Unset: a failed capture ends.
  restart_function restart;
  int resume_base_ms = 1000;
};

// A capture's interface in the pcapng stream.
struct interface_text {
  std::string name;         // if_name
  std::string description;  // if_description
};

// The if_name for a capture query: the value of `ifaceorminor` or `iface`, else the whole query.
std::string interface_name(const std::string& query);

class capture_set {
 public:
  // `streams` are the capture connections with their replies unread, in query order.
  capture_set(std::vector<std::unique_ptr<session::connection>> streams,
              std::vector<interface_text> texts, settings how, wait_function wait, listener& hear);
  ~capture_set();
  capture_set(const capture_set&) = delete;
  capture_set& operator=(const capture_set&) = delete;

  enum class start_result {
    ready,        // at least one capture has its pcap file header; run() may follow
    refused,      // the router refused a capture: the run must stop
    none_left,    // every capture ended before its pcap file header
    interrupted,  // the run was interrupted
  };
  // Reads every reply's header and the pcap file header behind it, so that a refusal
  // is known before any pipe is made. A capture whose header is bad or late ends here
  // (the listener hears it) and gets no interface.
  start_result start();

  // Writes the pcapng stream into `to` until every capture has ended and all it sent has
  // gone out (closed), the reader leaves, writing fails, or an interrupt.
  relay::outcome run(relay::sink& to);

  // Captures that ended otherwise than by the router closing them after a good stream.
  std::size_t failed() const { return failed_; }

 private:
  struct capture;
  // Receives once from capture `i` without waiting; false when it has ended (the
  // listener has heard how) or nothing was there, `interrupted` set on an interrupt.
  bool receive(std::size_t i, bool& interrupted);
  void end(std::size_t i, capture_end how);
  // Resuming: capture `i` failed; it waits for its next attempt.
  void drop(std::size_t i, const std::string& reason);
  // Resuming: the attempts that are due; returns the earliest time still to come.
  std::optional<std::uint64_t> restart_due(std::uint64_t now);
  void take_records(std::size_t i, std::uint64_t now_ms);
  std::uint64_t now_ms() const;

  std::vector<std::unique_ptr<capture>> captures_;
  settings how_;
  wait_function wait_;
  listener& hear_;
  std::unique_ptr<char[]> buffer_;
  std::chrono::steady_clock::time_point began_;
  std::unique_ptr<packet_merge> merge_;
  std::string side_blocks_;  // interface blocks of restarted captures, before their packets
  std::uint32_t interfaces_ = 0;
  std::size_t failed_ = 0;
  bool writing_ = false;  // run() has begun: records go into the merge
};

}  // namespace capsiphon::several
