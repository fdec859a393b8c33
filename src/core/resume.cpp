// Resuming a capture whose connection to the router failed: the waits and the keepalive.
#include "core/resume.h"

#include <cstdio>
#include <cstdlib>

namespace capsiphon::resume {
namespace {

// A whole number from `low` to `high`, or nothing.
std::optional<long> number_in(const std::string& text, long low, long high) {
  // Nine digits at most keep the value inside a 32-bit long, and the digits-only test turns away
  // the signs, blanks and trailing text that strtol would let pass.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

// The shift is used for attempts 0 to 4 only, so it ends at 1 << 4 = 16 and cannot overflow for a
// large attempt.
int wait_units(unsigned attempt) { return attempt < 5 ? 1 << attempt : 30; }

int base_wait_ms(const std::optional<std::string>& setting) {
  if (!setting) return 1000;
  return static_cast<int>(number_in(*setting, 1, 60000).value_or(1000));
}

keepalive keepalive_from(const std::optional<std::string>& setting) {
  keepalive usual;
  if (!setting) return usual;
  const std::string& text = *setting;
  const std::size_t first = text.find(',');
  // Without a first comma npos is carried over, since npos + 1 would wrap to 0; the test below
  // then covers either comma missing.
  const std::size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  if (second == std::string::npos) return usual;
  const auto idle = number_in(text.substr(0, first), 1, 3600);
  const auto interval = number_in(text.substr(first + 1, second - first - 1), 1, 3600);
  // This part runs to the end, so "10,5,3,1" leaves "3,1" here, which number_in rejects.
  const auto count = number_in(text.substr(second + 1), 1, 3600);
  // One bad part discards all three: "20,x,3" gives 10, 5, 3.
  if (!idle || !interval || !count) return usual;
  return {static_cast<int>(*idle), static_cast<int>(*interval), static_cast<int>(*count)};
}

}  // namespace capsiphon::resume
