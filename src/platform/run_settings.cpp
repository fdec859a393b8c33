// The settings of a run that both front ends take from the same places.
#include "platform/run_settings.h"

#include <utility>

#include "core/merge.h"
#include "core/resume.h"
#include "core/router_address.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "version.h"

namespace capsiphon::platform {

// Gathers what a run takes from its caller and from the environment into one engine::settings,
// returned by value. The three waits set here are read from the environment at each call, while
// the connect time is read once and then kept.
engine::settings run_settings(std::vector<std::string> queries, const std::string& address,
                              const std::string& user, const std::string& password) {
  engine::settings s;
  s.queries = std::move(queries);
  s.address = session::address_without_user(address);
  s.login.user = user;
  s.login.password = password;
  s.login.pbkdf2 = crypto::pbkdf2_hmac_sha256;
  // Tells of a signal only: a stop through request_stop() leaves process::interrupted() at 0.
  s.login.interrupted = [] { return process::interrupted() != 0; };
  s.login.reply_timeout_ms = session::wait_setting_ms(
      process::environment("CAPSIPHON_REPLY_WAIT_MS"), session::reply_timeout_ms);
  s.resume_base_ms = resume::base_wait_ms(process::environment("CAPSIPHON_RESUME_WAIT_MS"));
  // The wait that engine::settings starts with is handed in as the fallback.
  s.merge.wait_ms = merge_wait_ms(process::environment("CAPSIPHON_MERGE_WAIT_MS"), s.merge.wait_ms);
  s.version = version;
  return s;
}

int connect_timeout_ms() {
  // Static, so the first call settles the value for the whole process, and a later change of the
  // variable has no effect.
  static const int ms = session::wait_setting_ms(process::environment("CAPSIPHON_CONNECT_WAIT_MS"),
                                                 session::connect_timeout_ms);
  return ms;
}

std::optional<std::string> pin_text(const std::optional<std::string>& given) {
  // A given pin wins even when its text is empty.
  return given ? given : process::environment("CAPSIPHON_PIN");
}

}  // namespace capsiphon::platform
