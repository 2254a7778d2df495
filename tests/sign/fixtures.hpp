// The vectors made with minisign in tests/data/minisign (their README says how), read whole; and
// libsodium started before any test, as the program starts it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "sign/minisign.hpp"

namespace keelpost::sign::fixtures {

class LibsodiumStarted : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(initialise()); }
};
inline ::testing::Environment* const kLibsodium =
    ::testing::AddGlobalTestEnvironment(new LibsodiumStarted);

// The file's bytes; a missing or unreadable file fails the test that asks for it.
inline std::string read(const std::string& name) {
  std::string path = std::string(KEELPOST_SIGN_TEST_DATA) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The nth line (from 0) of a file, without its line end.
inline std::string line(const std::string& name, int n) {
  std::string text = read(name);
  std::size_t start = 0;
  for (int i = 0; i < n && start != std::string::npos; ++i) {
    start = text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return {};
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace keelpost::sign::fixtures
