// The simulator's settings, filled from the command line by main.cpp and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace router_sim {

// The three kinds of request a client makes, each of which can be told to misbehave.
enum class Stage : unsigned { challenge = 1, login = 2, capture = 4 };

struct StageSet {
  unsigned bits = 0;
  void add(Stage stage) { bits |= static_cast<unsigned>(stage); }
  bool has(Stage stage) const { return (bits & static_cast<unsigned>(stage)) != 0; }
};

// The PBKDF2 challenge's parts; salts stay as the hex text the challenge shows.
struct Pbkdf2Parameters {
  uint32_t iterations1 = 10000;
  std::string salt1 = "5A1711";
  uint32_t iterations2 = 2000;
  std::string salt2 = "5A1722";
};

// One entry of the <Users> list; `last` marks the most recently used account.
struct UserName {
  std::string name;
  bool last = false;
};

constexpr const char* kDefaultChallenge = "1234567z";

// The stream that one interface id (the query's ifaceorminor or iface value) sends as its
// capture reply, set by --iface. Unset fields take the global options' values.
struct InterfaceStream {
  std::string id;
  uint32_t link_type = 1;
  bool big_endian = false;
  uint32_t magic = 0xa1b2c3d4;
  std::optional<uint64_t> packets;
  std::optional<uint64_t> rate;  // also spaces the timestamps 1/rate s apart (else 1 ms)
  std::optional<uint32_t> packet_size;
  uint64_t offset_us = 0;  // the first packet's timestamp after the common base
  std::optional<uint64_t> cut_body;
  std::string capture_status;  // non-empty: this interface's capture is refused
};

struct Options {
  std::string listen_address = "127.0.0.1";
  uint16_t port = 48080;

  std::string scheme = "md5";
  std::string password = "gehe1m";
  // Unset: the MD5 challenge is kDefaultChallenge and the PBKDF2 one is built from `pbkdf2`.
  std::optional<std::string> challenge;
  Pbkdf2Parameters pbkdf2;
  bool fresh_challenge = false;
  std::string sid = "a1b2c3d4e5f60718";
  std::string username;  // Empty: every user name is let in.
  std::optional<std::vector<UserName>> users;
  uint64_t block_time = 0;  // Seconds; 0: refused logins never block.
  uint64_t initial_block = 0;

  uint64_t packets = 20;
  uint32_t packet_size = 120;
  uint64_t rate = 0;  // Packets per second; 0 sends as fast as the socket takes them.
  std::string pcap_file;
  bool preload = false;

  std::string log_file;
  std::string dump_body_file;
  uint64_t captures = 0;  // Exit after this many capture replies; 0 runs until a signal.
  bool report_rate = false;

  size_t reply_split = 0;
  uint64_t split_pause_ms = 100;  // between the pieces of --reply-split
  StageSet silent;
  StageSet close_early;
  StageSet no_tag;
  std::optional<size_t> header_pad;
  std::vector<uint64_t> cuts;
  std::optional<unsigned> header_cut;
  bool body_crlf = false;
  std::optional<uint64_t> cut_body;
  std::optional<uint64_t> reset_body;
  uint64_t hold_ms = 0;
  // The first capture reply only: reset after N body bytes, optionally followed by S s of
  // refused connections and a state that has forgotten every session (a reboot); or kept
  // open without sending more after N body bytes.
  std::optional<uint64_t> drop_capture;
  uint64_t down_for = 0;
  std::optional<uint64_t> stall_capture;
  std::optional<uint64_t> cut_capture;  // the first capture closed in order after N body bytes
  uint64_t slow_login_after_drop_ms = 0;  // challenge replies after the drop wait this long
  bool fresh_sid = false;                 // every login opens a session of its own
  std::optional<uint32_t> link_after_drop;  // the link type of the replies after the drop
  std::string capture_status;               // Non-empty: the capture is refused with this status.

  // HTTPS: the server behind TLS, with a certificate made at start or loaded from files.
  bool tls = false;
  std::string tls_name;  // Empty: the listen address.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_save_cert;
  std::string tls_save_key;
  std::string tls_log;
  bool tls_no_close_notify = false;
  std::string tls_version;  // "1.1", "1.2" or "1.3": the only one offered; empty: 1.2 and up.
  std::optional<uint64_t> tls_corrupt;  // Body bytes before a record that does not decrypt.
  bool tls_corrupt_once = false;        // only the first capture reply gets that record
  std::vector<InterfaceStream> interfaces;
  bool live = false;  // send generated packets when their timestamps say, from one clock
};

}  // namespace router_sim
