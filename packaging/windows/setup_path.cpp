// setup-path.exe: adds a folder to the system PATH or takes it out again, for the setup
// program and its uninstaller, which carry it in their temporary folder.
//
//   setup-path add FOLDER      exit 0: added; 1: an entry names it already
//   setup-path remove FOLDER   exit 0: removed; 1: no entry names it
//
// Exit code 2 and one line on standard error when the PATH cannot be read or written.
// The setup program's own strings hold at most 1024 characters, and a PATH is often
// longer: this program reads and writes it whole, so that no other entry is lost.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

#include "path_entry.h"

namespace {

constexpr wchar_t environment_key[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr wchar_t path_value[] = L"Path";

int fail(const char* what, LSTATUS status) {
  char text[512] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, status, 0,
                 text, sizeof text, nullptr);
  std::fprintf(stderr, "cannot %s the system PATH: %s\n", what, text);
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool add = argc == 3 && std::wcscmp(argv[1], L"add") == 0;
  bool remove = argc == 3 && std::wcscmp(argv[1], L"remove") == 0;
  if ((!add && !remove) || argv[2][0] == L'\0') {
    std::fprintf(stderr, "usage: setup-path add|remove FOLDER\n");
    return 2;
  }
  std::wstring folder = argv[2];

  HKEY key;
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, environment_key, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) return fail("open", status);

  // The value keeps its type: REG_EXPAND_SZ, as Windows has it, so that %SystemRoot%
  // and the like in other entries still expand. A missing value is an empty PATH.
  DWORD type = REG_EXPAND_SZ;
  std::wstring path;
  DWORD size = 0;
  status = RegQueryValueExW(key, path_value, nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    path.resize(size / sizeof(wchar_t) + 1);
    status = RegQueryValueExW(key, path_value, nullptr, &type, reinterpret_cast<BYTE*>(path.data()),
                              &size);
    path.resize(wcsnlen(path.data(), size / sizeof(wchar_t)));
  } else if (status == ERROR_FILE_NOT_FOUND) {
    status = ERROR_SUCCESS;
  }
  if (status != ERROR_SUCCESS) {
    RegCloseKey(key);
    return fail("read", status);
  }

  std::optional<std::wstring> changed = add ? capsiphon::setup::path_with_entry(path, folder)
                                            : capsiphon::setup::path_without_entry(path, folder);
  if (!changed) {
    RegCloseKey(key);
    return 1;
  }
  status = RegSetValueExW(key, path_value, 0, type == REG_SZ ? REG_SZ : REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(changed->c_str()),
                          static_cast<DWORD>((changed->size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return fail("write", status);

  // Programs started from now on (a new console) see the new PATH.
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, 5000, nullptr);
  return 0;
}
