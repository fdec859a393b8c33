// The session's texts: requests, reply parsing, value checks and address forms.
#include "core/session_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/md5.h"

namespace capsiphon {
namespace {

// Feeds literal text to the session functions and compares the results exactly. Addresses are
// split into user, host and port, requests are built byte for byte, and reply values pass through
// two stages: value_after() cuts the text behind a tag, then is_challenge() or is_session_id()
// judges its form. Table rows carry their input into the failure message, so a failing row can be
// told from its neighbours. The tests share no state and open no connection, so their order does
// not matter.
TEST(SplitAddress, Forms) {
  // A missing port becomes "80" and a missing user an empty string. Without brackets, several
  // colons mean a bare IPv6 address, so "::1" is all host; a port after such an address needs the
  // brackets. The user ends at the last @, which makes "me@home@[fd00::1]:80" the user "me@home"
  // on host "fd00::1".
  const struct {
    const char* in;
    const char* user;
    const char* host;
    const char* port;
  } table[] = {
      {"192.168.178.1", "", "192.168.178.1", "80"},
      {"192.168.178.1:8080", "", "192.168.178.1", "8080"},
      {"fritz.box", "", "fritz.box", "80"},
      {"fritz.box:81", "", "fritz.box", "81"},
      {"[::1]", "", "::1", "80"},
      {"[::1]:8080", "", "::1", "8080"},
      {"::1", "", "::1", "80"},
      {"fe80::1", "", "fe80::1", "80"},
      {"fritz3456@fritz.box", "fritz3456", "fritz.box", "80"},
      {"admin@192.168.178.1:8080", "admin", "192.168.178.1", "8080"},
      {"me@home@[fd00::1]:80", "me@home", "fd00::1", "80"},
  };
  for (const auto& row : table) {
    auto endpoint = session::split_address(row.in);
    // Stops the test at the first row that is refused, because the lines below dereference the
    // result.
    ASSERT_TRUE(endpoint) << row.in;
    EXPECT_EQ(endpoint->user, row.user) << row.in;
    EXPECT_EQ(endpoint->host, row.host) << row.in;
    EXPECT_EQ(endpoint->port, row.port) << row.in;
  }
  // A port must be a number from 1 to 65535: 0 and 65536 lie just outside. After a closing bracket
  // only a colon may introduce it. Leaving out the user is fine, but an @ with nothing before it
  // is refused.
  for (const char* bad : {"", "host:", ":80", "host:0", "host:65536", "host:8o", "[::1", "[::1]80",
                          "[]:80", "host:123456", "@host", "user@", "user@:80"})
    EXPECT_FALSE(session::split_address(bad)) << bad;
}

TEST(Pbkdf2Challenge, WellFormedOnly) {
  // Five fields parted by $: the version 2, then a round count and a hex salt, twice.
  auto good = session::parse_pbkdf2_challenge("2$10000$5A1711$2000$5A1722");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->iterations1, 10000u);
  // The salt is decoded, so six hex digits become three bytes.
  EXPECT_EQ(good->salt1, std::string("\x5a\x17\x11"));
  EXPECT_EQ(good->iterations2, 2000u);
  EXPECT_EQ(good->salt2, std::string("\x5a\x17\x22"));
  // The second salt is also kept as the text that came in, beside its decoded bytes.
  EXPECT_EQ(good->salt2_text, "5A1722");
  EXPECT_TRUE(session::is_challenge("2$10000$5A1711$2000$5A1722"));
  // The accepted edges: a single round, ten million rounds, one-byte salts and lowercase hex
  // digits. The list below refuses 10000001, one round more.
  EXPECT_TRUE(session::parse_pbkdf2_challenge("2$1$00$10000000$ff"));

