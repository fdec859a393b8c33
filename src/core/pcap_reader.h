// Reading a pcap stream that arrives in chunks cut anywhere: its file header, then whole records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace capsiphon {

// The largest captured length a record may claim; a larger one means the stream is not pcap
// (or is corrupt), and reading on would only buffer garbage.
constexpr std::uint32_t pcap_max_record_length = 262144;

struct pcap_file_header {
  std::array<unsigned char, 24> raw{};  // as received
  std::uint16_t link_type = 0;          // the link type field's low 16 bits
  std::uint32_t snaplen = 0;
  // The frame check sequence length in bits that the link type field announces, 0 when it
  // says nothing; fcs_present tells whether it says something (0 bits is then meaningful).
  bool fcs_present = false;
  unsigned fcs_bits = 0;
  bool nanoseconds = false;  // timestamps count nanoseconds, otherwise microseconds
  bool big_endian = false;   // the byte order the stream's fields are in
  bool modified = false;     // magic a1b2cd34: every record header carries 8 more bytes
};

struct pcap_record {
  // Seconds times 10^6 (or 10^9 for a nanosecond stream) plus the fraction, as the record
  // says; no second boundary is enforced on the fraction.
  std::uint64_t timestamp = 0;
  std::uint32_t captured_length = 0;
  std::uint32_t original_length = 0;
  // The captured_length bytes of packet data; valid until the next call of feed() or next().
  const unsigned char* data = nullptr;
  // The modified form's extra fields; packet_type is -1 for the other forms.
  int packet_type = -1;
  std::uint32_t interface_index = 0;
  std::uint16_t protocol = 0;
  // The record header as received (16 bytes, 24 in the modified form), for writing the
  // record on unchanged.
  std::array<unsigned char, 24> raw_header{};
  std::size_t raw_header_size = 16;
};

// Takes a pcap stream piece by piece and yields its parts as soon as each one is whole.
// Bytes are copied only when an item is cut between chunks.
//
// Use: feed(chunk), then call next() until it says need_more, then feed the next chunk.
// The chunk must stay valid until then.
class pcap_reader {
 public:
  enum class item {
    need_more,  // everything fed so far is used up or held; feed more
    header,     // header() is filled in; comes once, first
    record,     // record() holds the next record
    error,      // the stream is not pcap; error() says why, and every later call says error
  };

  // Hands over the next chunk. Call only after next() said need_more (or before the first).
  void feed(const void* data, std::size_t size);
  item next();

  const pcap_file_header& header() const { return header_; }
  bool has_header() const { return has_header_; }
  const pcap_record& record() const { return record_; }
  // Why the stream is not pcap, as text that completes "the capture stream is not pcap: ".
  const std::string& error() const { return error_; }
  // Bytes received that do not make a whole header or record yet: nonzero at the end of a
  // stream means its last item was cut.
  std::size_t pending() const {
    return held_.size() + (size_ - used_) + (in_data_ ? record_header_size_ : 0);
  }
  // Records yielded so far.
  std::uint64_t records() const { return records_; }

 private:
  item fail(std::string text);
  std::size_t wanted() const;  // bytes of the item that the next step needs
  item parse_header(const unsigned char* bytes);
  // Takes in the record header; false (after fail()) when its lengths are impossible.
  bool parse_record_header(const unsigned char* bytes);
  std::uint32_t u32(const unsigned char* bytes) const;
  std::uint16_t u16(const unsigned char* bytes) const;

  const unsigned char* chunk_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  std::string held_;           // the start of an item cut between chunks
  bool release_held_ = false;  // held_ is a whole item already yielded: clear it first

  pcap_file_header header_;
  bool has_header_ = false;
  bool in_data_ = false;  // the record header is read; its data comes next
  std::size_t record_header_size_ = 16;
  pcap_record record_;
  std::uint64_t records_ = 0;
  std::string error_;
};

}  // namespace capsiphon
