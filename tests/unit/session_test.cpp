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

// Checks the platform's key derivation against known results, then runs session::login without a
// network. scripted_router answers each request with the next prepared reply and keeps the
// request, while recording_reporter writes what login reports into one log. options() supplies the
// real derivation and a pause that only notes its length, so block times cost no time. The
// callbacks are plain functions that keep their state in globals such as pauses, stop_checks and
// interrupt_flag; a test that depends on one sets it first.
TEST(Pbkdf2, PublishedVector) {
  const std::string hash1 = crypto::pbkdf2_hmac_sha256("1example!", "\x5a\x17\x11", 10000);
  EXPECT_EQ(hex_text(hash1), "23428e9dec39d95ac7a40514062df0f9e94f996e17c398c79898d0403b332d3b");
  // The second round takes the 32 raw bytes of the first as its password, not their hex text. The
  // login test with the marked user expects this same digest.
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
  // A missing command makes the shell exit with a nonzero status, and the test is then skipped
  // instead of failed.
  if (!read || status != 0) GTEST_SKIP() << "the openssl command is not installed";
  std::string expected;
  // Keeps the hex digits alone, in lower case, so that separators, capitals and the line end in
  // the tool's output do not matter.
  for (const char* c = line; *c != '\0'; ++c)
    if (std::isxdigit(static_cast<unsigned char>(*c)))
      expected += static_cast<char>(std::tolower(*c));
  EXPECT_EQ(hex_text(crypto::pbkdf2_hmac_sha256(password, "\x5a\x17\x11", 1000)), expected);
}

// Counts the calls of the check below; the value it is set to decides when that check says stop.
int stop_checks = 0;
// Set to 0, the third call answers yes. Set to -1000000, a yes would need 1000003 calls, which
// makes it a check that does not stop within these tests.
bool stop_at_third_check() { return ++stop_checks >= 3; }

TEST(Pbkdf2, StopCheckEndsALongDerivationEarly) {
  // Ten million rounds take seconds; the check is asked every slice, and a yes ends it.
  stop_checks = 0;
  // An empty string is the sign of a derivation that was stopped; a finished one gives 32 bytes.
  EXPECT_EQ(crypto::pbkdf2_hmac_sha256("pw", "\x5a\x17\x11", 10000000, stop_at_third_check), "");
  EXPECT_EQ(stop_checks, 3);
  // A check that never says stop changes nothing about the result.
  stop_checks = -1000000;
  EXPECT_EQ(hex_text(crypto::pbkdf2_hmac_sha256("1example!", "\x5a\x17\x11", 100000,
                                                stop_at_third_check)),
            hex_text(crypto::pbkdf2_hmac_sha256("1example!", "\x5a\x17\x11", 100000)));
  // Shows that the check was really asked during the longer run, so the equal results above mean
  // something.
  EXPECT_GT(stop_checks, -1000000);
  // The empty password is a key like any other.
  EXPECT_EQ(hex_text(crypto::pbkdf2_hmac_sha256("", "salt", 1)),
            "f135c27993baf98773c5cdb40a5706ce6a345cde61b000a67858650cd6a324d7");
}

// A router whose replies are scripted in order; it keeps the requests.
class scripted_router : public session::channel {
 public:
  // piece is handed on to each canned connection and limits how much one read delivers; npos
  // delivers the reply in one go.
  explicit scripted_router(std::vector<std::string> replies, std::size_t piece = std::string::npos)
      : replies_(replies.begin(), replies.end()), piece_(piece) {}
  std::unique_ptr<session::connection> send(session::stage, const std::string& request,
                                            session::send_failure&) override {
    // The request is recorded before the script is looked at, so requests also counts one that
    // gets no answer. Once the script is used up, a null connection stands for a failed send.
    requests.push_back(request);
    if (replies_.empty()) return nullptr;
    std::string reply = "HTTP/1.0 200 OK\r\n\r\n" + replies_.front();
    replies_.pop_front();
    return std::make_unique<canned>(reply, piece_);
  }
  std::vector<std::string> requests;

 private:
  std::deque<std::string> replies_;
  std::size_t piece_;
};

// Everything goes into one string in the order of the calls, so a test can check the sequence as
// well as the content, as with refused followed by blocked 8.
class recording_reporter : public session::reporter {
 public:
  void sending(session::stage, const std::string& text) override { log += "send " + text; }
  void challenge(const std::string& v) override { log += "challenge " + v + "\n"; }
  void user(const std::string& v) override { log += "user " + v + "\n"; }
  void blocked(unsigned s, bool waiting) override {
    // The suffix tells a block that login waits out from one that makes it give up.
    log += "blocked " + std::to_string(s) + (waiting ? " waiting\n" : "\n");
  }
  void refused() override { log += "refused\n"; }
  void unexpected_answer(const std::string&) override { log += "unexpected\n"; }
  std::string log;
};

