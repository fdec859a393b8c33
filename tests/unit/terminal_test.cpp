// The prompt's terminal settings drop typed text that is still on its way to the terminal.
#include "platform/posix/terminal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace capsiphon {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Text written to a pseudo-terminal's master side reaches the line discipline a moment
// later. Written just before the echo comes back (a signal at the prompt), it must be
// dropped, not echoed and left for the next reader. One round rarely hits the moment, so
// there are many, back to back.
TEST(Terminal, DropsTextStillOnItsWay) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios quiet{};
  ASSERT_EQ(tcgetattr(slave, &quiet), 0);
  quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // every byte counts in FIONREAD
  termios echoing = quiet;
  echoing.c_lflag |= ECHO;
  for (int round = 0; round < 2000; ++round) {
    posix::set_terminal_dropping_input(slave, quiet);
    ASSERT_EQ(write(master, "half", 4), 4);
    posix::set_terminal_dropping_input(slave, echoing);
    readable(slave);  // lets anything still on its way arrive
    int left = -1;
    ASSERT_EQ(ioctl(slave, FIONREAD, &left), 0);
    ASSERT_EQ(left, 0) << "round " << round;
    ASSERT_FALSE(readable(master)) << "echoed in round " << round;
  }
  close(slave);
  close(master);
}

}  // namespace
}  // namespace capsiphon
