// The console program's command line: its options, and the help and version texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace capsiphon {

// What the command line asks for. Options stand before the address (an address never
// starts with '-'); "--" ends them.
struct command_line {
  enum class action { run, help, version, unknown_option, missing_value };
  action asked = action::run;
  // The unknown option's name, without anything after a '=' in it: a mistyped option
  // must not put a value that may be a password on the console; for missing_value, the
  // option that lacks its value.
  std::string unknown;
  // --pin's value as given (--pin VALUE or --pin=VALUE); the last one counts.
  std::optional<std::string> pin;
  // --resume: a capture whose connection fails is started again.
  bool resume = false;
  // --no-resume: not even with -w, which resumes by default.
  bool no_resume = false;
  // -w FILE: the capture goes into files, or to standard output for "-"; the last one counts.
  std::optional<std::string> write_to;
  // Every -b and -a value, in order (dumpcap's KEY:VALUE; ring::parse reads them).
  std::vector<std::string> switches;
  std::vector<std::string> stops;
  // --force: -w FILE writes over a file of that name.
  bool force = false;
  // --password-file PATH: the password argument "-" is the file's first line.
  std::optional<std::string> password_file;
  // The program name, then the arguments after the options: address, password, and one
  // customdata per capture.
  std::vector<std::string> argv;
};

// `argv` as process::arguments gives it, the program name first. The first unknown
// option decides; otherwise --help wins over --version.
command_line parse_command_line(const std::vector<std::string>& argv);

// The two usage lines that wrong usage prints after the banner.
std::string usage_lines();

// The answers to --help and --version, whole lines each.
std::string help_text();
std::string version_text();

}  // namespace capsiphon
