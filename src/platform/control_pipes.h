// Wireshark's extcap control pipes, opened by the extcap as their client, and moved by a
// thread of their own: FIFOs on POSIX, named pipes on Windows.
//
// Wireshark creates both pipes before it starts the extcap and may wait for the extcap to
// open them (on Windows it waits for every pipe; on POSIX its window thread opens the
// extcap's reading end for writing). The link opens them at once and then moves packets
// on a thread, so that the run never waits for Wireshark: a Wireshark that reads late,
// never or no more costs the run nothing but the messages.
#pragma once

#include <memory>
#include <string>

namespace capsiphon::control_pipes {

class link {
 public:
  // Opens `from_wireshark` (--extcap-control-in) and `to_wireshark` (--extcap-control-out)
  // and starts the thread. A pipe that cannot be opened leaves the link silent: the
  // capture does not depend on it.
  static std::unique_ptr<link> open(const std::string& from_wireshark,
                                    const std::string& to_wireshark);
  // Ends the thread at once (see finish()); what has not gone out is dropped.
  ~link();
  link(const link&) = delete;
  link& operator=(const link&) = delete;

  // Queues a packet (control::packet); it goes out once Wireshark has said it is
  // initialized.
  void send(const std::string& packet);
  // Waits at most `ms` milliseconds for everything queued to go out, Wireshark's
  // `initialized` included (less when Wireshark has gone), then ends the thread and closes
  // both pipes. Later packets are dropped.
  void finish(int ms);

  struct state;  // the system's side, one per object

 private:
  link();
  std::unique_ptr<state> state_;
};

}  // namespace capsiphon::control_pipes
