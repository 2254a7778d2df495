// The per-user Internet Settings read from the registry. HKEY_CURRENT_USER is redirected to a
// scratch key for the test, so the user's real settings are neither read nor touched.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "http/proxy.hpp"

namespace keelpost::http::proxy {
namespace {

constexpr const wchar_t* kSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_name_ = L"Software\\keelpost-test-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, scratch_name_.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &scratch_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, scratch_), ERROR_SUCCESS);
  }
  void TearDown() override {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(scratch_);
    RegDeleteTreeW(HKEY_CURRENT_USER, scratch_name_.c_str());
  }
  HKEY settings() {
    HKEY key = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(scratch_, kSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    return key;
  }
  void set_dword(const wchar_t* name, DWORD value) {
    const HKEY key = settings();
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  void set_string(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    const HKEY key = settings();
    RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  std::wstring scratch_name_;
  HKEY scratch_ = nullptr;
};

TEST_F(RegistryTest, NoKeyMeansNoProxy) {
  EXPECT_EQ(read_system_proxy_server(), std::nullopt);
}

TEST_F(RegistryTest, ProxyServerOnlyWhenProxyEnableIsOne) {
  set_string(L"ProxyServer", L"proxy.corp:8080");
  EXPECT_EQ(read_system_proxy_server(), std::nullopt);  // ProxyEnable missing
  set_dword(L"ProxyEnable", 0);
  EXPECT_EQ(read_system_proxy_server(), std::nullopt);
  set_dword(L"ProxyEnable", 2);
  EXPECT_EQ(read_system_proxy_server(), std::nullopt);
  set_string(L"ProxyEnable", L"1");  // not a DWORD
  EXPECT_EQ(read_system_proxy_server(), std::nullopt);
  set_dword(L"ProxyEnable", 1);
  EXPECT_EQ(read_system_proxy_server(), "proxy.corp:8080");
}

TEST_F(RegistryTest, EnabledWithoutProxyServerMeansNoProxy) {
  set_dword(L"ProxyEnable", 1);
  EXPECT_EQ(read_system_proxy_server(), std::nullopt);
}

TEST_F(RegistryTest, SchemePairsReachTheResolutionAndTheBypassListIsNotRead) {
  set_dword(L"ProxyEnable", 1);
  set_string(L"ProxyServer", L"http=h.corp:3128;https=s.corp:3129;ftp=f.corp:21");
  set_string(L"ProxyOverride", L"<local>;updates.orvane.example");
  const auto value = read_system_proxy_server();
  EXPECT_EQ(value, "http=h.corp:3128;https=s.corp:3129;ftp=f.corp:21");
  const Settings expected{"http://h.corp:3128", "http://s.corp:3129"};
  EXPECT_EQ(resolve({}, value), expected);
  // The environment, when it names a proxy, wins over the registry entirely.
  const Settings from_env{std::nullopt, "http://env.corp:80"};
  EXPECT_EQ(resolve({{"HTTPS_PROXY", "env.corp:80"}}, value), from_env);
}

TEST_F(RegistryTest, NonAsciiAndExpandableValuesArriveAsUtf8) {
  set_dword(L"ProxyEnable", 1);
  set_string(L"ProxyServer", L"pr\u00f6xy.corp:8080", REG_EXPAND_SZ);
  EXPECT_EQ(read_system_proxy_server(), "pr\xc3\xb6xy.corp:8080");
}

// An unpaired surrogate reaches the rules as the converter writes it, which no address parses
// from, while the valid entries around it still count.
TEST_F(RegistryTest, AValueThatIsNotUtf16KeepsItsValidEntries) {
  set_dword(L"ProxyEnable", 1);
  set_string(L"ProxyServer",
             L"http=h.corp:3128;https=s" + std::wstring(1, wchar_t{0xD800}) + L".corp:3129");
  const auto value = read_system_proxy_server();
  EXPECT_EQ(value, "http=h.corp:3128;https=s\xED\xA0\x80.corp:3129");
  const Settings expected{"http://h.corp:3128", std::nullopt};
  EXPECT_EQ(resolve({}, value), expected);
}

}  // namespace
}  // namespace keelpost::http::proxy
