// The program's command line: banner and usage, exact bytes and exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Runs the built program through a shell and compares what it prints and its exit code when
// arguments are missing.
struct outcome {
  std::string output;
  int exit_code;
};

outcome run(const std::string& arguments) {
  // Error output is merged in, so the usage text counts whichever stream it goes to.
  std::string command = std::string(CAPSIPHON_BINARY) + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  outcome result{"", -1};
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) result.output.append(buf, n);
  int status = pclose(pipe);
  // Death by a signal gives -1, which no normal exit code equals.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(RunDriver, TooFewArgumentsPrintUsage) {
  const std::string usage =
      "capsiphon 1.0 - fritzbox realtime capturing with wireshark\n"
      "\n"
      "  usage: capsiphon ip password customdata\n"
      "  example: capsiphon 192.168.2.1 password iface=lan\n";
  // Each entry brings its own leading space because run() appends it directly to the program's
  // path.
  for (const char* arguments : {"", " 127.0.0.1", " 127.0.0.1 password"}) {
    outcome o = run(arguments);
    EXPECT_EQ(o.output, usage) << "arguments:" << arguments;
    EXPECT_EQ(o.exit_code, 1) << "arguments:" << arguments;
  }
}

}  // namespace
