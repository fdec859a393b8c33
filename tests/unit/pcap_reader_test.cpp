// The pcap reader over every form of stream, cut at every byte, and over streams that are not pcap.
#include "core/pcap_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace capsiphon {
namespace {

// The micro and nano forms share a 16-byte record header and differ in the unit of the fraction.
// The modified form counts microseconds and adds 8 bytes to the record header.
enum class form { micro, nano, modified };

// The fraction is in the unit of the form being written. The last three fields reach the stream in
// the modified form alone; their defaults are what the reader reports for the other two.
struct test_record {
  std::uint32_t seconds, fraction, original;
  std::string data;
  std::uint32_t interface_index = 0;
  std::uint16_t protocol = 0;
  int packet_type = -1;
};

// Builds a stream the way a router of the given byte order writes it.
class stream_builder {
 public:
  // Writes the 24-byte file header at once, so add() can only append records behind it. The link
  // field is passed raw, as its upper bits can carry the FCS length.
  stream_builder(form f, bool big_endian, std::uint32_t link_field = 1, std::uint32_t snap = 65535)
      : form_(f), big_(big_endian) {
    const std::uint32_t magic = f == form::micro  ? 0xa1b2c3d4
                                : f == form::nano ? 0xa1b23c4d
                                                  : 0xa1b2cd34;
    u32(magic);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(snap);
    u32(link_field);
  }
  // A claim puts a captured length in the header that the data does not have. UINT32_MAX stands
  // for "use the real size" and so cannot be claimed itself; the test of huge lengths takes
  // 0xfffffffe instead.
  stream_builder& add(const test_record& r, std::uint32_t captured_claim = UINT32_MAX) {
    u32(r.seconds);
    u32(r.fraction);
    u32(captured_claim == UINT32_MAX ? static_cast<std::uint32_t>(r.data.size()) : captured_claim);
    u32(r.original);
    // Interface index, protocol, packet type and one byte of padding make 4 + 2 + 1 + 1 = 8 more
    // bytes, so the data starts 24 bytes into the record instead of 16.
    if (form_ == form::modified) {
      u32(r.interface_index);
      u16(r.protocol);
      bytes += static_cast<char>(r.packet_type);
      bytes += '\0';
    }
    bytes += r.data;
    return *this;
  }
  std::string bytes;

 private:
  void u32(std::uint32_t v) {
    // The first byte out is the top one (shift 24) in big-endian order and the bottom one (shift
    // 0) in little-endian: 0xa1b2c3d4 goes out as a1 b2 c3 d4 or as d4 c3 b2 a1.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (big_ ? 24 - 8 * i : 8 * i));
  }
  void u16(std::uint16_t v) {
    bytes += static_cast<char>(big_ ? v >> 8 : v);
    bytes += static_cast<char>(big_ ? v : v >> 8);
  }
  form form_;
  bool big_;
};

// What one run over a stream gave. The data pointers inside `records` are stale by the time a test
// sees them, so tests compare `data`, which has the same indexes.
struct outcome {
  bool header = false;
  pcap_file_header file;
  std::vector<pcap_record> records;
  std::vector<std::string> data;  // copied, as record data lives only until the next call
  std::string error;
  std::size_t pending = 0;
};

// Feeds `stream` in the chunks that `cuts` (ascending offsets) make.
outcome read(const std::string& stream, const std::vector<std::size_t>& cuts) {
  outcome out;
  pcap_reader reader;
  std::size_t at = 0;
  std::vector<std::size_t> ends = cuts;
  // The end of the stream closes the last chunk, so no cuts at all means one chunk. A cut at 0 or
  // at the very end makes an empty chunk, which the reader has to bear too.
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    // A copy of exactly the chunk, so that a read past its end is a fault the sanitizers see.
    const std::string chunk = stream.substr(at, end - at);
    at = end;
    reader.feed(chunk.data(), chunk.size());
    // One chunk may complete several items, so next() is called until it asks for more before the
    // next chunk is fed.
    for (;;) {
      const pcap_reader::item item = reader.next();
      if (item == pcap_reader::item::need_more) break;
      if (item == pcap_reader::item::error) {
        out.error = reader.error();
        // An error must be final: asking again gives it again. The remaining chunks are not fed,
        // and `pending` stays 0 in the outcome.
        EXPECT_EQ(reader.next(), pcap_reader::item::error);
        return out;
      }
      if (item == pcap_reader::item::header) {
        EXPECT_FALSE(out.header) << "a second header";
        out.header = true;
        out.file = reader.header();
      } else {
        EXPECT_TRUE(out.header) << "a record before the header";
        out.records.push_back(reader.record());
        out.data.emplace_back(reinterpret_cast<const char*>(reader.record().data),
                              reader.record().captured_length);
      }
    }
  }
  out.pending = reader.pending();
  return out;
}

