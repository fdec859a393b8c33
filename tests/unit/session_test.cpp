// The login over a scripted router: schemes, users, block time, refusals; and the platform's
// PBKDF2.
#include "core/session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "canned_connection.h"
#include "core/session_text.h"
#include "core/text_codec.h"
#include "platform/crypto.h"

namespace capsiphon {
namespace {

TEST(Pbkdf2, PublishedVector) {
  const std::string hash1 = crypto::pbkdf2_hmac_sha256("1example!", "\x5a\x17\x11", 10000);
  EXPECT_EQ(hex_text(hash1), "23428e9dec39d95ac7a40514062df0f9e94f996e17c398c79898d0403b332d3b");
  EXPECT_EQ(hex_text(crypto::pbkdf2_hmac_sha256(hash1, "\x5a\x17\x22", 2000)),
            "1798a1672bca7c6463d6b245f82b53703b0f50813401b03e4045a5861e689adb");
}

TEST(Pbkdf2, NonAsciiPasswordAgreesWithTheOpensslCommand) {
  // The password's UTF-8 bytes are what is derived from, as the router's web page sends them.
  const std::string password = "p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac";
  FILE* tool = popen(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:70c3a4737377c3b672"
      "64e282ac -kdfopt hexsalt:5a1711 -kdfopt iter:1000 PBKDF2 2>/dev/null",
      "r");
  ASSERT_NE(tool, nullptr);
  char line[256] = "";
  const bool read = std::fgets(line, sizeof line, tool) != nullptr;
  const int status = pclose(tool);
  if (!read || status != 0) GTEST_SKIP() << "the openssl command is not installed";
  std::string expected;
  for (const char* c = line; *c != '\0'; ++c)
    if (std::isxdigit(static_cast<unsigned char>(*c)))
      expected += static_cast<char>(std::tolower(*c));
  EXPECT_EQ(hex_text(crypto::pbkdf2_hmac_sha256(password, "\x5a\x17\x11", 1000)), expected);
}

// A router whose replies are scripted in order; it keeps the requests.
class scripted_router : public session::channel {
 public:
  explicit scripted_router(std::vector<std::string> replies)
      : replies_(replies.begin(), replies.end()) {}
  std::unique_ptr<session::connection> send(session::stage, const std::string& request) override {
    requests.push_back(request);
    if (replies_.empty()) return nullptr;
    std::string reply = "HTTP/1.0 200 OK\r\n\r\n" + replies_.front();
    replies_.pop_front();
    return std::make_unique<canned>(reply);
  }
  std::vector<std::string> requests;

