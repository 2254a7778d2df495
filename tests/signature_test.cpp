#include "signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace keelpost {
namespace {

// The name a signature must carry is the one the URL serves the file under, as the URL parser
// reads the path, then percent-decoded.
TEST(ServedName, IsTheLastPathSegmentDecoded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://updates.example/quorlan-2.4-latest.jar", "quorlan-2.4-latest.jar"},
      {"https://updates.example/sync.cmd", "sync.cmd"},
      {"https://updates.example/quorlan-2%204-latest.jar", "quorlan-2 4-latest.jar"},
      {"https://updates.example/quorlan-a%2Fb-latest.jar", "quorlan-a/b-latest.jar"},
      {"https://updates.example/quorlan-a/b-latest.jar", "b-latest.jar"},
      {"https://updates.example/quorlan-a\\b-latest.jar", "b-latest.jar"},
      {"https://updates.example/quorlan-x?y-latest.jar", "quorlan-x"},
      {"https://updates.example/quorlan-x#y-latest.jar", "quorlan-x"},
      {"https://updates.example/quorlan-%zz-%4-latest.jar%", "quorlan-%zz-%4-latest.jar%"},
      {"https://updates.example/quorlan-../x.jar", "x.jar"},
      {"https://updates.example/quorlan-\xC3\xA9-latest.jar", "quorlan-\xC3\xA9-latest.jar"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(served_name(url), name) << url;
}

}  // namespace
}  // namespace keelpost