// The records cover data with zero bytes and line ends, an empty one and one captured whole. The
// last has the largest seconds a field can hold, and its fraction is over a second when read as
// microseconds: the reader is to add it as it stands.
const std::vector<test_record> kRecords = {
    {1700000000, 5, 60, std::string("\x45\x00\x00\x3c\r\n\r\n", 8), 7, 0x0800, 4},
    {1700000001, 999999, 1514, std::string(100, '\xa1'), 2, 0x86dd, 0},
    {1700000002, 0, 40, "", 3, 0x0806, 3},  // nothing captured of it
    {4294967295u, 999999999, 3, "abc", 9, 0, 7},
};

struct form_case {
  const char* name;
  form f;
  bool big_endian;
};

class PcapReaderForms : public testing::TestWithParam<form_case> {};

// Compares with the first `expected_records` entries of kRecords. A failed ASSERT leaves this
// function but not the calling test, which goes on to its next cut.
void expect_whole(const outcome& out, const form_case& c, std::size_t expected_records) {
  ASSERT_EQ(out.error, "");
  ASSERT_TRUE(out.header);
  EXPECT_EQ(out.file.nanoseconds, c.f == form::nano);
  EXPECT_EQ(out.file.modified, c.f == form::modified);
  EXPECT_EQ(out.file.big_endian, c.big_endian);
  EXPECT_EQ(out.file.link_type, 1);
  EXPECT_EQ(out.file.snaplen, 65535u);
  EXPECT_FALSE(out.file.fcs_present);
  ASSERT_EQ(out.records.size(), expected_records);
  // The timestamp is one 64-bit count in the stream's own unit: 1700000000 s and a fraction of 5
  // make 1700000000000005 in microseconds, 1700000000000000005 in nanoseconds.
  const std::uint64_t units = c.f == form::nano ? 1000000000 : 1000000;
  for (std::size_t i = 0; i < expected_records; ++i) {
    const test_record& want = kRecords[i];
    const pcap_record& got = out.records[i];
    EXPECT_EQ(got.timestamp, want.seconds * units + want.fraction) << i;
    EXPECT_EQ(got.captured_length, want.data.size()) << i;
    EXPECT_EQ(got.original_length, want.original) << i;
    EXPECT_EQ(out.data[i], want.data) << i;
    EXPECT_EQ(got.packet_type, c.f == form::modified ? want.packet_type : -1) << i;
    EXPECT_EQ(got.interface_index, c.f == form::modified ? want.interface_index : 0) << i;
    EXPECT_EQ(got.protocol, c.f == form::modified ? want.protocol : 0) << i;
  }
}

TEST_P(PcapReaderForms, YieldsTheSameWhereverTheStreamIsCut) {
  const form_case& c = GetParam();
  stream_builder b(c.f, c.big_endian);
  for (const test_record& r : kRecords) b.add(r);
  const std::string& stream = b.bytes;
  {
    const outcome whole = read(stream, {});
    expect_whole(whole, c, kRecords.size());
    EXPECT_EQ(whole.pending, 0u);
    // The raw header is kept as it came, in the byte order of the stream, not in that of the
    // machine.
    EXPECT_EQ(std::string(whole.file.raw.begin(), whole.file.raw.end()), stream.substr(0, 24));
  }
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    expect_whole(read(stream, {cut}), c, kRecords.size());
    // A second cut a few bytes on splits the item in three places.
    if (cut + 3 <= stream.size()) expect_whole(read(stream, {cut, cut + 3}), c, kRecords.size());
  }
  // Cuts at 1 up to size - 1 give chunks of one byte each, so no field longer than a byte arrives
  // whole.
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
  expect_whole(read(stream, every_byte), c, kRecords.size());
}

TEST_P(PcapReaderForms, HoldsARecordCutByTheEnd) {
  const form_case& c = GetParam();
  stream_builder b(c.f, c.big_endian);
  b.add(kRecords[0]);
  const std::size_t one = b.bytes.size();
  b.add(kRecords[1]);
  // Every end inside the second record: the first is whole, the rest is held.
  for (std::size_t end = one; end < b.bytes.size(); ++end) {
    // The cut at half moves along with the end. In the 16-byte forms the first record ends at 48,
    // so the cut runs from 24, right behind the file header, to 81, inside the second record.
    const outcome out = read(b.bytes.substr(0, end), {end / 2});
    expect_whole(out, c, 1);
    EXPECT_EQ(out.pending, end - one) << "end at " << end;
  }
  // A header cut short yields nothing and holds what came.
  const outcome head = read(b.bytes.substr(0, 23), {10});
  EXPECT_FALSE(head.header);
  EXPECT_EQ(head.pending, 23u);
}

