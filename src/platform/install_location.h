// Where this program was installed, as the system tells: for the papers installed with it.
#pragma once

#include <optional>
#include <string>

namespace capsiphon::install_location {

// The folder that holds this program's executable, with links resolved; "" when the
// system does not tell.
std::string program_folder();

// The folder that capsiphon's Windows installer registered (the value InstallLocation of
// HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\capsiphon, in the 64-bit or the
// 32-bit view); nothing elsewhere, or when there is none.
std::optional<std::string> registered_folder();

// True when `path` names a file that can be read.
bool readable(const std::string& path);

}  // namespace capsiphon::install_location
