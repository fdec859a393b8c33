// Several captures of one session, merged by time into one pcapng stream.
#include "core/several.h"

#include <algorithm>
#include <utility>

#include "core/pcapng_writer.h"
#include "core/resume.h"

namespace capsiphon::several {

using clock = std::chrono::steady_clock;

// Runs several capture connections side by side and writes their packets, ordered by time, as one
// pcapng stream. start() reads each reply up to its pcap file header and numbers the captures that
// got there; run() relies on those numbers and must follow it. In run(), receive() passes body
// bytes to a capture's reader, take_records() turns records into blocks for the merge, and the
// loop moves blocks from the merge through a buffer to the sink. A failed stream is either
// finished by end() or, when restarts are configured, parked by drop() until restart_due()
// reconnects it.
std::string interface_name(const std::string& query) {
  // The order of the keys decides, not their place in the query: "ifaceorminor=" wins even behind
  // "iface=".
  for (const char* key : {"ifaceorminor=", "iface="}) {
    std::size_t at = 0;
    const std::string wanted = key;
    while ((at = query.find(wanted, at)) != std::string::npos) {
      // The key must begin a parameter: in "xiface=a&iface=b" the first match follows an 'x' and
      // is passed over, so the result is "b".
      if (at == 0 || query[at - 1] == '&') {
        const std::size_t from = at + wanted.size();
        return query.substr(from, query.find('&', from) - from);
      }
      at += wanted.size();
    }
  }
  return query;
}

// What is known of one stream. `connection` must stay declared before `source`, because members
// are initialised in that order and the source is built from *connection.
struct capture_set::capture {
  std::unique_ptr<session::connection> connection;
  std::unique_ptr<session::capture_source> source;
  interface_text text;
  header_scan header;
  status_line status;
  bool in_body = false;  // the reply's header has ended
  // Counts the reply's header too, and starts again from 0 with each new connection.
  std::int64_t received = 0;
  bool running = true;
  // Body bytes received before run(): the pcap file header and what came with it.
  std::string early;
  pcap_file_header file;
  // Stays true through a drop, as does `file`, so that a restarted stream can be compared with the
  // header it had before.
  bool has_file = false;
  pcap_reader reader;
  // Equal to merge_index at first; a restart with another file header gives the capture a new one.
  std::uint32_t interface_id = 0;  // of its packets' blocks
  std::uint32_t merge_index = 0;   // its place in the merge, which a new interface keeps
  // Resuming: waiting for the next attempt (no connection meanwhile), since when the
  // stream has its gap, the failed attempts since it last flowed, and the restarted
  // stream's state until its file header came.
  bool down = false;
  std::uint64_t due_ms = 0;
  std::uint64_t dropped_ms = 0;
  unsigned attempts = 0;
  bool restarted = false;
  std::string comment;  // for the next packet

  capture(std::unique_ptr<session::connection> c, interface_text t)
      : connection(std::move(c)),
        source(std::make_unique<session::capture_source>(*connection)),
        text(std::move(t)) {}
};

// `streams` and `texts` belong together by index, so `texts` needs an entry for each stream. The
// buffer takes its size from how_, as `how` has been moved from. One buffer serves all captures,
// because receive() uses up its bytes before the next call.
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

// Defined here because `capture` is complete only in this file, and deleting one through its
// unique_ptr needs the full type.
capture_set::~capture_set() = default;

// Milliseconds since construction on the steady clock. Restart times and the merge's arrival times
// share this scale, which a change of the system time does not move.
std::uint64_t capture_set::now_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began_).count());
}

// Finishes a capture for good. Only the first call counts, so the listener hears of one end per
// capture and failed_ counts it at most once.
void capture_set::end(std::size_t i, capture_end how) {
  capture& c = *captures_[i];
  if (!c.running) return;
  c.running = false;
  c.connection.reset();
  if (how.not_pcap || how.how != relay::ending::closed) ++failed_;
  // merge_ exists only once run() has set writing_, and only captures with a file header have a
  // place in it.
  if (writing_ && c.has_file) merge_->end(c.merge_index);
  hear_.capture_ended(i, how);
}

// Parks a capture until its next attempt; it stays `running`, which keeps run() going meanwhile.
// `reason` must be a string of its own, since the source and status it may come from are reset
// before the listener gets it.
void capture_set::drop(std::size_t i, const std::string& reason) {
  capture& c = *captures_[i];
  const std::uint64_t now = now_ms();
  // The gap counts from the failure after the stream last flowed.
  if (!c.restarted || c.reader.has_header()) {
    c.dropped_ms = now;
    c.attempts = 0;
  }
  c.source.reset();
  c.connection.reset();
  c.down = true;
  // The next connection begins with a new reply header and pcap file header, so all parsing state
  // starts afresh, and with it goes any half-received record.
  c.header = header_scan();
  c.status = status_line();
  c.in_body = false;
  c.received = 0;
  c.reader = pcap_reader();
  const int units = resume::wait_units(c.attempts++);
  c.due_ms =
      now + static_cast<std::uint64_t>(units) * static_cast<std::uint64_t>(how_.resume_base_ms);
  hear_.capture_resume_wait(i, reason, units);
}