// Each bad length breaks a single rule: the first two exceed the fixed limit but not the original
// length, the third is small but larger than its packet. Messages count records from 1.
TEST_P(PcapReaderForms, RefusesImpossibleLengthsAfterTheRecordsBefore) {
  const form_case& c = GetParam();
  struct bad {
    std::uint32_t captured, original;
    const char* message;
  };
  for (const bad& bad_record :
       {bad{262145, 300000, "record 2 claims 262145 captured bytes, more than 262144"},
        bad{0xfffffffe, 0xffffffff, "record 2 claims 4294967294 captured bytes, more than 262144"},
        bad{61, 60, "record 2 claims 61 captured bytes of a packet of 60"}}) {
    stream_builder b(c.f, c.big_endian);
    b.add(kRecords[0]);
    // 70 bytes of data follow whatever the header claims, so the reader must refuse on the header
    // and not wait for 4294967294 bytes.
    b.add({1, 2, bad_record.original, std::string(70, 'x')}, bad_record.captured);
    // 30 lies inside the first record's header. The last 75 bytes are the 70 of data and 5 of the
    // record header, so that cut leaves the captured length one byte short, or the interface index
    // in the modified form.
    for (std::size_t cut : {std::size_t{0}, std::size_t{30}, b.bytes.size() - 75}) {
      const outcome out = read(b.bytes, {cut});
      EXPECT_EQ(out.error, bad_record.message);
      EXPECT_EQ(out.records.size(), 1u);
    }
  }
  // The largest record allowed still passes.
  stream_builder b(c.f, c.big_endian);
  // The file header gives a snaplen of 65535, yet this record passes: the bound is the fixed
  // 262144, not the snaplen.
  b.add({1, 2, 262144, std::string(262144, 'y')});
  const outcome out = read(b.bytes, {100});
  EXPECT_EQ(out.error, "");
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.data[0], std::string(262144, 'y'));
}

INSTANTIATE_TEST_SUITE_P(Forms, PcapReaderForms,
                         testing::Values(form_case{"micro_little", form::micro, false},
                                         form_case{"micro_big", form::micro, true},
                                         form_case{"nano_little", form::nano, false},
                                         form_case{"nano_big", form::nano, true},
                                         form_case{"modified_little", form::modified, false},
                                         form_case{"modified_big", form::modified, true}),
                         [](const testing::TestParamInfo<form_case>& info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // hold only letters, digits and underscores.
                           return info.param.name;
                         });

TEST(PcapReader, RefusesAStreamWithoutAPcapMagic) {
  struct bad_magic {
    std::string stream;
    const char* message;
  };
  const std::string rest(20, '\0');
  for (const bad_magic& c : {
           bad_magic{"<html><body>Forbidden</body></html>", "unknown magic number 3c 68 74 6d"},
           // pcapng's section header, a swapped half of a magic and a magic off by one bit.
           bad_magic{"\x0a\x0d\x0d\x0a" + rest, "unknown magic number 0a 0d 0d 0a"},
           bad_magic{"\xd4\xc3\xa1\xb2" + rest, "unknown magic number d4 c3 a1 b2"},
           bad_magic{"\xd5\xc3\xb2\xa1" + rest, "unknown magic number d5 c3 b2 a1"},
       }) {
    // The message names all four bytes in stream order, so with a cut at 2 the reader cannot
    // refuse yet: it has to wait for the other two.
    for (std::size_t cut = 0; cut <= 24; ++cut) {
      const outcome out = read(c.stream, {cut});
      EXPECT_EQ(out.error, c.message) << "cut at " << cut;
      EXPECT_FALSE(out.header);
    }
  }
}

TEST(PcapReader, ReadsTheFcsLengthFromTheLinkTypeField) {
  struct fcs_case {
    std::uint32_t field;
    std::uint16_t link_type;
    bool present;
    unsigned bits;
  };
  // The low 16 bits are the link type, 0x04000000 says that an FCS length is given, and the top
  // four bits count it in 16-bit words: 0x24000001 is link type 1 with 2 * 16 = 32 bits.
  for (const fcs_case& c :
       {fcs_case{0x00000065, 101, false, 0}, fcs_case{0x24000001, 1, true, 32},  // two 16-bit words
        fcs_case{0x04000001, 1, true, 0},
        fcs_case{0x20000069, 105, false, 0}}) {  // bits without the flag
    // The file header alone is enough to yield the header item, so no record is added.
    const outcome out = read(stream_builder(form::micro, true, c.field, 1600).bytes, {});
    ASSERT_TRUE(out.header);
    EXPECT_EQ(out.file.link_type, c.link_type);
    EXPECT_EQ(out.file.fcs_present, c.present);
    EXPECT_EQ(out.file.fcs_bits, c.bits);
    EXPECT_EQ(out.file.snaplen, 1600u);
  }
}

}  // namespace
}  // namespace capsiphon
