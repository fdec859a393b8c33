// Checks of the Win32 platform side that need no router: run under Wine by run_checks.py.
//
// Prints one line per check and "N passed, M failed"; the exit code is 1 when a check failed.
#include <cstdio>
#include <string>

#include "core/text_codec.h"
#include "platform/crypto.h"
#include "platform/win32/interrupt.h"
#include "platform/win32/winapi.h"

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const char* what, const std::string& detail = "") {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ",
              detail.c_str());
  ++(ok ? passed : failed);
}

int stop_checks = 0;
bool stop_at_second() { return ++stop_checks >= 2; }

}  // namespace

int main() {
  // ERROR_BAD_EXE_FORMAT's text is "%1 is not a valid Win32 application.": formatted
  // with inserts it would read an argument that was never passed.
  const std::string text = capsiphon::win32::system_message(ERROR_BAD_EXE_FORMAT);
  check(text.find("%1") != std::string::npos, "system texts keep their inserts unfilled", text);
  check(!capsiphon::win32::system_message(ERROR_PIPE_BUSY).empty(),
        "the text of a refused pipe is found");
  // Texts that end one of our lines lose the system's full stop and line end.
  const std::string not_found = capsiphon::win32::error_text(ERROR_FILE_NOT_FOUND);
  check(!not_found.empty() && not_found.find_last_of(".\r\n ") != not_found.size() - 1 &&
            capsiphon::win32::system_message(ERROR_FILE_NOT_FOUND).rfind(not_found, 0) == 0,
        "error texts end without the system's full stop", not_found);
  check(capsiphon::win32::error_text(0x2badf00d) == "error 732819469",
        "an error without a text is named by its number", capsiphon::win32::error_text(0x2badf00d));

  // The published PBKDF2 vector, through BCrypt.
  const std::string hash1 =
      capsiphon::crypto::pbkdf2_hmac_sha256("1example!", "\x5a\x17\x11", 10000);
  check(capsiphon::hex_text(hash1) ==
            "23428e9dec39d95ac7a40514062df0f9e94f996e17c398c79898d0403b332d3b",
        "PBKDF2-HMAC-SHA256, first round", capsiphon::hex_text(hash1));
  const std::string hash2 = capsiphon::crypto::pbkdf2_hmac_sha256(hash1, "\x5a\x17\x22", 2000);
  check(capsiphon::hex_text(hash2) ==
            "1798a1672bca7c6463d6b245f82b53703b0f50813401b03e4045a5861e689adb",
        "PBKDF2-HMAC-SHA256, second round", capsiphon::hex_text(hash2));

  // A long derivation ends at the stop check's first yes, and the check changes nothing
  // about a derivation that it lets run.
  stop_checks = 0;
  const std::string stopped =
      capsiphon::crypto::pbkdf2_hmac_sha256("pw", "\x5a\x17\x11", 10000000, stop_at_second);
  check(stopped.empty() && stop_checks == 2, "PBKDF2 stops between slices",
        std::to_string(stop_checks) + " checks");
  stop_checks = -1000000;
  check(capsiphon::crypto::pbkdf2_hmac_sha256("1example!", "\x5a\x17\x11", 10000, stop_at_second) ==
            hash1,
        "PBKDF2 with a stop check that lets it run");
  const std::string empty = capsiphon::crypto::pbkdf2_hmac_sha256("", "salt", 1);
  check(capsiphon::hex_text(empty) ==
            "f135c27993baf98773c5cdb40a5706ce6a345cde61b000a67858650cd6a324d7",
        "PBKDF2 with an empty password", capsiphon::hex_text(empty));

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
