// The page that the interface's Help button opens: capsiphon's README as installed with
// the program, as a file:// URL.
#pragma once

#include <string>

namespace capsiphon::extcap {

// The first of these that can be read: the page installed with the program (beside the
// extcap's folder as the install rules put it; on Windows also in the folder that the
// installer registered), else the build's own copy.
std::string help_url();

// The file:// URL of an absolute path: a POSIX path, or a Windows path with a drive
// letter (its backslashes become slashes). Bytes other than letters, digits and
// "-._~/:" are percent-encoded, so that no brace or space ends the URL early.
std::string file_url(const std::string& path);

}  // namespace capsiphon::extcap
