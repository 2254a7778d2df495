// A value, or what stands in for it when it could not be had: the one way the program's code
// says "this, or why not". It is the part of C++23's std::expected that we use, under the same
// member names, so that it can become an alias of std::expected once every compiler we build
// with ships it (g++ 12 does only in C++23 mode, clang 14 with libstdc++ not at all).
//
// The error is always marked as one: an Expected<std::string, std::string> built from a string
// holds the value, one built from Unexpected(string) the reason, and nobody reads them by index.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace keelpost {

// An error on its way into an Expected.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}

  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T>
  requires(std::is_constructible_v<T, U> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>) Expected(U&& value)
      : content_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <typename G>
  requires std::is_constructible_v<E, G> Expected(Unexpected<G> error)
      : content_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const noexcept { return content_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The value; reading it from an error throws std::bad_variant_access.
  T& value() & { return std::get<0>(content_); }
  const T& value() const& { return std::get<0>(content_); }
  T&& value() && { return std::get<0>(std::move(content_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // Equal to a value when it holds one equal to it.
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected>)
  friend bool operator==(const Expected& expected, const U& value) {
    return expected.has_value() && *expected == value;
  }

  // The error; reading it from a value throws std::bad_variant_access.
  E& error() & { return std::get<1>(content_); }
  const E& error() const& { return std::get<1>(content_); }
  E&& error() && { return std::get<1>(std::move(content_)); }

 private:
  std::variant<T, E> content_;
};

// Success without a value, or the error.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <typename G>
  requires std::is_constructible_v<E, G> Expected(Unexpected<G> error)
      : error_(std::move(error).error()) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  E& error() & { return error_.value(); }
  const E& error() const& { return error_.value(); }
  E&& error() && { return std::move(error_).value(); }

 private:
  std::optional<E> error_;
};

}  // namespace keelpost
