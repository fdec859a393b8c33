// A ring of capture files as dumpcap keeps one: its options, its file names, what it deletes.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace capsiphon::ring {

// What -b and -a ask for; 0 everywhere: one file, kept until the run ends.
struct settings {
  std::uint64_t file_bytes = 0;  // -b filesize:KB, in bytes (1000 per KB): switch after
  std::uint64_t file_ms = 0;     // -b duration:SECONDS, in ms: switch after
  std::uint64_t keep_files = 0;  // -b files:N: delete the oldest beyond N
  std::uint64_t stop_ms = 0;     // -a duration:SECONDS, in ms: end the run after
  std::uint64_t stop_files = 0;  // -a files:N: end the run once N files are complete
  // Files are switched: their names are numbered.
  bool rotates() const { return file_bytes != 0 || file_ms != 0; }
};

// Where the capture goes, as far as the options must know.
enum class target {
  pipe,             // no -w
  file,             // -w FILE
  standard_output,  // -w -
};

// Reads the values of every -b (`switches`) and -a (`stops`), each "KEY:VALUE" as dumpcap
// takes them, in order (a later one of a key counts), for a run that writes to `to`.
// Returns "" and fills `out`, or the reason they cannot be used, which completes
// "error - ": a key that dumpcap has and capsiphon does not, named; a value that is no
// whole number from 1 to 999999999; -b or -a without -w; -b with -w -; files: without a
// switch.
std::string parse(const std::vector<std::string>& switches, const std::vector<std::string>& stops,
                  target to, settings& out);

// The name given with -w, in the parts that a numbered name is made of:
// "captures/night.pcapng" is folder "captures/", stem "night", extension ".pcapng". A
// name without a dot after its last separator ('/' or '\') has no extension; a dot that
// begins the name is part of the stem.
struct file_name {
  std::string folder;  // with its separator at the end; "" for the current folder
  std::string stem;
  std::string extension;  // with its dot, or ""
};
file_name split(const std::string& path);

// The path of file `number` of the ring, begun at the local time `begun`, as dumpcap names
// it: "captures/night_00001_20261216013000.pcapng" (at least five digits).
std::string numbered(const file_name& name, std::uint64_t number, const std::tm& begun);

// The number of the ring's file that `entry` (a name in the ring's folder, without the
// folder) is: stem, '_', five or more digits, '_', fourteen digits, extension. None for a
// name of another pattern.
std::optional<std::uint64_t> number_of(const file_name& name, const std::string& entry);

struct ring_file {
  std::uint64_t number;
  std::string entry;  // the name in the folder
};

// The ring's files among the names in its folder, oldest (lowest number) first.
std::vector<ring_file> ring_files(const file_name& name, const std::vector<std::string>& entries);

// The entries to delete so that at most `keep` files of `files` (oldest first) are left:
// the oldest ones. None when `keep` is 0 (keep all).
std::vector<std::string> to_delete(const std::vector<ring_file>& files, std::uint64_t keep);

// The number the next file of the ring gets: one more than the highest of `files`, and
// than `last` (the last one this run made, 0 for none).
std::uint64_t next_number(const std::vector<ring_file>& files, std::uint64_t last);

}  // namespace capsiphon::ring
