// The block splitter over pcap and pcapng streams cut at every byte, and over streams it refuses.
#include "core/block_splitter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/pcapng_writer.h"

namespace capsiphon {
namespace {

using kind = block_splitter::kind;

// Appends the four bytes of v, lowest first, or highest first when `big`: 0xa1b2c3d4 gives d4 c3
// b2 a1 or a1 b2 c3 d4. The shifts make the result independent of the host's own byte order.
void u32(std::string& out, std::uint32_t v, bool big = false) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i));
}

// A pcap file header with `magic`, in either byte order.
std::string pcap_header(std::uint32_t magic, bool big = false) {
  std::string h;
  u32(h, magic, big);
  // The explicit length 4 is needed, since a std::string made from the bare literal would stop at
  // its first zero byte.
  h += big ? std::string("\0\x02\0\x04", 4) : std::string("\x02\0\x04\0", 4);
  h.append(8, '\0');
  u32(h, 65535, big);
  u32(h, 1, big);
  return h;
}

// One record of `size` bytes; `extra` more header bytes in the modified form.
std::string pcap_record(std::uint32_t number, std::uint32_t size, bool big = false,
                        bool modified = false) {
  std::string r;
  u32(r, number, big);
  u32(r, 0, big);
  u32(r, size, big);
  u32(r, size, big);
  // With these eight bytes the record's header is 24 bytes long instead of 16, yet the size field
  // still counts the data alone, so a splitter that misses the modified form loses its place by
  // eight bytes.
  if (modified) r.append(8, '\x04');
  r.append(size, static_cast<char>('a' + number % 26));
  return r;
}

pcapng::interface_description interface(const std::string& name, std::uint16_t link = 1) {
  pcapng::interface_description d;
  d.link_type = link;
  d.snaplen = 65535;
  d.name = name;
  return d;
}

std::string packet(std::uint32_t interface_id, std::uint32_t number,
                   const std::string& comment = "") {
  // The length runs from 40 to 46 with the number, so that blocks need different padding to a
  // multiple of 4: packet 1 has 41 bytes of 'B' and 3 of padding, packet 4 has 44 of 'E' and none.
  const std::string data(40 + number % 7, static_cast<char>('A' + number % 26));
  std::string out;
  pcapng::append_packet(out, interface_id, number,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<std::uint32_t>(data.size()),
                        static_cast<std::uint32_t>(data.size()), pcapng::direction::none, comment);
  return out;
}

struct expected_block {
  std::string bytes;
  kind what;
  std::string preamble_before;  // the preamble when the block is yielded
};

// What a stream's blocks must be, with the preamble as it grows.
std::vector<expected_block> expect(const std::vector<std::pair<std::string, kind>>& blocks) {
  std::vector<expected_block> out;
  std::string preamble;
  for (const auto& [bytes, what] : blocks) {
    // Recorded before the preamble changes: a section, file header or interface block is yielded
    // with the preamble in force before it, and shows up in that of the blocks after it. The first
    // block of a stream thus has an empty one.
    out.push_back({bytes, what, preamble});
    if (what == kind::section || what == kind::file_header) preamble = bytes;
    if (what == kind::interface) preamble += bytes;
  }
  return out;
}

struct split_result {
  std::vector<expected_block> blocks;
  bool error = false;
  std::string why;
  std::size_t pending = 0;
  std::uint64_t packets = 0;
};

// Feeds the stream in chunks of `cut` bytes, the last one shorter if need be, and drains the
// splitter after each. `cut` must not be 0, or the loop would not advance.
split_result split(const std::string& stream, std::size_t cut) {
  split_result out;
  block_splitter s;
  for (std::size_t at = 0; at < stream.size() && !out.error; at += cut) {
    // A chunk of its own, so that a block yielded from the chunk is checked to lie in it.
    const std::string chunk = stream.substr(at, cut);
    s.feed(chunk.data(), chunk.size());
    // One chunk can complete several blocks or none, so next() is asked until it needs more. That
    // must happen before the chunk goes out of scope, since data() may point into it.
    for (;;) {
      const block_splitter::item got = s.next();
      if (got == block_splitter::item::need_more) break;
      if (got == block_splitter::item::error) {
        out.error = true;
        out.why = s.error();
        break;
      }
      // A block that was not gathered from several chunks is handed out in place; the two checks
      // hold its start and its end inside the current chunk.
      if (!s.gathered()) {
        EXPECT_GE(s.data(), chunk.data());
        EXPECT_LE(s.data() + s.size(), chunk.data() + chunk.size());
      }
      out.blocks.push_back({std::string(s.data(), s.size()), s.what(), s.preamble()});
    }
  }
  out.pending = s.pending();
  out.packets = s.packets();
  return out;
}

