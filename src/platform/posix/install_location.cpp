// POSIX side of the install location: /proc/self/exe; there is no registry.
#include "platform/install_location.h"

#include <limits.h>
#include <unistd.h>

namespace capsiphon::install_location {

std::string program_folder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  const std::string program(path, static_cast<std::size_t>(n));
  return program.substr(0, program.rfind('/'));
}

std::optional<std::string> registered_folder() { return std::nullopt; }

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace capsiphon::install_location