 private:
  std::deque<std::string> replies_;
};

class recording_reporter : public session::reporter {
 public:
  void sending(session::stage, const std::string& text) override { log += "send " + text; }
  void challenge(const std::string& v) override { log += "challenge " + v + "\n"; }
  void user(const std::string& v) override { log += "user " + v + "\n"; }
  void blocked(unsigned s, bool waiting) override {
    log += "blocked " + std::to_string(s) + (waiting ? " waiting\n" : "\n");
  }
  void refused() override { log += "refused\n"; }
  void unexpected_answer(const std::string&) override { log += "unexpected\n"; }
  std::string log;
};

std::string challenge_reply(const std::string& challenge, unsigned block = 0,
                            const std::string& users = "") {
  return "<SessionInfo><SID>0000000000000000</SID><Challenge>" + challenge +
         "</Challenge><BlockTime>" + std::to_string(block) + "</BlockTime>" + users +
         "</SessionInfo>";
}

std::string sid_reply(const std::string& sid, unsigned block = 0) {
  return "<SessionInfo><SID>" + sid + "</SID><BlockTime>" + std::to_string(block) +
         "</BlockTime></SessionInfo>";
}

std::vector<int> pauses;
bool record_pause(int ms) {
  pauses.push_back(ms);
  return true;
}

session::login_options options(const std::string& password, const std::string& user = "") {
  session::login_options o;
  o.user = user;
  o.password = password;
  o.pbkdf2 = crypto::pbkdf2_hmac_sha256;
  o.pause = record_pause;
  return o;
}

TEST(Login, Md5RouterSeesTheLoginItAlwaysSaw) {
  scripted_router router({challenge_reply("1234567z"), sid_reply("a1b2c3d4e5f60718")});
  recording_reporter report;
  session::login_result r = session::login(router,
                                           options("\xc3\xa4"
                                                   "bc"),
                                           report);
  EXPECT_EQ(r.how, session::result::ok);
  EXPECT_EQ(r.sid, "a1b2c3d4e5f60718");
  ASSERT_EQ(router.requests.size(), 2u);
  EXPECT_EQ(router.requests[1],
            "GET /login_sid.lua?username=&response=1234567z-9e224a41eeefa284df7bb0f26c2913e2 "
            "HTTP/1.0\r\n\r\n");
  EXPECT_EQ(report.log.find("9e224a41"), std::string::npos) << "the digest is masked";
}

TEST(Login, Pbkdf2RouterWithItsMarkedUser) {
  const std::string users = "<Users><User>admin</User><User last=\"1\">fritz3456</User></Users>";
  scripted_router router(
      {challenge_reply("2$10000$5A1711$2000$5A1722", 0, users), sid_reply("a1b2c3d4e5f60718")});
  recording_reporter report;
  session::login_result r = session::login(router, options("1example!"), report);
  EXPECT_EQ(r.how, session::result::ok);
  ASSERT_EQ(router.requests.size(), 2u);
  EXPECT_EQ(router.requests[1],
            "GET /login_sid.lua?username=fritz3456&response=5A1722$1798a1672bca7c6463d6b245f82b5370"
            "3b0f50813401b03e4045a5861e689adb HTTP/1.0\r\n\r\n");
  EXPECT_NE(report.log.find("user fritz3456\n"), std::string::npos);
  EXPECT_NE(report.log.find("response=5A1722$" + std::string(64, '*')), std::string::npos);
}

TEST(Login, GivenUserOverridesTheRoutersChoice) {
  const std::string users = "<Users><User last=\"1\">fritz3456</User></Users>";
  scripted_router router({challenge_reply("1234567z", 0, users), sid_reply("a1b2c3d4e5f60718")});
  recording_reporter report;
  session::login(router, options("pw", "Tom & Jerry"), report);
  ASSERT_EQ(router.requests.size(), 2u);
  EXPECT_EQ(router.requests[1].rfind("GET /login_sid.lua?username=Tom+%26+Jerry&response=", 0), 0u);
}

TEST(Login, BlockTimeIsWaitedOutAtMostTwice) {
  pauses.clear();
  {
    scripted_router router({challenge_reply("1234567z", 3), challenge_reply("1234567z", 1),
                            challenge_reply("1234567z"), sid_reply("a1b2c3d4e5f60718")});
    recording_reporter report;
    EXPECT_EQ(session::login(router, options("pw"), report).how, session::result::ok);
    EXPECT_EQ(pauses, (std::vector<int>{3000, 1000}));
    EXPECT_EQ(router.requests.size(), 4u);
  }
  pauses.clear();
  {
    scripted_router router({challenge_reply("1234567z", 4), challenge_reply("1234567z", 8),
                            challenge_reply("1234567z", 16)});
    recording_reporter report;
    EXPECT_EQ(session::login(router, options("pw"), report).how, session::result::blocked);
    EXPECT_EQ(pauses, (std::vector<int>{4000, 8000}));
    EXPECT_EQ(router.requests.size(), 3u) << "no login request while blocked";
    EXPECT_NE(report.log.find("blocked 16\n"), std::string::npos);
  }
}

TEST(Login, RefusalAndWhatTheRouterSaysAboutIt) {
  scripted_router router({challenge_reply("1234567z"), sid_reply("0000000000000000", 8)});
  recording_reporter report;
  EXPECT_EQ(session::login(router, options("wrong"), report).how, session::result::refused);
  EXPECT_NE(report.log.find("refused\nblocked 8\n"), std::string::npos) << report.log;
}

TEST(Login, MalformedPbkdf2ChallengeSendsNoLogin) {
  scripted_router router({challenge_reply("2$0$5A1711$2000$5A1722")});
  recording_reporter report;
  EXPECT_EQ(session::login(router, options("pw"), report).how, session::result::unexpected_answer);
  EXPECT_EQ(router.requests.size(), 1u);
}

}  // namespace
}  // namespace capsiphon
