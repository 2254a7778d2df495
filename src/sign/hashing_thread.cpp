#include "sign/hashing_thread.hpp"

#include <algorithm>
#include <exception>

namespace keelpost::sign {

HashingThread::HashingThread(std::size_t block_size) {
  if (block_size == 0) return;
  try {
    blocks_.assign(kBlocks, std::vector<char>(block_size));
    lengths_.assign(kBlocks, 0);
    worker_ = std::thread([this] { work(); });
  } catch (const std::exception&) {
    blocks_.clear();  // no thread or no memory for the blocks: hashed inline, as it comes
  }
}

HashingThread::~HashingThread() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void HashingThread::add(std::span<const char> bytes) {
  if (!worker_.joinable()) {
    hash_.update(bytes);
    return;
  }
  while (!bytes.empty()) {
    std::vector<char>& block = blocks_[filling_];
    std::size_t taken = std::min(bytes.size(), block.size() - filled_);
    std::copy_n(bytes.data(), taken, block.data() + filled_);
    filled_ += taken;
    bytes = bytes.subspan(taken);
    if (filled_ == block.size()) hand_over();
  }
}

void HashingThread::hand_over() {
  std::unique_lock lock(mutex_);
  lengths_[filling_] = filled_;
  ++queued_;
  filling_ = (filling_ + 1) % kBlocks;
  filled_ = 0;
  changed_.notify_all();
  // The next block to fill must be one that the hashing thread is done with.
  changed_.wait(lock, [this] { return queued_ < kBlocks; });
}

void HashingThread::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return queued_ > 0 || closing_; });
    if (queued_ == 0) return;  // closing, and everything handed over is hashed
    const std::size_t index = first_queued_;
    lock.unlock();
    hash_.update(std::span<const char>(blocks_[index].data(), lengths_[index]));
    lock.lock();
    first_queued_ = (first_queued_ + 1) % kBlocks;
    --queued_;
    changed_.notify_all();
  }
}

Digest HashingThread::finish() {
  if (worker_.joinable()) {
    if (filled_ > 0) hand_over();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  return hash_.finish();
}

}  // namespace keelpost::sign
