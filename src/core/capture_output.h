// What a run writes into its sink, in the one form chosen for the run: the router's stream
// unchanged, whole pcap records, or one pcapng stream merged by time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/merge.h"
#include "core/pcap_reader.h"

namespace capsiphon::output {

enum class form {
  // One capture, not resuming: the router's body as it comes, bytes in, the same bytes
  // out (the only form whose body may bypass the program).
  unchanged,
  // One capture, resuming: the router's pcap file header once, then its records unchanged,
  // whole records only, so that a gap leaves no cut record behind; a resumed stream must
  // bring the same file header.
  pcap,
  // Several captures, or resuming into pcapng: a section header, an interface per stream
  // header, an Enhanced Packet Block per record, merged by time; the first packet after a
  // gap says so in its comment.
  pcapng,
};

// A capture's interface in the pcapng stream.
struct interface_text {
  std::string name;         // if_name
  std::string description;  // if_description
};

// The if_name for a capture query: the value of `ifaceorminor` or `iface`, else the whole query.
std::string interface_name(const std::string& query);

// Collects the output of a run's captures and hands it out in order. Pure: the caller
// passes the time (milliseconds from any steady origin) where the merge needs it.
class writer {
 public:
  writer(form f, std::vector<interface_text> texts, std::string version, merge_limits merge);
  ~writer();
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  form shape() const { return form_; }

  // The unchanged form: the next body bytes.
  void body(const char* data, std::size_t size);

  // The record forms: capture `capture` (re)started with this file header. False when the
  // output cannot take it (a pcap output whose resumed stream brings another header);
  // stopped() then says why.
  bool stream_header(std::size_t capture, const pcap_file_header& header);
  // The record forms: the capture's next record; `comment` (pcapng) marks a gap before it.
  void record(std::size_t capture, const pcap_record& r, const std::string& comment,
              std::uint64_t now_ms);
  // The capture delivers nothing more: the merge waits no longer for it.
  void capture_ended(std::size_t capture);

  // The stream begins: from now on blocks come out (a pcapng output writes its section
  // header and the interfaces of the stream headers seen so far, in capture order).
  void start();

  // Takes into the output what may go at `now_ms`, while fewer than `limit` bytes wait
  // for the sink.
  void take(std::uint64_t now_ms, std::size_t limit);
  // The bytes that wait for the sink, in order.
  const char* data() const { return pending_.data() + sent_; }
  std::size_t ready() const { return pending_.size() - sent_; }
  // `size` bytes of them have been written.
  void consume(std::size_t size);

  // When the merge's oldest packet may go, if one waits.
  std::optional<std::uint64_t> deadline() const;
  // Bytes that the merge holds back.
  std::size_t waiting_bytes() const;
  // Nothing waits, neither in the merge nor for the sink.
  bool drained() const;

  // Why the output cannot go on ("" while it can); completes "error - ".
  const std::string& stopped() const { return stopped_; }

 private:
  struct capture;
  void describe(std::size_t capture);

  form form_;
  std::vector<interface_text> texts_;
  std::string version_;
  std::vector<capture> captures_;
  std::unique_ptr<packet_merge> merge_;
  bool started_ = false;
  std::uint32_t interfaces_ = 0;
  std::string pending_;
  std::size_t sent_ = 0;  // bytes of pending_ written already
  std::string stopped_;
};

}  // namespace capsiphon::output
