// Win32 side of the install location: the executable's own path and the installer's
// uninstall entry in the registry.
#include "platform/install_location.h"

#include "platform/win32/winapi.h"

namespace capsiphon::install_location {
namespace {

constexpr char uninstall_key[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\capsiphon";

// UTF-16 to UTF-8.
std::string narrow(const wchar_t* text, int size) {
  // The first call only measures. With an explicit `size` no terminator is counted or written, so
  // `out` holds just the text.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  const int chars =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(chars > 0 ? chars : 0), L'\0');
  if (chars > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), chars);
  return out;
}

}  // namespace

std::string program_folder() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
  // A path that does not fit is cut and the buffer's full length, 32768, comes back, so that value
  // counts as failure too.
  if (n == 0 || n >= sizeof path / sizeof path[0]) return "";
  const std::string program = narrow(path, static_cast<int>(n));
  // The separator itself is dropped: "C:\Tools\capsiphon.exe" gives "C:\Tools".
  const std::size_t slash = program.find_last_of("\\/");
  return slash == std::string::npos ? "" : program.substr(0, slash);
}

// The 64-bit view is asked first and the first non-empty value wins; nullopt when neither view has
// one.
std::optional<std::string> registered_folder() {
  // The installer may be a 64-bit or a 32-bit program, and writes into its own view.
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, uninstall_key, 0, KEY_QUERY_VALUE | view, &key) !=
        ERROR_SUCCESS)
      continue;
    wchar_t value[4096];
    // In bytes, not characters: a value over 8190 bytes fails with ERROR_MORE_DATA and this view
    // is passed over.
    DWORD size = sizeof value - sizeof value[0];
    DWORD type = 0;
    const LONG got = RegQueryValueExW(key, L"InstallLocation", nullptr, &type,
                                      reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (got != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    // Registry strings may be stored with or without their terminator, and `size` counts it:
    // "C:\App" with one is 14 bytes, 7 units, trimmed to 6.
    int chars = static_cast<int>(size / sizeof value[0]);
    while (chars > 0 && value[chars - 1] == L'\0') --chars;
    if (chars > 0) return narrow(value, chars);
  }
  return std::nullopt;
}

// Judged from the attributes alone, without opening the file; a missing path or a directory gives
// false.
bool readable(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace capsiphon::install_location
