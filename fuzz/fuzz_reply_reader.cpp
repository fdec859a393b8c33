// Fuzzes the login reply reader: however the reply is cut into receives, it must keep the
// same text, the one a reading of the whole reply defines.
//
// Input: [n] [size 1] ... [size n] [limit] [reply...]. The low four bits of the first
// byte give the number n of piece sizes that follow (a byte s stands for s + 1 bytes);
// what they leave over arrives in pieces of the last size. The limit byte gives the
// reader's limit: 0 the real one, otherwise 8 times its value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "core/session.h"
#include "core/session_text.h"

namespace {

using namespace capsiphon;

// A connection that hands out the reply in the given pieces, then reports the close.
class cut_connection : public session::connection {
 public:
  cut_connection(const std::string& reply, std::vector<std::size_t> pieces)
      : reply_(reply), pieces_(std::move(pieces)) {}
  long receive(char* buffer, std::size_t size, int) override {
    FUZZ_CHECK(size > 0);
    if (at_ == reply_.size()) return session::closed;
    const std::size_t piece = pieces_[std::min(next_, pieces_.size() - 1)];
    ++next_;
    const std::size_t n = std::min({size, piece, reply_.size() - at_});
    std::memcpy(buffer, reply_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  std::string error() const override { return ""; }

 private:
  const std::string& reply_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
};

// The reply as the reader must keep it: at most `limit` bytes, up to the first NUL, up
// to the end of the first </SessionInfo>.
std::string expected(const std::string& reply, std::size_t limit) {
  std::string text = reply.substr(0, limit);
  text = text.substr(0, text.find('\0'));
  const std::string end_tag = "</SessionInfo>";
  if (const std::size_t end = text.find(end_tag); end != std::string::npos)
    text.resize(end + end_tag.size());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cuts = data[0] & 15;
  if (size < 2 + cuts) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < cuts; ++i) pieces.push_back(std::size_t{data[1 + i]} + 1);
  if (pieces.empty()) pieces.push_back(size);
  const std::size_t limit =
      data[1 + cuts] == 0 ? session::max_reply_size : std::size_t{data[1 + cuts]} * 8;
  const std::string reply(reinterpret_cast<const char*>(data) + 2 + cuts, size - 2 - cuts);

  cut_connection from(reply, pieces);
  const std::string text = session::receive_reply(from, 60000, limit).text;
  const std::string whole = expected(reply, limit);
  FUZZ_CHECK(text == whole);
  // What the login takes from the reply follows from the text alone.
  FUZZ_CHECK(session::preferred_user(text) == session::preferred_user(whole));
  FUZZ_CHECK(session::block_time(text) == session::block_time(whole));
  return 0;
}
