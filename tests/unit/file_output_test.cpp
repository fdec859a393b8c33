// The file output over a file system in memory: one file, rings by size and by time, the stream's
// header blocks in every file, the autostop, a full disk, names that are taken, and its clock.
#include "core/file_output.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/pcapng_writer.h"

namespace capsiphon::file_output {
namespace {

// Files in memory. `room` is what the disk still takes in all; `log` records every create,
// sync and remove in order.
class memory_disk : public file_system {
 public:
  // The map is sorted by path, so list() and the loops in the tests see a ring's numbered names
  // from the lowest up.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string>
      ever;  // every file as it was last written, kept after a remove
  std::vector<std::string> log;
  std::uint64_t clock = 0;
  // All files share this room and nothing gives any back, neither truncate nor discard nor remove:
  // a disk once full stays full.
  std::uint64_t room = UINT64_MAX;
  bool sync_fails = false;
  std::string undeletable;  // a path that remove() refuses

  class file : public open_file {
   public:
    file(memory_disk& disk, std::string path) : disk_(disk), path_(std::move(path)) {}
    bool write(const char* data, std::size_t size, std::string& why) override {
      // A short write keeps what fits: with room for 50 bytes, a write of 64 appends 50, leaves
      // the room at 0 and fails. The torn tail then sits in the file for the writer to cut off.
      const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(size, disk_.room));
      disk_.room -= taken;
      disk_.files[path_].append(data, taken);
      disk_.ever[path_] = disk_.files[path_];
      if (taken == size) return true;
      why = "No space left on device";
      return false;
    }
    bool sync(std::string& why) override {
      disk_.log.push_back("sync " + path_);
      if (!disk_.sync_fails) return true;
      why = "Input/output error";
      return false;
    }
    bool truncate(std::uint64_t size, std::string&) override {
      disk_.files[path_].resize(size);
      disk_.ever[path_] = disk_.files[path_];
      return true;
    }
    void discard() override {
      disk_.log.push_back("discard " + path_);
      disk_.files.erase(path_);
    }

   private:
    memory_disk& disk_;
    std::string path_;
  };

