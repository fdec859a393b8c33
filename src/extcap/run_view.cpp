// What Wireshark shows of a capture besides its packets, over its extcap control pipes.
#include "extcap/run_view.h"

#include "core/control_packet.h"
#include "platform/control_pipes.h"

namespace capsiphon::extcap {
namespace {

// tshark, or a Wireshark without the toolbar: nobody to tell.
class silent_view : public run_view {
 public:
  void status(const std::string&) override {}
  void log(const std::string&) override {}
  void error(const std::string&) override {}
  void finish(int) override {}
};

class control_view : public run_view {
 public:
  explicit control_view(std::unique_ptr<control_pipes::link> pipes) : pipes_(std::move(pipes)) {}
  void status(const std::string& text) override {
    pipes_->send(control::packet(control::no_control, control::command::status, text));
  }
  // The log window takes the text as it stands: every line brings its own line end.
  void log(const std::string& line) override {
    pipes_->send(control::packet(log_control, control::command::add, line + "\n"));
  }
  void error(const std::string& text) override {
    pipes_->send(control::packet(control::no_control, control::command::error, text));
  }
  void finish(int ms) override { pipes_->finish(ms); }

 private:
  std::unique_ptr<control_pipes::link> pipes_;
};

}  // namespace

std::unique_ptr<run_view> open_run_view(const std::string& from_wireshark,
                                        const std::string& to_wireshark) {
  if (from_wireshark.empty() || to_wireshark.empty()) return std::make_unique<silent_view>();
  return std::make_unique<control_view>(control_pipes::link::open(from_wireshark, to_wireshark));
}

}  // namespace capsiphon::extcap
