// The generated capture: a pcap stream of identical-looking UDP frames, byte-for-byte reproducible.
#pragma once

#include <cstdint>
#include <string>

namespace router_sim {

constexpr uint32_t kMinFrameSize = 14 + 20 + 8;  // Ethernet, IPv4 and UDP headers.
constexpr uint32_t kMaxFrameSize = 65535;

constexpr uint32_t kMagicMicroseconds = 0xa1b2c3d4;
constexpr uint32_t kMagicNanoseconds = 0xa1b23c4d;
// The modified form: every record header carries 8 more bytes (interface index u32,
// protocol u16, packet type u8, pad u8).
constexpr uint32_t kMagicModified = 0xa1b2cd34;

constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kLinkRawIp = 101;

// How a stream is written. The defaults give the simulator's original stream: little-endian,
// microseconds, Ethernet, packets 1 ms apart.
struct StreamFormat {
  uint32_t link_type = kLinkEthernet;  // raw IP (101) frames leave out the Ethernet header
  bool big_endian = false;
  uint32_t magic = kMagicMicroseconds;  // any value; only the three above make pcap
  uint64_t spacing_ns = 1000000;        // between two packets' timestamps
  uint64_t offset_ns = 0;               // the first packet's timestamp after the common base
  uint32_t interface_index = 1;         // the modified form's interface index
};

class PcapGenerator {
 public:
  // `frame_size` must lie in [kMinFrameSize, kMaxFrameSize]: the Ethernet frame's size,
  // of which a raw IP stream sends all but the Ethernet header. With `crlf_in_payload`
  // every payload holds CR LF CR LF, so clients cannot get away with searching the body
  // for it.
  PcapGenerator(uint32_t frame_size, bool crlf_in_payload, StreamFormat format = {});

  // The 24-byte file header: the format's magic and byte order, snaplen 65535, its link type.
  std::string global_header() const;

  // Appends packet number `index` (record header and frame) to `out`. The timestamp and
  // contents depend on `index` only, so two runs produce the same bytes.
  void append_packet(uint64_t index, std::string& out) const;

  // The global header followed by packets 0 to `packets` - 1, all in one string.
  std::string whole_capture(uint64_t packets) const;

  uint64_t record_size() const { return header_size() + uint64_t{data_size()}; }

  // Packet `index`'s timestamp in nanoseconds after the base that every stream shares.
  uint64_t time_offset_ns(uint64_t index) const {
    return format_.offset_ns + index * format_.spacing_ns;
  }

 private:
  uint32_t header_size() const { return format_.magic == kMagicModified ? 24 : 16; }
  uint32_t data_size() const {
    return format_.link_type == kLinkRawIp ? frame_size_ - 14 : frame_size_;
  }
  void put32(char* out, uint32_t v) const;
  // Writes the record_size() bytes of packet `index` to `out`.
  void write_packet(uint64_t index, char* out) const;

  uint32_t frame_size_;
  bool crlf_in_payload_;
  StreamFormat format_;
};

}  // namespace router_sim
