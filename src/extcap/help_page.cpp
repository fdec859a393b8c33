// The page that the interface's Help button opens, as a file:// URL.
#include "extcap/help_page.h"

#include <vector>

#include "platform/install_location.h"

// Set by the build (src/CMakeLists.txt): the page's file name, the way from the installed
// extcap's folder to the folder of the page, and the build's own copy.
#ifndef CAPSIPHON_HELP_NAME
#define CAPSIPHON_HELP_NAME "README.md"
#endif
#ifndef CAPSIPHON_HELP_FROM_PROGRAM
#define CAPSIPHON_HELP_FROM_PROGRAM "."
#endif
#ifndef CAPSIPHON_HELP_IN_BUILD
#define CAPSIPHON_HELP_IN_BUILD "README.md"
#endif

namespace capsiphon::extcap {
namespace {

// `path` with its "." and ".." steps taken and every backslash a slash.
std::string normal(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> steps;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    const std::string step = path.substr(from, to - from);
    if (step == "..") {
      if (!steps.empty() && steps.back() != "..")
        steps.pop_back();
      else if (!absolute)
        steps.push_back(step);
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    from = to + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < steps.size(); ++i) out += (i > 0 ? "/" : "") + steps[i];
  return out;
}

}  // namespace

std::string help_url() {
  std::vector<std::string> places;
  if (const std::string folder = install_location::program_folder(); !folder.empty())
    places.push_back(
        normal(folder + "/" + CAPSIPHON_HELP_FROM_PROGRAM + "/" + CAPSIPHON_HELP_NAME));
  if (const std::optional<std::string> folder = install_location::registered_folder())
    places.push_back(normal(*folder + "/" + CAPSIPHON_HELP_NAME));
  for (const std::string& place : places)
    if (install_location::readable(place)) return file_url(place);
  return file_url(normal(CAPSIPHON_HELP_IN_BUILD));
}

std::string file_url(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // A Windows path starts with its drive: file:///C:/...
  if (path.size() >= 2 && path[1] == ':') url += '/';
  for (unsigned char c : path) {
    if (c == '\\') c = '/';
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

}  // namespace capsiphon::extcap
