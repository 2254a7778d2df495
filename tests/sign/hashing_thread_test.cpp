#include "sign/hashing_thread.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixtures.hpp"

namespace keelpost::sign {
namespace {

Digest whole(const std::string& body) {
  Blake2b512 hash;
  hash.update(body);
  return hash.finish();
}

// The program's block size, which the pieces below are chosen around.
constexpr std::size_t kBlock = 256 * 1024;

// Pieces of every size the transfer may hand over, across the hasher's block boundaries and
// with more blocks than it keeps, so that the transfer has to wait for the hashing thread.
TEST(HashingThread, HashesWhatIsAddedInOrder) {
  std::mt19937 random(20);
  std::string body(9 * 1024 * 1024 + 123, '\0');
  for (char& c : body) c = static_cast<char>(random());
  for (std::size_t largest : {std::size_t{1}, std::size_t{16 * 1024}, std::size_t{3 << 20}}) {
    SCOPED_TRACE(largest);
    HashingThread hasher(kBlock);
    std::size_t at = 0;
    const std::string& text = largest == 1 ? body.substr(0, 300000) : body;
    while (at < text.size()) {
      std::size_t size = std::min<std::size_t>(random() % largest + 1, text.size() - at);
      hasher.add(std::span<const char>(text.data() + at, size));
      at += size;
    }
    EXPECT_EQ(hasher.finish(), whole(text));
  }
  EXPECT_EQ(HashingThread(kBlock).finish(), whole(""));
  // Without blocks, each piece is hashed as it is added.
  HashingThread unblocked(0);
  unblocked.add(std::span<const char>(body.data(), 1000));
  unblocked.add(std::span<const char>(body.data() + 1000, 2000));
  EXPECT_EQ(unblocked.finish(), whole(body.substr(0, 3000)));
}

}  // namespace
}  // namespace keelpost::sign