// Tries each parked capture that is due, once per call, and returns the earliest time at which one
// still parked is due, or nothing when none is.
std::optional<std::uint64_t> capture_set::restart_due(std::uint64_t now) {
  std::optional<std::uint64_t> next;
  for (std::size_t i = 0; i < captures_.size(); ++i) {
    capture& c = *captures_[i];
    if (!c.running || !c.down) continue;
    if (c.due_ms <= now) {
      std::string why;
      std::unique_ptr<session::connection> again = how_.restart(i, why);
      if (again) {
        c.connection = std::move(again);
        c.source = std::make_unique<session::capture_source>(*c.connection);
        c.down = false;
        c.restarted = true;
        // Connected again, so it has no due time to add to `next`.
        continue;
      }
      // Sets a new due_ms, which the comparison below then takes into account.
      drop(i, why);
    }
    if (!next || c.due_ms < *next) next = c.due_ms;
  }
  return next;
}

// Empties the reader of all complete records. `now` is when their bytes arrived and goes to the
// merge beside each packet's own timestamp.
void capture_set::take_records(std::size_t i, std::uint64_t now) {
  capture& c = *captures_[i];
  for (;;) {
    switch (c.reader.next()) {
      case pcap_reader::item::need_more:
        return;
      case pcap_reader::item::header:
        // For a first connection there is nothing to do: start() has stored this header and run()
        // has written its interface block.
        if (c.restarted) {
          // A restarted stream: the same header goes on as it was; another one is a new
          // interface, whose block goes out before its first packet.
          if (c.reader.header().raw != c.file.raw) {
            c.file = c.reader.header();
            c.interface_id = interfaces_++;
            pcapng::append_interface(side_blocks_,
                                     pcapng::describe(c.file, c.text.name, c.text.description));
          }
          const auto gap = static_cast<unsigned>((now_ms() - c.dropped_ms) / 1000);
          // Kept until the stream's next packet, whose block carries it; it is cleared there so
          // that no later packet repeats it.
          c.comment = "capture resumed after a gap of " + std::to_string(gap) + " s";
          hear_.capture_resumed(i, gap);
        }
        continue;
      case pcap_reader::item::record: {
        const pcap_record& r = c.reader.record();
        std::string block;
        block.reserve(pcapng::packet_block_size(r.captured_length) + 8);
        pcapng::append_packet(block, c.interface_id, r.timestamp, r.data, r.captured_length,
                              r.original_length, pcapng::direction_of(r.packet_type), c.comment);
        c.comment.clear();
        // Captures may count in microseconds or nanoseconds, so the merge gets nanoseconds to
        // compare, while the block keeps the timestamp as it came.
        merge_->add(c.merge_index, to_nanoseconds(r.timestamp, c.file.nanoseconds),
                    std::move(block), now);
        continue;
      }
      case pcap_reader::item::error:
        end(i, {relay::ending::closed, true, c.reader.error()});
        return;
    }
  }
}

// Reads one chunk and takes it through header, status and body. True means that another call may
// bring more at once; false that there is nothing now, or that the capture has ended, was dropped
// or was interrupted. The capture must have a source, so not one that is parked.
bool capture_set::receive(std::size_t i, bool& interrupted) {
  capture& c = *captures_[i];
  char* buf = buffer_.get();
  const relay::io_result got = c.source->receive(buf, how_.read_size);
  // Resuming, a failure while the stream runs, or a restart whose reply is no stream, is
  // one more attempt to wait for.
  const bool resumable = how_.restart && writing_ && c.has_file;
  switch (got.status) {
    case relay::step::done:
      break;
    case relay::step::would_block:
      return false;
    case relay::step::interrupted:
      interrupted = true;
      return false;
    case relay::step::end:
      if (resumable && c.restarted && !c.in_body) {
        drop(i, "the router closed the capture before its header ended");
      } else if (!c.in_body) {
        end(i, {relay::ending::header_cut, false, ""});
      } else if (!c.has_file) {
        end(i, {relay::ending::closed, true, "the stream ended before its file header"});
      } else if (writing_ && c.reader.pending() > 0) {
        end(i, {relay::ending::closed, true,
                "the stream ended " + std::to_string(c.reader.pending()) + " bytes into a record"});
      } else {
        // An orderly close between records is the normal end, and is not resumed even when
        // restarts are configured.
        end(i, {relay::ending::closed, false, ""});
      }
      return false;
    default:
      if (resumable)
        drop(i, "error receiving: " + c.source->error());
      else
        end(i, {relay::ending::receive_failed, false, c.source->error()});
      return false;
  }

  // The index of the first body byte in `buf`, or -1 while the header goes on. If the header ends
  // 120 bytes into a chunk of 500, the body is the 380 bytes from buf + 120; later chunks start at
  // 0.
  int start = 0;
  if (!c.in_body) {
    c.status.feed(buf, got.count);
    start = c.header.feed(buf, got.count);
    c.in_body = start != -1;
  }
  c.received += static_cast<std::int64_t>(got.count);
  hear_.chunk(i, got.count, start, c.received);
  // Checked before the body is touched, so the text of an error reply does not reach the pcap
  // reader.
  if (c.status.complete() && !c.status.ok()) {
    if (resumable && c.restarted)
      drop(i, "capture refused: " + c.status.text());
    else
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
    // A separate reader checks the header alone. c.reader stays unfed, because run() gives it
    // `early` from the first byte, file header included.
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

// Waits until each capture has its file header or has ended, at most start_timeout_ms from
// construction. Captures that fail are left out and the others go on, but a refusal or an
// interruption returns at once.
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
      // Captures that have their header are not watched or read further until run().
      watched[i] = c.running && !c.has_file ? c.source.get() : nullptr;
      waiting = waiting || watched[i] != nullptr;
    }
    if (!waiting) break;
    // Worked out anew each round from a fixed deadline, so frequent wakes do not lengthen the
    // wait.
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
    if (c->running && c->has_file) c->merge_index = c->interface_id = next_id++;
  interfaces_ = next_id;
  return next_id == 0 ? start_result::none_left : start_result::ready;
}

