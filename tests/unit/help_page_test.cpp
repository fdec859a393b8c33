// The Help button's page: file:// URLs of POSIX and Windows paths, and the page chosen.
#include "extcap/help_page.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/install_location.h"

namespace capsiphon {
namespace {

TEST(HelpPage, FileUrls) {
  const struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"/usr/share/doc/capsiphon/README.html", "file:///usr/share/doc/capsiphon/README.html"},
      {"C:\\Program Files\\capsiphon\\README.html",
       "file:///C:/Program%20Files/capsiphon/README.html"},
      // Braces would end the value in Wireshark's extcap parser; other bytes as UTF-8.
      {"/home/a b/{x}/\xc3\xa4.html", "file:///home/a%20b/%7Bx%7D/%C3%A4.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(extcap::file_url(c.path), c.url) << c.path;
}

TEST(HelpPage, TheBuildPointsAtAPageThatExists) {
  // This build is not installed: the page is the build's own copy, generated from the
  // source tree's README (or the README itself where the generator is missing).
  const std::string url = extcap::help_url();
  ASSERT_EQ(url.rfind("file:///", 0), 0u) << url;
  EXPECT_TRUE(url.size() > 12 && (url.substr(url.size() - 12) == "/README.html" ||
                                  url.substr(url.size() - 10) == "/README.md"))
      << url;
  // The build's paths hold no byte that the URL would encode.
  EXPECT_TRUE(install_location::readable(url.substr(7))) << url;
}

}  // namespace
}  // namespace capsiphon
