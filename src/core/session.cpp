// Logging into the router and starting a capture, over connections that the front end provides.
#include "core/session.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/md5.h"
#include "core/session_text.h"
#include "core/text_codec.h"

namespace capsiphon::session {
namespace {

// Sends `request` and returns the value behind `tag` in the reply, when it passes
// `valid`; the whole reply goes to `reply`.
std::optional<std::string> ask(channel& router, stage at, const std::string& request,
                               const std::string& shown, const std::string& tag,
                               bool (*valid)(const std::string&), int reply_ms, reporter& report,
                               std::string& reply, result& failure) {
  // The reporter gets `shown` and the router gets `request`; the caller must have masked the
  // secrets in `shown`.
  report.sending(at, shown);
  send_failure failed;
  std::unique_ptr<connection> connection = router.send(at, request, failed);
  if (!connection) {
    report.send_failed(at, failed);
    // Each path that returns nothing sets `failure` first, as login passes it on unchanged.
    failure = result::not_sent;
    return std::nullopt;
  }
  report.sent(at);
  const session::reply got = receive_reply(*connection, reply_ms);
  // Handed out before the checks, since login also reads the block time and the preselected user
  // from it.
  reply = got.text;
  if (got.how == reply_end::interrupted) {
    failure = result::interrupted;
    return std::nullopt;
  }
  // Only silence counts as no answer. A reply cut off by the timeout, a close or a failed receive
  // is still searched, as the value may already have arrived.
  if (got.how == reply_end::timed_out && reply.empty()) {
    // Rounded up to whole seconds: 1500 ms is reported as 2, and 1 ms as 1 rather than 0.
    report.no_answer(static_cast<unsigned>((reply_ms + 999) / 1000));
    failure = result::no_answer;
    return std::nullopt;
  }
  std::optional<std::string> value = value_after(reply, tag);
  if (!value || !valid(*value)) {
    report.unexpected_answer(reply);
    failure = result::unexpected_answer;
    return std::nullopt;
  }
  return value;
}

// The response to `challenge` and the same with its secret part masked, or nothing when
// the key derivation fails.
std::optional<std::pair<std::string, std::string>> respond(const std::string& challenge,
                                                           const login_options& options) {
  // A challenge that does not parse as PBKDF2 is answered with MD5 below.
  if (std::optional<pbkdf2_challenge> p = parse_pbkdf2_challenge(challenge)) {
    if (options.pbkdf2 == nullptr) return std::nullopt;
    // The interrupt is looked at between the two rounds as well as within them.
    const std::string hash1 =
        options.pbkdf2(options.password, p->salt1, p->iterations1, options.interrupted);
    const bool stopped = options.interrupted != nullptr && options.interrupted();
    // The first round's result takes the place of the password in the second. An empty one must
    // not get there, or a failed round would be used as an empty password.
    const std::string hash2 =
        hash1.empty() || stopped
            ? ""
            : options.pbkdf2(hash1, p->salt2, p->iterations2, options.interrupted);
    if (hash2.empty()) return std::nullopt;
    const std::string digest = hex_text(hash2);
    return std::pair{p->salt2_text + "$" + digest, p->salt2_text + "$" + mask(digest)};
  }
  // The text is dereferenced without a test, so login must have checked password_usable before it
  // calls this.
  const std::string md5 = computeMD5(*md5_login_text(challenge, options.password));
  return std::pair{challenge + "-" + md5, challenge + "-" + mask(md5)};
}

}  // namespace

int wait_setting_ms(const std::optional<std::string>& setting, int usual) {
  // Six digits are enough for 600000 and keep stoi from throwing, as do the tests for empty text
  // and other characters.
  if (!setting || setting->empty() || setting->size() > 6 ||
      setting->find_first_not_of("0123456789") != std::string::npos)
    return usual;
  const int ms = std::stoi(*setting);
  return ms >= 1 && ms <= 600000 ? ms : usual;
}

reply receive_reply(connection& from, int timeout_ms, std::size_t limit) {
  using clock = std::chrono::steady_clock;
  static const std::string end_tag = "</SessionInfo>";
  // One deadline covers the whole reply, so a router that sends a few bytes at a time cannot
  // stretch the wait.
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  reply out;
  std::vector<char> buf(std::min<std::size_t>(limit, 64 * 1024));
  while (out.text.size() < limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // Less than a millisecond left counts as 0 and ends the wait here. A negative time must not
    // reach receive, which takes it as no limit.
    if (left.count() <= 0) {
      out.how = reply_end::timed_out;
      break;
    }
    // Asking for no more than the room left keeps the text from growing past `limit`.
    long n = from.receive(buf.data(), std::min(buf.size(), limit - out.text.size()),
                          static_cast<int>(left.count()));
    // What arrived earlier stays in the text. A negative status without a case of its own counts
    // as failed.
    if (n <= 0) {
      out.how = n == closed        ? reply_end::closed
                : n == timed_out   ? reply_end::timed_out
                : n == interrupted ? reply_end::interrupted
                                   : reply_end::failed;
      break;
    }
    std::string& text = out.text;
    // The tag may be split between two pieces, so the search goes back by its length, 14
    // characters, from the old end: "</Sess" and then "ionInfo>" is found without searching the
    // whole text again.
    const std::size_t searched_from =
        text.size() < end_tag.size() ? 0 : text.size() - end_tag.size();
    const char* nul = std::find(buf.data(), buf.data() + n, '\0');
    text.append(buf.data(), static_cast<std::size_t>(nul - buf.data()));
    if (const std::size_t end = text.find(end_tag, searched_from); end != std::string::npos) {
      // Drops whatever came behind the tag in the same piece. `how` keeps its initial value
      // `whole` here, as it does after a NUL byte or at the limit.
      text.resize(end + end_tag.size());
      break;
    }
    if (nul != buf.data() + n) break;
  }
  return out;
}

login_result login(channel& router, const login_options& options, reporter& report) {
  // A password that cannot be converted whole would be hashed cut short, and the
  // router's refusal would then send the user after the wrong cause.
  if (!password_usable(options.password)) {
    report.password_unusable();
    return {result::password_unusable, ""};
  }
  result failure = result::ok;
  std::string reply;
  std::optional<std::string> challenge;
  // `waits` counts the blocks already waited out; with max_block_waits at 2, at most three
  // challenges are requested.
  for (int waits = 0;; ++waits) {
    const std::string cmd1 = challenge_request();
    // Asked again after every wait, so the response is computed for the latest challenge. The
    // request is shown as it is sent.
    challenge = ask(router, stage::challenge, cmd1, cmd1, "<Challenge>", is_challenge,
                    options.reply_timeout_ms, report, reply, failure);
    if (!challenge) return {failure, ""};
    const unsigned blocked = block_time(reply);
    if (blocked == 0) break;
    // The limit on `blocked` also keeps the multiplication below in range: 3600 s are 3600000 ms.
    // Without a pause function the first block ends the login.
    if (waits == max_block_waits || blocked > max_block_wait_s || options.pause == nullptr) {
      report.blocked(blocked, false);
      return {result::blocked, ""};
    }
    report.blocked(blocked, true);
    if (!options.pause(static_cast<int>(blocked) * 1000)) return {result::interrupted, ""};
  }
  // `reply` still holds the challenge's reply here; the login request below overwrites it.
  const std::string user = options.user.empty() ? preferred_user(reply) : options.user;
  report.challenge(*challenge);
  if (!user.empty()) report.user(user);

  const auto response = respond(*challenge, options);
  // Looked at before the missing response, because an interrupted derivation returns nothing too
  // and would otherwise be reported as a failed one.
  if (options.interrupted != nullptr && options.interrupted()) return {result::interrupted, ""};
  if (!response) {
    report.derivation_failed();
    return {result::derivation_failed, ""};
  }
  report.response_ready();

  std::optional<std::string> sid =
      ask(router, stage::login, login_request(user, response->first),
          login_request(user, response->second), "<SID>", is_session_id,
          options.reply_timeout_ms, report, reply, failure);
  if (!sid) return {failure, ""};
  report.session_id(mask(*sid));
  if (*sid == "0000000000000000") {
    report.refused();
    // `reply` is now the answer to the login. Its block time is only reported, not waited out,
    // since the login ends here.
    if (const unsigned blocked = block_time(reply); blocked > 0) report.blocked(blocked, false);
    return {result::refused, ""};
  }
  return {result::ok, *sid};
}

void logout(channel& router, const std::string& sid, int timeout_ms) {
  send_failure ignored;
  std::unique_ptr<connection> connection =
      router.send(stage::logout, logout_request(sid), ignored);
  // The outcome is dropped; the connection closes at the end of the function, after the reply or
  // the timeout.
  if (connection) receive_reply(*connection, timeout_ms);
}

std::unique_ptr<connection> start_capture(channel& router, const std::string& query,
                                          const std::string& sid, reporter& report,
                                          send_failure& failed) {
  // The request is built twice, with the masked id for the reporter and with the real one for the
  // router.
  report.sending(stage::capture, capture_request(query, mask(sid)));
  std::unique_ptr<connection> capture =
      router.send(stage::capture, capture_request(query, sid), failed);
  if (!capture) {
    report.send_failed(stage::capture, failed);
    return nullptr;
  }
  report.sent(stage::capture);
  report.capture_requested();
  return capture;
}

}  // namespace capsiphon::session
