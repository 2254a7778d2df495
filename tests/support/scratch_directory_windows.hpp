// The Windows fixture for unit tests that need files: a fresh directory of the test's own, with
// a non-ASCII name so that every call made in it also proves the UTF-16 conversion, removed with
// everything in it afterwards.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "text/utf16_windows.hpp"

namespace keelpost::testing {

class WindowsScratchDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           (L"keelpost-test-\u00e9\u043a-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // A test may have made the directory its current one, which would keep it from going.
    SetCurrentDirectoryW(std::filesystem::temp_directory_path().c_str());
    std::filesystem::remove_all(dir_);
  }

  // The UTF-8 name that the program would pass.
  std::string at(const wchar_t* name) const { return utf16::to_utf8((dir_ / name).wstring()); }
  void write(const wchar_t* name, const std::string& content) const {
    const HANDLE h = CreateFileW((dir_ / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(h);
  }
  // Makes `link` a symbolic link to `target`, both in the directory; why not, when this system
  // cannot (no privilege to, or Wine 8, which reports success without making one).
  std::optional<std::string> symbolic_link(const wchar_t* link, const wchar_t* target) const {
    const std::wstring from = (dir_ / link).wstring();
    const std::wstring to = (dir_ / target).wstring();
    if (CreateSymbolicLinkW(from.c_str(), to.c_str(), 0) == 0 &&
        CreateSymbolicLinkW(from.c_str(), to.c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
      return "symbolic links cannot be created here (error " + std::to_string(GetLastError()) +
             ")";
    }
    if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return "CreateSymbolicLinkW succeeded but no link exists (a Wine stub)";
    }
    return std::nullopt;
  }

  std::filesystem::path dir_;
};

}  // namespace keelpost::testing