// The block time and the users come after the challenge, as the test of split replies needs: a
// reader that stopped at </Challenge> would miss both.
std::string challenge_reply(const std::string& challenge, unsigned block = 0,
                            const std::string& users = "") {
  return "<SessionInfo><SID>0000000000000000</SID><Challenge>" + challenge +
         "</Challenge><BlockTime>" + std::to_string(block) + "</BlockTime>" + users +
         "</SessionInfo>";
}

// Sixteen zeros as the sid make this a refusal; another value is the session that login returns.
std::string sid_reply(const std::string& sid, unsigned block = 0) {
  return "<SessionInfo><SID>" + sid + "</SID><BlockTime>" + std::to_string(block) +
         "</BlockTime></SessionInfo>";
}

std::vector<int> pauses;
// Returns at once; true lets the login carry on as after a full wait.
bool record_pause(int ms) {
  pauses.push_back(ms);
  return true;
}

// interrupted keeps its default here; the tests of an interrupt set it themselves.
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
  // The literal is split because b and c are hex digits: written in one piece, they would be read
  // as part of the \xa4 escape.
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

// The challenge holds the rounds and salt of both derivations: 10000 with 5A1711, then 2000 with
// 5A1722. The answer is the second salt, a $ and the digest in hex. With no user given, the one
// marked last="1" is taken although admin comes first.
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
  // The salt stays readable in the log; the 64 digits of the digest are masked.
  EXPECT_NE(report.log.find("response=5A1722$" + std::string(64, '*')), std::string::npos);
}

TEST(Login, GivenUserOverridesTheRoutersChoice) {
  const std::string users = "<Users><User last=\"1\">fritz3456</User></Users>";
  scripted_router router({challenge_reply("1234567z", 0, users), sid_reply("a1b2c3d4e5f60718")});
  recording_reporter report;
  session::login(router, options("pw", "Tom & Jerry"), report);
  ASSERT_EQ(router.requests.size(), 2u);
  // rfind with position 0 tests for a prefix. The & in the name must be encoded, or it would end
  // the username parameter early; the space becomes a plus.
  EXPECT_EQ(router.requests[1].rfind("GET /login_sid.lua?username=Tom+%26+Jerry&response=", 0), 0u);
}

// After each wait a new challenge is fetched. In the first run blocks of 3 and 1 seconds are
// waited out, which makes three challenge requests and one login. In the second the block of 16
// seconds comes after two waits, so login gives up with blocked.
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

// Eleven digits do not fit into 32 bits, so the value becomes the largest unsigned number,
// 4294967295, instead of wrapping round to a smaller one. In milliseconds such a block would not
// fit the int that the pause takes either.
TEST(Login, BlockTimePastNineDigitsIsTheLongestAndNoLoginGoesOut) {
  pauses.clear();
  scripted_router router(
      {"<SessionInfo><SID>0000000000000000</SID><Challenge>1234567z</Challenge>"
       "<BlockTime>99999999999</BlockTime></SessionInfo>"});
  recording_reporter report;
  EXPECT_EQ(session::login(router, options("pw"), report).how, session::result::blocked);
  EXPECT_EQ(router.requests.size(), 1u) << "no login request";
  EXPECT_TRUE(pauses.empty()) << "a block that long is not waited out";
  EXPECT_NE(report.log.find("blocked 4294967295\n"), std::string::npos) << report.log;
}

// The block time in a refusal is reported after the refusal itself and is not waited out, as there
// is no second attempt.
TEST(Login, RefusalAndWhatTheRouterSaysAboutIt) {
  scripted_router router({challenge_reply("1234567z"), sid_reply("0000000000000000", 8)});
  recording_reporter report;
  EXPECT_EQ(session::login(router, options("wrong"), report).how, session::result::refused);
  EXPECT_NE(report.log.find("refused\nblocked 8\n"), std::string::npos) << report.log;
}

bool interrupt_flag = false;
bool interrupt_seen() { return interrupt_flag; }
int derivations = 0;
// A derivation that does not look at its stop check, during which the interrupt comes.
std::string derive_then_interrupt(const std::string&, const std::string&, unsigned, bool (*)()) {
  ++derivations;
  interrupt_flag = true;
  // A result of full length does not look like a stopped derivation, so login has to ask its own
  // interrupt check to notice.
  return std::string(32, 'k');
}

TEST(Login, InterruptDuringTheDerivationEndsTheLoginWithoutSending) {
  const std::string challenge = "2$10000000$5A1711$10000000$5A1722";
  {
    // Within a round: the real derivation stops at its next slice.
    stop_checks = 0;
    // The second reply is there so that a login sent by mistake would succeed and show up as ok,
    // instead of failing for lack of an answer.
    scripted_router router({challenge_reply(challenge), sid_reply("a1b2c3d4e5f60718")});
    recording_reporter report;
    session::login_options o = options("pw");
    o.interrupted = stop_at_third_check;
    EXPECT_EQ(session::login(router, o, report).how, session::result::interrupted);
    EXPECT_EQ(router.requests.size(), 1u) << "no login request";
    EXPECT_LE(stop_checks, 5) << "three in the round, one between the rounds, one after";
  }
  {
    // Between the rounds: the second one does not start.
    interrupt_flag = false;
    derivations = 0;
    scripted_router router({challenge_reply(challenge), sid_reply("a1b2c3d4e5f60718")});
    recording_reporter report;
    session::login_options o = options("pw");
    o.pbkdf2 = derive_then_interrupt;
    o.interrupted = interrupt_seen;
    EXPECT_EQ(session::login(router, o, report).how, session::result::interrupted);
    EXPECT_EQ(derivations, 1);
    EXPECT_EQ(router.requests.size(), 1u);
  }
}

