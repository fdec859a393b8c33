// What Wireshark shows of a capture besides its packets: the status bar, the log window of
// the interface's toolbar, and error dialogs, over Wireshark's extcap control pipes.
#pragma once

#include <memory>
#include <string>

namespace capsiphon::extcap {

// The extcap's event handler tells the view what happens; the view never holds up the
// run. Texts must be free of secrets (password, login response, session id): they end up
// on screen and in Wireshark's log window.
class run_view {
 public:
  virtual ~run_view() = default;
  // The run's phase, one line for the status bar.
  virtual void status(const std::string& text) = 0;
  // A step of the run, one line for the log window.
  virtual void log(const std::string& line) = 0;
  // An error that ends the run, as an error dialog.
  virtual void error(const std::string& text) = 0;
  // Gives what was said so far at most `ms` milliseconds to reach Wireshark; nothing said
  // afterwards is shown.
  virtual void finish(int ms) = 0;
};

// The view over the control pipes `from_wireshark` (--extcap-control-in) and
// `to_wireshark` (--extcap-control-out), opened at once; a silent view when Wireshark
// gave none (tshark never does).
std::unique_ptr<run_view> open_run_view(const std::string& from_wireshark,
                                        const std::string& to_wireshark);

// The control numbers of the toolbar that --extcap-interfaces declares.
inline constexpr unsigned char log_control = 0;
inline constexpr unsigned char help_control = 1;

}  // namespace capsiphon::extcap