  std::unique_ptr<open_file> create(const std::string& path, bool replace, bool& existed,
                                    std::string& why) override {
    existed = files.count(path) != 0;
    if (path.find("forbidden/") == 0) {
      why = "Permission denied";
      return nullptr;
    }
    if (existed && !replace) {
      why = "File exists";
      return nullptr;
    }
    log.push_back("create " + path);
    // Indexing makes the entry for a new path, and clear() empties the one that is replaced.
    // `ever` changes only with the first write.
    files[path].clear();
    return std::make_unique<file>(*this, path);
  }
  bool remove(const std::string& path, std::string& why) override {
    log.push_back("remove " + path);
    if (path == undeletable) {
      why = "Operation not permitted";
      return false;
    }
    files.erase(path);
    return true;
  }
  // `folder` is a prefix that includes its slash, such as "caps/". Names come back without it, and
  // a path with a further slash lies deeper and is left out. An empty folder matches each path
  // that has no slash.
  bool list(const std::string& folder, std::vector<std::string>& names, std::string&) override {
    names.clear();
    for (const auto& f : files)
      if (f.first.compare(0, folder.size(), folder) == 0 &&
          f.first.find('/', folder.size()) == std::string::npos)
        names.push_back(f.first.substr(folder.size()));
    return true;
  }
  std::uint64_t now_ms() override { return clock; }
  std::tm local_time() override {
    // tm_year counts from 1900 and tm_mon from 0, so these fields give the 20261216013000 in the
    // expected names. They do not follow `clock`: the files of one run differ in their number
    // alone.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 16;
    t.tm_hour = 1;
    t.tm_min = 30;
    return t;
  }
};

class lines : public listener {
 public:
  std::vector<std::string> begun, failed_removes;
  void file_begun(const std::string& path) override { begun.push_back(path); }
  void remove_failed(const std::string& path, const std::string& why) override {
    failed_removes.push_back(path + ": " + why);
  }
};

// A little-endian pcap file header of 24 bytes: magic number and version, 8 zero bytes, then a
// snap length of 65535 and link type 1. The explicit lengths matter, because a plain literal would
// end at its first zero byte.
std::string pcap_header() {
  std::string h("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8);
  h.append(8, '\0');
  h += std::string("\xff\xff\0\0\x01\0\0\0", 8);
  return h;
}

// Record `n`: 16 bytes of header and 84 of data, 100 in all.
std::string record(std::uint32_t n) {
  // Bytes 8 and 12 are the low bytes of the captured and the original length. They must match the
  // 84 bytes of data, or a reader would look for the next record in the wrong place. The number in
  // bytes 0 and 1 tells records apart, and the fill letter helps: record 27 is filled with 'b'.
  std::string r(16, '\0');
  r[0] = static_cast<char>(n);
  r[1] = static_cast<char>(n >> 8);
  r[8] = r[12] = 84;
  r.append(84, static_cast<char>('a' + n % 26));
  return r;
}

std::string pcap_stream(std::uint32_t records) {
  std::string s = pcap_header();
  for (std::uint32_t n = 0; n < records; ++n) s += record(n);
  return s;
}

// Writes `stream` in chunks of `cut` bytes; false when a write did not take its chunk.
bool feed(writer& out, const std::string& stream, std::size_t cut) {
  for (std::size_t at = 0; at < stream.size(); at += cut) {
    const std::string chunk = stream.substr(at, cut);
    const relay::io_result put = out.write(chunk.data(), chunk.size());
    if (put.status != relay::step::done) return false;
    // A write that reports done must have taken its whole chunk, because the loop moves on by
    // `cut` and does not offer a rest again.
    EXPECT_EQ(put.count, chunk.size());
  }
  return true;
}

// A `keep` of 0 sets no limit: the tests that leave it out still find all files of the ring on the
// disk.
settings ring_of(const std::string& path, std::uint64_t bytes, std::uint64_t keep = 0) {
  settings s;
  s.path = path;
  s.ring.file_bytes = bytes;
  s.ring.keep_files = keep;
  return s;
}

TEST(FileOutput, OneFileIsTheStreamUnchanged) {
  const std::string stream = pcap_stream(30);
  // Cuts of 1 and 7 break the header and the records at odd places. 100 is a record's length, but
  // shifted by the 24 bytes of header, and the last cut gives the stream in one write.
  for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{100}, stream.size()}) {
    memory_disk disk;
    lines heard;
    settings s;
    s.path = "night.pcap";
    writer out(disk, heard, s);
    ASSERT_TRUE(out.open());
    ASSERT_TRUE(feed(out, stream, cut)) << out.failure();
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(disk.files["night.pcap"], stream) << cut;
    EXPECT_EQ(heard.begun, std::vector<std::string>{"night.pcap"});
    EXPECT_EQ(disk.log, (std::vector<std::string>{"create night.pcap", "sync night.pcap"}));
    EXPECT_EQ(out.packets(), 30u);
    EXPECT_EQ(out.bytes(), stream.size());
  }
}

TEST(FileOutput, ARingBySizeKeepsTheLastFilesWholeFromEarlierRunsOn) {
  const std::string stream = pcap_stream(100);
  for (std::size_t cut : {std::size_t{1}, std::size_t{333}, stream.size()}) {
    memory_disk disk;
    // An earlier run's files: the numbers go on from the highest, and they count.
    disk.files["caps/lan_00006_20261215013000.pcap"] = "old";
    disk.files["caps/lan_00007_20261215023000.pcap"] = "old";
    disk.files["caps/other.pcap"] = "not the ring's";
    lines heard;
    writer out(disk, heard, ring_of("caps/lan.pcap", 1000, 3));
    ASSERT_TRUE(out.open());
    ASSERT_TRUE(feed(out, stream, cut)) << out.failure();
    ASSERT_TRUE(out.finish());

    // The header of 24 bytes and 10 records of 100 pass 1000 bytes: ten files of ten
    // records, every file but the last with 1000 bytes or more, and less than 1000 and one
    // record.
    ASSERT_EQ(heard.begun.size(), 10u);
    EXPECT_EQ(heard.begun.front(), "caps/lan_00008_20261216013000.pcap");
    EXPECT_EQ(heard.begun.back(), "caps/lan_00017_20261216013000.pcap");
    std::vector<std::string> left;
    for (const auto& f : disk.files) left.push_back(f.first);
    // Of the numbers 6 to 17 the highest three stay. other.pcap does not have the ring's form of
    // name, so it neither counts nor goes.
    EXPECT_EQ(left, (std::vector<std::string>{
                        "caps/lan_00015_20261216013000.pcap", "caps/lan_00016_20261216013000.pcap",
                        "caps/lan_00017_20261216013000.pcap", "caps/other.pcap"}));
    std::string records;
    for (std::size_t i = 0; i < heard.begun.size(); ++i) {
      // Read from `ever`, since seven of the ten files are gone from `files` by now.
      const std::string& file = disk.ever[heard.begun[i]];
      ASSERT_EQ(file.compare(0, 24, pcap_header()), 0) << heard.begun[i];
      EXPECT_EQ((file.size() - 24) % 100, 0u) << "whole records only: " << heard.begun[i];
      if (i + 1 < heard.begun.size()) {
        EXPECT_GE(file.size(), 1000u);
        EXPECT_LT(file.size(), 1100u);
      }
      records += file.substr(24);
    }
    EXPECT_EQ(pcap_header() + records, stream) << "every record once, in order";
    // Each file goes to the disk before the next is made.
    for (std::size_t i = 0; i + 1 < heard.begun.size(); ++i) {
      // A sync that is missing from the log gives end(), which is not less than the position of
      // the create, so the check fails then too.
      const auto sync = std::find(disk.log.begin(), disk.log.end(), "sync " + heard.begun[i]);
      const auto next = std::find(disk.log.begin(), disk.log.end(), "create " + heard.begun[i + 1]);
      EXPECT_LT(sync, next) << heard.begun[i];
    }
  }
}

