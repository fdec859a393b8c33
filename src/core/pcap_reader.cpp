// Reading a pcap stream that arrives in chunks cut anywhere: its file header, then whole records.
#include "core/pcap_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace capsiphon {
namespace {

// Turns a chunked byte stream into a file header and then records. Each pass of next() asks
// wanted() how many bytes the current part takes, finds them in the chunk or gathers them in
// held_, and parses them. The states run file header, record header, record data, with has_header_
// and in_data_ telling which is due; the last two alternate. The file header settles byte order,
// time unit and record header size, so it must be parsed before anything else. A failure is final,
// because the text in error_ makes later calls return at once.
constexpr std::uint32_t magic_micro = 0xa1b2c3d4;
constexpr std::uint32_t magic_nano = 0xa1b23c4d;
constexpr std::uint32_t magic_modified = 0xa1b2cd34;

// Reverses the four bytes: 0xa1b2c3d4 becomes 0xd4c3b2a1.
std::uint32_t swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// The pcap link type field: the link type in the low 16 bits; bit 26 says that bits 28 to
// 31 give the FCS length in 16-bit words.
constexpr std::uint32_t fcs_present_bit = 0x04000000;

}  // namespace

// Keeps a pointer, not a copy, and leaves held_ alone, so an item cut at the end of the last chunk
// continues here. Bytes of the old chunk not yet used would be lost.
void pcap_reader::feed(const void* data, std::size_t size) {
  chunk_ = static_cast<const unsigned char*>(data);
  size_ = size;
  used_ = 0;
}

std::size_t pcap_reader::wanted() const {
  if (!has_header_) return 24;
  return in_data_ ? record_.captured_length : record_header_size_;
}

pcap_reader::item pcap_reader::fail(std::string text) {
  error_ = std::move(text);
  held_.clear();
  in_data_ = false;
  // With the chunk marked used, held_ empty and in_data_ off, pending() is 0 after an error.
  used_ = size_;
  return item::error;
}

pcap_reader::item pcap_reader::next() {
  if (!error_.empty()) return item::error;
  // The item yielded last may point into held_, so its bytes are dropped only now, when the caller
  // is done with them.
  if (release_held_) {
    held_.clear();
    release_held_ = false;
  }
  for (;;) {
    const std::size_t need = wanted();
    const unsigned char* bytes;
    // A record of captured length 0 needs 0 bytes and passes here even when the chunk is used up,
    // so it is yielded without waiting for more input.
    if (held_.empty() && size_ - used_ >= need) {
      bytes = chunk_ + used_;
      used_ += need;
    } else {
      // If 10 bytes remain of a 16-byte record header, they are held and need_more is returned;
      // the next chunk then gives up to 6 more.
      const std::size_t take = std::min(need - held_.size(), size_ - used_);
      held_.append(reinterpret_cast<const char*>(chunk_ + used_), take);
      used_ += take;
      if (held_.size() < need) return item::need_more;
      bytes = reinterpret_cast<const unsigned char*>(held_.data());
      release_held_ = true;
    }

    if (!has_header_) return parse_header(bytes);
    if (in_data_) {
      in_data_ = false;
      record_.data = bytes;
      ++records_;
      return item::record;
    }
    if (!parse_record_header(bytes)) return item::error;
    // A record header is not yielded, so its held bytes must go before the loop turns; otherwise
    // they would count as the start of the packet data.
    if (release_held_) {
      held_.clear();
      release_held_ = false;
    }
  }
}

std::uint32_t pcap_reader::u32(const unsigned char* bytes) const {
  std::uint32_t v = header_.big_endian
                        ? std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                              std::uint32_t{bytes[2]} << 8 | bytes[3]
                        : std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 |
                              std::uint32_t{bytes[1]} << 8 | bytes[0];
  return v;
}

std::uint16_t pcap_reader::u16(const unsigned char* bytes) const {
  return static_cast<std::uint16_t>(header_.big_endian ? bytes[0] << 8 | bytes[1]
                                                       : bytes[1] << 8 | bytes[0]);
}

pcap_reader::item pcap_reader::parse_header(const unsigned char* bytes) {
  std::copy(bytes, bytes + 24, header_.raw.begin());
  // The magic is first read as little-endian. Bytes a1 b2 c3 d4 then give 0xd4c3b2a1, which
  // matches a swapped magic and marks the stream big-endian for every later u32() and u16().
  header_.big_endian = false;
  std::uint32_t magic = u32(bytes);
  if (magic == swap32(magic_micro) || magic == swap32(magic_nano) ||
      magic == swap32(magic_modified)) {
    header_.big_endian = true;
    magic = swap32(magic);
  }
  if (magic != magic_micro && magic != magic_nano && magic != magic_modified) {
    char text[64];
    std::snprintf(text, sizeof text, "unknown magic number %02x %02x %02x %02x", bytes[0], bytes[1],
                  bytes[2], bytes[3]);
    return fail(text);
  }
  header_.nanoseconds = magic == magic_nano;
  header_.modified = magic == magic_modified;
  record_header_size_ = header_.modified ? 24 : 16;
  header_.snaplen = u32(bytes + 16);
  const std::uint32_t link = u32(bytes + 20);
  header_.link_type = static_cast<std::uint16_t>(link & 0xffff);
  header_.fcs_present = (link & fcs_present_bit) != 0;
  // A field of 0x24000001 has bit 26 set and 2 in its top four bits: link type 1 with an FCS of 32
  // bits.
  header_.fcs_bits = header_.fcs_present ? (link >> 28) * 16 : 0;
  has_header_ = true;
  return item::header;
}

bool pcap_reader::parse_record_header(const unsigned char* bytes) {
  const std::uint64_t units = header_.nanoseconds ? 1000000000 : 1000000;
  const std::uint64_t number = records_ + 1;
  const std::uint32_t captured = u32(bytes + 8);
  const std::uint32_t original = u32(bytes + 12);
  // Checked before wanted() uses the length, so held_ never has to gather more than this for one
  // record.
  if (captured > pcap_max_record_length) {
    fail("record " + std::to_string(number) + " claims " + std::to_string(captured) +
         " captured bytes, more than " + std::to_string(pcap_max_record_length));
    return false;
  }
  if (captured > original) {
    fail("record " + std::to_string(number) + " claims " + std::to_string(captured) +
         " captured bytes of a packet of " + std::to_string(original));
    return false;
  }
  record_ = pcap_record{};
  // The product is 64 bits wide because `units` is; even the largest seconds value times 10^9
  // fits.
  record_.timestamp = u32(bytes) * units + u32(bytes + 4);
  record_.captured_length = captured;
  record_.original_length = original;
  std::copy(bytes, bytes + record_header_size_, record_.raw_header.begin());
  record_.raw_header_size = record_header_size_;
  if (header_.modified) {
    record_.interface_index = u32(bytes + 16);
    record_.protocol = u16(bytes + 20);
    record_.packet_type = bytes[22];
  }
  in_data_ = true;
  return true;
}

}  // namespace capsiphon
