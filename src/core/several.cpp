// Several captures of one session, merged by time into one pcapng stream.
#include "core/several.h"

#include <algorithm>
#include <utility>

#include "core/pcapng_writer.h"

namespace capsiphon::several {

using clock = std::chrono::steady_clock;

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

struct capture_set::capture {
  std::unique_ptr<session::connection> connection;
  session::capture_source source;
  interface_text text;
  header_scan header;
  status_line status;
  bool in_body = false;  // the reply's header has ended
  std::int64_t received = 0;
  bool running = true;
  // Body bytes received before run(): the pcap file header and what came with it.
  std::string early;
  pcap_file_header file;
  bool has_file = false;
  pcap_reader reader;
  std::uint32_t interface_id = 0;

  capture(std::unique_ptr<session::connection> c, interface_text t)
      : connection(std::move(c)), source(*connection), text(std::move(t)) {}
};

capture_set::capture_set(std::vector<std::unique_ptr<session::connection>> streams,
                         std::vector<interface_text> texts, settings how, wait_function wait,
                         listener& hear)
    : how_(std::move(how)),
      wait_(wait),
      hear_(hear),
      buffer_(new char[how_.read_size]),
      began_(clock::now()) {
  for (std::size_t i = 0; i < streams.size(); ++i)
    captures_.push_back(std::make_unique<capture>(std::move(streams[i]), std::move(texts[i])));
}

capture_set::~capture_set() = default;

std::uint64_t capture_set::now_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began_).count());
}

void capture_set::end(std::size_t i, capture_end how) {
  capture& c = *captures_[i];
  if (!c.running) return;
  c.running = false;
  c.connection.reset();
  if (how.not_pcap || how.how != relay::ending::closed) ++failed_;
  if (writing_ && c.has_file) merge_->end(c.interface_id);
  hear_.capture_ended(i, how);
}

void capture_set::take_records(std::size_t i, std::uint64_t now) {
  capture& c = *captures_[i];
  for (;;) {
    switch (c.reader.next()) {
      case pcap_reader::item::need_more:
        return;
      case pcap_reader::item::header:
        continue;
      case pcap_reader::item::record: {
        const pcap_record& r = c.reader.record();
        std::string block;
        block.reserve(pcapng::packet_block_size(r.captured_length) + 8);
        pcapng::append_packet(block, c.interface_id, r.timestamp, r.data, r.captured_length,
                              r.original_length, pcapng::direction_of(r.packet_type));
        merge_->add(c.interface_id, to_nanoseconds(r.timestamp, c.file.nanoseconds),
                    std::move(block), now);
        continue;
      }
      case pcap_reader::item::error:
        end(i, {relay::ending::closed, true, c.reader.error()});
        return;
    }
  }
}

bool capture_set::receive(std::size_t i, bool& interrupted) {
  capture& c = *captures_[i];
  char* buf = buffer_.get();
  const relay::io_result got = c.source.receive(buf, how_.read_size);
  switch (got.status) {
    case relay::step::done:
      break;
    case relay::step::would_block:
      return false;
    case relay::step::interrupted:
      interrupted = true;
      return false;
    case relay::step::end:
      if (!c.in_body) {
        end(i, {relay::ending::header_cut, false, ""});
      } else if (!c.has_file) {
        end(i, {relay::ending::closed, true, "the stream ended before its file header"});
      } else if (writing_ && c.reader.pending() > 0) {
        end(i, {relay::ending::closed, true,
                "the stream ended " + std::to_string(c.reader.pending()) + " bytes into a record"});
      } else {
        end(i, {relay::ending::closed, false, ""});
      }
      return false;
    default:
      end(i, {relay::ending::receive_failed, false, c.source.error()});
      return false;
  }

  int start = 0;
  if (!c.in_body) {
    c.status.feed(buf, got.count);
    start = c.header.feed(buf, got.count);
    c.in_body = start != -1;
  }
  c.received += static_cast<std::int64_t>(got.count);
  hear_.chunk(i, got.count, start, c.received);
  if (c.status.complete() && !c.status.ok()) {
    end(i, {relay::ending::refused, false, c.status.text()});
    return false;
  }
  if (start == -1 || static_cast<std::size_t>(start) == got.count) return true;

  const char* body = buf + start;
  const std::size_t size = got.count - static_cast<std::size_t>(start);
  if (writing_) {
    c.reader.feed(body, size);
    take_records(i, now_ms());
    return c.running;
  }
  c.early.append(body, size);
  if (!c.has_file && c.early.size() >= sizeof c.file.raw) {
    pcap_reader probe;
    probe.feed(c.early.data(), sizeof c.file.raw);
    if (probe.next() != pcap_reader::item::header) {
      end(i, {relay::ending::closed, true, probe.error()});
      return false;
    }
    c.file = probe.header();
    c.has_file = true;
  }
  return true;
}

