// The router address with its scheme: https:// and http:// in front of the plain forms.
#include "core/router_address.h"

#include <gtest/gtest.h>

namespace capsiphon {
namespace {

// Checks the functions that work on a router address given as text: parsing it, forming the Host
// header from the parsed result, and taking the user out. The tables pair an input with its
// expected parts. parse_router_address returns an optional, so a test asserts that it holds a
// value before reading tls or the endpoint in at. The scheme sets the default port, 443 or 80, and
// a port written in the address overrides it.
TEST(RouterAddress, Forms) {
  const struct {
    const char* in;
    bool tls;
    const char* user;
    const char* host;
    const char* port;
  } table[] = {
      {"https://192.168.178.1", true, "", "192.168.178.1", "443"},
      {"https://192.168.178.1/", true, "", "192.168.178.1", "443"},
      {"https://fritz.box:8443", true, "", "fritz.box", "8443"},
      {"https://fritz.box:80", true, "", "fritz.box", "80"},
      {"HTTPS://Fritz.Box", true, "", "Fritz.Box", "443"},
      {"https://admin@fritz.box", true, "admin", "fritz.box", "443"},
      {"https://me@home@[fd00::1]:4443/", true, "me@home", "fd00::1", "4443"},
      {"https://[fd00::1]", true, "", "fd00::1", "443"},
      // A bare IPv6 address stays whole, as without a scheme: its last group is no port.
      {"https://fd00::80", true, "", "fd00::80", "443"},
      {"https://[fd00::80]:80", true, "", "fd00::80", "80"},
      {"http://fritz.box", false, "", "fritz.box", "80"},
      {"Http://fritz.box:8080/", false, "", "fritz.box", "8080"},
      {"http://user@[::1]", false, "user", "::1", "80"},
      // Without a scheme: exactly what split_address makes of it.
      {"192.168.178.1", false, "", "192.168.178.1", "80"},
      {"fritz3456@fritz.box:81", false, "fritz3456", "fritz.box", "81"},
      {"[::1]:8080", false, "", "::1", "8080"},
  };
  for (const auto& row : table) {
    auto address = session::parse_router_address(row.in);
    ASSERT_TRUE(address) << row.in;
    EXPECT_EQ(address->tls, row.tls) << row.in;
    EXPECT_EQ(address->at.user, row.user) << row.in;
    EXPECT_EQ(address->at.host, row.host) << row.in;
    EXPECT_EQ(address->at.port, row.port) << row.in;
  }
  for (const char* bad :
       {"https://", "https:///", "http://", "https://host:", "https://host:0", "https://host:65536",
        "https://host//", "https://host/path", "https://@host", "https://user@", "https:/host",
        "ftp://host", "https://[::1", "https://[::1]x"})
    EXPECT_FALSE(session::parse_router_address(bad)) << bad;
}

// Compares the two parsers with each other instead of with fixed values, so a change to
// split_address has to carry over to addresses without a scheme. The list mixes good and bad input
// because both must also agree on what they refuse.
TEST(RouterAddress, WithoutSchemeAgreesWithSplitAddress) {
  for (const char* in : {"fritz.box", "a@b:1", "::1", "[::1]", "host:", "@x", "ftp://host", ""}) {
    auto plain = session::split_address(in);
    auto address = session::parse_router_address(in);
    ASSERT_EQ(plain.has_value(), address.has_value()) << in;
    // The assertion above has shown that both are empty here, so there is no endpoint to read.
    if (!plain) continue;
    EXPECT_FALSE(address->tls) << in;
    EXPECT_EQ(address->at.user, plain->user) << in;
    EXPECT_EQ(address->at.host, plain->host) << in;
    EXPECT_EQ(address->at.port, plain->port) << in;
  }
}

// A port that is not the default of its own scheme stays in the value: https keeps 80 and http
// keeps 443. An IPv6 host gets brackets even if the input had none, and the user is left out.
TEST(RouterAddress, HostHeader) {
  const struct {
    const char* address;
    const char* host;
  } table[] = {
      {"https://192.168.178.1", "192.168.178.1"},
      {"https://fritz.box:8443", "fritz.box:8443"},
      {"https://fritz.box:80", "fritz.box:80"},
      {"https://[fd00::1]", "[fd00::1]"},
      {"https://[fd00::1]:444", "[fd00::1]:444"},
      {"https://fd00::80", "[fd00::80]"},
      {"https://me@fritz.box", "fritz.box"},
      {"http://fritz.box:443", "fritz.box:443"},
      {"fritz.box", "fritz.box"},
  };
  for (const auto& row : table) {
    auto address = session::parse_router_address(row.address);
    ASSERT_TRUE(address) << row.address;
    EXPECT_EQ(session::host_header_value(*address), row.host) << row.address;
  }
  // The header goes last, before the empty line; the request line stays as it was.
  EXPECT_EQ(session::with_host_header("GET /login_sid.lua?version=2 HTTP/1.0\r\n\r\n", "h:1"),
            "GET /login_sid.lua?version=2 HTTP/1.0\r\nHost: h:1\r\n\r\n");
  EXPECT_EQ(session::with_host_header("GET / HTTP/1.0\r\nA: b\r\n\r\n", "h"),
            "GET / HTTP/1.0\r\nA: b\r\nHost: h\r\n\r\n");
  // Without an empty line there is no end of the headers to insert before, so the request comes
  // back unchanged.
  EXPECT_EQ(session::with_host_header("GET / HTTP/1.0\r\n", "h"), "GET / HTTP/1.0\r\n");
}

TEST(RouterAddress, WithoutUser) {
  const struct {
    const char* in;
    const char* out;
  } table[] = {
      {"fritz.box", "fritz.box"},   {"me@fritz.box:81", "fritz.box:81"},
      {"a@b@[::1]:80", "[::1]:80"}, {"https://admin@fritz.box", "https://fritz.box"},
      {"HTTP://u@h", "HTTP://h"},   {"https://fritz.box", "https://fritz.box"},
  };
  for (const auto& row : table) EXPECT_EQ(session::address_without_user(row.in), row.out);
}

}  // namespace
}  // namespace capsiphon
