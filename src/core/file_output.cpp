// The capture written into files (-w FILE): one file, or a ring of them switched between packets.
#include "core/file_output.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace capsiphon::file_output {

writer::writer(file_system& disk, listener& hear, settings how)
    : disk_(disk), hear_(hear), how_(std::move(how)), name_(ring::split(how_.path)) {}

writer::~writer() { finish(); }

bool writer::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

bool writer::open() { return create_next(); }

// The next file: the name given, or the ring's next numbered name. Created empty; it
// begins (begin_current) with the first block that goes into it.
bool writer::create_next() {
  if (how_.ring.rotates()) {
    std::vector<std::string> names;
    std::string why;
    if (!disk_.list(name_.folder, names, why))
      return fail("cannot read the folder " + (name_.folder.empty() ? "." : name_.folder) + ": " +
                  why);
    number_ = ring::next_number(ring::ring_files(name_, names), number_);
    path_ = ring::numbered(name_, number_, disk_.local_time());
  } else {
    path_ = how_.path;
  }
  // A ring's numbered name is new by its number; it is never written over either.
  const bool replace = how_.replace && !how_.ring.rotates();
  bool existed = false;
  std::string why;
  current_ = disk_.create(path_, replace, existed, why);
  if (!current_) {
    if (existed && !replace)
      return fail(path_ +
                  " exists already: capsiphon never writes over a file (--force or "
                  "another name gets past it)");
    return fail("cannot create " + path_ + ": " + why);
  }
  fresh_ = true;
  created_new_ = !existed;
  file_size_ = 0;
  return true;
}

// The current file gets its first bytes: the header blocks of the stream so far, so that
// it is a capture of its own. Then the ring deletes its oldest files beyond the number to
// keep, counting those of earlier runs and this one.
bool writer::begin_current() {
  fresh_ = false;
  started_ms_ = disk_.now_ms();
  ++files_;
  begun_path_ = path_;
  hear_.file_begun(path_);
  const std::string& preamble = splitter_.preamble();
  if (!preamble.empty() && !write_out(preamble.data(), preamble.size())) return false;
  if (how_.ring.keep_files == 0) return true;
  std::vector<std::string> names;
  std::string why;
  if (!disk_.list(name_.folder, names, why)) {
    hear_.remove_failed(name_.folder + name_.stem + "_*" + name_.extension, why);
    return true;
  }
  for (const std::string& old :
       ring::to_delete(ring::ring_files(name_, names), how_.ring.keep_files)) {
    const std::string path = name_.folder + old;
    if (path == path_) continue;
    if (!disk_.remove(path, why)) hear_.remove_failed(path, why);
  }
  return true;
}

// Flushes the current file to the disk and closes it: it is complete. -a files:N counts it.
bool writer::close_current() {
  if (!current_) return true;
  bool ok = flush_span();
  std::string why;
  if (ok && !current_->sync(why)) ok = fail("cannot flush " + path_ + " to the disk: " + why);
  current_.reset();
  if (!ok) return false;
  ++completed_;
  if (how_.ring.stop_files != 0 && completed_ >= how_.ring.stop_files && !stopping_) {
    stopping_ = true;
    if (how_.stop != nullptr) how_.stop();
  }
  return true;
}

bool writer::write_out(const char* data, std::size_t size) {
  std::string why;
  if (current_->write(data, size, why)) {
    file_size_ += size;
    bytes_ += size;
    return true;
  }
  // What was written of a block that did not go whole is cut off again, so that the file
  // holds whole blocks, readable up to the failure.
  std::string ignored;
  current_->truncate(file_size_, ignored);
  return fail("cannot write " + path_ + ": " + why);
}

bool writer::flush_span() {
  if (span_size_ == 0) return true;
  const char* data = span_;
  const std::size_t size = span_size_;
  span_ = nullptr;
  span_size_ = 0;
  return write_out(data, size);
}

relay::io_result writer::write(const char* data, std::size_t size) {
  if (!failure_.empty() || finished_) return {relay::step::failed, 0, relay::side::sink, 0};
  if (stopping_) return {relay::step::done, size};
  if (due_in_ms() == 0 && !close_current()) return {relay::step::failed, 0, relay::side::sink, 0};
  splitter_.feed(data, size);
  bool ok = true;
  for (bool more = true; more && ok && !stopping_;) {
    switch (splitter_.next()) {
      case block_splitter::item::need_more:
        more = false;
        break;
      case block_splitter::item::error:
        ok = flush_span() && fail("the capture stream " + splitter_.error());
        break;
      case block_splitter::item::block: {
        if (!current_) ok = flush_span() && create_next();
        if (ok && fresh_) ok = flush_span() && begin_current();
        if (!ok) break;
        const char* block = splitter_.data();
        const std::size_t length = splitter_.size();
        // Whole blocks that lie one after the other in the input go out in one write; a
        // block gathered across inputs goes out at once, before the splitter reuses it.
        if (!splitter_.gathered() && span_size_ != 0 && span_ + span_size_ == block) {
          span_size_ += length;
        } else {
          ok = flush_span();
          if (ok && splitter_.gathered()) {
            ok = write_out(block, length);
          } else {
            span_ = block;
            span_size_ = length;
          }
        }
        if (ok && splitter_.what() == block_splitter::kind::packet) {
          ++packets_;
          if (how_.ring.file_bytes != 0 && file_size_ + span_size_ >= how_.ring.file_bytes)
            ok = close_current();
        }
        break;
      }
    }
  }
  if (ok) ok = flush_span();
  if (!ok) return {relay::step::failed, 0, relay::side::sink, 0};
  return {relay::step::done, size};
}

int writer::due_in_ms() const {
  if (!current_ || fresh_ || how_.ring.file_ms == 0 || stopping_) return -1;
  const std::uint64_t now = disk_.now_ms();
  const std::uint64_t due = started_ms_ + how_.ring.file_ms;
  if (now >= due) return 0;
  return static_cast<int>(std::min<std::uint64_t>(due - now, std::numeric_limits<int>::max()));
}

bool writer::tick() {
  if (!failure_.empty()) return false;
  if (due_in_ms() != 0) return true;
  return close_current();
}

bool writer::finish() {
  if (finished_) return failure_.empty();
  finished_ = true;
  if (!current_) return failure_.empty();
  if (fresh_) {
    if (created_new_) current_->discard();
    current_.reset();
    return failure_.empty();
  }
  if (!failure_.empty()) {
    // The failure has been told; the file keeps what went whole, as far as the disk takes it.
    std::string ignored;
    current_->sync(ignored);
    current_.reset();
    return false;
  }
  return close_current();
}

}  // namespace capsiphon::file_output
