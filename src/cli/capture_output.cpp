// The console's output besides the pipe: files (-w FILE) or standard output (-w -), and its lines.
#include "cli/capture_output.h"

#include <cstdio>

#include "platform/process.h"

namespace capsiphon {

// Builds the -w output before the login and reports on it once the stream has ended. make() reads
// the -b and -a values into ring_, then wraps either the standard output it was handed or a file
// writer that it opens. Ownership of that sink passes to the engine through open(), while a plain
// pointer stays behind for the summary. So finish() has to run while the engine still holds the
// sink. `line.write_to` must be set, as it is dereferenced unchecked.
std::unique_ptr<capture_output> capture_output::make(
    const command_line& line, std::unique_ptr<capture_file::standard_output> taken) {
  std::unique_ptr<capture_output> out(new capture_output());
  const bool to_standard_output = *line.write_to == "-";
  const std::string wrong = ring::parse(
      line.switches, line.stops,
      to_standard_output ? ring::target::standard_output : ring::target::file, out->ring_);
  if (!wrong.empty()) {
    std::printf("error - %s\n", wrong.c_str());
    return nullptr;
  }
  if (to_standard_output) {
    // The plain pointer is taken before the move on the next line, which leaves `taken` null.
    out->standard_output_ = taken.get();
    out->sink_ = std::move(taken);
    return out;
  }
  out->disk_ = capture_file::local_disk();
  file_output::settings how;
  how.path = *line.write_to;
  how.replace = line.force;
  how.ring = out->ring_;
  how.stop = process::request_stop;
  // The listener base is private, so this conversion works only inside the class. The object lives
  // on the heap, so the reference stays good when `out` is returned.
  file_output::listener& hear = *out;
  auto files = std::make_unique<file_output::writer>(*out->disk_, hear, how);
  if (!files->open()) {
    std::printf("error - %s\n", files->failure().c_str());
    return nullptr;
  }
  out->files_ = files.get();
  out->sink_ = std::move(files);
  return out;
}

// A second call would return null, as the move empties sink_.
std::unique_ptr<relay::sink> capture_output::open(std::string&) { return std::move(sink_); }

void capture_output::file_begun(const std::string& path) {
  std::printf("writing %s\n", path.c_str());
}

void capture_output::remove_failed(const std::string& path, const std::string& why) {
  std::printf("cannot delete %s: %s - the capture goes on\n", path.c_str(), why.c_str());
}

bool capture_output::finish() {
  bool ok = true;
  if (files_ != nullptr) {
    ok = files_->finish();
    if (files_->stopped())
      std::printf("-a files:%llu reached - capture stopped\n",
                  static_cast<unsigned long long>(ring_.stop_files));
  }
  // The writer was given process::request_stop too, so a stop request alone does not prove that
  // the time ran out; a stop by file count is ruled out first. The limit is held in ms: 90000
  // prints as duration:90.
  if (ring_.stop_ms != 0 && process::stop_requested() && (files_ == nullptr || !files_->stopped()))
    std::printf("-a duration:%llu reached - capture stopped\n",
                static_cast<unsigned long long>(ring_.stop_ms / 1000));
  if (standard_output_ != nullptr) {
    std::printf("%llu bytes written to standard output\n",
                static_cast<unsigned long long>(standard_output_->bytes()));
    return ok;
  }
  // files_ is set from here on: make() sets one of the two pointers before it returns an object,
  // and the standard output case has returned above.
  if (!ok) std::printf("error - %s\n", files_->failure().c_str());
  if (files_->files() == 0) {
    std::puts("no file written: nothing came");
    return ok;
  }
  const auto packets = static_cast<unsigned long long>(files_->packets());
  const auto bytes = static_cast<unsigned long long>(files_->bytes());
  if (ring_.rotates())
    std::printf("%llu packets written into %llu files (%llu bytes); the last: %s", packets,
                static_cast<unsigned long long>(files_->files()), bytes,
                files_->last_path().c_str());
  else
    std::printf("%llu packets written into %s (%llu bytes)", packets, files_->last_path().c_str(),
                bytes);
  // The summary has no line end yet, so this part joins the same line; the putchar below ends it.
  if (files_->cut() > 0)
    std::printf("; %llu bytes of a packet cut at the end left out",
                static_cast<unsigned long long>(files_->cut()));
  std::putchar('\n');
  return ok;
}

}  // namespace capsiphon
