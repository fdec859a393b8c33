// Resuming: the waits between attempts and the settings meant for tests.
#include "core/resume.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace capsiphon {
namespace {

TEST(Resume, WaitsAndSettings) {
  // The waits double up to 16 and then stay at 30, not 32.
  const int units[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(resume::wait_units(i), units[i]) << i;
  // A late attempt must not overflow: doubling 1000 times fits no integer.
  EXPECT_EQ(resume::wait_units(1000), 30);

  // Whole numbers from 1 to 60000 count. Anything else, even "12ms" or a leading space, gives the
  // default of 1000.
  const struct {
    std::optional<std::string> setting;
    int ms;
  } waits[] = {{std::nullopt, 1000}, {"20", 20},   {"1", 1},        {"60000", 60000}, {"0", 1000},
               {"", 1000},           {"-5", 1000}, {"60001", 1000}, {"12ms", 1000},   {" 5", 1000}};
  for (const auto& w : waits)
    EXPECT_EQ(resume::base_wait_ms(w.setting), w.ms) << w.setting.value_or("(none)");

  // One bad field drops the whole setting: "1,1,3601" gives 10, 5, 3 and does not keep its two
  // good values.
  const struct {
    std::optional<std::string> setting;
    int idle, interval, count;
  } keepalives[] = {{std::nullopt, 10, 5, 3}, {"1,1,2", 1, 1, 2},    {"3600,60,9", 3600, 60, 9},
                    {"1,1", 10, 5, 3},        {"1,1,2,3", 10, 5, 3}, {"0,1,2", 10, 5, 3},
                    {"1,,2", 10, 5, 3},       {"a,b,c", 10, 5, 3},   {"1,1,3601", 10, 5, 3}};
  for (const auto& k : keepalives) {
    const resume::keepalive got = resume::keepalive_from(k.setting);
    EXPECT_EQ((std::vector<int>{got.idle_s, got.interval_s, got.count}),
              (std::vector<int>{k.idle, k.interval, k.count}))
        << k.setting.value_or("(none)");
  }
}

}  // namespace
}  // namespace capsiphon
