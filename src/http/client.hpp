// The HTTP client: one request per client, put on the wire over libcurl by a runtime worker;
// the response head and the body chunks reach the calling thread through a bounded hand-off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keelpost::http {

struct Header {
  std::string name;
  std::string value;
};

enum class Method { Get, Head };

struct Transfer;  // the state shared with the worker that runs one transfer

// The response body as a stream of chunks. Releasing it before the end stops the transfer
// and frees the connection.
class Body {
 public:
  enum class Kind { Data, Error, End };
  struct Item {
    Kind kind;
    // Data: the chunk's bytes, valid until the next call of next() or the body's release.
    std::span<const char> data;
  };

  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // Waits for the next chunk, an error (the connection broke, or the body ended before its
  // declared length), or the end.
  Item next();

 private:
  friend class Response;
  explicit Body(std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Transfer> transfer_;
};

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // The exact body length that the response declares (Content-Length), if it declares one.
  std::optional<std::uint64_t> content_length() const;
  // Header values by case-insensitive name, in arrival order.
  std::vector<std::string> header(std::string_view name) const;

  Body into_body() &&;

 private:
  friend class Client;
  explicit Response(std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Transfer> transfer_;
};

// A client with default settings; it serves one request and is released right after it.
class Client {
 public:
  // Throws Stop when the client cannot be built.
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, following redirects, and waits for the final response head.
  // Returns nothing when no response was obtained: an invalid URL, a failed connection or
  // handshake, a refused redirect, too many redirects.
  std::optional<Response> send(Method method, std::string_view url,
                               const std::vector<Header>& headers = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace keelpost::http