// A first round count of 0 makes the challenge invalid. Login must end there and not send a
// response derived from it.
TEST(Login, MalformedPbkdf2ChallengeSendsNoLogin) {
  scripted_router router({challenge_reply("2$0$5A1711$2000$5A1722")});
  recording_reporter report;
  EXPECT_EQ(session::login(router, options("pw"), report).how, session::result::unexpected_answer);
  EXPECT_EQ(router.requests.size(), 1u);
}

TEST(Login, WholeReplyIsReadHoweverItArrivesAndHoweverLong) {
  // What lies behind </Challenge> decides the login too: the marked user and the block.
  std::string many = "<Users>";
  for (int i = 0; i < 200; ++i) many += "<User>user" + std::to_string(i) + "</User>";
  many += "<User last=\"1\">marked</User></Users>";
  // Together with the 201 users this makes replies of several kilobytes, so a reader with a small
  // fixed buffer would lose the marked user.
  const std::string long_name(10 * 1024, 'n');
  const struct {
    const char* name;
    std::size_t piece;
    std::string users;
    std::string expected_user;
  } cases[] = {
      {"pieces of 20 bytes", 20, "<Users><User>a</User><User last=\"1\">b</User></Users>", "b"},
      {"pieces of 1 byte", 1, "<Users><User last=\"1\">b</User></Users>", "b"},
      {"201 users", std::string::npos, many, "marked"},
      {"a 10 KB name", 1000,
       "<Users><User>x</User><User last=\"1\">" + long_name + "</User></Users>", long_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_router router({challenge_reply("1234567z", 0, c.users), sid_reply("a1b2c3d4e5f60718")},
                           c.piece);
    recording_reporter report;
    EXPECT_EQ(session::login(router, options("pw"), report).how, session::result::ok);
    ASSERT_EQ(router.requests.size(), 2u);
    EXPECT_EQ(router.requests[1].rfind("GET /login_sid.lua?username=" + c.expected_user + "&", 0),
              0u);

    // A block behind the challenge is seen too: no login goes out while it lasts.
    scripted_router blocked({challenge_reply("1234567z", 5000, c.users)}, c.piece);
    recording_reporter blocked_report;
    EXPECT_EQ(session::login(blocked, options("pw"), blocked_report).how, session::result::blocked);
    EXPECT_EQ(blocked.requests.size(), 1u);
  }
}

// Reading stops behind </SessionInfo>, so the word trailing is dropped. Without that tag the end
// of the connection ends the reply, and a limit of 10 keeps just the first 10 bytes, <SessionIn.
TEST(Login, ReplyEndsAtSessionInfoNulOrLimit) {
  const struct {
    std::string sent;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"<SessionInfo><SID>1</SID></SessionInfo>trailing", 1000,
       "<SessionInfo><SID>1</SID></SessionInfo>"},
      {"<SessionInfo><SID>1</SID>\0</SessionInfo>", 1000, "<SessionInfo><SID>1</SID>"},
      {"<SessionInfo><SID>1</SID>", 1000, "<SessionInfo><SID>1</SID>"},
      {"<SessionInfo><SID>1</SID></SessionInfo>", 10, "<SessionIn"},
  };
  for (const auto& c : cases) {
    // With pieces of 1 or 3 bytes the closing tag, 14 characters long, is spread over several
    // reads and has to be found across their borders.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::string::npos}) {
      canned from(c.sent, piece);
      EXPECT_EQ(session::receive_reply(from, 10000, c.limit).text, c.expected) << piece;
    }
  }
}

// Only a plain number from 1 to 600000 is taken as milliseconds. Anything else gives the default
// of 30000: 600001 is not cut down to the maximum, and a sign, a leading space or a trailing
// letter spoils the whole setting.
TEST(Login, WaitSettingsForTests) {
  const struct {
    std::optional<std::string> setting;
    int ms;
  } cases[] = {
      {std::nullopt, 30000}, {"2000", 2000}, {"1", 1},     {"600000", 600000},
      {"600001", 30000},     {"0", 30000},   {"", 30000},  {"-5", 30000},
      {"12a", 30000},        {" 50", 30000}, {"99999999999", 30000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session::wait_setting_ms(c.setting, session::reply_timeout_ms), c.ms)
        << c.setting.value_or("(none)");
}

}  // namespace
}  // namespace capsiphon
