// Win32 side of the capture's files and of standard output as the capture's sink.
#include "platform/capture_file.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "platform/win32/interrupt.h"
#include "platform/win32/winapi.h"

namespace capsiphon::capture_file {
namespace {

// The most bytes one WriteFile is given.
constexpr std::size_t largest_write = 1 << 20;

// Puts captures on disk or into standard output through Win32 calls. win32_disk opens, deletes and
// lists files by path and hands each opened one to a win32_file, which owns the handle until it is
// destroyed. standard_output instead takes over the process's own output handle, and from then on
// console text goes to standard error so that it cannot mix with the capture. Failures on files
// come back as false or null with the system's text in `why`; writes to standard output give a
// relay::io_result.
class win32_file : public file_output::open_file {
 public:
  explicit win32_file(HANDLE file) : file_(file) {}
  ~win32_file() override { CloseHandle(file_); }

  // Writes everything or fails; after a failure, earlier parts may already be in the file. 2.5 MiB
  // goes out as parts of 1, 1 and 0.5 MiB, and a size of 0 succeeds without a call.
  bool write(const char* data, std::size_t size, std::string& why) override {
    while (size > 0) {
      DWORD written = 0;
      const DWORD part = static_cast<DWORD>(std::min(size, largest_write));
      // A write that succeeds but takes nothing counts as a failure, since the loop would
      // otherwise never end.
      if (!WriteFile(file_, data, part, &written, nullptr) || written == 0) {
        why = win32::error_text(GetLastError());
        return false;
      }
      data += written;
      size -= written;
    }
    return true;
  }

  bool sync(std::string& why) override {
    if (FlushFileBuffers(file_)) return true;
    why = win32::error_text(GetLastError());
    return false;
  }

  bool truncate(std::uint64_t size, std::string& why) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts at the file pointer, so the pointer has to move first. It stays at the new
    // end, where the next write continues.
    if (SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) && SetEndOfFile(file_)) return true;
    why = win32::error_text(GetLastError());
    return false;
  }

  // Through the handle: whatever the path names by now, it is this file that goes.
  void discard() override {
    FILE_DISPOSITION_INFO remove{};
    // The mark needs the DELETE access that create() asks for, and the file goes once its last
    // handle is closed.
    remove.DeleteFile = TRUE;
    SetFileInformationByHandle(file_, FileDispositionInfo, &remove, sizeof remove);
  }

 private:
  HANDLE file_;
};

class win32_disk : public file_output::file_system {
 public:
  // Tries CREATE_NEW first, so that finding out whether the file exists and making it are one
  // step. `existed` is set even when the file is then left alone because `replace` is false.
  std::unique_ptr<file_output::open_file> create(const std::string& path, bool replace,
                                                 bool& existed, std::string& why) override {
    const std::wstring wide = win32::wide_text(path);
    // Others may read the file while it grows, and delete it (a ring's oldest file).
    const auto open = [&](DWORD how) {
      return CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    existed = false;
    HANDLE file = open(CREATE_NEW);
    DWORD code = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      existed = true;
      if (replace) {
        // Empties the file that is there; if it has vanished since the first try, this fails
        // rather than making a new one.
        file = open(TRUNCATE_EXISTING);
        code = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      }
    }
    if (file == INVALID_HANDLE_VALUE) {
      why = win32::error_text(code);
      return nullptr;
    }
    // A path can also name a device, which opens like a file, so the opened handle is asked and
    // not the path.
    if (GetFileType(file) != FILE_TYPE_DISK) {
      why = "it is not a regular file";
      CloseHandle(file);
      return nullptr;
    }
    return std::make_unique<win32_file>(file);
  }

  bool remove(const std::string& path, std::string& why) override {
    if (DeleteFileW(win32::wide_text(path).c_str())) return true;
    const DWORD code = GetLastError();
    // A file that is already gone counts as removed.
    if (code == ERROR_FILE_NOT_FOUND) return true;
    why = win32::error_text(code);
    return false;
  }

