// Splitting a capture stream (pcap or pcapng) that arrives cut anywhere into its whole blocks.
#include "core/block_splitter.h"

#include <algorithm>
#include <cstdio>

#include "core/pcap_reader.h"

namespace capsiphon {
namespace {

constexpr std::uint32_t magic_micro = 0xa1b2c3d4;
constexpr std::uint32_t magic_nano = 0xa1b23c4d;
constexpr std::uint32_t magic_modified = 0xa1b2cd34;
constexpr std::uint32_t section_type = 0x0a0d0d0a;  // the same in either byte order
constexpr std::uint32_t byte_order_magic = 0x1a2b3c4d;
constexpr std::uint32_t interface_type = 1;
constexpr std::uint32_t obsolete_packet_type = 2;
constexpr std::uint32_t simple_packet_type = 3;
constexpr std::uint32_t enhanced_packet_type = 6;

std::uint32_t little32(const unsigned char* b) {
  return std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
}

std::uint32_t big32(const unsigned char* b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

void block_splitter::feed(const void* data, std::size_t size) {
  chunk_ = static_cast<const unsigned char*>(data);
  size_ = size;
  used_ = 0;
}

std::uint32_t block_splitter::u32(const unsigned char* bytes) const {
  return big_endian_ ? big32(bytes) : little32(bytes);
}

block_splitter::item block_splitter::fail(std::string text) {
  error_ = std::move(text);
  held_.clear();
  used_ = size_;
  return item::error;
}

std::size_t block_splitter::needed(const unsigned char* head, std::size_t have) {
  if (form_ == form::unknown) {
    if (have < 4) return 0;
    const std::uint32_t little = little32(head);
    const std::uint32_t big = big32(head);
    if (little == section_type) {
      form_ = form::pcapng;
    } else if (little == magic_micro || little == magic_nano || little == magic_modified ||
               big == magic_micro || big == magic_nano || big == magic_modified) {
      form_ = form::pcap;
      const std::uint32_t magic =
          little == magic_micro || little == magic_nano || little == magic_modified ? little : big;
      big_endian_ = magic == big;
      record_header_size_ = magic == magic_modified ? 24 : 16;
      return 24;
    } else {
      char text[80];
      std::snprintf(text, sizeof text,
                    "is neither pcap nor pcapng: it begins with %02x %02x %02x %02x", head[0],
                    head[1], head[2], head[3]);
      fail(text);
      return 0;
    }
  }
  if (form_ == form::pcap) {
    if (preamble_.empty() && !header_pending_) return 24;  // the file header comes first
    if (have < record_header_size_) return 0;
    const std::uint32_t captured = u32(head + 8);
    if (captured > pcap_max_record_length) {
      fail("has a pcap record of " + std::to_string(captured) + " bytes, more than " +
           std::to_string(pcap_max_record_length));
      return 0;
    }
    return record_header_size_ + captured;
  }
  // pcapng: the block type, its length, and in a section header the byte order.
  if (have < 8) return 0;
  const bool section = little32(head) == section_type;
  if (section) {
    if (have < 12) return 0;
    if (little32(head + 8) == byte_order_magic) {
      big_endian_ = false;
    } else if (big32(head + 8) == byte_order_magic) {
      big_endian_ = true;
    } else {
      fail("has a pcapng section header without its byte-order magic");
      return 0;
    }
  } else if (preamble_.empty() && !header_pending_) {
    fail("is pcapng, but does not begin with a section header");
    return 0;
  }
  const std::uint32_t length = u32(head + 4);
  if (length < 12 || length % 4 != 0 || length > pcapng_max_block_length) {
    fail("has a pcapng block whose length " + std::to_string(length) +
         " is not a multiple of 4 from 12 to " + std::to_string(pcapng_max_block_length));
    return 0;
  }
  return length;
}

block_splitter::item block_splitter::next() {
  if (!error_.empty()) return item::error;
  if (header_pending_) {
    // The header block yielded last joins the preamble; a section header starts it anew.
    if (kind_ == kind::section || kind_ == kind::file_header)
      preamble_.assign(block_, block_size_);
    else
      preamble_.append(block_, block_size_);
    header_pending_ = false;
  }
  if (release_held_) {
    held_.clear();
    release_held_ = false;
  }
  if (used_ == size_ && held_.empty()) return item::need_more;

  // Looks at the first `want` bytes of the block, contiguous: in the chunk where they are
  // all there and nothing is held, else gathered in held_. Null when they have not come.
  const auto look = [this](std::size_t want) -> const unsigned char* {
    if (held_.empty() && size_ - used_ >= want) return chunk_ + used_;
    if (held_.size() < want) {
      const std::size_t take = std::min(want - held_.size(), size_ - used_);
      held_.append(reinterpret_cast<const char*>(chunk_ + used_), take);
      used_ += take;
    }
    return held_.size() >= want ? reinterpret_cast<const unsigned char*>(held_.data()) : nullptr;
  };

  // The bytes that tell the block's length: a pcap record header, else the first four
  // (the form), eight (a pcapng block's type and length) or twelve (a section's byte order).
  std::size_t want = form_ == form::pcap && !preamble_.empty() ? record_header_size_ : 4;
  std::size_t total = 0;
  const unsigned char* head = nullptr;
  while (total == 0) {
    head = look(want);
    if (head == nullptr) return item::need_more;
    const std::size_t told = needed(head, want);
    if (!error_.empty()) return item::error;
    if (told != 0) {
      total = told;
    } else {
      want = want < 8 ? 8 : 12;
    }
  }
  head = look(total);
  if (head == nullptr) return item::need_more;

  if (form_ == form::pcapng && u32(head + total - 4) != u32(head + 4))
    return fail("has a pcapng block whose trailing length " +
                std::to_string(u32(head + total - 4)) + " differs from its leading length " +
                std::to_string(u32(head + 4)));
  block_ = reinterpret_cast<const char*>(head);
  block_size_ = total;
  if (head == chunk_ + used_ && held_.empty()) {
    used_ += total;
  } else {
    release_held_ = true;
  }

  if (form_ == form::pcap) {
    kind_ = preamble_.empty() ? kind::file_header : kind::packet;
  } else {
    const std::uint32_t type = u32(head);
    kind_ = type == section_type     ? kind::section
            : type == interface_type ? kind::interface
                                     : kind::packet;
    if (type != section_type && type != interface_type && type != obsolete_packet_type &&
        type != simple_packet_type && type != enhanced_packet_type) {
      // Another kind of block (statistics, name resolution, ...): it travels with the
      // packets around it, but is no packet.
      return item::block;
    }
  }
  if (kind_ == kind::packet) ++packets_;
  header_pending_ = kind_ != kind::packet;
  return item::block;
}

}  // namespace capsiphon
