// The merge policy: timestamp order across captures, bounded by the wait and the bytes waiting.
#include "core/merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace capsiphon {
namespace {

// Takes out everything that may go at `now`, as "capture:time_ns" texts.
std::vector<std::string> drain(packet_merge& merge, std::uint64_t now) {
  std::vector<std::string> out;
  while (auto p = merge.next(now))
    out.push_back(std::to_string(p->capture) + ":" + std::string(p->block));
  return out;
}

using texts = std::vector<std::string>;

TEST(PacketMerge, WaitsUntilEveryRunningCaptureHasDeliveredALaterPacket) {
  packet_merge merge(3);
  merge.add(0, 100, "a100", 0);
  merge.add(1, 150, "b150", 0);
  EXPECT_EQ(drain(merge, 10), texts{}) << "capture 2 has delivered nothing yet";
  merge.add(2, 120, "c120", 20);
  // c120 then waits for capture 0, which may still send something before 120.
  EXPECT_EQ(drain(merge, 20), texts{"0:a100"});
  EXPECT_EQ(merge.waiting(), 2u);
  // An equal timestamp counts as late enough.
  merge.add(0, 150, "a150", 30);
  EXPECT_EQ(drain(merge, 30), texts{"2:c120"});
  merge.add(2, 300, "c300", 40);
  EXPECT_EQ(drain(merge, 40), (texts{"0:a150", "1:b150"})) << "a tie goes to the lower capture";
  merge.add(1, 301, "b301", 50);
  merge.add(0, 299, "a299", 50);
  EXPECT_EQ(drain(merge, 50), texts{"0:a299"});
  merge.add(0, 302, "a302", 60);
  EXPECT_EQ(drain(merge, 60), texts{"2:c300"}) << "b301 waits for capture 2";
  EXPECT_EQ(merge.waiting(), 2u);
}

TEST(PacketMerge, WaitFromTheSetting) {
  const struct {
    std::optional<std::string> setting;
    std::uint64_t wait;
  } table[] = {
      {std::nullopt, 250}, {"", 250},       {"1", 1},         {"60000", 60000},
      {"600000", 600000},  {"600001", 250}, {"0", 250},       {"-5", 250},
      {"12ms", 250},       {" 100", 250},   {"1000000", 250}, {"99", 99},
  };
  for (const auto& row : table)
    EXPECT_EQ(merge_wait_ms(row.setting, 250), row.wait) << row.setting.value_or("(unset)");
}

TEST(PacketMerge, ComparesMicrosecondAndNanosecondCapturesInOneUnit) {
  packet_merge merge(2);
  // 1.000001 s in microseconds against 1.0000005 s and 1.000002 s in nanoseconds.
  merge.add(0, to_nanoseconds(1000001, false), "us", 0);
  merge.add(1, to_nanoseconds(1000000500, true), "ns-early", 0);
  merge.add(1, to_nanoseconds(1000002000, true), "ns-late", 0);
  EXPECT_EQ(drain(merge, 0), (texts{"1:ns-early", "0:us"}));
}

TEST(PacketMerge, AnIdleCaptureHoldsTheOthersBackForAtMostTheWait) {
  packet_merge merge(2);
  EXPECT_EQ(merge.deadline(), std::nullopt);
  merge.add(0, 10, "a10", 1000);
  merge.add(0, 20, "a20", 1100);
  EXPECT_EQ(merge.deadline(), 1250u);
  EXPECT_EQ(drain(merge, 1249), texts{});
  EXPECT_EQ(drain(merge, 1250), texts{"0:a10"});
  EXPECT_EQ(merge.deadline(), 1350u);
  EXPECT_EQ(drain(merge, 1349), texts{});
  // A packet that arrives late but belongs earlier goes out before the one whose wait ran
  // out, and so it goes out too.
  merge.add(1, 5, "b5", 1340);
  EXPECT_EQ(drain(merge, 1340), texts{"1:b5"});
  EXPECT_EQ(drain(merge, 1350), texts{"0:a20"});
}

TEST(PacketMerge, TheEarliestGoesOutWhenTooMuchWaits) {
  packet_merge merge(3, merge_limits{250, 10});
  merge.add(0, 30, "abcd", 0);
  merge.add(1, 20, "efgh", 0);
  merge.add(1, 25, "ij", 0);
  EXPECT_EQ(merge.waiting_bytes(), 10u);
  EXPECT_EQ(drain(merge, 0), texts{}) << "10 bytes fit; capture 2 has delivered nothing";
  merge.add(0, 40, "k", 0);
  EXPECT_EQ(drain(merge, 0), texts{"1:efgh"}) << "11 bytes wait: the earliest goes";
  EXPECT_EQ(merge.waiting_bytes(), 7u);
  // Within a capture the order of arrival stays, even against the timestamps.
  merge.add(2, 10, "l", 0);
  merge.add(2, 5, "m", 0);
  merge.end(2);
  EXPECT_EQ(drain(merge, 0), (texts{"2:l", "2:m", "1:ij"}));
}

TEST(PacketMerge, AnEndedCaptureHoldsNothingBackAndLosesNothing) {
  packet_merge merge(3);
  merge.add(0, 50, "a50", 0);
  merge.add(1, 40, "b40", 0);
  merge.end(2);  // never delivered anything
  EXPECT_EQ(drain(merge, 0), texts{"1:b40"});
  merge.add(1, 60, "b60", 0);
  merge.end(1);
  EXPECT_FALSE(merge.running(1));
  EXPECT_EQ(drain(merge, 0), texts{"0:a50"}) << "b60 waits for capture 0, which still runs";
  merge.end(0);
  EXPECT_EQ(drain(merge, 0), texts{"1:b60"});
  EXPECT_EQ(merge.waiting(), 0u);
  EXPECT_EQ(merge.waiting_bytes(), 0u);
}

TEST(PacketMerge, LongQueuesKeepEveryBlockWholeWhileTheirBuffersMove) {
  // Capture 1 says nothing, so capture 0's blocks wait until over 100 KB do: then each
  // one added lets the earliest go, and the blocks gone leave the buffer now and then.
  packet_merge merge(2, merge_limits{250, 100 * 1000});
  auto block = [](int n) { return std::to_string(n) + std::string(1000 + n % 7, 'a' + n % 26); };
  int taken = 0;
  for (int n = 0; n < 1000; ++n) {
    merge.add(0, static_cast<std::uint64_t>(n), block(n), 0);
    while (std::optional<packet_merge::packet> p = merge.next(0))
      EXPECT_EQ(p->block, block(taken++));
  }
  EXPECT_GT(taken, 850);
  merge.end(1);
  while (std::optional<packet_merge::packet> p = merge.next(0)) EXPECT_EQ(p->block, block(taken++));
  EXPECT_EQ(taken, 1000);
  EXPECT_EQ(merge.waiting_bytes(), 0u);
}

}  // namespace
}  // namespace capsiphon
