// The session's texts: requests, reply parsing, value checks and address forms.
#include "core/session_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/md5.h"

namespace capsiphon {
namespace {

TEST(SplitAddress, Forms) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
  } table[] = {
      {"192.168.178.1", "192.168.178.1", "80"},
      {"192.168.178.1:8080", "192.168.178.1", "8080"},
      {"fritz.box", "fritz.box", "80"},
      {"fritz.box:81", "fritz.box", "81"},
      {"[::1]", "::1", "80"},
      {"[::1]:8080", "::1", "8080"},
      {"::1", "::1", "80"},
      {"fe80::1", "fe80::1", "80"},
  };
  for (const auto& row : table) {
    auto endpoint = session::split_address(row.in);
    ASSERT_TRUE(endpoint) << row.in;
    EXPECT_EQ(endpoint->host, row.host) << row.in;
    EXPECT_EQ(endpoint->port, row.port) << row.in;
  }
  for (const char* bad : {"", "host:", ":80", "host:0", "host:65536", "host:8o", "[::1", "[::1]80",
                          "[]:80", "host:123456"})
    EXPECT_FALSE(session::split_address(bad)) << bad;
}

TEST(Requests, ExactBytes) {
  EXPECT_EQ(session::challenge_request(), "GET /login_sid.lua HTTP/1.0\r\n\r\n");
  EXPECT_EQ(session::challenge_request().size(), 31u);

  std::string login = session::login_request("1234567z", std::string(32, 'f'));
  EXPECT_EQ(login, "GET /login_sid.lua?username=&response=1234567z-" + std::string(32, 'f') +
                       " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(login.size(), 92u);

  std::string capture = session::capture_request("iface=lan", "0123456789abcdef");
  EXPECT_EQ(capture,
            "GET /cgi-bin/capture_notimeout?iface=lan&capture=Start&sid=0123456789abcdef "
            "HTTP/1.0\r\n\r\n");
  EXPECT_EQ(capture.size(), 79u + 9u);
}

TEST(Requests, CaptureQueryCannotBreakTheRequestLine) {
  std::string capture = session::capture_request("iface=lan\r\nX: y z", "s");
  EXPECT_EQ(capture,
            "GET /cgi-bin/capture_notimeout?iface=lan%0d%0aX:%20y%20z&capture=Start&sid=s "
            "HTTP/1.0\r\n\r\n");
}

TEST(ReplyParsing, ValueAfterTag) {
  const std::string reply =
      "HTTP/1.0 200 OK\r\n\r\n<SessionInfo><SID>0000000000000000</SID>"
      "<Challenge>4640f673</Challenge><SID>ffffffffffffffff</SID>";
  EXPECT_EQ(session::value_after(reply, "<Challenge>"), "4640f673");
  EXPECT_EQ(session::value_after(reply, "<SID>"), "0000000000000000") << "first tag counts";
  EXPECT_FALSE(session::value_after(reply, "<Missing>"));
  EXPECT_EQ(session::value_after("<Challenge>abc", "<Challenge>"), "abc") << "ends with the reply";
  EXPECT_EQ(session::value_after("<Challenge>", "<Challenge>"), "");

  EXPECT_TRUE(session::has_complete_value(reply, "<Challenge>"));
  EXPECT_FALSE(session::has_complete_value("x<Challenge>4640f673", "<Challenge>"));
  EXPECT_FALSE(session::has_complete_value("x<Chall", "<Challenge>"));
}

TEST(ReplyParsing, OnlyWellFormedValuesMayGoIntoARequest) {
  const struct {
    const char* reply;
    bool challenge_ok;
  } challenges[] = {
      {"<Challenge>4640f673</Challenge>", true},
      {"<Challenge>1234567z</Challenge>", true},
      {"<Challenge>4640F673</Challenge>", true},
      {"<Challenge>\xe6"
       "640f673</Challenge>",
       false},
      {"<Challenge></Challenge>", false},
      {"<Challenge>4640f67</Challenge>", false},
      {"<Challenge>4640f6731</Challenge>", false},
      {"<Challenge>4640 673</Challenge>", false},
      {"<Challenge>4640f67\n</Challenge>", false},
      {"<Challenge>4640f6", false},
  };
  for (const auto& row : challenges)
    EXPECT_EQ(session::is_challenge(*session::value_after(row.reply, "<Challenge>")),
              row.challenge_ok)
        << row.reply;

  const struct {
    const char* reply;
    bool sid_ok;
  } sids[] = {
      {"<SID>a1b2c3d4e5f60718</SID>", true},
      {"<SID>0000000000000000</SID>", true},
      {"<SID>A1B2C3D4E5F60718</SID>", true},
      {"<SID>0000</SID>", false},
      {"<SID>0000", false},
      {"<SID>a1b2c3d4e5f6071\n</SID>", false},
      {"<SID>a1b2c3d4e5f60718a</SID>", false},
      {"<SID>a1b2c3d4e5f6071g</SID>", false},
      {"<SID></SID>", false},
  };
  for (const auto& row : sids)
    EXPECT_EQ(session::is_session_id(*session::value_after(row.reply, "<SID>")), row.sid_ok)
        << row.reply;
}

TEST(ReplyParsing, PasswordThatCannotBeConvertedWholeIsRefused) {
  // The published vector: what the router hashes for challenge 1234567z and password äbc.
  const std::string expected(
      "1\0"
      "2\0"
      "3\0"
      "4\0"
      "5\0"
      "6\0"
      "7\0"
      "z\0"
      "-\0"
      "\xe4\0"
      "b\0"
      "c\0",
      24);
  EXPECT_EQ(session::md5_login_text("1234567z",
                                    "\xc3\xa4"
                                    "bc"),
            expected);
  EXPECT_EQ(computeMD5(expected), "9e224a41eeefa284df7bb0f26c2913e2");

  EXPECT_TRUE(session::md5_login_text("1234567z", ""));
  EXPECT_TRUE(session::md5_login_text("1234567z", std::string(2039, 'a')));
  for (const std::string& bad :
       {std::string("\xc3\x41\x42"), std::string("\xf4\x90\x80\x80"), std::string("ab\x80"),
        std::string("\xe4"
                    "bc"),
        std::string(2040, 'a'), std::string("abc\xe2\x82")})
    EXPECT_FALSE(session::md5_login_text("1234567z", bad)) << bad;
}

TEST(ReplyParsing, MaskHidesEveryCharacter) {
  EXPECT_EQ(session::mask("a1b2c3d4e5f60718"), "****************");
  EXPECT_EQ(session::mask(""), "");
}

}  // namespace
}  // namespace capsiphon
