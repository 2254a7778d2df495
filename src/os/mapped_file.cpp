#include "os/mapped_file.hpp"

#include <utility>

namespace keelpost::mapping {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      file_(std::exchange(other.file_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    file_ = std::exchange(other.file_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() {
  release();
}

std::string describe(const Error& error) {
  std::string text;
  switch (error.failure) {
    case Failure::Missing:
      text = "it does not exist";
      break;
    case Failure::Link:
      text = "it is a symbolic link";
      break;
    case Failure::NotRegular:
      text = "it is not a regular file";
      break;
    case Failure::Unreadable:
      text = "it cannot be read";
      break;
    case Failure::TooLarge:
      text = "it is too large to map";
      break;
    case Failure::MapFailed:
      text = "it cannot be mapped";
      break;
  }
  if (!error.detail.empty()) text += " (" + error.detail + ")";
  return text;
}

}  // namespace keelpost::mapping
