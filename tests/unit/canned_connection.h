// A connection for unit tests that hands out one canned reply, then the close, in pieces
// of at most `piece` bytes per receive.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "core/session.h"

namespace capsiphon {

class canned : public session::connection {
 public:
  explicit canned(std::string reply, std::size_t piece = std::string::npos)
      : reply_(std::move(reply)), piece_(piece) {}
  long receive(char* buffer, std::size_t size, int) override {
    const std::size_t n = std::min({size, piece_, reply_.size() - at_});
    std::memcpy(buffer, reply_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  std::string error() const override { return ""; }

 private:
  std::string reply_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

}  // namespace capsiphon