TEST(FileOutput, EveryFileStartsWithTheSectionAndEveryInterfaceSoFar) {
  std::string section, lan, wan;
  pcapng::append_section_header(section, "1.0");
  pcapng::interface_description d;
  d.link_type = 1;
  d.snaplen = 65535;
  d.name = "lan";
  pcapng::append_interface(lan, d);
  d.name = "wan";
  pcapng::append_interface(wan, d);
  // `id` is an interface's position in the section: 0 is lan and 1 is wan. That is why wan's block
  // has to come before the first packet that names it.
  const auto packet = [](std::uint32_t id, std::uint32_t n, const std::string& comment = "") {
    const std::string data(60, static_cast<char>('a' + n % 26));
    std::string out;
    pcapng::append_packet(out, id, n, reinterpret_cast<const unsigned char*>(data.data()), 60, 60,
                          pcapng::direction::none, comment);
    return out;
  };
  // A resumed stream: the gap's comment on a packet, and a new interface in the middle.
  std::string stream = section + lan;
  std::vector<std::string> packets;
  for (std::uint32_t n = 0; n < 40; ++n) {
    if (n == 20) stream += wan;
    packets.push_back(
        packet(n < 20 ? 0 : 1, n, n == 20 ? "capture resumed after a gap of 2 s" : ""));
    stream += packets.back();
  }
  memory_disk disk;
  lines heard;
  writer out(disk, heard, ring_of("x.pcapng", 500));
  ASSERT_TRUE(out.open());
  // Each of these blocks is longer than 13 bytes, so it arrives in several chunks and the writer
  // has to find where it ends.
  ASSERT_TRUE(feed(out, stream, 13));
  ASSERT_TRUE(out.finish());
  ASSERT_GT(heard.begun.size(), 4u);
  // Every file after the first starts with the section and the interfaces that came before
  // it; behind that, the files hold the stream.
  std::string all;
  bool wan_seen = false;
  for (const std::string& path : heard.begun) {
    const std::string& file = disk.files[path];
    if (all.empty()) {
      all = file;
    } else {
      // `wan_seen` still speaks of the earlier files here. The file in which wan first turns up in
      // the stream starts with the section and lan alone, and the files after it start with all
      // three.
      const std::string preamble = section + lan + (wan_seen ? wan : "");
      ASSERT_EQ(file.compare(0, preamble.size(), preamble), 0) << path;
      all += file.substr(preamble.size());
    }
    wan_seen = wan_seen || file.find(wan) != std::string::npos;
  }
  EXPECT_TRUE(wan_seen);
  EXPECT_EQ(all, stream);
}

