// A ring of capture files as dumpcap keeps one: its options, its file names, what it deletes.
#include "core/ring.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace capsiphon::ring {
namespace {

// The largest number of nine digits, in step with the length limit in whole_number; times 1000 it
// still fits 64 bits easily.
constexpr std::uint64_t largest_value = 999999999;
constexpr const char* switch_keys = "-b filesize:KB, -b duration:SECONDS, -b files:N";
constexpr const char* stop_keys = "-a duration:SECONDS, -a files:N";

bool all_digits(const std::string& text, std::size_t from, std::size_t count) {
  // Checked first, because the iterators below must not pass the end of the text.
  if (from + count > text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(from + count),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// "" with `value` set, or why the option's value is no whole number in range.
std::string whole_number(const std::string& option, const std::string& text, const char* unit,
                         std::uint64_t& value) {
  // The conversion sits last in the condition, so it runs on one to nine digits only. A 0 is
  // refused here, which lets 0 in the settings mean that an option was not given.
  if (text.empty() || text.size() > 9 || !all_digits(text, 0, text.size()) ||
      (value = std::strtoull(text.c_str(), nullptr, 10)) == 0)
    return option + " wants " + unit + ": a whole number from 1 to " +
           std::to_string(largest_value) + ", not \"" + text + "\"";
  return "";
}

// One -b or -a value: "" with the key and value parted, or why not.
std::string key_value(const char* flag, const std::string& given, const char* known,
                      std::string& key, std::string& value) {
  const std::size_t colon = given.find(':');
  // A colon in front means an empty key. An empty value, as in "files:", passes here and is
  // refused by whole_number.
  if (colon == std::string::npos || colon == 0)
    return std::string(flag) + " " + given + ": dumpcap's form is KEY:VALUE (" + known + ")";
  key = given.substr(0, colon);
  // Only the first colon parts the text: "files:5:6" gives the value "5:6", which then fails the
  // digits test.
  value = given.substr(colon + 1);
  return "";
}

std::string not_taken(const char* flag, const std::string& key, const char* known) {
  return std::string(flag) + " " + key +
         " is a dumpcap option that capsiphon does not take (it takes " + known + ")";
}

std::string two_digits(int value) {
  char text[8];
  // The remainder holds a date or time field to two digits, so that the stamp keeps the fourteen
  // digits number_of looks for.
  std::snprintf(text, sizeof text, "%02d", value % 100);
  return text;
}

}  // namespace

std::string parse(const std::vector<std::string>& switches, const std::vector<std::string>& stops,
                  target to, settings& out) {
  // Values from an earlier call must not survive. After a failure `out` may be partly filled, so
  // it counts only when "" is returned.
  out = settings{};
  if (to == target::pipe && !switches.empty()) return "-b needs -w FILE";
  if (to == target::pipe && !stops.empty()) return "-a needs -w FILE or -w -";
  if (to == target::standard_output && !switches.empty())
    return "-b switches files: it needs -w FILE, not -w -";
  for (const std::string& given : switches) {
    std::string key, value;
    if (std::string why = key_value("-b", given, switch_keys, key, value); !why.empty()) return why;
    std::string why;
    if (key == "filesize") {
      why = whole_number("-b filesize:", value, "kilobytes (1000 bytes)", out.file_bytes);
      // Scaled before `why` is looked at; after a failure the reason is returned below. filesize:2
      // becomes 2000 bytes.
      out.file_bytes *= 1000;
    } else if (key == "duration") {
      why = whole_number("-b duration:", value, "seconds", out.file_ms);
      out.file_ms *= 1000;
    } else if (key == "files") {
      why = whole_number("-b files:", value, "a number of files", out.keep_files);
    } else {
      why = not_taken("-b", key + ":", switch_keys);
    }
    if (!why.empty()) return why;
  }
  for (const std::string& given : stops) {
    std::string key, value;
    if (std::string why = key_value("-a", given, stop_keys, key, value); !why.empty()) return why;
    std::string why;
    if (key == "duration") {
      why = whole_number("-a duration:", value, "seconds", out.stop_ms);
      out.stop_ms *= 1000;
    } else if (key == "files") {
      why = whole_number("-a files:", value, "a number of files", out.stop_files);
    } else {
      why = not_taken("-a", key + ":", stop_keys);
    }
    if (!why.empty()) return why;
  }
  // Tested only after both loops, because "-b files:5" may stand before the "-b filesize:100" that
  // makes it valid.
  if (!out.rotates() && out.keep_files != 0)
    return "-b files: needs -b filesize: or -b duration: to switch files";
  if (!out.rotates() && out.stop_files != 0)
    return "-a files: needs -b filesize: or -b duration: to switch files";
  return "";
}

file_name split(const std::string& path) {
  file_name out;
  const std::size_t separator = path.find_last_of("/\\");
  const std::size_t base = separator == std::string::npos ? 0 : separator + 1;
  out.folder = path.substr(0, base);
  const std::size_t dot = path.rfind('.');
  // A dot before `base` belongs to a folder: in "a.b/night" the last dot is at 1 and `base` is 4,
  // so there is no extension.
  if (dot != std::string::npos && dot > base) {
    // For "captures/night.pcapng" `base` is 9 and `dot` is 14: five characters of stem, and the
    // extension from its dot on.
    out.stem = path.substr(base, dot - base);
    out.extension = path.substr(dot);
  } else {
    out.stem = path.substr(base);
  }
  return out;
}

std::string numbered(const file_name& name, std::uint64_t number, const std::tm& begun) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%05llu", static_cast<unsigned long long>(number));
  char year[8];
  // tm_year counts from 1900 and, below, tm_mon from 0. Four digits of year are needed for
  // number_of to recognise the name again.
  std::snprintf(year, sizeof year, "%04d", (begun.tm_year + 1900) % 10000);
  return name.folder + name.stem + "_" + digits + "_" + year + two_digits(begun.tm_mon + 1) +
         two_digits(begun.tm_mday) + two_digits(begun.tm_hour) + two_digits(begun.tm_min) +
         two_digits(begun.tm_sec) + name.extension;
}

std::optional<std::uint64_t> number_of(const file_name& name, const std::string& entry) {
  // The length of all but the number: stem, extension, two underscores and the fourteen digits of
  // the stamp. With "night" and ".pcapng" that is 28, so a name of 33 characters has a number of
  // five digits.
  const std::size_t fixed = name.stem.size() + name.extension.size() + 1 + 1 + 14;
  // The length test comes first: it keeps the subtraction below from wrapping and the positions
  // read afterwards inside the entry.
  if (entry.size() < fixed + 5 || entry.compare(0, name.stem.size(), name.stem) != 0 ||
      entry.compare(entry.size() - name.extension.size(), name.extension.size(), name.extension) !=
          0)
    return std::nullopt;
  const std::size_t digits = entry.size() - fixed;
  const std::size_t at = name.stem.size();
  // Eighteen digits always fit 64 bits, so strtoull cannot saturate on a longer run of digits.
  if (entry[at] != '_' || !all_digits(entry, at + 1, digits) || entry[at + 1 + digits] != '_' ||
      !all_digits(entry, at + 2 + digits, 14) || digits > 18)
    return std::nullopt;
  return std::strtoull(entry.substr(at + 1, digits).c_str(), nullptr, 10);
}

std::vector<ring_file> ring_files(const file_name& name, const std::vector<std::string>& entries) {
  std::vector<ring_file> out;
  for (const std::string& entry : entries)
    if (const auto number = number_of(name, entry)) out.push_back({*number, entry});
  std::sort(out.begin(), out.end(), [](const ring_file& a, const ring_file& b) {
    // Compared as numbers, 99999 comes before 100000, which a comparison of names would reverse.
    // Files with the same number are ordered by name, which between names from `numbered` means by
    // their stamp.
    return a.number != b.number ? a.number < b.number : a.entry < b.entry;
  });
  return out;
}

std::vector<std::string> to_delete(const std::vector<ring_file>& files, std::uint64_t keep) {
  std::vector<std::string> out;
  // The size test also protects the unsigned subtraction below, which would wrap with fewer files
  // than `keep`.
  if (keep == 0 || files.size() <= keep) return out;
  // Relies on the order ring_files gives: of five files with `keep` 3, entries 0 and 1 go.
  for (std::size_t i = 0; i < files.size() - keep; ++i) out.push_back(files[i].entry);
  return out;
}

std::uint64_t next_number(const std::vector<ring_file>& files, std::uint64_t last) {
  // Starting from `last` keeps a number from being given twice when the newest files are gone from
  // the folder: files 3 and 4 with `last` 7 give 8. No files and `last` 0 give 1.
  std::uint64_t highest = last;
  for (const ring_file& f : files) highest = std::max(highest, f.number);
  return highest + 1;
}

}  // namespace capsiphon::ring
