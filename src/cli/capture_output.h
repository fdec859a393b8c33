// The console's output besides the pipe: files (-w FILE) or standard output (-w -), and its lines.
//
// The console asks for it once, before the login; the engine takes its sink when the
// capture has started, as it takes the pipe. What the console prints of it (one line per
// file begun, a failure that ended the run, the summary) goes through this object, so that
// it stays apart from the console's event lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "core/engine.h"
#include "core/file_output.h"
#include "core/ring.h"
#include "platform/capture_file.h"

namespace capsiphon {

class capture_output : public engine::sink_factory, private file_output::listener {
 public:
  // The output that `line` asks for with -w (it must have -w), made before the login: the
  // first file created, or standard output, which the console took with
  // capture_file::standard_output::take before it printed anything (`taken`). Null after
  // printing why it cannot be made (the -b and -a values, a file that exists or cannot be
  // created).
  static std::unique_ptr<capture_output> make(const command_line& line,
                                              std::unique_ptr<capture_file::standard_output> taken);

  // Hands the sink to the engine, once.
  std::unique_ptr<relay::sink> open(std::string& why) override;

  // The run's stream has ended (the sink is still the engine's): the last file goes to the
  // disk and is closed. Prints what stopped the capture when -a did, the failure that
  // ended the output, and the summary. False when the output failed.
  bool finish();

  // How the console's lines name the output: "the file", "standard output".
  const char* name() const { return files_ != nullptr ? "the file" : "standard output"; }

  // -a duration:S, in ms (0: none): the console asks the system to stop the run then.
  std::uint64_t stop_ms() const { return ring_.stop_ms; }

 private:
  capture_output() = default;
  void file_begun(const std::string& path) override;
  void remove_failed(const std::string& path, const std::string& why) override;

  ring::settings ring_;
  // Declared before the sink, which writes to it, so that it goes after the sink.
  std::unique_ptr<file_output::file_system> disk_;
  std::unique_ptr<relay::sink> sink_;  // until the engine takes it
  // The sink, the engine's or ours: valid until the engine lets it go after the run.
  file_output::writer* files_ = nullptr;
  capture_file::standard_output* standard_output_ = nullptr;
};

}  // namespace capsiphon