TEST(FileOutput, ARingByTimeSwitchesOnItsClock) {
  memory_disk disk;
  lines heard;
  settings s;
  s.path = "t.pcap";
  s.ring.file_ms = 1000;
  writer out(disk, heard, s);
  ASSERT_TRUE(out.open());
  EXPECT_EQ(out.due_in_ms(), -1) << "no clock before the first bytes";
  disk.clock = 5000;
  ASSERT_TRUE(feed(out, pcap_header() + record(0), 1000));
  disk.clock = 5400;
  // The time runs from the first bytes at 5000, not from open(): 5000 + 1000 - 5400 leaves 600.
  EXPECT_EQ(out.due_in_ms(), 600);
  // A tick before its time must succeed and leave the file as it is.
  EXPECT_TRUE(out.tick());
  EXPECT_EQ(heard.begun.size(), 1u);
  disk.clock = 6000;
  EXPECT_EQ(out.due_in_ms(), 0);
  EXPECT_TRUE(out.tick());
  EXPECT_EQ(disk.log.back(), "sync t_00001_20261216013000.pcap") << "closed on time";
  EXPECT_EQ(out.due_in_ms(), -1);
  // The next packet begins the next file; a write after its time switches too.
  disk.clock = 9000;
  ASSERT_TRUE(feed(out, record(1), 1000));
  // The second file began at 9000 and is due at 10000. No tick comes here, so the write itself has
  // to close it before it takes record 2, which then lands in the third file.
  disk.clock = 10000;
  ASSERT_TRUE(feed(out, record(2), 1000));
  ASSERT_TRUE(out.finish());
  EXPECT_EQ(heard.begun,
            (std::vector<std::string>{"t_00001_20261216013000.pcap", "t_00002_20261216013000.pcap",
                                      "t_00003_20261216013000.pcap"}));
  EXPECT_EQ(disk.files["t_00002_20261216013000.pcap"], pcap_header() + record(1));
  EXPECT_EQ(disk.files["t_00003_20261216013000.pcap"], pcap_header() + record(2));
}

// count_stop() takes no arguments, so its counter lives outside the test, which must set it to 0
// before the run.
int stops = 0;
void count_stop() { ++stops; }

TEST(FileOutput, StopsOnceItsFilesAreComplete) {
  memory_disk disk;
  lines heard;
  settings s = ring_of("a.pcap", 500);
  s.ring.stop_files = 2;
  s.stop = count_stop;
  stops = 0;
  writer out(disk, heard, s);
  ASSERT_TRUE(out.open());
  // The writer goes on accepting chunks after the stop: feed() stays true for all 5024 bytes,
  // while nothing past the tenth record is counted and the stop function is not called again.
  ASSERT_TRUE(feed(out, pcap_stream(50), 250));
  EXPECT_TRUE(out.stopped());
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(heard.begun.size(), 2u);
  EXPECT_EQ(out.packets(), 10u) << "five records and the header pass 500 bytes, twice";
  ASSERT_TRUE(out.finish());
  EXPECT_EQ(disk.files.size(), 2u);
}

TEST(FileOutput, AFullDiskEndsTheOutputWithEveryFileWhole) {
  const std::string stream = pcap_stream(40);
  memory_disk disk;
  disk.room = 1024 + 24 + 450;  // the first file (1024 bytes), the second's header and 4.5 records
  lines heard;
  writer out(disk, heard, ring_of("full.pcap", 1000));
  ASSERT_TRUE(out.open());
  EXPECT_FALSE(feed(out, stream, 64));
  EXPECT_EQ(out.failure(), "cannot write full_00002_20261216013000.pcap: No space left on device");
  EXPECT_EQ(out.error(), out.failure());
  EXPECT_EQ(disk.files["full_00001_20261216013000.pcap"], stream.substr(0, 1024));
  const std::string& second = disk.files["full_00002_20261216013000.pcap"];
  // 450 bytes of records fitted: four whole ones, the stream's bytes 1024 to 1423, and 50 bytes of
  // a fifth, which must be gone again.
  EXPECT_EQ(second, pcap_header() + stream.substr(1024, 400)) << "cut back to whole records";
  const std::string more = record(99);
  // The failure lasts: a later write is refused, and finish() does not report success on the
  // strength of the complete first file.
  EXPECT_EQ(out.write(more.data(), more.size()).status, relay::step::failed);
  EXPECT_FALSE(out.finish());
}

TEST(FileOutput, AFailedFlushIsAFailure) {
  memory_disk disk;
  disk.sync_fails = true;
  lines heard;
  settings s;
  s.path = "f.pcap";
  writer out(disk, heard, s);
  ASSERT_TRUE(out.open());
  ASSERT_TRUE(feed(out, pcap_stream(3), 1000));
  // The writes have all succeeded, so the failed sync shows up only here. Its result decides
  // whether the output counts as finished.
  EXPECT_FALSE(out.finish());
  EXPECT_EQ(out.failure(), "cannot flush f.pcap to the disk: Input/output error");
}

