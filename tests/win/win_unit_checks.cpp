// Checks of the Win32 platform side that need no router: run under Wine by run_checks.py.
//
// Prints one line per check and "N passed, M failed"; the exit code is 1 when a check failed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/text_codec.h"
#include "platform/capture_pipe.h"
#include "platform/run_loop.h"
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

const char* step_name(capsiphon::relay::step s) {
  using capsiphon::relay::step;
  switch (s) {
    case step::done:
      return "done";
    case step::would_block:
      return "would_block";
    case step::end:
      return "end";
    case step::interrupted:
      return "interrupted";
    case step::failed:
      return "failed";
    case step::reader_gone:
      return "reader_gone";
    case step::unsupported:
      return "unsupported";
  }
  return "?";
}

// The created pipe with a reader in this process, connected before the pipe waits for
// it; null after reporting a failure.
std::unique_ptr<capsiphon::capture_pipe::created_pipe> connected_pipe(HANDLE& reader) {
  auto pipe = capsiphon::capture_pipe::created_pipe::create();
  reader = CreateFileA(pipe->name().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const bool ok = pipe->ok() && reader != INVALID_HANDLE_VALUE &&
                  pipe->wait_for_reader() == capsiphon::capture_pipe::wait_outcome::connected;
  check(ok, "the created pipe connects a reader that came first", pipe->failure().what);
  if (!ok && reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  return ok ? std::move(pipe) : nullptr;
}

// Reads `size` bytes from `reader`, whatever the reads return at a time.
std::string read_exactly(HANDLE reader, std::size_t size) {
  std::string got(size, '\0');
  std::size_t at = 0;
  while (at < size) {
    DWORD n = 0;
    if (!ReadFile(reader, &got[at], static_cast<DWORD>(size - at), &n, nullptr) &&
        GetLastError() != ERROR_MORE_DATA)
      break;
    at += n;
  }
  got.resize(at);
  return got;
}

// The run's one wait over the pipe alone: until it has room (`room`), or its reader left.
capsiphon::engine::woke wait_for(capsiphon::relay::sink& pipe, bool room, int timeout_ms) {
  capsiphon::platform::run_environment environment;
  capsiphon::engine::watch what;
  what.sink = &pipe;
  what.room = room;
  int code = 0;
  return environment.wait(what, timeout_ms, code);
}

// The created pipe's writes: a write that the pipe takes at once is done; one that it
// cannot take says would_block and goes on in the background, and the call after the
// wait, with the same bytes, reports it; the reader gets every byte in order. A reader
// that leaves ends a write under way as reader_gone, and the one wait sees it leave
// while nothing is written.
void created_pipe_writes() {
  using capsiphon::engine::woke;
  using capsiphon::relay::step;
  HANDLE reader = INVALID_HANDLE_VALUE;
  {
    auto pipe = connected_pipe(reader);
    if (pipe == nullptr) return;
    std::string sent(1000 + 70000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    const auto first = pipe->write(sent.data(), 1000);
    check(first.status == step::done && first.count == 1000, "a write that fits is done at once",
          std::string(step_name(first.status)) + " " + std::to_string(first.count));
    const char* rest = sent.data() + 1000;
    const auto full = pipe->write(rest, 70000);
    const auto again = pipe->write(rest, 70000);
    check(full.status == step::would_block && again.status == step::would_block,
          "a write into a full pipe says would_block until the reader reads",
          std::string(step_name(full.status)) + ", then " + step_name(again.status));
    // The pipe's buffer, the write under way and what follows it come out in order.
    std::string got = read_exactly(reader, 1000 + 65536);
    const woke room = wait_for(*pipe, true, 30000);
    const auto finished = pipe->write(rest, 70000);
    std::size_t written = finished.status == step::done ? finished.count : 0;
    const auto tail = pipe->write(rest + written, 70000 - written);
    written += tail.status == step::done ? tail.count : 0;
    got += read_exactly(reader, 1000 + 70000 - got.size());
    check(room == woke::ready && finished.status == step::done && finished.count == 65536 &&
              written == 70000 && got == sent,
          "the write under way ends once read, and the reader gets every byte in order",
          std::string(step_name(finished.status)) + " " + std::to_string(finished.count) + ", " +
              std::to_string(written) + " written, " + std::to_string(got.size()) + " read");
    CloseHandle(reader);
  }
  {
    auto pipe = connected_pipe(reader);
    if (pipe == nullptr) return;
    const std::vector<char> block(100000, 'x');
    const auto fits = pipe->write(block.data(), 1000);
    const auto full = fits.status == step::done ? pipe->write(block.data(), block.size()) : fits;
    CloseHandle(reader);
    const woke seen = wait_for(*pipe, true, 30000);
    const auto ended = pipe->write(block.data(), block.size());
    check(full.status == step::would_block && seen != woke::timed_out &&
              ended.status == step::reader_gone,
          "a reader that leaves ends the write under way: reader_gone",
          std::string(step_name(full.status)) + ", then " + step_name(ended.status));
  }
  {
    auto pipe = connected_pipe(reader);
    if (pipe == nullptr) return;
    const woke quiet = wait_for(*pipe, false, 200);
    CloseHandle(reader);
    const woke left = wait_for(*pipe, false, 30000);
    check(quiet == woke::timed_out && left == woke::reader_gone,
          "with nothing to write, the one wait sees the reader leave",
          std::to_string(static_cast<int>(quiet)) + ", then " +
              std::to_string(static_cast<int>(left)));
  }
}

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

  created_pipe_writes();

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
