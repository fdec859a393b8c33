// Wireshark's extcap control protocol: the packets on the control pipes, and the handshake.
#include "core/control_packet.h"

namespace capsiphon::control {
namespace {

constexpr char sync_byte = 'T';
constexpr std::size_t header_size = 4;  // 'T' and the three length bytes

// `text` cut to at most `size` bytes, not inside a UTF-8 sequence.
std::string cut_utf8(const std::string& text, std::size_t size) {
  if (text.size() <= size) return text;
  // text[end] is the first byte left out. While it is a continuation byte, the cut moves back, so
  // a character that straddles it goes whole: with C3 A9 at 4095 and 4096 and a size of 4096, 4095
  // bytes stay.
  std::size_t end = size;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string packet(unsigned char control, command c, const std::string& payload) {
  const std::string body = cut_utf8(payload, max_payload);
  // The length counts the control and command bytes but not the header: a 300-byte payload gives
  // 302, sent as 00 01 2E.
  const std::size_t length = body.size() + 2;
  std::string out;
  out.reserve(header_size + length);
  out += sync_byte;
  out += static_cast<char>((length >> 16) & 0xFF);
  out += static_cast<char>((length >> 8) & 0xFF);
  out += static_cast<char>(length & 0xFF);
  out += static_cast<char>(control);
  out += static_cast<char>(c);
  out += body;
  return out;
}

void packet_reader::feed(const char* data, std::size_t size) {
  if (!broken_) held_.append(data, size);
}

std::optional<message> packet_reader::next() {
  if (broken_ || held_.empty()) return std::nullopt;
  if (held_[0] != sync_byte) {
    broken_ = true;
    held_.clear();
    return std::nullopt;
  }
  if (held_.size() < header_size) return std::nullopt;
  // The unsigned casts keep bytes from 0x80 up from sign-extending into the higher bits.
  const std::size_t length =
      (static_cast<std::size_t>(static_cast<unsigned char>(held_[1])) << 16) |
      (static_cast<std::size_t>(static_cast<unsigned char>(held_[2])) << 8) |
      static_cast<unsigned char>(held_[3]);
  // A smaller length would make length - 2 wrap around below.
  if (length < 2) {
    broken_ = true;
    held_.clear();
    return std::nullopt;
  }
  // A partial packet stays in held_ and is parsed again from its start after the next feed.
  if (held_.size() < header_size + length) return std::nullopt;
  message m;
  m.control = static_cast<unsigned char>(held_[4]);
  m.command = static_cast<unsigned char>(held_[5]);
  m.payload = held_.substr(header_size + 2, length - 2);
  held_.erase(0, header_size + length);
  return m;
}

void outbox::put(const std::string& packet) {
  // A packet goes in whole or not at all, since a part would shift every later packet boundary.
  if (held_.size() + packet.size() <= limit) held_ += packet;
}

void outbox::received(const char* data, std::size_t size) {
  from_wireshark_.feed(data, size);
  // One read can complete several packets, so this drains them all.
  while (std::optional<message> m = from_wireshark_.next())
    if (m->command == static_cast<unsigned char>(command::initialized)) initialized_ = true;
}

}  // namespace capsiphon::control
