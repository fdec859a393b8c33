// The console program's command line: its options, and the help and version texts.
#include "cli/options.h"

#include "platform/crypto.h"
#include "version.h"

namespace capsiphon {

// Turns the program's arguments into a command_line and supplies the usage, help and version texts
// that run() prints. Options are read from the front until "--" or the first argument that is
// empty or does not start with a dash; the rest is passed on untouched. An unknown option or a
// missing value returns at once, with line.argv still empty, so a caller has to look at `asked`
// before it indexes argv. Whether the options fit together is not checked here: run() does that.
command_line parse_command_line(const std::vector<std::string>& argv) {
  command_line line;
  bool help = false;
  bool version = false;
  // Skips the program's name; with no arguments at all, i stays 0 and the copy at the end takes an
  // empty range.
  std::size_t i = argv.empty() ? 0 : 1;
  for (; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      // Steps over the "--" itself, so that it does not end up as the address.
      ++i;
      break;
    }
    // A lone "-" does not stop the loop and ends as an unknown option when it stands before the
    // address. As the password it comes after the address, where the loop has already stopped.
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "-h" || arg == "--help") {
      // Only noted here, so that the options after it are still read: "-h --bogus" reports the
      // unknown option instead of showing the help.
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg.compare(0, 6, "--pin=") == 0) {
      // "--pin=" with nothing after it still sets the pin, to an empty string, which differs from
      // no --pin at all. A repeated option overwrites the earlier value.
      line.pin = arg.substr(6);
    } else if (arg.compare(0, 16, "--password-file=") == 0) {
      line.password_file = arg.substr(16);
    } else if (arg == "--pin" || arg == "--password-file" || arg == "-w" || arg == "-b" ||
               arg == "-a") {
      // Keeps the ++i below within the list: "-w" as the last argument is reported as missing its
      // value.
      if (i + 1 == argv.size()) {
        line.asked = command_line::action::missing_value;
        line.unknown = arg;
        return line;
      }
      // The next argument is taken whatever it looks like: "-w -" names standard output, and "-w
      // --force" would take "--force" as the file's name. Of these options only -b and -a collect
      // their values, since each may be given several times with different limits.
      const std::string& value = argv[++i];
      if (arg == "--pin") {
        line.pin = value;
      } else if (arg == "--password-file") {
        line.password_file = value;
      } else if (arg == "-w") {
        line.write_to = value;
      } else {
        (arg == "-b" ? line.switches : line.stops).push_back(value);
      }
    } else if (arg == "--resume") {
      line.resume = true;
    } else if (arg == "--no-resume") {
      line.no_resume = true;
    } else if (arg == "--force") {
      line.force = true;
    } else {
      line.asked = command_line::action::unknown_option;
      // Cuts off the value, so "--foo=bar" is reported as "--foo". Without a '=' find gives npos,
      // and substr keeps the whole argument.
      line.unknown = arg.substr(0, arg.find('='));
      return line;
    }
  }
  // Help wins when both were asked for, in either order.
  if (help)
    line.asked = command_line::action::help;
  else if (version)
    line.asked = command_line::action::version;
  // The program's name goes first, so that the positions match a plain argv: run() reads the
  // address at 1, the password at 2 and the queries from 3.
  line.argv.push_back(argv.empty() ? std::string("capsiphon") : argv[0]);
  line.argv.insert(line.argv.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  return line;
}

// Follows the banner, and the line naming a wrong option if there was one. The text ends its own
// last line, as fputs adds none.
std::string usage_lines() {
  return "  usage: capsiphon ip password customdata\n"
         "  example: capsiphon 192.168.2.1 password iface=lan\n";
}