capture_set::start_result capture_set::start() {
  const clock::time_point deadline = began_ + std::chrono::milliseconds(how_.start_timeout_ms);
  std::vector<relay::source*> watched(captures_.size());
  for (;;) {
    bool waiting = false;
    for (std::size_t i = 0; i < captures_.size(); ++i) {
      capture& c = *captures_[i];
      bool interrupted = false;
      while (c.running && !c.has_file && receive(i, interrupted)) {
      }
      if (interrupted) return start_result::interrupted;
      if (!c.running && c.status.complete() && !c.status.ok()) return start_result::refused;
      watched[i] = c.running && !c.has_file ? &c.source : nullptr;
      waiting = waiting || watched[i] != nullptr;
    }
    if (!waiting) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      for (std::size_t i = 0; i < captures_.size(); ++i) {
        capture& c = *captures_[i];
        if (!c.running || c.has_file) continue;
        if (!c.in_body)
          end(i, {relay::ending::header_endless, false, ""});
        else
          end(i, {relay::ending::closed, true,
                  "its file header did not come within " +
                      std::to_string(how_.start_timeout_ms / 1000) + " s"});
      }
      break;
    }
    hear_.idle();
    const relay::io_result woke = wait_(watched, nullptr, false, static_cast<int>(left));
    if (woke.status == relay::step::interrupted) return start_result::interrupted;
    if (woke.status == relay::step::failed) {
      for (std::size_t i = 0; i < captures_.size(); ++i)
        if (watched[i] != nullptr) end(i, {relay::ending::receive_failed, false, "poll failed"});
    }
  }
  std::uint32_t next_id = 0;
  for (auto& c : captures_)
    if (c->running && c->has_file) c->interface_id = next_id++;
  return next_id == 0 ? start_result::none_left : start_result::ready;
}

relay::outcome capture_set::run(relay::sink& to) {
  relay::outcome out;
  std::string pending;
  std::size_t sent = 0;  // bytes of `pending` already written

  pcapng::append_section_header(pending, how_.version);
  std::uint32_t interfaces = 0;
  for (auto& c : captures_) {
    if (!c->running || !c->has_file) continue;
    pcapng::append_interface(pending, pcapng::describe(c->file, c->text.name, c->text.description));
    ++interfaces;
  }
  merge_ = std::make_unique<packet_merge>(interfaces, how_.merge);
  writing_ = true;
  for (std::size_t i = 0; i < captures_.size(); ++i) {
    capture& c = *captures_[i];
    if (!c.running) continue;
    c.reader.feed(c.early.data(), c.early.size());
    take_records(i, now_ms());
  }

  std::vector<relay::source*> watched(captures_.size());
  for (;;) {
    const std::uint64_t now = now_ms();
    // Takes from the merge and writes, again as long as the sink took everything: a merge
    // beyond its byte limit sheds here rather than after a wait.
    for (;;) {
      bool took = false;
      while (pending.size() - sent < how_.output_limit) {
        std::optional<packet_merge::packet> p = merge_->next(now);
        if (!p) break;
        pending += p->block;
        took = true;
      }
      while (sent < pending.size()) {
        const relay::io_result put = to.write(pending.data() + sent, pending.size() - sent);
        if (put.status == relay::step::would_block) break;
        if (put.status != relay::step::done) {
          out.unwritten =
              static_cast<std::int64_t>(pending.size() - sent + merge_->waiting_bytes());
          if (put.status == relay::step::interrupted) {
            out.how = relay::ending::interrupted;
          } else if (put.status == relay::step::reader_gone) {
            out.how = relay::ending::reader_gone;
          } else {
            out.how = relay::ending::write_failed;
            out.code = put.code;
            out.detail = to.error();
          }
          return out;
        }
        sent += put.count;
        out.written += static_cast<std::int64_t>(put.count);
      }
      // What has gone leaves the buffer, so that it never holds more than the limit and
      // a block.
      if (sent == pending.size()) {
        pending.clear();
        sent = 0;
      } else if (sent >= how_.output_limit) {
        pending.erase(0, sent);
        sent = 0;
      }
      if (!took || !pending.empty()) break;
    }

    bool any_running = false;
    for (std::size_t i = 0; i < captures_.size(); ++i) {
      capture& c = *captures_[i];
      // A merge that must shed waits for the sink; the routers wait meanwhile.
      const bool take = c.running && merge_->waiting_bytes() <= how_.merge.bytes;
      watched[i] = take ? &c.source : nullptr;
      any_running = any_running || c.running;
    }
    if (!any_running && merge_->waiting() == 0 && pending.empty()) {
      out.how = relay::ending::closed;
      return out;
    }

    int timeout = -1;
    if (pending.size() - sent < how_.output_limit) {
      if (const std::optional<std::uint64_t> due = merge_->deadline())
        timeout = *due > now ? static_cast<int>(*due - now) : 0;
    }
    hear_.idle();
    const relay::io_result woke = wait_(watched, &to, !pending.empty(), timeout);
    switch (woke.status) {
      case relay::step::interrupted:
        out.how = relay::ending::interrupted;
        out.unwritten = static_cast<std::int64_t>(pending.size() - sent + merge_->waiting_bytes());
        return out;
      case relay::step::reader_gone:
        out.how = relay::ending::reader_gone;
        out.unwritten = static_cast<std::int64_t>(pending.size() - sent + merge_->waiting_bytes());
        return out;
      case relay::step::failed:
        out.how = relay::ending::write_failed;
        out.code = woke.code;
        out.detail = "the wait failed";
        return out;
      default:
        break;
    }
    for (std::size_t i = 0; i < captures_.size(); ++i) {
      if (watched[i] == nullptr) continue;
      bool interrupted = false;
      receive(i, interrupted);
      if (interrupted) {
        out.how = relay::ending::interrupted;
        out.unwritten = static_cast<std::int64_t>(pending.size() - sent + merge_->waiting_bytes());
        return out;
      }
    }
  }
}

}  // namespace capsiphon::several
