// The generated capture: a pcap stream of identical-looking UDP frames, byte-for-byte reproducible.
#pragma once

#include <cstdint>
#include <string>

namespace router_sim {

constexpr uint32_t kMinFrameSize = 14 + 20 + 8;  // Ethernet, IPv4 and UDP headers.
constexpr uint32_t kMaxFrameSize = 65535;

class PcapGenerator {
 public:
  // `frame_size` must lie in [kMinFrameSize, kMaxFrameSize]. With `crlf_in_payload` every
  // payload holds CR LF CR LF, so clients cannot get away with searching the body for it.
  PcapGenerator(uint32_t frame_size, bool crlf_in_payload);

  // The 24-byte file header: microsecond timestamps, little-endian, Ethernet.
  static std::string global_header();

  // Appends packet number `index` (record header and frame) to `out`. The timestamp and
  // contents depend on `index` only, so two runs produce the same bytes.
  void append_packet(uint64_t index, std::string& out) const;

  // The global header followed by packets 0 to `packets` - 1, all in one string.
  std::string whole_capture(uint64_t packets) const;

  uint64_t record_size() const { return 16 + uint64_t{frame_size_}; }

 private:
  // Writes the record_size() bytes of packet `index` to `out`.
  void write_packet(uint64_t index, char* out) const;

  uint32_t frame_size_;
  bool crlf_in_payload_;
};

}  // namespace router_sim