TEST(FileOutput, NamesThatAreTakenOrCannotBeMade) {
  const struct {
    const char* path;
    bool replace;
    bool rotates;
    const char* failure;  // "" when it opens
  } cases[] = {
      {"taken.pcap", false, false,
       "taken.pcap exists already: capsiphon never writes over a file (--force or another name "
       "gets past it)"},
      {"taken.pcap", true, false, ""},
      {"forbidden/x.pcap", false, false, "cannot create forbidden/x.pcap: Permission denied"},
      {"free.pcap", false, false, ""},
  };
  for (const auto& c : cases) {
    memory_disk disk;
    disk.files["taken.pcap"] = "the user's";
    lines heard;
    settings s;
    s.path = c.path;
    s.replace = c.replace;
    writer out(disk, heard, s);
    EXPECT_EQ(out.open(), *c.failure == '\0') << c.path;
    EXPECT_EQ(out.failure(), c.failure);
    EXPECT_TRUE(heard.begun.empty()) << "nothing has begun before the first bytes";
  }
}

TEST(FileOutput, AFirstFileThatGotNothingIsRemovedAgain) {
  memory_disk disk;
  disk.files["mine.pcap"] = "the user's, replaced";
  lines heard;
  {
    // The inner block ends the writer's life without a call to finish(), so the destructor has to
    // take the empty file away.
    settings s = ring_of("r.pcap", 1000);
    writer out(disk, heard, s);
    ASSERT_TRUE(out.open());
    ASSERT_EQ(disk.files.count("r_00001_20261216013000.pcap"), 1u);
  }  // the run ended before the capture came (a failed login, say)
  EXPECT_EQ(disk.files.count("r_00001_20261216013000.pcap"), 0u);
  {
    settings s;
    s.path = "mine.pcap";
    s.replace = true;
    writer out(disk, heard, s);
    ASSERT_TRUE(out.open());
    // Ending without a byte is no failure. Neither finish() nor the destructor after it may remove
    // this file, because the name was there before the run.
    EXPECT_TRUE(out.finish());
  }
  EXPECT_EQ(disk.files.count("mine.pcap"), 1u) << "--force emptied it; it is not removed";
  EXPECT_TRUE(heard.begun.empty());
}

TEST(FileOutput, AStreamThatIsNoCaptureIsRefused) {
  memory_disk disk;
  lines heard;
  settings s;
  s.path = "x.pcap";
  writer out(disk, heard, s);
  ASSERT_TRUE(out.open());
  // Its first four characters '<', 'h', 't' and 'm' are the 3c 68 74 6d of the message.
  const std::string page = "<html><body>login</body></html>";
  EXPECT_EQ(out.write(page.data(), page.size()).status, relay::step::failed);
  EXPECT_EQ(out.failure(),
            "the capture stream is neither pcap nor pcapng: it begins with 3c 68 74 6d");
}

TEST(FileOutput, ADeletionThatFailsIsToldAndTheRingGoesOn) {
  memory_disk disk;
  disk.files["keep_00001_20261215000000.pcap"] = "read only";
  disk.undeletable = "keep_00001_20261215000000.pcap";
  lines heard;
  writer out(disk, heard, ring_of("keep.pcap", 1000, 1));
  ASSERT_TRUE(out.open());
  ASSERT_TRUE(feed(out, pcap_stream(12), 1000));
  ASSERT_TRUE(out.finish());
  // The old file has number 1, so the 12 records go to files 2 and 3, ten and two. With one file
  // to keep, number 1 is due to go both times, and each refusal is told.
  EXPECT_EQ(heard.failed_removes.size(), 2u);
  EXPECT_EQ(heard.failed_removes.front(),
            "keep_00001_20261215000000.pcap: Operation not permitted");
}

TEST(FileOutput, TheClockSwitchesOnTime) {
  // The run waits for due_in_ms() and calls tick() then: the file is closed, complete on
  // the disk, also while nothing comes.
  memory_disk disk;
  lines heard;
  settings s;
  s.path = "c.pcap";
  s.ring.file_ms = 1000;
  writer out(disk, heard, s);
  ASSERT_TRUE(out.open());
  ASSERT_TRUE(feed(out, pcap_stream(2), 1000));
  // The first bytes came at clock 0, which is a start like any other: the file is due at 1000, so
  // 600 are left at 400.
  disk.clock = 400;
  EXPECT_EQ(out.due_in_ms(), 600);
  EXPECT_TRUE(out.tick());
  EXPECT_NE(disk.log.back(), "sync c_00001_20261216013000.pcap");
  disk.clock = 1000;
  EXPECT_EQ(out.due_in_ms(), 0);
  EXPECT_TRUE(out.tick());
  EXPECT_EQ(disk.log.back(), "sync c_00001_20261216013000.pcap");
  EXPECT_EQ(out.due_in_ms(), -1) << "no file is open until the next packet";
}

}  // namespace
}  // namespace capsiphon::file_output
