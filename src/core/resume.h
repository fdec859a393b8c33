// Resuming a capture whose connection to the router failed: the waits between attempts, the
// connection's keepalive, and the relay's sink that passes whole pcap records only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/pcap_reader.h"
#include "core/relay.h"

namespace capsiphon::resume {

// The wait before attempt `attempt` (0 for the first) to start a dropped capture again,
// in units of the base wait: 1, 2, 4, 8, 16, then 30 for every later attempt.
int wait_units(unsigned attempt);

// The base wait that the setting CAPSIPHON_RESUME_WAIT_MS asks for, meant for tests: whole
// milliseconds from 1 to 60000; anything else, or none, keeps 1000 (one second).
int base_wait_ms(const std::optional<std::string>& setting);

// TCP keepalive of a capture connection: the first probe after `idle_s` seconds without
// traffic, then `count` probes `interval_s` apart; a connection that answers none of them
// is dead, and its receive fails.
struct keepalive {
  int idle_s = 10;
  int interval_s = 5;
  int count = 3;
};

// The keepalive that the setting CAPSIPHON_KEEPALIVE ("idle,interval,count" in seconds,
// each from 1 to 3600; meant for tests) asks for; anything else, or none, keeps the usual.
keepalive keepalive_from(const std::optional<std::string>& setting);

// The output of a capture that may be resumed: a sink over the pipe's sink that takes the
// router's body as it comes and writes only whole records, so that the reader gets a valid
// stream whatever cuts the body. A record's start waits until the rest has come; restart()
// drops it when its stream has ended, and the next stream's file header is compared with
// the first one's: the same header is left out and its records follow on; another one
// ends a pcap output (stopped()), and starts a new interface in a pcapng output.
class whole_records : public relay::sink {
 public:
  enum class form {
    pcap,    // the router's file header once, then its records unchanged
    pcapng,  // a section header, one interface per file header, one Enhanced Packet Block
             // per record; the first packet after a gap says so in its comment
  };
  struct interface_text {
    std::string name;
    std::string description;
  };

  // `version` goes into the pcapng section header; `text` names the pcapng interfaces.
  whole_records(relay::sink& to, form f, std::string version, interface_text text);

  // Takes all of `data` (done) and writes the whole records in it, waiting for the sink as
  // needed; otherwise the sink's step, or failed once stopped().
  relay::io_result write(const char* data, std::size_t size) override;
  relay::step wait() override { return to_.wait(); }
  std::string error() const override { return stopped() ? why_ : to_.error(); }
  bool blocks() const override { return to_.blocks(); }
  int descriptor() const override { return to_.descriptor(); }

  // The stream that fed it has ended; a new one follows. `gap` is told when that one's
  // file header has been taken, and returns the gap in seconds for the first packet's
  // comment.
  void restart(std::function<unsigned()> resumed);

  // The stream cannot go on: a new file header that a pcap output cannot take, or a body
  // that is not pcap; why() completes "error - ".
  bool stopped() const { return !why_.empty(); }
  const std::string& why() const { return why_; }
  // The current stream's file header has come.
  bool flowing() const { return reader_.has_header(); }
  // Body bytes of a record cut by the end of the stream, dropped by restart() or left.
  std::size_t cut() const { return reader_.pending(); }

 private:
  void take_header();
  void take_record();
  relay::io_result send_out();

  relay::sink& to_;
  form form_;
  std::string version_;
  interface_text text_;
  pcap_reader reader_;
  bool has_first_ = false;
  pcap_file_header first_;  // the current interface's header
  std::uint32_t interface_ = 0;
  bool after_gap_ = false;
  std::function<unsigned()> resumed_;
  std::string comment_;  // for the next packet
  std::string out_;      // whole records (or blocks) not yet written
  std::string why_;
};

}  // namespace capsiphon::resume
