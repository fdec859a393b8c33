// Writing pcapng blocks, in this machine's byte order, for a stream that merges several captures.
#include "core/pcapng_writer.h"

#include <algorithm>
#include <cstring>

namespace capsiphon::pcapng {
namespace {

// Builds pcapng blocks by appending to a string. Each append function opens a block with
// begin_block(), puts its fixed fields and then its options, and closes it with end_block(), which
// fills in the length that was unknown at the start. Variable parts are padded to 4 bytes, so
// block lengths stay multiples of 4. A stream needs the section header first, then an interface
// block before the packets that refer to it.
constexpr std::uint32_t section_header_type = 0x0a0d0d0a;
constexpr std::uint32_t interface_type = 1;
constexpr std::uint32_t enhanced_packet_type = 6;
constexpr std::uint32_t byte_order_magic = 0x1a2b3c4d;

constexpr std::uint16_t opt_endofopt = 0;
constexpr std::uint16_t opt_comment = 1;
constexpr std::uint16_t shb_userappl = 4;
// Option codes have a meaning per block type, so 2 can be a name here and the flags in a packet
// block.
constexpr std::uint16_t if_name = 2;
constexpr std::uint16_t if_description = 3;
constexpr std::uint16_t if_tsresol = 9;
constexpr std::uint16_t if_fcslen = 13;
constexpr std::uint16_t epb_flags = 2;

// Native byte order throughout: a reader learns it from the section header's magic.
template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Depends on the part's own length, not on the size of `out`: 5 bytes get 3 zeros, 8 get none.
void pad(std::string& out, std::size_t length) { out.append((4 - length % 4) % 4, '\0'); }

// The length field holds the unpadded length, which must fit 16 bits. A one-byte value takes 8
// bytes in all: 4 of code and length, 1 of value, 3 of padding.
void put_option(std::string& out, std::uint16_t code, const void* value, std::size_t length) {
  put<std::uint16_t>(out, code);
  put<std::uint16_t>(out, static_cast<std::uint16_t>(length));
  out.append(static_cast<const char*>(value), length);
  pad(out, length);
}

void put_text_option(std::string& out, std::uint16_t code, const std::string& text) {
  // An option's length field has 16 bits; a longer text is cut rather than corrupting
  // the block.
  put_option(out, code, text.data(), std::min<std::size_t>(text.size(), 0xfffc));
}

// Starts a block: its type and a placeholder length; returns where the block starts.
std::size_t begin_block(std::string& out, std::uint32_t type) {
  // An offset rather than a pointer, since later appends may reallocate the string.
  const std::size_t start = out.size();
  put<std::uint32_t>(out, type);
  put<std::uint32_t>(out, 0);
  return start;
}

// Ends the options, then writes the block's total length at both ends.
void end_block(std::string& out, std::size_t start, bool options) {
  // Four zero bytes: the end code and its zero length, both 16 bits, written as one value.
  if (options) put<std::uint32_t>(out, opt_endofopt);
  // The 4 added are the closing length, not yet written. A packet of 5 captured bytes without
  // options has 8 + 20 + 8 bytes so far, so both lengths say 40.
  const auto length = static_cast<std::uint32_t>(out.size() - start + 4);
  std::memcpy(&out[start + 4], &length, 4);
  put<std::uint32_t>(out, length);
}

}  // namespace

// The time resolution is carried over, so the pcap timestamps can be passed to append_packet()
// unscaled. The stream's byte order is not, as blocks are written in native order.
interface_description describe(const pcap_file_header& header, std::string name,
                               std::string description) {
  interface_description d;
  d.link_type = header.link_type;
  d.snaplen = header.snaplen;
  d.name = std::move(name);
  d.description = std::move(description);
  d.nanoseconds = header.nanoseconds;
  d.fcs_present = header.fcs_present;
  d.fcs_bits = header.fcs_bits;
  return d;
}

direction direction_of(int packet_type) {
  if (packet_type == 4) return direction::outbound;
  if (packet_type >= 0 && packet_type <= 3) return direction::inbound;
  return direction::none;
}

void append_section_header(std::string& out, const std::string& version) {
  // The block type has the same bytes in either order (0a 0d 0d 0a), so a reader can recognize the
  // block before the magic tells it the byte order.
  const std::size_t start = begin_block(out, section_header_type);
  put<std::uint32_t>(out, byte_order_magic);
  put<std::uint16_t>(out, 1);
  put<std::uint16_t>(out, 0);
  put<std::int64_t>(out, -1);  // section length unknown: the stream is live
  put_text_option(out, shb_userappl, "capsiphon " + version);
  end_block(out, start, true);
}

// The block carries no number of its own: packets refer to interfaces by their position in the
// section, counted from 0, so the order of these calls fixes the ids.
void append_interface(std::string& out, const interface_description& interface) {
  const std::size_t start = begin_block(out, interface_type);
  put<std::uint16_t>(out, interface.link_type);
  put<std::uint16_t>(out, 0);
  put<std::uint32_t>(out, interface.snaplen);
  if (!interface.name.empty()) put_text_option(out, if_name, interface.name);
  if (!interface.description.empty()) put_text_option(out, if_description, interface.description);
  const std::uint8_t resolution = interface.nanoseconds ? 9 : 6;
  put_option(out, if_tsresol, &resolution, 1);
  if (interface.fcs_present) {
    // The pcap field gives at most 15 * 16 = 240 bits, which fits the option's single byte.
    const auto bits = static_cast<std::uint8_t>(interface.fcs_bits);
    put_option(out, if_fcslen, &bits, 1);
  }
  end_block(out, start, true);
}

void append_packet(std::string& out, std::uint32_t interface_id, std::uint64_t timestamp,
                   const unsigned char* data, std::uint32_t captured_length,
                   std::uint32_t original_length, direction dir, const std::string& comment) {
  const bool options = dir != direction::none || !comment.empty();
  // An upper bound, so the block needs at most one reallocation. The 16 covers the direction (8),
  // the options' end (4) and the comment's code and length (4); the last 4 covers its padding.
  out.reserve(out.size() + packet_block_size(captured_length) + (options ? 16 : 0) +
              comment.size() + 4);
  const std::size_t start = begin_block(out, enhanced_packet_type);
  put<std::uint32_t>(out, interface_id);
  // The high half goes first whatever the byte order: 0x123456789 is written as 1, then
  // 0x23456789.
  put<std::uint32_t>(out, static_cast<std::uint32_t>(timestamp >> 32));
  put<std::uint32_t>(out, static_cast<std::uint32_t>(timestamp));
  put<std::uint32_t>(out, captured_length);
  put<std::uint32_t>(out, original_length);
  out.append(reinterpret_cast<const char*>(data), captured_length);
  pad(out, captured_length);
  if (!comment.empty()) put_text_option(out, opt_comment, comment);
  if (dir != direction::none) {
    const std::uint32_t flags = dir == direction::inbound ? 1 : 2;
    put_option(out, epb_flags, &flags, 4);
  }
  // With neither comment nor direction the end marker is left out too, which keeps the block at
  // packet_block_size().
  end_block(out, start, options);
}

}  // namespace capsiphon::pcapng
