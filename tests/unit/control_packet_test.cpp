// Wireshark's control packets: their bytes, reading them cut anywhere, and the handshake.
#include "core/control_packet.h"

#include <gtest/gtest.h>

#include <string>

namespace capsiphon {
namespace {

using control::command;

TEST(ControlPacket, Bytes) {
  // The layout is 'T', three bytes of length with the highest first, the control number, the
  // command and the text. The length counts from the control number on: 10 characters and 2 make
  // 12, 0x0c. The explicit sizes keep the zero bytes in the std::string.
  EXPECT_EQ(control::packet(255, command::status, "logging in"),
            std::string("T\x00\x00\x0c\xff\x06logging in", 16));
  EXPECT_EQ(control::packet(0, command::add, ""), std::string("T\x00\x00\x02\x00\x02", 6));
  // A length of three bytes: 300 bytes of payload and the two of control and command.
  const std::string long_line(300, 'x');
  // 302 is 0x12e, so the length fills two of its three bytes.
  EXPECT_EQ(control::packet(1, command::error, long_line).substr(0, 6),
            std::string("T\x00\x01\x2e\x01\x09", 6));
}

TEST(ControlPacket, LongTextIsCutBetweenCharacters) {
  // "ä" is two bytes: a cut at max_payload would fall between them.
  const std::string text = std::string(control::max_payload - 1, 'a') + "\xc3\xa4" + "b";
  // The text is max_payload + 2 bytes. Keeping the first byte of the two-byte character without
  // the second would leave broken UTF-8, so the whole character goes and the payload ends one byte
  // under the limit.
  const std::string out = control::packet(255, command::status, text);
  EXPECT_EQ(out.size(), 6 + control::max_payload - 1);
  EXPECT_EQ(out.substr(6), std::string(control::max_payload - 1, 'a'));
}

TEST(ControlPacket, ReaderTakesPacketsCutAnywhere) {
  const std::string stream = control::packet(0, command::initialized, "") +
                             control::packet(3, command::set, "value") +
                             control::packet(255, command::warning, "");
  // The steps run from single bytes to the whole stream at once; the reader is drained after each
  // piece, since one piece may complete several packets.
  for (std::size_t step = 1; step <= stream.size(); ++step) {
    control::packet_reader reader;
    std::vector<control::message> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      reader.feed(stream.data() + at, std::min(step, stream.size() - at));
      while (auto m = reader.next()) got.push_back(*m);
    }
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_EQ(got[0].command, 0) << step;
    EXPECT_EQ(got[1].control, 3) << step;
    EXPECT_EQ(got[1].command, 1) << step;
    EXPECT_EQ(got[1].payload, "value") << step;
    EXPECT_EQ(got[2].control, 255) << step;
    EXPECT_EQ(got[2].payload, "") << step;
    EXPECT_FALSE(reader.broken());
  }
}

TEST(ControlPacket, ReaderStopsAtBytesThatAreNoPacket) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no sync byte", std::string("X\x00\x00\x02\x00\x00", 6)},
      {"length below two", std::string("T\x00\x00\x01\x00", 5)},
  };
  for (const auto& c : cases) {
    control::packet_reader reader;
    // The second case is five bytes, one short of the smallest packet: its length 1 is refused
    // without waiting for more, because control number and command alone make 2.
    reader.feed(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(reader.next()) << c.name;
    EXPECT_TRUE(reader.broken()) << c.name;
    // Nothing after it is taken for a packet.
    const std::string good = control::packet(0, command::initialized, "");
    reader.feed(good.data(), good.size());
    EXPECT_FALSE(reader.next()) << c.name;
  }
}

TEST(ControlOutbox, HoldsEverythingUntilWiresharkIsInitialized) {
  control::outbox box;
  const std::string first = control::packet(255, command::status, "logging in");
  const std::string second = control::packet(0, command::add, "2. get challenge\n");
  box.put(first);
  box.put(second);
  EXPECT_EQ(box.ready(), "");
  // Another packet from Wireshark (a control's value) is no handshake.
  const std::string value = control::packet(2, command::set, "x");
  box.received(value.data(), value.size());
  EXPECT_EQ(box.ready(), "");
  // The initialized packet, arriving in two pieces.
  const std::string initialized = control::packet(0, command::initialized, "");
  // Three bytes end inside the length field, so the handshake counts when the packet is complete
  // and not before.
  box.received(initialized.data(), 3);
  EXPECT_FALSE(box.initialized());
  box.received(initialized.data() + 3, initialized.size() - 3);
  EXPECT_TRUE(box.initialized());
  EXPECT_EQ(box.ready(), first + second);
  // A write may take part of what was ready: the first packet and two bytes of the second leave
  // the second from its third byte on.
  box.sent(first.size() + 2);
  EXPECT_EQ(box.ready(), second.substr(2));
  box.drop();
  EXPECT_TRUE(box.empty());
}

TEST(ControlOutbox, HoldsNoMoreThanItsLimit) {
  control::outbox box;
  const std::string big = control::packet(0, command::add, std::string(4000, 'x'));
  std::size_t put = 0;
  // Fills the box with as many whole packets as fit, so one more would pass the limit. That one is
  // dropped whole, not cut: ready() then holds exactly `put` bytes.
  for (; put + big.size() <= control::outbox::limit; put += big.size()) box.put(big);
  box.put(big);  // one too many: dropped
  const std::string initialized = control::packet(0, command::initialized, "");
  box.received(initialized.data(), initialized.size());
  EXPECT_EQ(box.ready().size(), put);
}

}  // namespace
}  // namespace capsiphon