// `others`: blocks of kind packet that are no packets (statistics, ...).
void check_every_cut(const std::string& what, const std::string& stream,
                     const std::vector<expected_block>& want, std::size_t pending = 0,
                     std::uint64_t others = 0) {
  std::uint64_t packets = 0;
  for (const auto& b : want) packets += b.what == kind::packet ? 1 : 0;
  // The splitter's own count leaves out the other blocks it reports as kind packet: five blocks of
  // that kind, one of them statistics, make 4.
  packets -= others;
  for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
    const split_result got = split(stream, cut);
    ASSERT_FALSE(got.error) << what << " cut " << cut << ": " << got.why;
    // An ASSERT, not an EXPECT: it leaves this function at a wrong count, before the loop below
    // indexes got.blocks by the size of `want`.
    ASSERT_EQ(got.blocks.size(), want.size()) << what << " cut " << cut;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.blocks[i].bytes, want[i].bytes) << what << " cut " << cut << " block " << i;
      EXPECT_EQ(got.blocks[i].what, want[i].what) << what << " cut " << cut << " block " << i;
      EXPECT_EQ(got.blocks[i].preamble_before, want[i].preamble_before)
          << what << " cut " << cut << " block " << i;
    }
    EXPECT_EQ(got.pending, pending) << what << " cut " << cut;
    EXPECT_EQ(got.packets, packets) << what << " cut " << cut;
  }
}

TEST(BlockSplitter, PcapFormsCutAnywhere) {
  const struct {
    const char* name;
    std::uint32_t magic;
    bool big, modified;
  } forms[] = {{"micro", 0xa1b2c3d4, false, false},
               {"micro, big-endian", 0xa1b2c3d4, true, false},
               {"nano", 0xa1b23c4d, false, false},
               {"modified", 0xa1b2cd34, false, true},
               {"modified, big-endian", 0xa1b2cd34, true, true}};
  for (const auto& f : forms) {
    const std::string header = pcap_header(f.magic, f.big);
    std::vector<std::pair<std::string, kind>> blocks = {{header, kind::file_header}};
    std::string stream = header;
    for (std::uint32_t n = 0; n < 4; ++n) {
      // Record 2 is empty: a header with no data behind it must still come out as a block. The
      // others hold 30, 31 and 33 bytes, which pcap does not pad.
      const std::string r = pcap_record(n, n == 2 ? 0 : 30 + n, f.big, f.modified);
      blocks.emplace_back(r, kind::packet);
      stream += r;
    }
    check_every_cut(f.name, stream, expect(blocks));
    // A record cut by the end stays pending, never yielded.
    const std::string cut_record = pcap_record(9, 50, f.big, f.modified).substr(0, 20);
    // The 20 bytes end 4 bytes into the data of a plain record, whose header is 16 bytes, but
    // still inside the 24-byte header of a modified one, so both places of a cut are tried.
    check_every_cut(std::string(f.name) + ", cut at the end", stream + cut_record, expect(blocks),
                    cut_record.size());
  }
}

TEST(BlockSplitter, PcapngKeepsTheSectionAndEveryInterfaceSoFar) {
  std::string section;
  pcapng::append_section_header(section, "1.0");
  std::string lan, wan;
  pcapng::append_interface(lan, interface("lan"));
  pcapng::append_interface(wan, interface("wan", 101));
  // A block of another kind (Interface Statistics, type 5) travels as a packet does,
  // without counting as one.
  std::string statistics;
  u32(statistics, 5);
  u32(statistics, 16);
  u32(statistics, 0);
  u32(statistics, 16);
  const std::vector<std::pair<std::string, kind>> blocks = {
      {section, kind::section},
      {lan, kind::interface},
      {packet(0, 1), kind::packet},
      {packet(0, 2, "capture resumed after a gap of 3 s"), kind::packet},
      {wan, kind::interface},
      {packet(1, 3), kind::packet},
      {statistics, kind::packet},
      {packet(0, 4), kind::packet}};
  std::string stream;
  for (const auto& b : blocks) stream += b.first;
  std::vector<expected_block> want = expect(blocks);
  check_every_cut("pcapng", stream, want, 0, 1);
  EXPECT_EQ(split(stream, stream.size()).packets, 4u);

  // A second section starts the preamble anew.
  std::string again = stream + section + lan + packet(0, 5);
  // The section itself still comes with the old preamble, wan included; the lan block after it
  // sees the section alone, and the packet sees both.
  want.push_back({section, kind::section, section + lan + wan});
  want.push_back({lan, kind::interface, section});
  want.push_back({packet(0, 5), kind::packet, section + lan});
  check_every_cut("two sections", again, want, 0, 1);
}

