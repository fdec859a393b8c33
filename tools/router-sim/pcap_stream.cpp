// The generated capture: a pcap stream of identical-looking UDP frames, byte-for-byte reproducible.
#include "pcap_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace router_sim {
namespace {

constexpr uint32_t kBaseSeconds = 1700000000;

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

PcapGenerator::PcapGenerator(uint32_t frame_size, bool crlf_in_payload, StreamFormat format)
    : frame_size_(frame_size), crlf_in_payload_(crlf_in_payload), format_(format) {}

void PcapGenerator::put32(char* out, uint32_t v) const {
  for (int k = 0; k < 4; ++k) {
    const int shift = format_.big_endian ? 24 - 8 * k : 8 * k;
    out[k] = static_cast<char>((v >> shift) & 0xff);
  }
}

std::string PcapGenerator::global_header() const {
  std::string out(24, '\0');
  put32(&out[0], format_.magic);
  // Version 2.4, as two 16-bit fields in the stream's byte order.
  put32(&out[4], format_.big_endian ? 0x00020004 : 0x00040002);
  put32(&out[8], 0);   // Time zone offset.
  put32(&out[12], 0);  // Timestamp accuracy.
  put32(&out[16], kMaxFrameSize);
  put32(&out[20], format_.link_type);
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
  const uint64_t time = time_offset_ns(index);
  const uint32_t fraction = static_cast<uint32_t>(time % 1000000000);
  put32(out, static_cast<uint32_t>(kBaseSeconds + time / 1000000000));
  put32(out + 4, format_.magic == kMagicNanoseconds ? fraction : fraction / 1000);
  put32(out + 8, data_size());
  put32(out + 12, data_size());
  if (format_.magic == kMagicModified) {
    put32(out + 16, format_.interface_index);
    // The protocol (IPv4) in the stream's byte order, then a packet type that runs through
    // to us, broadcast, multicast, other host, outgoing and loopback.
    out[20] = static_cast<char>(format_.big_endian ? 0x08 : 0x00);
    out[21] = static_cast<char>(format_.big_endian ? 0x00 : 0x08);
    out[22] = static_cast<char>(index % 6);
    out[23] = 0;
  }
  char* frame = out + header_size();

  static const uint8_t kEthernet[14] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02,
                                        0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
  if (format_.link_type == kLinkRawIp) {
    frame -= 14;
  } else {
    std::memcpy(frame, kEthernet, sizeof kEthernet);
  }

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
