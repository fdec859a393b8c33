// Ending the router session after a capture; stands in for session::logout until it exists.
#include "extcap/logout.h"

#include <chrono>

namespace capsiphon::extcap {
namespace {

// The whole wait for the router's answer; a stop from Wireshark has to end within seconds.
constexpr int logout_reply_ms = 1500;

}  // namespace

void logout(session::channel& router, const std::string& sid) {
  using clock = std::chrono::steady_clock;
  const std::string request = "GET /login_sid.lua?logout=1&sid=" + sid + " HTTP/1.0\r\n\r\n";
  // The channel's login stage: a login page request, without the capture's handling.
  std::unique_ptr<session::connection> reply = router.send(session::stage::login, request);
  if (!reply) return;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(logout_reply_ms);
  char buffer[1024];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    // After an interrupt the receive returns at once: the request has gone out, which
    // is what counts.
    if (left <= 0 || reply->receive(buffer, sizeof buffer, static_cast<int>(left)) <= 0) return;
  }
}

}  // namespace capsiphon::extcap
