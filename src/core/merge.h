// The order in which packets from several live captures go out into one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capsiphon {

struct merge_limits {
  std::uint64_t wait_ms = 250;               // the longest a packet waits for the others
  std::size_t bytes = std::size_t{8} << 20;  // the most that waits in all
};

// The wait that the setting CAPSIPHON_MERGE_WAIT_MS asks for, meant for tests (a machine
// so busy that a router's packets come late by more than the usual wait would reorder
// them): whole milliseconds from 1 to 600000; anything else, or none, keeps `usual`.
std::uint64_t merge_wait_ms(const std::optional<std::string>& setting, std::uint64_t usual);

// A packet's time in nanoseconds, so that captures of different resolutions compare.
constexpr std::uint64_t to_nanoseconds(std::uint64_t timestamp, bool nanoseconds) {
  return nanoseconds ? timestamp : timestamp * 1000;
}

// Puts the packets of several captures into one order: by timestamp, each capture's
// packets in the order they came. Knows no clock: the caller passes the time (in
// milliseconds, from any steady origin) into every call.
//
// The packet with the earliest timestamp goes out once every other running capture has
// delivered one at least as late, so no later arrival can belong before it. A capture
// that stalls holds the others back for at most `wait_ms` after the oldest waiting packet
// came; when more than `bytes` wait, the earliest go out until that fits again. A capture
// that has ended holds nothing back. Every packet added comes out exactly once.
//
// A packet's block (what to write, opaque to the merge; its size counts as waiting) waits
// in its capture's own buffer, beside the others of that capture: no allocation per packet.
class packet_merge {
 public:
  struct packet {
    std::size_t capture = 0;
    std::uint64_t time_ns = 0;
    // Valid until the next call of space() or add() for the same capture.
    std::string_view block;
  };

  explicit packet_merge(std::size_t captures, merge_limits limits = {});

  // Where the capture's next block is written: the caller appends it, then calls add().
  std::string& space(std::size_t capture);
  // What was appended to space(capture) since its last add() is the capture's next packet.
  void add(std::size_t capture, std::uint64_t time_ns, std::uint64_t now_ms);
  // The same with the block as it stands.
  void add(std::size_t capture, std::uint64_t time_ns, std::string_view block,
           std::uint64_t now_ms) {
    space(capture).append(block);
    add(capture, time_ns, now_ms);
  }
  // The capture delivers nothing more; what it delivered still goes out.
  void end(std::size_t capture);

  // Takes out the packet that goes next, if one may go at `now_ms`.
  std::optional<packet> next(std::uint64_t now_ms);

  // When the oldest waiting packet's wait runs out: the latest time to call next() again
  // if nothing else happens. None while nothing waits.
  std::optional<std::uint64_t> deadline() const;

  std::size_t waiting_bytes() const { return waiting_bytes_; }
  std::size_t waiting() const { return waiting_; }
  bool running(std::size_t capture) const { return !captures_[capture].ended; }

 private:
  struct entry {
    std::uint64_t time_ns;
    std::uint64_t arrived_ms;
    std::size_t size;  // of its block
  };
  struct capture_state {
    std::deque<entry> queue;
    std::string blocks;     // the waiting blocks in order, from `first` on; then one being added
    std::size_t first = 0;  // where the first waiting block begins
    std::size_t added = 0;  // where the block being added begins
    bool ended = false;
    bool delivered = false;       // anything was ever added
    std::uint64_t latest_ns = 0;  // the latest timestamp delivered
  };

  // The capture whose first waiting packet has the earliest timestamp; ties go to the
  // lower capture number. Returns captures_.size() when nothing waits.
  std::size_t earliest() const;

  merge_limits limits_;
  std::vector<capture_state> captures_;
  std::size_t waiting_bytes_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace capsiphon
