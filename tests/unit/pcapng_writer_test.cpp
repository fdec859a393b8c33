// The pcapng writer's blocks, read back by tshark and capinfos.
#include "core/pcapng_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace capsiphon::pcapng {
namespace {

// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A command that cannot run gives an empty text, and the exit status is not looked at. A missing
  // tshark therefore shows up in the caller as a wrong number of lines.
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Empty parts between separators are kept, which the hex dump needs to tell its frames apart. A
// separator at the very end adds no part, so "a\nb\n" gives two lines.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The frames of `tshark -x -q`: each a hex dump, frames separated by an empty line.
std::vector<std::string> frames_of_hex_dump(const std::string& dump) {
  std::vector<std::string> frames;
  std::string frame;
  // Tells an empty line that ends a frame from one that follows another empty line, which must not
  // add an empty frame.
  bool in_frame = false;
  for (const std::string& line : split(dump, '\n')) {
    if (line.empty()) {
      if (in_frame) frames.push_back(frame);
      frame.clear();
      in_frame = false;
      continue;
    }
    in_frame = true;
    // "0010  45 00 ...  ascii": up to 16 bytes, each two hex digits and a space.
    for (std::size_t at = 6; at + 2 <= line.size() && at < 6 + 16 * 3; at += 3) {
      // The last line of a frame may hold fewer than 16 bytes. A blank where a digit belongs ends
      // the bytes, before the text column could be taken for hex.
      if (line[at] == ' ') break;
      frame += static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
    }
  }
  // The dump may end without an empty line after its last frame.
  if (in_frame) frames.push_back(frame);
  return frames;
}

// A packet as given to the writer, next to the texts tshark should show for it. The timestamp is
// in the unit of its interface, microseconds or nanoseconds, while `epoch` has nine decimals for
// both.
struct written_packet {
  std::uint32_t interface_id;
  std::uint64_t timestamp;
  std::string data;
  std::uint32_t original;
  direction dir;
  std::string comment;
  const char* epoch;  // as tshark shows it
  const char* flags;  // frame.packet_flags_direction, empty when none
};

class PcapngWriter : public testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this has to be an array of its own and not a
    // pointer to a literal.
    char name[] = "/tmp/capsiphon-pcapng-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  // Runs after a failed ASSERT in the test as well, so the temporary file does not stay behind.
  void TearDown() override { std::remove(path_.c_str()); }

  void write(const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before tshark opens it.
    std::ofstream(path_, std::ios::binary).write(bytes.data(), bytes.size());
  }

  std::string path_;
};

