// The generated capture: a pcap stream of identical-looking UDP frames, byte-for-byte reproducible.
#include "pcap_stream.h"

#include <initializer_list>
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

void put_be16(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

void put_bytes(std::string& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out += static_cast<char>(b);
}

uint16_t ipv4_checksum(const std::string& header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) {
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
  if (packets > (out.max_size() - out.size()) / record_size())
    throw std::length_error("more bytes than a string can hold");
  out.reserve(out.size() + packets * record_size());
  for (uint64_t i = 0; i < packets; ++i) append_packet(i, out);
  return out;
}

void PcapGenerator::append_packet(uint64_t index, std::string& out) const {
  // One millisecond apart, so Wireshark shows a plausible, steady capture.
  put_le32(out, static_cast<uint32_t>(kBaseSeconds + index / 1000));
  put_le32(out, static_cast<uint32_t>(index % 1000 * 1000));
  put_le32(out, frame_size_);
  put_le32(out, frame_size_);

  put_bytes(out,
            {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00});

  std::string ip;
  put_bytes(ip, {0x45, 0x00});
  put_be16(ip, frame_size_ - 14);
  put_be16(ip, static_cast<uint32_t>(index & 0xffff));  // Identification.
  put_bytes(ip, {0x40, 0x00, 64, 17, 0x00, 0x00, 10, 0, 0, 1, 10, 0, 0, 2});
  uint16_t checksum = ipv4_checksum(ip);
  ip[10] = static_cast<char>(checksum >> 8);
  ip[11] = static_cast<char>(checksum & 0xff);
  out += ip;

  put_be16(out, 40000);
  put_be16(out, 40001);
  put_be16(out, frame_size_ - 34);
  put_be16(out, 0);  // No UDP checksum, which IPv4 allows.

  std::string payload;
  for (int shift = 24; shift >= 0; shift -= 8)
    payload += static_cast<char>((index >> shift) & 0xff);
  if (crlf_in_payload_) payload += "\r\n\r\n";
  size_t payload_size = frame_size_ - kMinFrameSize;
  payload.resize(payload_size < payload.size() ? payload.size() : payload_size);
  // A rising byte pattern never contains CR LF, so the terminator appears only where asked for.
  for (size_t i = crlf_in_payload_ ? 8 : 4; i < payload_size; ++i) {
    payload[i] = static_cast<char>((i + index) & 0xff);
  }
  payload.resize(payload_size);
  out += payload;
}

}  // namespace router_sim
