// Fuzzes packet_merge against a model of its rules: which packet goes next, when one may go,
// and that every packet comes out once, in its capture's order.
//
// Input: [captures-2 (low 2 bits)] [byte limit] then operations of one or two bytes:
//   op % 4 == 0: capture op/4 % n delivers a packet: the next byte's low 5 bits are added
//                to that capture's latest time (so each capture's times only rise, and ties
//                are common), its high 3 bits make the packet 0 to 28 bytes longer
//   op % 4 == 1: capture op/4 % n ends
//   op % 4 == 2: the clock moves on by the next byte in milliseconds
//   op % 4 == 3: everything that may go now is taken out
// At the end every capture ends and everything must come out.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "core/merge.h"

namespace {

struct model_packet {
  std::uint64_t id;
  std::uint64_t time_ns;
  std::uint64_t arrived_ms;
  std::size_t size;
};

struct model {
  std::vector<std::deque<model_packet>> queues;
  std::vector<bool> ended;
  std::vector<std::optional<std::uint64_t>> latest;
  std::size_t bytes = 0;
};

// The capture whose head goes next by the rules: the earliest time, ties to the lower number.
std::optional<std::size_t> earliest(const model& m) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < m.queues.size(); ++i) {
    if (m.queues[i].empty()) continue;
    if (!best || m.queues[i].front().time_ns < m.queues[*best].front().time_ns) best = i;
  }
  return best;
}

bool may_go(const model& m, std::size_t first, std::uint64_t now, std::size_t limit) {
  if (m.bytes > limit) return true;
  for (const auto& q : m.queues) {
    if (!q.empty() && q.front().arrived_ms + 250 <= now) return true;
  }
  const std::uint64_t t = m.queues[first].front().time_ns;
  for (std::size_t i = 0; i < m.queues.size(); ++i) {
    if (i == first || m.ended[i]) continue;
    if (!m.latest[i] || *m.latest[i] < t) return false;
  }
  return true;
}

void drain(capsiphon::packet_merge& merge, model& m, std::uint64_t now, std::size_t limit) {
  for (;;) {
    const auto first = earliest(m);
    const bool expected = first && may_go(m, *first, now, limit);
    auto out = merge.next(now);
    FUZZ_CHECK(out.has_value() == expected);
    if (!out) break;
    const model_packet want = m.queues[*first].front();
    m.queues[*first].pop_front();
    m.bytes -= want.size;
    FUZZ_CHECK(out->capture == *first);
    FUZZ_CHECK(out->time_ns == want.time_ns);
    const std::string id = std::to_string(want.id);
    FUZZ_CHECK(out->block == id + std::string(want.size - id.size(), '.'));
  }
  FUZZ_CHECK(merge.waiting_bytes() == m.bytes);
  FUZZ_CHECK(merge.waiting_bytes() <= limit);
  // Nothing that waits has waited its time out.
  const auto deadline = merge.deadline();
  FUZZ_CHECK(deadline.has_value() == (merge.waiting() > 0));
  if (deadline) FUZZ_CHECK(*deadline > now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t n = 2 + (data[0] & 3);
  const std::size_t limit = 16 + data[1];
  capsiphon::packet_merge merge(n, capsiphon::merge_limits{250, limit});
  model m;
  m.queues.resize(n);
  m.ended.assign(n, false);
  m.latest.resize(n);
  std::uint64_t now = 0, next_id = 0;

  for (std::size_t at = 2; at < size; ++at) {
    const std::uint8_t op = data[at];
    const std::size_t capture = op / 4 % n;
    const std::uint8_t arg = at + 1 < size ? data[at + 1] : 0;
    switch (op % 4) {
      case 0: {
        ++at;
        if (m.ended[capture]) break;
        const std::uint64_t time = m.latest[capture].value_or(0) + arg % 32;
        const std::string id = std::to_string(next_id);
        const std::size_t length = id.size() + arg / 32 * 4;
        merge.add(capture, time, id + std::string(length - id.size(), '.'), now);
        m.queues[capture].push_back({next_id, time, now, length});
        m.bytes += length;
        m.latest[capture] = time;
        ++next_id;
        break;
      }
      case 1:
        merge.end(capture);
        m.ended[capture] = true;
        break;
      case 2:
        ++at;
        now += arg;
        break;
      default:
        drain(merge, m, now, limit);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    merge.end(i);
    m.ended[i] = true;
  }
  drain(merge, m, now, limit);
  FUZZ_CHECK(merge.waiting() == 0);
  return 0;
}
