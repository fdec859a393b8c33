// Adding a folder to a PATH-style list and taking it out again: plain text work, no OS calls.
#include "path_entry.h"

#include <vector>

namespace capsiphon::setup {
namespace {

// The entries of a PATH: a ';' inside double quotes belongs to its entry, as Windows
// reads a PATH.
std::vector<std::wstring> split_entries(const std::wstring& path) {
  std::vector<std::wstring> entries(1);
  bool quoted = false;
  for (auto c : path) {
    if (c == L';' && !quoted) {
      entries.emplace_back();
      continue;
    }
    if (c == L'"') quoted = !quoted;
    entries.back() += c;
  }
  return entries;
}

// The folder an entry or a folder names, in the form that names_folder() compares.
std::wstring comparable(std::wstring folder) {
  if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
    folder = folder.substr(1, folder.size() - 2);
  }
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  for (auto& c : folder) {
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  }
  return folder;
}

}  // namespace

bool names_folder(const std::wstring& entry, const std::wstring& folder) {
  auto wanted = comparable(folder);
  return !wanted.empty() && comparable(entry) == wanted;
}

std::optional<std::wstring> path_with_entry(const std::wstring& path, const std::wstring& folder) {
  for (const auto& entry : split_entries(path)) {
    if (names_folder(entry, folder)) return std::nullopt;
  }
  auto entry = folder.find(L';') == std::wstring::npos ? folder : L'"' + folder + L'"';
  if (path.empty()) return entry;
  // A PATH that ends with a separator keeps it, so that taking the entry out again
  // gives back the same text.
  return path.back() == L';' ? path + entry + L';' : path + L';' + entry;
}

std::optional<std::wstring> path_without_entry(const std::wstring& path,
                                               const std::wstring& folder) {
  std::wstring kept;
  bool removed = false;
  bool first = true;
  for (const auto& entry : split_entries(path)) {
    if (names_folder(entry, folder)) {
      removed = true;
      continue;
    }
    if (!first) kept += L';';
    kept += entry;
    first = false;
  }
  if (!removed) return std::nullopt;
  return kept;
}

}  // namespace capsiphon::setup
