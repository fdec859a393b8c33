// The setup program's PATH editing: its folder added once, taken out alone, other entries kept.
#include "path_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace capsiphon::setup {
namespace {

const std::wstring folder = L"C:\\Program Files\\capsiphon";

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A PATH longer than the setup program's own strings (1024 characters) takes no other route.
std::wstring long_path() {
  std::wstring path = L"%SystemRoot%\\system32;%SystemRoot%";
  for (int i = 0; i < 60; ++i) path += L";C:\\Tools\\long-path-entry-" + std::to_wstring(i);
  return path;
}

TEST(PathEntry, AddsOnceAndTakesOutAgain) {
  const struct {
    std::wstring path, folder, expected;
  } table[] = {
      {L"", folder, folder},
      {L"C:\\Windows", folder, L"C:\\Windows;" + folder},
      {L"C:\\Windows;", folder, L"C:\\Windows;" + folder + L";"},
      {long_path(), folder, long_path() + L";" + folder},
      // A ';' in the folder would split it into two entries: it goes in quoted.
      {L"C:\\Windows", L"C:\\odd;name", L"C:\\Windows;\"C:\\odd;name\""},
  };
  for (const auto& row : table) {
    auto added = path_with_entry(row.path, row.folder);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, row.expected);
    EXPECT_FALSE(path_with_entry(*added, row.folder)) << "added twice";
    EXPECT_EQ(path_without_entry(*added, row.folder), row.path) << "not the same PATH again";
  }
}

TEST(PathEntry, NamesTheFolderInOtherSpellings) {
  const std::wstring same[] = {folder, L"c:\\program files\\CAPSIPHON", folder + L"\\",
                               L"\"" + folder + L"\"", L"\"" + folder + L"\\\""};
  for (const auto& entry : same) {
    EXPECT_TRUE(names_folder(entry, folder)) << narrow(entry);
    EXPECT_FALSE(path_with_entry(L"C:\\Windows;" + entry, folder)) << narrow(entry);
  }
  const std::wstring other[] = {L"C:\\Program Files\\capsiphon2", L"C:\\Program Files",
                                L"D:\\Program Files\\capsiphon", L""};
  for (const auto& entry : other) EXPECT_FALSE(names_folder(entry, folder)) << narrow(entry);
}

TEST(PathEntry, RemovesOnlyTheFolder) {
  const struct {
    std::wstring path, expected;
  } table[] = {
      {folder, L""},
      {L"A;" + folder, L"A"},
      {folder + L";A", L"A"},
      {L"A;" + folder + L";B", L"A;B"},
      // Empty entries and other spellings of other folders stay as they were.
      {L"A;;" + folder + L";;B;", L"A;;;B;"},
      {L"A;" + folder + L"\\;c:\\PROGRAM FILES\\capsiphon;B", L"A;B"},
      {long_path() + L";" + folder + L";C:\\Last", long_path() + L";C:\\Last"},
  };
  for (const auto& row : table) {
    auto removed = path_without_entry(row.path, folder);
    ASSERT_TRUE(removed) << narrow(row.path);
    EXPECT_EQ(*removed, row.expected);
  }
  EXPECT_FALSE(path_without_entry(long_path(), folder));
  EXPECT_FALSE(path_without_entry(L"", folder));
}

}  // namespace
}  // namespace capsiphon::setup