relay::outcome capture_set::run(relay::sink& to) {
  relay::outcome out;
  std::string pending;
  std::size_t sent = 0;  // bytes of `pending` already written

  pcapng::append_section_header(pending, how_.version);
  std::uint32_t interfaces = 0;
  // pcapng numbers interfaces by the order of their blocks, so this loop must use the same order
  // and the same test as the numbering in start().
  for (auto& c : captures_) {
    if (!c->running || !c->has_file) continue;
    pcapng::append_interface(pending, pcapng::describe(c->file, c->text.name, c->text.description));
    ++interfaces;
  }
  merge_ = std::make_unique<packet_merge>(interfaces, how_.merge);
  // Set only after merge_ exists, since end() and take_records() use it from here on.
  writing_ = true;
  for (std::size_t i = 0; i < captures_.size(); ++i) {
    capture& c = *captures_[i];
    if (!c.running) continue;
    c.reader.feed(c.early.data(), c.early.size());
    take_records(i, now_ms());
  }

  std::vector<relay::source*> watched(captures_.size());
  for (;;) {
    std::uint64_t now = now_ms();
    // The next restart that is due, or none (the largest value).
    const std::uint64_t restart = how_.restart ? restart_due(now).value_or(UINT64_MAX) : UINT64_MAX;
    // Read again, because restart_due() may have spent time connecting.
    now = now_ms();
    // Takes from the merge and writes, again as long as the sink took everything: a merge
    // beyond its byte limit sheds here rather than after a wait.
    for (;;) {
      bool took = false;
      // Added before any packet is taken from the merge, which puts a new interface's block ahead
      // of the packets that name it.
      pending += side_blocks_;
      side_blocks_.clear();
      // Tested before each packet, so the buffer can pass the limit by part of one block but does
      // not keep growing while the sink is slow.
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
      // Another round helps only if packets were taken and all of them written; otherwise the
      // merge has nothing ready or the sink is full.
      if (!took || !pending.empty()) break;
    }

    bool any_running = false;
    for (std::size_t i = 0; i < captures_.size(); ++i) {
      capture& c = *captures_[i];
      // A merge that must shed waits for the sink; the routers wait meanwhile.
      const bool take = c.running && !c.down && merge_->waiting_bytes() <= how_.merge.bytes;
      watched[i] = take ? c.source.get() : nullptr;
      any_running = any_running || c.running;
    }
    // A parked capture still counts as running, so a gap in the last stream does not end the run.
    // The merge and the buffer must be empty as well, or the last packets would be lost.
    if (!any_running && merge_->waiting() == 0 && pending.empty()) {
      out.how = relay::ending::closed;
      return out;
    }

    int timeout = -1;
    // With a full buffer no packet can be taken, so a deadline already past would give a timeout
    // of 0 again and again; the loop then waits for the sink instead.
    if (pending.size() - sent < how_.output_limit) {
      if (const std::optional<std::uint64_t> due = merge_->deadline())
        timeout = *due > now ? static_cast<int>(*due - now) : 0;
    }
    if (restart != UINT64_MAX) {
      const int until = restart > now ? static_cast<int>(restart - now) : 0;
      // A negative timeout means no limit, so it must not enter std::min: a deadline in 40 ms and
      // a restart in 2000 ms give 40, the restart alone gives 2000.
      timeout = timeout < 0 ? until : std::min(timeout, until);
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
      // One chunk per capture and round, so that a busy stream does not hold up the others or the
      // writing. Each watched source is tried, as the wait does not say which one is ready;
      // would_block is harmless here.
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
