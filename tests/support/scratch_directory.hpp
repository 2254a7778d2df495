// A fixture for unit tests that need files: a fresh directory of the test's own under the
// system's temporary directory, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace keelpost::testing {

class ScratchDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("keelpost-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A name in the directory.
  std::string at(const char* name) const { return (dir_ / name).string(); }
  void write(const char* name, const std::string& content) const {
    std::ofstream(at(name), std::ios::binary) << content;
  }
  // What the file holds; nothing when it cannot be read.
  std::optional<std::string> content(const char* name) const {
    std::ifstream in(at(name), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

}  // namespace keelpost::testing