// Interfaces get their ids from the order in which they are appended: 0, 1, 2. The packets and the
// tables of expected texts below are indexed by these ids, so a new interface belongs at the end
// of all of them.
TEST_F(PcapngWriter, TsharkReadsInterfacesAndPacketsAsWritten) {
  std::string out;
  append_section_header(out, "1.0");
  interface_description lan;
  lan.link_type = 1;
  lan.snaplen = 1600;
  lan.name = "1-lan";
  lan.description = "fritz.box ifaceorminor=1-lan&snaplen=1600";
  append_interface(out, lan);
  interface_description wan;
  wan.link_type = 101;
  wan.snaplen = 65535;
  wan.name = "2-1";
  wan.description = "127.0.0.1 ifaceorminor=2-1";
  // Only this interface counts nanoseconds, so the packets with id 1 carry timestamps a thousand
  // times as large as the others.
  wan.nanoseconds = true;
  append_interface(out, wan);
  interface_description fcs;
  fcs.link_type = 1;
  fcs.snaplen = 262144;
  fcs.name = "iface=lan";
  fcs.fcs_present = true;
  fcs.fcs_bits = 32;
  append_interface(out, fcs);

  // The length is given because the bytes contain zeros, at which a plain string would end. It
  // matches the packet's own total length, 0x1d = 29: 20 bytes of IPv4 header, 8 of UDP and 1 of
  // data.
  const std::string ip_packet(
      "\x45\x00\x00\x1d\x00\x01\x00\x00\x40\x11\x00\x00\x7f\x00\x00\x01"
      "\x7f\x00\x00\x02\x9c\x40\x9c\x41\x00\x09\x00\x00\x5a",
      29);
  const std::string ethernet =
      std::string("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14) + ip_packet;
  // The data sizes are 43, 29, 21, 47 and 14. None is a multiple of 4, so each block needs
  // padding, of 1, 3, 3, 1 and 2 bytes.
  const std::vector<written_packet> packets = {
      {0, 1700000000123456ull, ethernet, 43, direction::inbound, "", "1700000000.123456000",
       "0x00000001"},
      {1, 1700000000123456789ull, ip_packet, 29, direction::outbound, "", "1700000000.123456789",
       "0x00000002"},
      {1, 1700000001000000001ull, ip_packet.substr(0, 21), 1500, direction::none,
       "capture resumed after a gap of 3 s", "1700000001.000000001", ""},
      {2, 1700000002000000ull, ethernet + "\x01\x02\x03\x04", 47, direction::none, "",
       "1700000002.000000000", ""},
      {0, 1700000003999999ull, ethernet.substr(0, 14), 60, direction::outbound, "mark",
       "1700000003.999999000", "0x00000002"},
  };
  for (const written_packet& p : packets) {
    const std::size_t before = out.size();
    append_packet(out, p.interface_id, p.timestamp,
                  reinterpret_cast<const unsigned char*>(p.data.data()),
                  static_cast<std::uint32_t>(p.data.size()), p.original, p.dir, p.comment);
    const std::size_t size = out.size() - before;
    EXPECT_EQ(size % 4, 0u);
    // packet_block_size() knows the data length alone, so it can be compared only where neither a
    // direction nor a comment adds options to the block. Here that is the packet on interface 2.
    if (p.dir == direction::none && p.comment.empty()) {
      EXPECT_EQ(size, packet_block_size(static_cast<std::uint32_t>(p.data.size())));
    }
  }
  write(out);

  // The separator is quoted, or the shell would take it for a pipe. None of the values written
  // here contains it.
  const std::string fields =
      run("tshark -r " + path_ +
          " -T fields -E separator='|' -e frame.interface_id -e frame.interface_name"
          " -e frame.interface_description -e frame.encap_type -e frame.time_epoch"
          " -e frame.cap_len -e frame.len -e frame.packet_flags_direction -e frame.comment"
          " 2>/dev/null");
  const std::vector<std::string> lines = split(fields, '\n');
  ASSERT_EQ(lines.size(), packets.size()) << fields;
  const char* names[] = {"1-lan", "2-1", "iface=lan"};
  const char* descriptions[] = {"fritz.box ifaceorminor=1-lan&snaplen=1600",
                                "127.0.0.1 ifaceorminor=2-1", ""};
  // These are tshark's own encapsulation numbers, not link types: link type 101 shows as 7.
  const char* encapsulations[] = {"1", "7", "1"};  // Ethernet, raw IP
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const written_packet& p = packets[i];
    // A field without a value still keeps its separators: the line of packet 0 ends in
    // "|43|43|0x00000001|", with nothing after the last one as it has no comment.
    const std::string want = std::to_string(p.interface_id) + "|" + names[p.interface_id] + "|" +
                             descriptions[p.interface_id] + "|" + encapsulations[p.interface_id] +
                             "|" + p.epoch + "|" + std::to_string(p.data.size()) + "|" +
                             std::to_string(p.original) + "|" + p.flags + "|" + p.comment;
    EXPECT_EQ(lines[i], want) << "packet " << i;
  }

  const std::vector<std::string> frames =
      frames_of_hex_dump(run("tshark -r " + path_ + " -x -q 2>/dev/null"));
  ASSERT_EQ(frames.size(), packets.size());
  // Comparing whole frames also shows that the padding is not taken for data.
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(frames[i], packets[i].data) << i;

  // capinfos tells the per-interface facts that tshark's fields leave out.
  const std::string info = run("capinfos " + path_ + " 2>/dev/null");
  // The interfaces differ in link type, so capinfos cannot name one encapsulation for the whole
  // file.
  EXPECT_NE(info.find("File encapsulation:  Per packet"), std::string::npos) << info;
  EXPECT_NE(info.find("Capture application: capsiphon 1.0"), std::string::npos) << info;
  EXPECT_NE(info.find("Number of interfaces in file: 3"), std::string::npos) << info;
  std::vector<std::string> interfaces;
  // Cuts the text into one piece per interface, each up to the next heading. For the last one
  // `next` is npos, so substr takes the rest and the loop ends.
  for (std::size_t at = info.find("Interface #"); at != std::string::npos;) {
    const std::size_t next = info.find("Interface #", at + 1);
    interfaces.push_back(info.substr(at, next - at));
    at = next;
  }
  ASSERT_EQ(interfaces.size(), 3u) << info;
  const char* precisions[] = {"microseconds (6)", "nanoseconds (9)", "microseconds (6)"};
  const char* snaplens[] = {"1600", "65535", "262144"};
  for (int i = 0; i < 3; ++i) {
    const std::string& text = interfaces[i];
    EXPECT_NE(text.find(std::string("Time precision = ") + precisions[i]), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("Capture length = ") + snaplens[i]), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Name = ") + names[i]), std::string::npos) << text;
  }
  EXPECT_NE(interfaces[2].find("FCS length = 32"), std::string::npos) << interfaces[2];
  // An interface without an FCS length must not claim one, not even of 0 bits.
  EXPECT_EQ(interfaces[0].find("FCS length"), std::string::npos) << interfaces[0];
}

TEST(PcapngDirection, FollowsTheModifiedFormsPacketType) {
  // -1 is what the pcap reader reports for the forms that carry no packet type.
  EXPECT_EQ(direction_of(-1), direction::none);
  for (int type = 0; type <= 3; ++type) EXPECT_EQ(direction_of(type), direction::inbound);
  EXPECT_EQ(direction_of(4), direction::outbound);
  for (int type : {5, 6, 7, 255}) EXPECT_EQ(direction_of(type), direction::none);
}

}  // namespace
}  // namespace capsiphon::pcapng
