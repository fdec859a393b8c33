// The ring's options as dumpcap takes them, its file names, and which files it deletes.
#include "core/ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace capsiphon::ring {
namespace {

// An accepted set of options gives an empty string and fills the settings; a refused one gives the
// reason as text.
TEST(Ring, OptionsAsDumpcapTakesThem) {
  // The wanted settings stand in the order file_bytes, file_ms, keep_files, stop_ms, stop_files.
  // Sizes count 1000 bytes to the kilobyte, so filesize:100 is 100000, and seconds become
  // milliseconds, so duration:3600 is 3600000. The same key means different things by option:
  // files under -b is how many to keep, under -a after how many to stop.
  const struct {
    std::vector<std::string> b, a;
    target to;
    settings want;
  } good[] = {
      {{}, {}, target::file, {}},
      {{}, {}, target::pipe, {}},
      {{"filesize:100"}, {}, target::file, {100000, 0, 0, 0, 0}},
      {{"duration:3600", "files:24"}, {}, target::file, {0, 3600000, 24, 0, 0}},
      {{"filesize:1", "duration:1", "files:999999999"},
       {"duration:60", "files:3"},
       target::file,
       {1000, 1000, 999999999, 60000, 3}},
      {{}, {"duration:5"}, target::file, {0, 0, 0, 5000, 0}},
      {{}, {"duration:5"}, target::standard_output, {0, 0, 0, 5000, 0}},
      {{"filesize:10", "filesize:20"}, {}, target::file, {20000, 0, 0, 0, 0}},  // the last counts
  };
  for (const auto& c : good) {
    settings got;
    EXPECT_EQ(parse(c.b, c.a, c.to, got), "");
    EXPECT_EQ(got.file_bytes, c.want.file_bytes);
    EXPECT_EQ(got.file_ms, c.want.file_ms);
    EXPECT_EQ(got.keep_files, c.want.keep_files);
    EXPECT_EQ(got.stop_ms, c.want.stop_ms);
    EXPECT_EQ(got.stop_files, c.want.stop_files);
  }

  // Each `why` need only be the beginning of the message, so several cases give just enough to
  // tell which rule refused the option.
  const struct {
    std::vector<std::string> b, a;
    target to;
    const char* why;
  } bad[] = {
      {{"packets:100"},
       {},
       target::file,
       "-b packets: is a dumpcap option that capsiphon does not take (it takes -b filesize:KB, -b "
       "duration:SECONDS, -b files:N)"},
      {{"interval:60"}, {}, target::file, "-b interval: is a dumpcap option"},
      {{},
       {"filesize:100"},
       target::file,
       "-a filesize: is a dumpcap option that capsiphon does not take (it takes -a "
       "duration:SECONDS, -a files:N)"},
      {{}, {"packets:5"}, target::file, "-a packets: is a dumpcap option"},
      {{"100"}, {}, target::file, "-b 100: dumpcap's form is KEY:VALUE"},
      {{":100"}, {}, target::file, "-b :100: dumpcap's form is KEY:VALUE"},
      {{"filesize:abc"},
       {},
       target::file,
       "-b filesize: wants kilobytes (1000 bytes): a whole number from 1 to 999999999, not "
       "\"abc\""},
      {{"filesize:0"}, {}, target::file, "-b filesize: wants kilobytes"},
      {{"filesize:-1"}, {}, target::file, "-b filesize: wants kilobytes"},
      {{"filesize:1000000000"}, {}, target::file, "-b filesize: wants kilobytes"},
      {{"duration:"}, {}, target::file, "-b duration: wants seconds"},
      {{"duration:1.5"}, {}, target::file, "-b duration: wants seconds"},
      {{"files: 3"}, {}, target::file, "-b files: wants a number of files"},
      {{}, {"duration:x"}, target::file, "-a duration: wants seconds"},
      {{"files:3"},
       {},
       target::file,
       "-b files: needs -b filesize: or -b duration: to switch files"},
      {{}, {"files:3"}, target::file, "-a files: needs -b filesize: or -b duration:"},
      {{"filesize:10"}, {}, target::pipe, "-b needs -w FILE"},
      {{}, {"duration:10"}, target::pipe, "-a needs -w FILE or -w -"},
      {{"filesize:10"},
       {},
       target::standard_output,
       "-b switches files: it needs -w FILE, not -w -"},
  };
  for (const auto& c : bad) {
    settings got;
    const std::string why = parse(c.b, c.a, c.to, got);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a prefix.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
  }
}

TEST(Ring, NamesAsDumpcapMakesThem) {
  std::tm begun{};
  // std::tm counts years from 1900 and months from 0, so 126 and 11 stand for December 2026,
  // written 202612 in the names.
  begun.tm_year = 2026 - 1900;
  begun.tm_mon = 11;
  begun.tm_mday = 16;
  begun.tm_hour = 1;
  begun.tm_min = 30;
  begun.tm_sec = 5;
  // The extension starts at the last dot of the name itself: a dot in the folder does not count,
  // nor does one that opens the name, as in .hidden. Both kinds of slash end a folder. Numbers are
  // padded to five digits but never cut, so 123456 keeps all six.
  const struct {
    const char* path;
    file_name parts;
    std::uint64_t number;
    const char* named;
  } cases[] = {
      {"name.pcapng", {"", "name", ".pcapng"}, 1, "name_00001_20261216013005.pcapng"},
      {"captures/night.pcap",
       {"captures/", "night", ".pcap"},
       42,
       "captures/night_00042_20261216013005.pcap"},
      {"/var/lib/x/lan", {"/var/lib/x/", "lan", ""}, 7, "/var/lib/x/lan_00007_20261216013005"},
      {"a.b/c", {"a.b/", "c", ""}, 1, "a.b/c_00001_20261216013005"},
      {"dir/.hidden", {"dir/", ".hidden", ""}, 1, "dir/.hidden_00001_20261216013005"},
      {"C:\\caps\\x.y.pcapng",
       {"C:\\caps\\", "x.y", ".pcapng"},
       123456,
       "C:\\caps\\x.y_123456_20261216013005.pcapng"},
  };
  for (const auto& c : cases) {
    const file_name got = split(c.path);
    EXPECT_EQ(got.folder, c.parts.folder) << c.path;
    EXPECT_EQ(got.stem, c.parts.stem) << c.path;
    EXPECT_EQ(got.extension, c.parts.extension) << c.path;
    const std::string named = numbered(got, c.number, begun);
    EXPECT_EQ(named, c.named);
    // The name has to read back to its number, or the ring would not know its own files again.
    // number_of takes it without the folder, as a directory listing gives it.
    EXPECT_EQ(number_of(got, named.substr(got.folder.size())), c.number) << named;
  }
}

TEST(Ring, CountsItsFilesAndDeletesTheOldest) {
  const file_name name = split("captures/lan.pcapng");
  // The four real ring files are listed out of order, and each other entry breaks the pattern in
  // one place, so a loose match would show up as an extra number.
  const std::vector<std::string> entries = {
      ".",
      "..",
      "lan_00012_20261216013000.pcapng",
      "lan_00003_20261215013000.pcapng",
      "lan_00100_20261217013000.pcapng",
      "lan_00005_20261216003000.pcapng",
      "lan.pcapng",                          // the name itself: not numbered
      "lan_00004_20261216003000.pcap",       // another extension
      "lan_0004_20261216003000.pcapng",      // four digits
      "lan_00006_2026121600300.pcapng",      // thirteen
      "lan_00007_20261216003000x.pcapng",    // more after the time
      "wan_00001_20261216003000.pcapng",     // another stem
      "lan_x0008_20261216003000.pcapng",     // not digits
      "lan_00009-20261216003000.pcapng",     // another separator
      "lan_00010_20261216003000.pcapng.gz",  // another extension
  };
  // Deletion is chosen from this list alone, so a file that is not recognised here cannot be
  // deleted by the ring.
  const std::vector<ring_file> files = ring_files(name, entries);
  std::vector<std::uint64_t> numbers;
  for (const auto& f : files) numbers.push_back(f.number);
  // Sorted by number, whatever the order of the listing.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{3, 5, 12, 100}));
  // One more than the larger of the highest number on disk and the second argument: 100 and 0 give
  // 101, 100 and 200 give 201, and an empty folder starts at 1.
  EXPECT_EQ(next_number(files, 0), 101u);
  EXPECT_EQ(next_number(files, 200), 201u);
  EXPECT_EQ(next_number({}, 0), 1u);

  // Keeping 2 of 4 files removes the two with the lowest numbers, oldest first.
  EXPECT_EQ(to_delete(files, 2), (std::vector<std::string>{"lan_00003_20261215013000.pcapng",
                                                           "lan_00005_20261216003000.pcapng"}));
  EXPECT_EQ(to_delete(files, 3), (std::vector<std::string>{"lan_00003_20261215013000.pcapng"}));
  EXPECT_TRUE(to_delete(files, 4).empty());
  // Zero means no limit on the files kept, not that all of them go.
  EXPECT_TRUE(to_delete(files, 0).empty());
}

}  // namespace
}  // namespace capsiphon::ring
