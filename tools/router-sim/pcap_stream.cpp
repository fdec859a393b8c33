// The generated capture: a pcap stream of identical-looking UDP frames, byte-for-byte reproducible.
#include "pcap_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace router_sim {
namespace {

constexpr uint32_t kBaseSeconds = 1700000000;

void put_le32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_le16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put_le32(char* out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((v >> (8 * k)) & 0xff);
}

void put_be16(char* out, uint32_t v) {
  out[0] = static_cast<char>((v >> 8) & 0xff);
  out[1] = static_cast<char>(v & 0xff);
}

uint16_t ipv4_checksum(const char* header, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) {
    sum += static_cast<uint32_t>(static_cast<uint8_t>(header[i])) << 8 |
           static_cast<uint8_t>(header[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

PcapGenerator::PcapGenerator(uint32_t frame_size, bool crlf_in_payload)
    : frame_size_(frame_size), crlf_in_payload_(crlf_in_payload) {}

std::string PcapGenerator::global_header() {
  std::string out;
  put_le32(out, 0xa1b2c3d4);
  put_le16(out, 2);
  put_le16(out, 4);
  put_le32(out, 0);  // Time zone offset.
  put_le32(out, 0);  // Timestamp accuracy.
  put_le32(out, kMaxFrameSize);
  put_le32(out, 1);  // Ethernet.
  return out;
}

std::string PcapGenerator::whole_capture(uint64_t packets) const {
  std::string out = global_header();
  size_t at = out.size();
  if (packets > (out.max_size() - at) / record_size())
    throw std::length_error("more bytes than a string can hold");
  out.resize(at + packets * record_size());
  for (uint64_t i = 0; i < packets; ++i, at += record_size()) write_packet(i, &out[at]);
  return out;
}

void PcapGenerator::append_packet(uint64_t index, std::string& out) const {
  size_t at = out.size();
  out.resize(at + record_size());
  write_packet(index, &out[at]);
}

// Writes in place rather than appending piece by piece: building a large capture in
// memory is bound by this function.
void PcapGenerator::write_packet(uint64_t index, char* out) const {
  // One millisecond apart, so Wireshark shows a plausible, steady capture.
  put_le32(out, static_cast<uint32_t>(kBaseSeconds + index / 1000));
  put_le32(out + 4, static_cast<uint32_t>(index % 1000 * 1000));
  put_le32(out + 8, frame_size_);
  put_le32(out + 12, frame_size_);
  char* frame = out + 16;

  static const uint8_t kEthernet[14] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02,
                                        0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
  std::memcpy(frame, kEthernet, sizeof kEthernet);

  char* ip = frame + 14;
  static const uint8_t kIpv4[20] = {0x45, 0x00, 0,  0, 0, 0, 0x40, 0x00, 64, 17,
                                    0x00, 0x00, 10, 0, 0, 1, 10,   0,    0,  2};
  std::memcpy(ip, kIpv4, sizeof kIpv4);
  put_be16(ip + 2, frame_size_ - 14);
  put_be16(ip + 4, static_cast<uint32_t>(index & 0xffff));  // Identification.
  put_be16(ip + 10, ipv4_checksum(ip, sizeof kIpv4));

  char* udp = ip + 20;
  put_be16(udp, 40000);
  put_be16(udp + 2, 40001);
  put_be16(udp + 4, frame_size_ - 34);
  put_be16(udp + 6, 0);  // No UDP checksum, which IPv4 allows.

  // The payload opens with the packet number (and CR LF CR LF when asked for), cut short
  // when the frame has no room for all of it.
  char* payload = udp + 8;
  size_t payload_size = frame_size_ - kMinFrameSize;
  char opening[8];
  for (int k = 0; k < 4; ++k) opening[k] = static_cast<char>((index >> (24 - 8 * k)) & 0xff);
  std::memcpy(opening + 4, "\r\n\r\n", 4);
  size_t opening_size = crlf_in_payload_ ? 8 : 4;
  std::memcpy(payload, opening, std::min(opening_size, payload_size));
  // A rising byte pattern never contains CR LF, so the terminator appears only where asked for.
  auto shift = static_cast<uint8_t>(index);
  for (size_t i = opening_size; i < payload_size; ++i) {
    payload[i] = static_cast<char>(static_cast<uint8_t>(i) + shift);
  }
}

}  // namespace router_sim
