// The hash of a body as a transfer hands it over, taken on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "sign/minisign.hpp"

namespace keelpost::sign {

// BLAKE2b-512 of a body handed over in pieces, computed on a thread of its own so that it
// overlaps the transfer: each piece is copied once into one of a few large blocks, and a full
// block goes to the hashing thread while the transfer fills the next.
class HashingThread {
 public:
  // Blocks of `block_size` bytes; with none (0), every piece is hashed as it is added.
  explicit HashingThread(std::size_t block_size);
  ~HashingThread();
  HashingThread(const HashingThread&) = delete;
  HashingThread& operator=(const HashingThread&) = delete;

  void add(std::span<const char> bytes);
  // The hash of everything added; nothing may be added afterwards.
  Digest finish();

 private:
  // Enough for the transfer to fill one block while the hashing thread takes another, with room
  // for one burst of either: more would only hold memory.
  static constexpr std::size_t kBlocks = 4;

  void hand_over();  // queues the block being filled
  void work();

  Blake2b512 hash_;
  std::vector<std::vector<char>> blocks_;
  std::size_t filling_ = 0;  // the block the transfer fills, at blocks_[filling_]
  std::size_t filled_ = 0;   // how much of it

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t queued_ = 0;  // blocks handed over and not yet hashed, from first_queued_ on
  std::size_t first_queued_ = 0;
  std::vector<std::size_t> lengths_;
  bool closing_ = false;
  std::thread worker_;  // absent when no thread could be started: the hash is taken inline
};

}  // namespace keelpost::sign