TEST(BlockSplitter, BigEndianPcapng) {
  // A section header in big-endian order: its lengths are read so.
  std::string section;
  // The type reads the same in both byte orders, so the order has to come from the magic at offset
  // 8 before the length at offset 4 can be understood: read the wrong way, 28 would be 0x1c000000.
  u32(section, 0x0a0d0d0a, true);
  u32(section, 28, true);
  u32(section, 0x1a2b3c4d, true);
  section += std::string("\0\x01\0\0", 4);
  section.append(8, '\xff');
  u32(section, 28, true);
  std::string idb;
  u32(idb, 1, true);
  u32(idb, 20, true);
  idb += std::string("\0\x01\0\0", 4);
  u32(idb, 65535, true);
  u32(idb, 20, true);
  check_every_cut("big-endian", section + idb,
                  expect({{section, kind::section}, {idb, kind::interface}}));
}

TEST(BlockSplitter, RefusesWhatCannotBeSplit) {
  std::string section;
  pcapng::append_section_header(section, "1.0");
  std::string lan;
  pcapng::append_interface(lan, interface("lan"));
  std::string bad_length = section;
  // The stream ends after the type and length, so the refusal must come from these eight bytes,
  // without waiting for a body.
  u32(bad_length, 6);
  u32(bad_length, 14);  // not a multiple of 4
  std::string huge = section;
  u32(huge, 6);
  // The excess is 4 rather than 1, so the length stays a multiple of 4 and the upper limit alone
  // can refuse it.
  u32(huge, pcapng_max_block_length + 4);
  std::string trailing = section + packet(0, 1);
  // Flips the lowest bit of the block's last byte, so the length at its end no longer equals the
  // one at its start.
  trailing[trailing.size() - 1] ^= 1;
  std::string no_order = section;
  no_order[8] = 0;
  std::string huge_record = pcap_header(0xa1b2c3d4);
  u32(huge_record, 0);
  u32(huge_record, 0);
  // One byte over the limit in both size fields. No data follows, so the record's header has to be
  // enough to refuse it.
  u32(huge_record, 262145);
  u32(huge_record, 262145);
  const struct {
    const char* name;
    std::string stream;
    const char* why;
  } cases[] = {
      {"an HTML page", "<html><body>", "is neither pcap nor pcapng: it begins with 3c 68 74 6d"},
      {"pcapng without its section", lan, "is neither pcap nor pcapng: it begins with 01 00 00 00"},
      {"a length that is no multiple of 4", bad_length,
       "has a pcapng block whose length 14 is not a multiple of 4 from 12 to 327680"},
      {"a length beyond the limit", huge,
       "has a pcapng block whose length 327684 is not a multiple of 4 from 12 to 327680"},
      {"trailing length", trailing, "has a pcapng block whose trailing length"},
      {"no byte-order magic", no_order, "has a pcapng section header without its byte-order magic"},
      {"a record beyond the limit", huge_record,
       "has a pcap record of 262145 bytes, more than 262144"},
  };
  for (const auto& c : cases) {
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
      const split_result got = split(c.stream, cut);
      EXPECT_TRUE(got.error) << c.name << " cut " << cut;
      // rfind at position 0 asks whether the message starts with c.why, so a case can leave out
      // how it goes on, as the one on the trailing length does.
      EXPECT_EQ(got.why.rfind(c.why, 0), 0u) << c.name << ": " << got.why;
    }
  }
  // Once failed, it stays failed.
  block_splitter s;
  s.feed("<html>", 6);
  EXPECT_EQ(s.next(), block_splitter::item::error);
  // This is a good stream by itself, and a fresh splitter would yield its section; here the first
  // error has to stand.
  s.feed(section.data(), section.size());
  EXPECT_EQ(s.next(), block_splitter::item::error);
}

}  // namespace
}  // namespace capsiphon
