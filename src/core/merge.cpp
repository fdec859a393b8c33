// The order in which packets from several live captures go out into one stream.
#include "core/merge.h"

#include <utility>

namespace capsiphon {

packet_merge::packet_merge(std::size_t captures, merge_limits limits)
    : limits_(limits), captures_(captures) {}

std::string& packet_merge::space(std::size_t capture) {
  // The blocks that went out leave the buffer here, not in next(), whose block is still
  // being read: all at once when nothing waits, else once they are most of a long buffer.
  capture_state& c = captures_[capture];
  if (c.first == c.added) {
    c.blocks.erase(0, c.first);
    c.first = c.added = 0;
  } else if (c.first > 64 * 1024 && c.first * 2 > c.blocks.size()) {
    c.blocks.erase(0, c.first);
    c.added -= c.first;
    c.first = 0;
  }
  return c.blocks;
}

void packet_merge::add(std::size_t capture, std::uint64_t time_ns, std::uint64_t now_ms) {
  capture_state& c = captures_[capture];
  const std::size_t size = c.blocks.size() - c.added;
  c.added = c.blocks.size();
  waiting_bytes_ += size;
  ++waiting_;
  c.queue.push_back({time_ns, now_ms, size});
  if (!c.delivered || time_ns > c.latest_ns) c.latest_ns = time_ns;
  c.delivered = true;
}

void packet_merge::end(std::size_t capture) { captures_[capture].ended = true; }

std::size_t packet_merge::earliest() const {
  std::size_t best = captures_.size();
  for (std::size_t i = 0; i < captures_.size(); ++i) {
    const auto& queue = captures_[i].queue;
    if (queue.empty()) continue;
    if (best == captures_.size() || queue.front().time_ns < captures_[best].queue.front().time_ns)
      best = i;
  }
  return best;
}

std::optional<std::uint64_t> packet_merge::deadline() const {
  // Each queue is in arrival order, so the oldest packet is at the front of one of them.
  std::optional<std::uint64_t> oldest;
  for (const capture_state& c : captures_) {
    if (!c.queue.empty() && (!oldest || c.queue.front().arrived_ms < *oldest))
      oldest = c.queue.front().arrived_ms;
  }
  if (oldest) *oldest += limits_.wait_ms;
  return oldest;
}

std::optional<packet_merge::packet> packet_merge::next(std::uint64_t now_ms) {
  const std::size_t first = earliest();
  if (first == captures_.size()) return std::nullopt;
  const entry& candidate = captures_[first].queue.front();

  bool may_go = waiting_bytes_ > limits_.bytes || now_ms >= *deadline();
  if (!may_go) {
    may_go = true;
    for (std::size_t i = 0; i < captures_.size() && may_go; ++i) {
      const capture_state& c = captures_[i];
      if (i == first || c.ended) continue;
      may_go = c.delivered && c.latest_ns >= candidate.time_ns;
    }
  }
  if (!may_go) return std::nullopt;

  capture_state& c = captures_[first];
  const packet out{first, candidate.time_ns,
                   std::string_view(c.blocks).substr(c.first, candidate.size)};
  c.first += candidate.size;
  c.queue.pop_front();
  waiting_bytes_ -= out.block.size();
  --waiting_;
  return out;
}

std::uint64_t merge_wait_ms(const std::optional<std::string>& setting, std::uint64_t usual) {
  if (!setting || setting->empty() || setting->size() > 6) return usual;
  std::uint64_t ms = 0;
  for (const char c : *setting) {
    if (c < '0' || c > '9') return usual;
    ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ms >= 1 && ms <= 600000 ? ms : usual;
}

}  // namespace capsiphon
