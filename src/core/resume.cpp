// Resuming a capture whose connection to the router failed: waits, keepalive, whole records.
#include "core/resume.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/pcapng_writer.h"

namespace capsiphon::resume {
namespace {

// A whole number from `low` to `high`, or nothing.
std::optional<long> number_in(const std::string& text, long low, long high) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < low || value > high) return std::nullopt;
  return value;
}

// How a new file header differs from the first one, in the reader's terms.
std::string difference(const pcap_file_header& first, const pcap_file_header& now) {
  const auto field = [](const char* name, const std::string& was, const std::string& is) {
    return std::string(name) + " " + was + ", now " + is;
  };
  if (first.raw[0] != now.raw[0] || first.raw[1] != now.raw[1] || first.raw[2] != now.raw[2] ||
      first.raw[3] != now.raw[3]) {
    char was[16], is[16];
    std::snprintf(was, sizeof was, "%02x%02x%02x%02x", first.raw[0], first.raw[1], first.raw[2],
                  first.raw[3]);
    std::snprintf(is, sizeof is, "%02x%02x%02x%02x", now.raw[0], now.raw[1], now.raw[2],
                  now.raw[3]);
    return field("magic", was, is);
  }
  if (first.link_type != now.link_type)
    return field("link type", std::to_string(first.link_type), std::to_string(now.link_type));
  if (first.snaplen != now.snaplen)
    return field("snapshot length", std::to_string(first.snaplen), std::to_string(now.snaplen));
  return "its bytes differ";
}

}  // namespace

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
  const std::size_t second = first == std::string::npos ? first : text.find(',', first + 1);
  if (second == std::string::npos) return usual;
  const auto idle = number_in(text.substr(0, first), 1, 3600);
  const auto interval = number_in(text.substr(first + 1, second - first - 1), 1, 3600);
  const auto count = number_in(text.substr(second + 1), 1, 3600);
  if (!idle || !interval || !count) return usual;
  return {static_cast<int>(*idle), static_cast<int>(*interval), static_cast<int>(*count)};
}

whole_records::whole_records(relay::sink& to, form f, std::string version, interface_text text)
    : to_(to), form_(f), version_(std::move(version)), text_(std::move(text)) {}

void whole_records::restart(std::function<unsigned()> resumed) {
  reader_ = pcap_reader();
  after_gap_ = true;
  resumed_ = std::move(resumed);
}

void whole_records::take_header() {
  const pcap_file_header& now = reader_.header();
  if (!has_first_) {
    has_first_ = true;
    first_ = now;
    if (form_ == form::pcap) {
      out_.append(reinterpret_cast<const char*>(now.raw.data()), now.raw.size());
    } else {
      pcapng::append_section_header(out_, version_);
      pcapng::append_interface(out_, pcapng::describe(now, text_.name, text_.description));
    }
    return;
  }
  if (now.raw != first_.raw) {
    if (form_ == form::pcap) {
      why_ = "the resumed capture's pcap header differs from the first one (" +
             difference(first_, now) + "): a pcap stream cannot change it";
      return;
    }
    first_ = now;
    ++interface_;
    pcapng::append_interface(out_, pcapng::describe(now, text_.name, text_.description));
  }
  if (after_gap_) {
    after_gap_ = false;
    const unsigned gap = resumed_ ? resumed_() : 0;
    comment_ = "capture resumed after a gap of " + std::to_string(gap) + " s";
  }
}

void whole_records::take_record() {
  const pcap_record& r = reader_.record();
  if (form_ == form::pcap) {
    out_.append(reinterpret_cast<const char*>(r.raw_header.data()), r.raw_header_size);
    out_.append(reinterpret_cast<const char*>(r.data), r.captured_length);
    return;
  }
  pcapng::append_packet(out_, interface_, r.timestamp, r.data, r.captured_length, r.original_length,
                        pcapng::direction_of(r.packet_type), comment_);
  comment_.clear();
}

relay::io_result whole_records::send_out() {
  std::size_t sent = 0;
  relay::io_result put;
  while (sent < out_.size()) {
    put = to_.write(out_.data() + sent, out_.size() - sent);
    if (put.status == relay::step::done) {
      sent += put.count;
      continue;
    }
    if (put.status != relay::step::would_block) break;
    const relay::step woke = to_.wait();
    if (woke != relay::step::done) {
      put = {woke, 0, relay::side::sink, 0};
      break;
    }
  }
  out_.erase(0, sent);
  if (out_.empty()) return {relay::step::done, 0};
  return put;
}

relay::io_result whole_records::write(const char* data, std::size_t size) {
  if (stopped()) return {relay::step::failed, 0};
  reader_.feed(data, size);
  for (bool more = true; more && !stopped();) {
    switch (reader_.next()) {
      case pcap_reader::item::need_more:
        more = false;
        break;
      case pcap_reader::item::header:
        take_header();
        break;
      case pcap_reader::item::record:
        take_record();
        break;
      case pcap_reader::item::error:
        why_ = "the capture stream is not pcap: " + reader_.error();
        break;
    }
  }
  // Whole records that came before a stop still go out.
  const relay::io_result put = send_out();
  if (put.status != relay::step::done) return put;
  if (stopped()) return {relay::step::failed, 0};
  return {relay::step::done, size};
}

}  // namespace capsiphon::resume