  for (const char* bad : {
           "2$10000$5A1711$2000",               // a field missing
           "2$10000$5A1711$2000$5A1722$00",     // one too many
           "3$10000$5A1711$2000$5A1722",        // another version
           "2$$5A1711$2000$5A1722",             // empty count
           "2$1e4$5A1711$2000$5A1722",          // not a number
           "2$-1$5A1711$2000$5A1722",           // negative
           "2$0$5A1711$2000$5A1722",            // no rounds
           "2$10000001$5A1711$2000$5A1722",     // too many rounds
           "2$99999999999$5A1711$2000$5A1722",  // far too many
           "2$10000$5A171$2000$5A1722",         // odd-length salt
           "2$10000$5A17zz$2000$5A1722",        // not hex
           "2$10000$$2000$5A1722",              // empty salt
           "2$10000$5A1711$2000$",              // empty second salt
           "2$10000$5A 711$2000$5A1722",        // a space
       }) {
    EXPECT_FALSE(session::parse_pbkdf2_challenge(bad)) << bad;
    // The general check must refuse these too, or a malformed text of this kind could still pass
    // as a challenge of the short form.
    EXPECT_FALSE(session::is_challenge(bad)) << bad;
  }
}

TEST(Users, ThePreselectedOne) {
  // The user marked last="1" wins wherever it stands in the list, else the first one, and an empty
  // list gives an empty name. Either quote mark is accepted, but "blast" does not count as "last",
  // and a User outside the Users element is ignored. A name whose closing tag is missing gives
  // nothing rather than a part of it.
  const struct {
    const char* reply;
    const char* user;
  } table[] = {
      {"<Users><User last=\"1\">fritz3456</User><User>admin</User></Users>", "fritz3456"},
      {"<Users><User>admin</User><User last=\"1\">fritz3456</User></Users>", "fritz3456"},
      {"<Users><User>admin</User><User>fritz3456</User></Users>", "admin"},
      {"<Users></Users>", ""},
      {"<SessionInfo><SID>0000000000000000</SID></SessionInfo>", ""},
      {"<Users><User last=\"1\">Tom &amp; Jerry</User></Users>", "Tom & Jerry"},
      {"<Users><User last=\"1\">a &lt;b&gt; &quot;c&quot; &apos;d&apos;</User></Users>",
       "a <b> \"c\" 'd'"},
      {"<Users><User last=\"1\">J\xc3\xbcrgen Gro\xc3\x9f</User></Users>",
       "J\xc3\xbcrgen Gro\xc3\x9f"},
      {"<Users><User>first</User></Users><User last=\"1\">outside</User>", "first"},
      {"<Users><User last=\"1\">cut", ""},
      {"<Users><User>admin</User><User last='1'>fritz3456</User></Users>", "fritz3456"},
      {"<Users><User>admin</User><User id=\"2\" last='1'>b</User></Users>", "b"},
      {"<Users><User>admin</User><User blast='1'>b</User></Users>", "admin"},
      {"<Users><User last=\"1\">J&#252;rgen &#x47;ro&#xDF; &#128512;</User></Users>",
       "J\xc3\xbcrgen Gro\xc3\x9f \xf0\x9f\x98\x80"},
      {"<Users><User last=\"1\">&#228;&#XE4;&#xe4;</User></Users>", "\xc3\xa4\xc3\xa4\xc3\xa4"},
      {"<Users><User last=\"1\">&#0;&#xD800;&#x110000;&#;&#x;&#12a;&#228</User></Users>",
       "&#0;&#xD800;&#x110000;&#;&#x;&#12a;&#228"},
  };
  // Character references come out as UTF-8: &#252; is U+00FC and so the bytes C3 BC. References
  // that name no usable character (zero, a surrogate, past 10FFFF) or are badly formed stay in the
  // name as they were written.
  for (const auto& row : table)
    EXPECT_EQ(session::preferred_user(row.reply), row.user) << row.reply;
}

TEST(BlockTime, Seconds) {
  EXPECT_EQ(session::block_time("<BlockTime>128</BlockTime>"), 128u);
  EXPECT_EQ(session::block_time("<BlockTime>0</BlockTime>"), 0u);
  // No tag at all reads as no block, and so does the negative number below.
  EXPECT_EQ(session::block_time("<SID>0000000000000000</SID>"), 0u);
  EXPECT_EQ(session::block_time("<BlockTime>-5</BlockTime>"), 0u);
  // Past what fits: the longest block, so that no login goes out during it.
  EXPECT_EQ(session::block_time("<BlockTime>9999999999</BlockTime>"), UINT_MAX);
  // Thirty digits overflow 64 bits as well, so the limit has to take effect while the digits are
  // read, not after a wrapped sum.
  EXPECT_EQ(session::block_time("<BlockTime>123456789012345678901234567890</BlockTime>"), UINT_MAX);
  EXPECT_EQ(session::block_time("<BlockTime>4294967295</BlockTime>"), 4294967295u);
  // Thirteen digits, more than UINT_MAX has, yet the value is small: the limit goes by value, not
  // by the number of digits.
  EXPECT_EQ(session::block_time("<BlockTime>0000000000042</BlockTime>"), 42u);
}

TEST(PasswordVariable, SetButEmptyMeansNoPassword) {
  using session::password_variable;
  // An absent variable and an empty one are different answers, which is why the parameter is
  // optional.
  EXPECT_EQ(session::read_password_variable(std::nullopt), password_variable::unset);
  EXPECT_EQ(session::read_password_variable(""), password_variable::no_password);
  // Blanks are not trimmed, so a single space is a password.
  EXPECT_EQ(session::read_password_variable(" "), password_variable::password);
  EXPECT_EQ(session::read_password_variable("gehe1m"), password_variable::password);
}

TEST(Requests, ExactBytes) {
  EXPECT_EQ(session::challenge_request(), "GET /login_sid.lua?version=2 HTTP/1.0\r\n\r\n");

  std::string login = session::login_request("", "1234567z-" + std::string(32, 'f'));
  EXPECT_EQ(login, "GET /login_sid.lua?username=&response=1234567z-" + std::string(32, 'f') +
                       " HTTP/1.0\r\n\r\n");
  // 38 bytes up to "response=", 41 for the response (8 + 1 + 32) and 13 for the version and the
  // blank line make 92.
  EXPECT_EQ(login.size(), 92u);
  // In a form value the space turns into + and the & into %26; a bare & would end the username and
  // start another parameter.
  EXPECT_EQ(session::login_request("fritz 3456&x\xc3\xa4", "r"),
            "GET /login_sid.lua?username=fritz+3456%26x%c3%a4&response=r HTTP/1.0\r\n\r\n");
  EXPECT_EQ(session::logout_request("a1b2c3d4e5f60718"),
            "GET /login_sid.lua?logout=1&sid=a1b2c3d4e5f60718 HTTP/1.0\r\n\r\n");

  // The capture query is a list of parameters already, so its = and & go out unescaped, unlike
  // those in a username.
  std::string capture = session::capture_request("iface=lan", "0123456789abcdef");
  EXPECT_EQ(capture,
            "GET /cgi-bin/capture_notimeout?iface=lan&capture=Start&sid=0123456789abcdef "
            "HTTP/1.0\r\n\r\n");
  // 79 bytes are fixed for a session id of 16 digits, and the query adds its own 9.
  EXPECT_EQ(capture.size(), 79u + 9u);
}

TEST(Requests, CaptureQueryCannotBreakTheRequestLine) {
  // CR and LF become %0d%0a, so the text stays inside the request line and starts no header of its
  // own. The space is %20 here, not +.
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
  // A tag that is missing gives no value, while a tag with nothing behind it gives an empty one,
  // as two lines below.
  EXPECT_FALSE(session::value_after(reply, "<Missing>"));
  EXPECT_EQ(session::value_after("<Challenge>abc", "<Challenge>"), "abc") << "ends with the reply";
  EXPECT_EQ(session::value_after("<Challenge>", "<Challenge>"), "");

  EXPECT_TRUE(session::has_complete_value(reply, "<Challenge>"));
  // Stricter than value_after(): without a closing tag the value might still grow with the next
  // bytes received.
  EXPECT_FALSE(session::has_complete_value("x<Challenge>4640f673", "<Challenge>"));
  EXPECT_FALSE(session::has_complete_value("x<Chall", "<Challenge>"));
}

TEST(ReplyParsing, OnlyWellFormedValuesMayGoIntoARequest) {
  const struct {
    const char* reply;
    // Eight ASCII letters or digits, not just hex digits: 1234567z passes, seven or nine
    // characters do not. The byte E6 is negative where char is signed, and must be refused as
    // well.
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
  // The dereference relies on each row containing the tag; an empty value is still a value.
  for (const auto& row : challenges)
    EXPECT_EQ(session::is_challenge(*session::value_after(row.reply, "<Challenge>")),
              row.challenge_ok)
        << row.reply;

  const struct {
    const char* reply;
    // Sixteen hex digits in either case. Only the form is judged, not whether the session is a
    // usable one.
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
  // Challenge, hyphen and password are joined and turned into UTF-16LE: 8 + 1 + 3 characters give
  // 24 bytes. The two UTF-8 bytes C3 A4 become the one unit E4 00.
  EXPECT_EQ(session::md5_login_text("1234567z",
                                    "\xc3\xa4"
                                    "bc"),
            expected);
  EXPECT_EQ(computeMD5(expected), "9e224a41eeefa284df7bb0f26c2913e2");

  EXPECT_TRUE(session::md5_login_text("1234567z", ""));
  // The longest password taken with this challenge: 8 + 1 + 2039 characters make 2048 units, or
  // 4096 bytes. One more is refused below.
  EXPECT_TRUE(session::md5_login_text("1234567z", std::string(2039, 'a')));
  // Bad UTF-8 of several kinds, Latin-1 text and a password one character too long. UTF8ToUTF16LE
  // returns 0 for C3 41 42, so its result alone would not be reason enough to refuse that one.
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

namespace capsiphon::session {
namespace {

TEST(PasswordFile, TheFirstLineWithoutItsEnd) {
  const struct {
    // A std::string, because some cases hold a NUL byte, at which a C string would end.
    std::string text;
    std::string line, refused;
  } cases[] = {
      {"secret\n", "secret", ""},
      {"secret\r\nsecond line\n", "secret", ""},
      {"secret", "secret", ""},
      {"\nsecret\n", "", ""},
      {"", "", ""},
      {" spaces stay \n", " spaces stay ", ""},
      {std::string(4096, 'x') + "\n", std::string(4096, 'x'), ""},
      {std::string(4097, 'x'), "", "is longer than 4096 bytes"},
      {std::string("a\0b\n", 4), "", "holds a NUL byte"},
      {std::string("ab\n\0", 4), "ab", ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show that a successful call clears the reason. The caller needs that,
    // since an empty first line and a refusal both return "".
    std::string refused = "left from before";
    // The limit counts the line without its end, so 4096 characters and a newline pass. A NUL byte
    // matters only within the first line: the one after "ab\n" is not looked at.
    EXPECT_EQ(password_file_line(c.text, 4096, refused), c.line) << c.text.size();
    EXPECT_EQ(refused, c.refused) << c.text.size();
  }
}

}  // namespace
}  // namespace capsiphon::session
