// Adding a folder to a PATH-style list of folders and taking it out again, for the setup
// program's helper that edits the system PATH.
#pragma once

#include <optional>
#include <string>

namespace capsiphon::setup {

// Whether a PATH entry names `folder`: entries compare without the double quotes around
// them and without trailing backslashes, ASCII letters in either case (as Windows
// compares the paths of this setup program, which it writes itself).
bool names_folder(const std::wstring& entry, const std::wstring& folder);

// `path` with `folder` appended as its last entry (before a trailing ';'), or nothing when
// an entry names it already. A folder with a ';' in it goes in double quotes, so that it
// stays one entry.
std::optional<std::wstring> path_with_entry(const std::wstring& path, const std::wstring& folder);

// `path` without the entries that name `folder`, every other entry as it was (empty ones
// too), or nothing when no entry names it.
std::optional<std::wstring> path_without_entry(const std::wstring& path,
                                               const std::wstring& folder);

}  // namespace capsiphon::setup
