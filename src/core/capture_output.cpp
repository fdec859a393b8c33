// What a run writes into its sink: the unchanged stream, whole pcap records, or merged pcapng.
#include "core/capture_output.h"

#include <cstdio>
#include <utility>

#include "core/pcapng_writer.h"

namespace capsiphon::output {
namespace {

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

std::string interface_name(const std::string& query) {
  for (const char* key : {"ifaceorminor=", "iface="}) {
    std::size_t at = 0;
    const std::string wanted = key;
    while ((at = query.find(wanted, at)) != std::string::npos) {
      if (at == 0 || query[at - 1] == '&') {
        const std::size_t from = at + wanted.size();
        return query.substr(from, query.find('&', from) - from);
      }
      at += wanted.size();
    }
  }
  return query;
}

struct writer::capture {
  bool has_header = false;
  pcap_file_header header;      // the stream header now in use
  std::uint32_t interface = 0;  // of its packets' blocks (pcapng)
};

writer::writer(form f, std::vector<interface_text> texts, std::string version, merge_limits merge)
    : form_(f), texts_(std::move(texts)), version_(std::move(version)), captures_(texts_.size()) {
  if (form_ == form::pcapng) merge_ = std::make_unique<packet_merge>(captures_.size(), merge);
}

writer::~writer() = default;

void writer::body(const char* data, std::size_t size) { pending_.append(data, size); }

void writer::describe(std::size_t i) {
  capture& c = captures_[i];
  c.interface = interfaces_++;
  pcapng::append_interface(pending_,
                           pcapng::describe(c.header, texts_[i].name, texts_[i].description));
}

bool writer::stream_header(std::size_t i, const pcap_file_header& header) {
  capture& c = captures_[i];
  if (c.has_header && header.raw == c.header.raw) return true;
  if (form_ == form::pcap) {
    if (c.has_header) {
      stopped_ = "the resumed capture's pcap header differs from the first one (" +
                 difference(c.header, header) + "): a pcap stream cannot change it";
      return false;
    }
    c.has_header = true;
    c.header = header;
    if (started_)
      pending_.append(reinterpret_cast<const char*>(header.raw.data()), header.raw.size());
    return true;
  }
  // pcapng: a header seen before the start is described with the others then; a new one
  // later becomes an interface of its own, whose block goes out before its first packet
  // (its packets wait in the merge, behind it).
  c.has_header = true;
  c.header = header;
  if (started_) describe(i);
  return true;
}

void writer::record(std::size_t i, const pcap_record& r, const std::string& comment,
                    std::uint64_t now_ms) {
  const capture& c = captures_[i];
  if (form_ == form::pcap) {
    pending_.append(reinterpret_cast<const char*>(r.raw_header.data()), r.raw_header_size);
    pending_.append(reinterpret_cast<const char*>(r.data), r.captured_length);
    return;
  }
  if (captures_.size() == 1 && started_ && merge_->waiting() == 0) {
    // A single stream has nothing to be merged with: its blocks go out as they come.
    pcapng::append_packet(pending_, c.interface, r.timestamp, r.data, r.captured_length,
                          r.original_length, pcapng::direction_of(r.packet_type), comment);
    return;
  }
  pcapng::append_packet(merge_->space(i), c.interface, r.timestamp, r.data, r.captured_length,
                        r.original_length, pcapng::direction_of(r.packet_type), comment);
  merge_->add(i, to_nanoseconds(r.timestamp, c.header.nanoseconds), now_ms);
}

void writer::capture_ended(std::size_t i) {
  if (merge_) merge_->end(i);
}

void writer::start() {
  if (started_) return;
  started_ = true;
  if (form_ == form::pcapng) {
    pcapng::append_section_header(pending_, version_);
    for (std::size_t i = 0; i < captures_.size(); ++i)
      if (captures_[i].has_header) describe(i);
  } else if (form_ == form::pcap && captures_.front().has_header) {
    const pcap_file_header& h = captures_.front().header;
    pending_.append(reinterpret_cast<const char*>(h.raw.data()), h.raw.size());
  }
}

void writer::take(std::uint64_t now_ms, std::size_t limit) {
  if (!merge_ || !started_) return;
  while (ready() < limit) {
    std::optional<packet_merge::packet> p = merge_->next(now_ms);
    if (!p) return;
    pending_.append(p->block);
  }
}

void writer::consume(std::size_t size) {
  sent_ += size;
  // Once it has all gone the buffer starts again; a long one that is mostly gone moves its
  // rest to the front, so that it never holds much more than what waits.
  if (sent_ == pending_.size()) {
    pending_.clear();
    sent_ = 0;
  } else if (sent_ > 64 * 1024 && sent_ * 2 > pending_.size()) {
    pending_.erase(0, sent_);
    sent_ = 0;
  }
}

std::optional<std::uint64_t> writer::deadline() const {
  if (!merge_) return std::nullopt;
  return merge_->deadline();
}

std::size_t writer::waiting_bytes() const { return merge_ ? merge_->waiting_bytes() : 0; }

bool writer::drained() const { return ready() == 0 && (!merge_ || merge_->waiting() == 0); }

}  // namespace capsiphon::output
