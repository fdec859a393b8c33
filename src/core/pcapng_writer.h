// Writing pcapng blocks, in this machine's byte order, for a stream that merges several captures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pcap_reader.h"

namespace capsiphon::pcapng {

struct interface_description {
  std::uint16_t link_type = 0;
  std::uint32_t snaplen = 0;
  std::string name;
  std::string description;
  bool nanoseconds = false;  // if_tsresol 9, otherwise 6
  bool fcs_present = false;  // write if_fcslen
  unsigned fcs_bits = 0;
};

// The interface of a pcap stream with this header.
interface_description describe(const pcap_file_header& header, std::string name,
                               std::string description);

// The direction an Enhanced Packet Block's flags state.
enum class direction { none, inbound, outbound };

// The direction that the modified pcap form's packet type means: 4 (sent by this host) is
// outbound, 0 to 3 (to us, broadcast, multicast, to another host) inbound; other values
// and the forms without a packet type (-1) state none.
direction direction_of(int packet_type);

// Each function appends one whole block to `out`.

// The Section Header Block; shb_userappl is "capsiphon " followed by `version`.
void append_section_header(std::string& out, const std::string& version);
void append_interface(std::string& out, const interface_description& interface);
// An Enhanced Packet Block. `timestamp` is in the interface's units; `comment`, when not
// empty, becomes its opt_comment.
void append_packet(std::string& out, std::uint32_t interface_id, std::uint64_t timestamp,
                   const unsigned char* data, std::uint32_t captured_length,
                   std::uint32_t original_length, direction dir = direction::none,
                   const std::string& comment = std::string());

// The size append_packet() adds for `captured_length` bytes without options. Options add
// 4 bytes (their end), 8 for a direction and 4 plus the comment rounded up to 4 bytes.
constexpr std::size_t packet_block_size(std::uint32_t captured_length) {
  return 32 + (std::size_t{captured_length} + 3) / 4 * 4;
}

}  // namespace capsiphon::pcapng
