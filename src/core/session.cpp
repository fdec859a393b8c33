// Logging into the router and starting a capture, over connections that the front end provides.
#include "core/session.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "core/md5.h"
#include "core/session_text.h"

namespace capsiphon::session {
namespace {

// Receives a login reply into a 4096-byte buffer until it holds `tag` with the end of
// the value behind it, the router closes, the buffer is full or the time is up. The
// reply text ends at the first NUL byte among what arrived.
std::string receive_reply(connection& from, const std::string& tag) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(reply_timeout_ms);
  std::vector<char> buf(4096, '\0');
  std::size_t got = 0;
  std::string text;
  while (got < buf.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    long n = from.receive(buf.data() + got, buf.size() - got, static_cast<int>(left.count()));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    std::size_t text_length =
        static_cast<std::size_t>(std::find(buf.begin(), buf.begin() + got, '\0') - buf.begin());
    text.assign(buf.data(), text_length);
    if (text_length < got || has_complete_value(text, tag)) break;
  }
  return text;
}

// Sends `request` and returns the value behind `tag` in the reply, when it passes `valid`.
std::optional<std::string> ask(channel& router, stage at, const std::string& request,
                               const std::string& shown, const std::string& tag,
                               bool (*valid)(const std::string&), reporter& report,
                               result& failure) {
  report.sending(at, shown);
  std::unique_ptr<connection> reply = router.send(at, request);
  if (!reply) {
    failure = result::not_sent;
    return std::nullopt;
  }
  const std::string text = receive_reply(*reply, tag);
  std::optional<std::string> value = value_after(text, tag);
  if (!value || !valid(*value)) {
    report.unexpected_answer(text);
    failure = result::unexpected_answer;
    return std::nullopt;
  }
  return value;
}

}  // namespace

login_result login(channel& router, const std::string& password, reporter& report) {
  // A password that cannot be converted whole would be hashed cut short, and the
  // router's refusal would then send the user after the wrong cause.
  if (!md5_login_text("00000000", password)) {
    report.password_unusable();
    return {result::password_unusable, ""};
  }
  result failure = result::ok;
  const std::string cmd1 = challenge_request();
  std::optional<std::string> challenge =
      ask(router, stage::challenge, cmd1, cmd1, "<Challenge>", is_challenge, report, failure);
  if (!challenge) return {failure, ""};
  report.challenge(*challenge);

  const std::string md5 = computeMD5(*md5_login_text(*challenge, password));
  report.response_ready();

  std::optional<std::string> sid =
      ask(router, stage::login, login_request(*challenge, md5),
          login_request(*challenge, mask(md5)), "<SID>", is_session_id, report, failure);
  if (!sid) return {failure, ""};
  report.session_id(mask(*sid));
  if (*sid == "0000000000000000") {
    report.refused();
    return {result::refused, ""};
  }
  return {result::ok, *sid};
}

std::unique_ptr<connection> start_capture(channel& router, const std::string& query,
                                          const std::string& sid, reporter& report) {
  report.sending(stage::capture, capture_request(query, mask(sid)));
  std::unique_ptr<connection> capture = router.send(stage::capture, capture_request(query, sid));
  if (capture) report.capture_requested();
  return capture;
}

relay::io_result capture_source::receive(char* buffer, std::size_t size) {
  long got = from_.receive(buffer, size, 0);
  if (got > 0) return {relay::step::done, static_cast<std::size_t>(got)};
  switch (got) {
    case closed:
      return {relay::step::end, 0};
    case timed_out:
      return {relay::step::would_block, 0};
    case interrupted:
      return {relay::step::interrupted, 0};
    default:
      return {relay::step::failed, 0};
  }
}

relay::step capture_source::wait() {
  switch (from_.wait_readable()) {
    case interrupted:
      return relay::step::interrupted;
    case failed:
      return relay::step::failed;
    default:
      return relay::step::done;
  }
}

}  // namespace capsiphon::session
