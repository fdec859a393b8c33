// A connection for unit tests that hands out one canned reply, then the close.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "core/session.h"

namespace capsiphon {

class canned : public session::connection {
 public:
  explicit canned(std::string reply) : reply_(std::move(reply)) {}
  long receive(char* buffer, std::size_t size, int) override {
    const std::size_t n = std::min(size, reply_.size() - at_);
    std::memcpy(buffer, reply_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  long wait_readable() override { return 1; }
  std::string error() const override { return ""; }

 private:
  std::string reply_;
  std::size_t at_ = 0;
};

}  // namespace capsiphon
