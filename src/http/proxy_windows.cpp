// The per-user Internet Settings of Windows, read from the registry.
#include <windows.h>

#include <string>

#include "http/proxy.hpp"
#include "text/utf16_windows.hpp"

namespace keelpost::http::proxy {
namespace {

constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

}  // namespace

std::optional<std::string> read_system_proxy_server() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  DWORD type = 0;
  DWORD enable = 0;
  DWORD size = sizeof(enable);
  if (RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable),
                       &size) == ERROR_SUCCESS &&
      type == REG_DWORD && enable == 1) {
    DWORD bytes = 0;
    if (RegQueryValueExW(key, L"ProxyServer", nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
      if (RegQueryValueExW(key, L"ProxyServer", nullptr, &type,
                           reinterpret_cast<BYTE*>(value.data()), &bytes) == ERROR_SUCCESS) {
        value.resize(wcsnlen(value.c_str(), bytes / sizeof(wchar_t)));
        // A value that is not valid UTF-16 keeps its valid entries; an invalid one fails to
        // parse as an address where it is read, like any other bad address.
        result = utf16::to_utf8(value);
      }
    }
  }
  RegCloseKey(key);
  return result;
}

}  // namespace keelpost::http::proxy