  bool list(const std::string& folder, std::vector<std::string>& names, std::string& why) override {
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileW(win32::wide_text((folder.empty() ? "." : folder) + "\\*").c_str(), &found);
    names.clear();
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) return true;
      why = win32::error_text(code);
      return false;
    }
    do {
      // Names come without their folder, and subfolders are among them, "." and ".." included.
      names.push_back(win32::utf8_text(found.cFileName));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
  }

  // Counts from the system's start, so setting the clock does not shift it.
  std::uint64_t now_ms() override { return GetTickCount64(); }

  std::tm local_time() override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::tm out{};
    // std::tm counts years from 1900 and months from 0: March 2025 becomes 125 and 2. The weekday,
    // the day of the year and the daylight saving flag stay 0.
    out.tm_year = now.wYear - 1900;
    out.tm_mon = now.wMonth - 1;
    out.tm_mday = now.wDay;
    out.tm_hour = now.wHour;
    out.tm_min = now.wMinute;
    out.tm_sec = now.wSecond;
    return out;
  }
};

}  // namespace

std::unique_ptr<file_output::file_system> local_disk() { return std::make_unique<win32_disk>(); }

// ---- standard output -------------------------------------------------------------------

struct standard_output::state {
  int fd = -1;  // the C runtime's descriptor of the capture's handle
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD code = 0;
};

standard_output::standard_output() : state_(std::make_unique<state>()) {}

standard_output::~standard_output() {
  // Closing the descriptor closes the handle under it too, so `handle` is never closed by itself.
  if (state_->fd >= 0) _close(state_->fd);
}

// Refuses a closed output or a console before anything is changed. After success the process's
// standard output stays redirected, even once the object has gone.
std::unique_ptr<standard_output> standard_output::take(std::string& why) {
  HANDLE original = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (original == nullptr || original == INVALID_HANDLE_VALUE) {
    why = "standard output is closed";
    return nullptr;
  }
  // GetConsoleMode succeeds only on a console's handle, so files and pipes pass.
  if (GetConsoleMode(original, &mode)) {
    why =
        "standard output is a console: -w - writes the capture into a pipe (| wireshark -k -i "
        "-) or a file";
    return nullptr;
  }
  std::unique_ptr<standard_output> out(new standard_output());
  state& s = *out->state_;
  // The duplicate has to exist before descriptor 1 is redirected, as it is what keeps the
  // capture's file or pipe open.
  s.fd = _dup(1);
  if (s.fd < 0) {
    why = "cannot take standard output";
    return nullptr;
  }
  // The capture's bytes go out as they are: no LF becomes CR LF.
  _setmode(s.fd, _O_BINARY);
  s.handle = reinterpret_cast<HANDLE>(_get_osfhandle(s.fd));
  // The console's text from now on goes where standard error goes, through the C runtime
  // (descriptor 1) and through the system's handle (the console writer's thread).
  _dup2(2, 1);
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  return out;
}

// Makes at most one WriteFile of up to 1 MiB, so the count returned can be less than `size` and
// the caller has to offer the rest again.
relay::io_result standard_output::write(const char* data, std::size_t size) {
  state& s = *state_;
  DWORD written = 0;
  BOOL ok = FALSE;
  {
    // An interrupt cancels a write that waits for a reader who does not read.
    win32::interruptible_call call(win32::cancel_run_thread_io, nullptr);
    // An interrupt that came before the call was set up starts no write.
    if (call.interrupted()) return {relay::step::interrupted, 0};
    ok = WriteFile(s.handle, data, static_cast<DWORD>(std::min(size, largest_write)), &written,
                   nullptr);
  }
  if (ok) {
    bytes_ += written;
    return {relay::step::done, written};
  }
  const DWORD error = GetLastError();
  // The error that a cancelled write ends with, so it is told as an interrupt and not as a
  // failure.
  if (error == ERROR_OPERATION_ABORTED) return {relay::step::interrupted, 0};
  if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)
    return {relay::step::reader_gone, 0};
  // Kept for error(), which turns it into text later.
  s.code = error;
  return {relay::step::failed, 0, relay::side::sink, static_cast<int>(error)};
}

std::string standard_output::error() const {
  return "cannot write to standard output: " + win32::error_text(state_->code);
}

// There is no descriptor to poll, so a wait over this sink has to use another way.
int standard_output::descriptor() const { return -1; }

}  // namespace capsiphon::capture_file
