// Wireshark's extcap control protocol: the packets on the control pipes, and the handshake
// that lets the extcap speak only once Wireshark has said it is listening.
//
// A packet is the byte 'T', the length of what follows in three bytes (big-endian), the
// control number, the command and the payload. Wireshark creates both pipes when the
// interface declares toolbar controls and sends `initialized` once it reads the extcap's
// pipe; only then does it take status messages, log lines and dialogs. Pure functions and
// buffers: the pipes themselves are the platform's (platform/control_pipes.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace capsiphon::control {

// The commands of Wireshark's toolbar protocol that capsiphon uses.
enum class command : unsigned char {
  initialized = 0,  // Wireshark to extcap: it reads the extcap's pipe now
  set = 1,
  add = 2,     // a logger: text appended to its window as it stands (with its own line ends)
  status = 6,  // a message in the status bar
  information = 7,
  warning = 8,
  error = 9,  // an error dialog
};

// The control number for messages that belong to no control (status bar and dialogs).
inline constexpr unsigned char no_control = 255;

// The largest payload that goes out: Wireshark refuses more than 65535 bytes, and no
// message of the run needs more than a few hundred. Longer text is cut to this.
inline constexpr std::size_t max_payload = 4096;

// One packet for `control` with `command` and `payload` (cut to max_payload bytes, never
// in the middle of a UTF-8 sequence).
std::string packet(unsigned char control, command c, const std::string& payload);

// A packet as it arrived.
struct message {
  unsigned char control = 0;
  unsigned char command = 0;
  std::string payload;
};

// Reads packets from bytes that arrive cut anywhere.
class packet_reader {
 public:
  void feed(const char* data, std::size_t size);
  // The next whole packet, if one has come. Nothing once broken().
  std::optional<message> next();
  // The bytes are no packet stream (no 'T' where a packet starts, or a length below the
  // two bytes of control number and command): nothing after it can be read.
  bool broken() const { return broken_; }

 private:
  std::string held_;
  bool broken_ = false;
};

// What the extcap sends to Wireshark, held until Wireshark's `initialized` has come.
// What Wireshark sends otherwise (the values of controls) is read and left: capsiphon's
// controls are buttons that Wireshark handles itself.
class outbox {
 public:
  // The most bytes held: a Wireshark that never says it is initialized must not make the
  // run grow without end. Packets beyond it are dropped.
  static constexpr std::size_t limit = 1 << 20;

  void put(const std::string& packet);
  // Bytes from Wireshark's pipe.
  void received(const char* data, std::size_t size);
  // Wireshark has said it is initialized.
  bool initialized() const { return initialized_; }
  // The bytes that may go out now: nothing before `initialized`.
  const std::string& ready() const { return initialized_ ? held_ : nothing_; }
  // `size` bytes of ready() have gone out.
  void sent(std::size_t size) { held_.erase(0, size); }
  // Wireshark has gone: nothing more goes out.
  void drop() { held_.clear(); }
  bool empty() const { return held_.empty(); }

 private:
  packet_reader from_wireshark_;
  std::string held_;
  const std::string nothing_;
  bool initialized_ = false;
};

}  // namespace capsiphon::control