std::string help_text() {
  // One literal, not built from the parser: a new option has to be added both here and in
  // parse_command_line. It goes out through fputs, so a percent sign in it would need no doubling.
  // The exit codes listed at its end are those of run(), where a signal N gives 128+N.
  return "usage: capsiphon [OPTION]... [user@]address password customdata [customdata]...\n"
         "\n"
         "Streams a Fritzbox router's live packet capture into a pipe that Wireshark reads,\n"
         "or with -w into files or to standard output.\n"
         "\n"
         "  address     the router: 192.168.178.1 (port 80), 192.168.178.1:8080, fritz.box,\n"
         "              [fd00::1]:80; user@address logs in as that user; https://address\n"
         "              (port 443) speaks HTTPS for the whole run (recommended, with --pin)\n"
         "  password    the router's login password, or - (recommended): then from\n"
         "              --password-file, CAPSIPHON_PASSWORD, asked on the terminal, or one\n"
         "              line of standard input\n"
         "  customdata  the capture query, e.g. iface=lan or ifaceorminor=1-lan&snaplen=1600;\n"
         "              each further one is another capture of the same login, and the pipe\n"
         "              gets one pcapng stream that merges them by time\n"
         "\n"
         "Options (before the address; -- ends them):\n"
         "  -h, --help     show this help and exit\n"
         "      --version  show the version and the crypto library, and exit\n"
         "      --pin FP   https: accept the router's certificate when its SHA-256\n"
         "                 fingerprint is FP (64 hex digits, with or without colons), and\n"
         "                 only then; without it the system must trust the certificate\n"
         "      --resume   when the connection to the router fails (an error, a reset, a\n"
         "                 router that keepalive finds dead), log in again and restart the\n"
         "                 capture after 1, 2, 4, 8, 16, 30, 30, ... s; the pipe gets whole\n"
         "                 packets only, with a gap\n"
         "      --no-resume  do not resume, also not with -w\n"
         "      --password-file PATH  with - as the password: the first line of PATH (on\n"
         "                 Linux a file that only its owner may read)\n"
         "  -w FILE        write the capture into FILE instead of a pipe, resuming (pcapng;\n"
         "                 one capture without resuming: the router's pcap unchanged); never\n"
         "                 over an existing file; -w - writes it to standard output, and the\n"
         "                 console's lines to standard error\n"
         "      --force    -w FILE may write over an existing FILE\n"
         "  -b filesize:KB  switch to a new file once the current one holds KB kilobytes\n"
         "                 (1000 bytes); the files are named FILE_00001_YYYYMMDDHHMMSS.EXT\n"
         "  -b duration:S  switch to a new file after S seconds\n"
         "  -b files:N     keep at most N files of that name, deleting the oldest\n"
         "  -a duration:S  end the run after S seconds\n"
         "  -a files:N     end the run once N files are complete\n"
         "\n"
         "Environment:\n"
         "  CAPSIPHON_PASSWORD  the password, when the password argument is -\n"
         "  CAPSIPHON_PIPE      Linux: the FIFO's path (default: $XDG_RUNTIME_DIR/wireshark)\n"
         "  CAPSIPHON_PIN       the pin, when --pin is not given\n"
         "  CAPSIPHON_KEEPALIVE       idle,interval,count: TCP keepalive in s (default 10,5,3;\n"
         "                            meant for tests)\n"
         "  CAPSIPHON_RESUME_WAIT_MS  --resume's first wait in ms (default 1000; meant for tests)\n"
         "\n"
         "Exit status:\n"
         "  0      the relay ended (the router or the reader closed the stream, or -a\n"
         "         stopped it)\n"
         "  1      wrong usage, a failed login, a refused capture, a pipe or file that could\n"
         "         not be made, a failed receive, or a failed write\n"
         "  128+N  interrupted by signal N (130 after Ctrl-C)\n"
         "\n"
         "See capsiphon(1) and the README.\n";
}

std::string version_text() {
  // Starting with a std::string makes each + join text, which two plain character pointers could
  // not do.
  return std::string("capsiphon ") + version + "\ncrypto: " + crypto::implementation() + "\n";
}

}  // namespace capsiphon
