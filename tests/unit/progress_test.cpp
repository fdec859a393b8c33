// The console's progress lines when standard output is slow, stalled or does not read at all.
#include "cli/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "progress_check.h"

namespace capsiphon {
namespace {

constexpr int header_size = 120;
constexpr std::size_t read_size = 512;

// Standard output replaced by a pipe while the object lives; a thread reads the pipe the
// way the case asks for, and keeps what it read.
class console_pipe {
 public:
  enum class reader {
    after_the_relay,  // takes nothing until the relay has ended, then reads at full speed
    slow,             // takes a little at a time, too slow for the relay
    never,            // takes nothing until standard output is given back
  };

  explicit console_pipe(reader how) : how_(how) {
    std::fflush(stdout);
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    read_end_ = ends[0];
    saved_ = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    thread_ = std::thread([this] { read_all(); });
  }
  ~console_pipe() {
    give_back();
    ::close(read_end_);
  }

  void relay_ended() { relay_ended_ = true; }

  // Gives standard output back and returns everything the program wrote.
  std::string give_back() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      thread_.join();
    }
    return text_;
  }

 private:
  void read_all() {
    char buffer[65536];
    for (;;) {
      if (how_ == reader::after_the_relay && !relay_ended_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (how_ == reader::never && saved_ >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const std::size_t most = how_ == reader::slow ? 300 : sizeof buffer;
      const ssize_t n = ::read(read_end_, buffer, most);
      if (n <= 0) return;
      text_.append(buffer, static_cast<std::size_t>(n));
      if (how_ == reader::slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  reader how_;
  int read_end_ = -1;
  std::atomic<int> saved_{-1};
  std::atomic<bool> relay_ended_{false};
  std::string text_;
  std::thread thread_;
};

// Feeds the lines of a relay of `chunks` full reads; returns the reply's size.
std::int64_t relay_chunks(progress_lines& progress, int chunks) {
  std::int64_t total = 0;
  for (int i = 0; i < chunks; ++i) {
    const int start = total == 0 ? header_size : 0;
    total += read_size;
    progress.chunk(read_size, start, total);
  }
  return total;
}

TEST(ProgressLines, EveryConsoleGetsWholeLinesAndTheTrueTotals) {
  struct {
    const char* name;
    console_pipe::reader how;
    bool interrupted;
  } const cases[] = {
      {"console read only after the relay", console_pipe::reader::after_the_relay, false},
      {"slow console after an interrupt", console_pipe::reader::slow, true},
      {"slow console", console_pipe::reader::slow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console_pipe console(c.how);
    progress_lines progress;
    const std::int64_t reply = relay_chunks(progress, 6000);
    console.relay_ended();
    const bool finished = progress.finish(c.interrupted);
    const std::string text = console.give_back();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(progress_holds(text, header_size, reply, read_size));
    EXPECT_NE(text.find("progress lines left out"), std::string::npos)
        << "the console did not keep up, so lines were left out";
  }
}

TEST(ProgressLines, RunsOwnLineComesAfterTheProgressLinesBeforeIt) {
  // A slow console still holds many lines when the capture is interrupted; the line that
  // says so must follow them whole, and the restarted capture's lines must follow it.
  const std::string note = "capture interrupted: test - logging in again in 1 s\n";
  console_pipe console(console_pipe::reader::slow);
  progress_lines progress;
  const std::int64_t first = relay_chunks(progress, 3000);
  progress.settle();
  std::fputs(note.c_str(), stdout);
  std::fflush(stdout);
  const std::int64_t second = relay_chunks(progress, 5);
  EXPECT_TRUE(progress.finish(false));
  const std::string text = console.give_back();
  const std::string::size_type at = text.find("  total=" + std::to_string(first) + "\n" + note);
  ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
  const std::string::size_type after = text.find(note) + note.size();
  EXPECT_TRUE(progress_holds(text.substr(0, text.find(note)), header_size, first, read_size));
  EXPECT_TRUE(progress_holds(text.substr(after), header_size, second, read_size));
}

TEST(ProgressLines, InterruptedRunGivesUpOnAConsoleThatTakesNothing) {
  console_pipe console(console_pipe::reader::never);
  progress_lines progress;
  relay_chunks(progress, 6000);
  EXPECT_FALSE(progress.finish(true));
  const std::string text = console.give_back();
  // The pipe's last line may stop in the middle, where the console stopped taking it.
  const std::string whole = text.substr(0, text.rfind('\n') + 1);
  EXPECT_FALSE(whole.empty());
  EXPECT_TRUE(progress_holds(whole, header_size, -1, read_size));
}

}  // namespace
}  // namespace capsiphon
