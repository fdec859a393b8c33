// Splitting a capture stream (pcap or pcapng) that arrives cut anywhere into its whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace capsiphon {

// The largest pcapng block the splitter takes: an Enhanced Packet Block of the largest
// record that pcap_reader takes, with room for its options. A longer one means the stream
// is corrupt, and holding it would only buffer garbage.
constexpr std::uint32_t pcapng_max_block_length = 262144 + 65536;

// Takes the byte stream that a run writes, in chunks cut anywhere, and yields its blocks
// whole, in order: for pcap the 24-byte file header, then each record (its header and its
// data); for pcapng every block (Section Header, Interface Description, Enhanced Packet
// and any other). The form is told by the stream's first four bytes.
//
// It also keeps the stream's header blocks: the pcap file header, or the current section's
// header and every interface description so far. A file begun between two blocks starts
// with them (preamble()) and is then a capture of its own, its packets referring to the
// same interfaces as in the one stream. Bytes are copied only when a block is cut between
// chunks, or when it is a header block.
//
// Use: feed(chunk), then call next() until it says need_more, then feed the next chunk.
// The chunk must stay valid until then.
class block_splitter {
 public:
  enum class form { unknown, pcap, pcapng };
  enum class kind {
    file_header,  // pcap: the 24-byte file header
    section,      // pcapng: a Section Header Block; the preamble starts anew with it
    interface,    // pcapng: an Interface Description Block
    packet,       // a pcap record, or any other pcapng block
  };
  enum class item {
    need_more,  // everything fed so far is used up or held; feed more
    block,      // data(), size() and what() describe the next whole block
    error,      // the stream is neither form, or a block's length is impossible; error()
                // says why, and every later call says error
  };

  void feed(const void* data, std::size_t size);
  item next();

  // The block that next() yielded: valid until the next call of feed() or next().
  const char* data() const { return block_; }
  std::size_t size() const { return block_size_; }
  kind what() const { return kind_; }
  // The block was gathered across chunks: its bytes are the splitter's own, not the chunk's.
  bool gathered() const { return release_held_; }

  form stream_form() const { return form_; }
  // The header blocks that came before the block last yielded, in order: what a file
  // begun before that block starts with ("" before the first one).
  const std::string& preamble() const { return preamble_; }
  // Why the stream cannot be split, as text that completes "the capture stream ".
  const std::string& error() const { return error_; }
  // Bytes fed that do not make a whole block yet: nonzero at the end of a stream means
  // its last block was cut.
  std::size_t pending() const { return (release_held_ ? 0 : held_.size()) + (size_ - used_); }
  // Packet blocks (pcap records, Enhanced and Simple Packet Blocks) yielded so far.
  std::uint64_t packets() const { return packets_; }

 private:
  item fail(std::string text);
  // The bytes the current block needs in all, once its first `have` bytes are known
  // (0 while they do not tell yet), or 0 after fail().
  std::size_t needed(const unsigned char* head, std::size_t have);
  std::uint32_t u32(const unsigned char* bytes) const;

  const unsigned char* chunk_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  std::string held_;           // the start of a block cut between chunks
  bool release_held_ = false;  // held_ is a whole block already yielded: clear it first

  form form_ = form::unknown;
  bool big_endian_ = false;
  std::size_t record_header_size_ = 16;  // pcap: 24 in the modified form

  const char* block_ = nullptr;
  std::size_t block_size_ = 0;
  kind kind_ = kind::packet;
  bool header_pending_ = false;  // the block yielded last goes into the preamble next
  std::string preamble_;
  std::uint64_t packets_ = 0;
  std::string error_;
};

}  // namespace capsiphon
