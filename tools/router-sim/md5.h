// MD5 digest (RFC 1321), kept here so the simulator shares no code with the client it checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace router_sim {

class Md5 {
 public:
  Md5();
  void update(const void* data, size_t size);
  // Ends the computation; the object must not be updated afterwards.
  std::array<uint8_t, 16> finish();

 private:
  void transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t total_bytes_ = 0;
  uint8_t buffer_[64];
};

// The digest of `data` as 32 lowercase hex digits.
std::string md5_hex(const std::string& data);

}  // namespace router_sim
