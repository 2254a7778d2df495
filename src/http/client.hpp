// The HTTP client: one request per client, put on the wire over libcurl by a runtime worker;
// the response head and the body chunks reach the calling thread through a bounded hand-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "http/error.hpp"

namespace keelpost::http {

// What a client enforces; the program passes its own, tests may pass others.
struct Limits {
  // How long a request may go without progress (the connection not made, no byte of the answer)
  // before it fails with ErrorKind::Stalled. Time spent waiting for the caller to take the body
  // is not counted.
  std::chrono::seconds stall{0};
  // Redirects followed for one request; one more fails it with ErrorKind::TooManyRedirects.
  int redirects = 0;
  // The longest URL sent; a longer one fails the request with ErrorKind::RequestTooLarge.
  std::size_t longest_url = 0;
  // What the client takes of a body before it waits for the caller to take it.
  std::size_t chunk_capacity = 0;
};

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
    std::optional<Error> error;  // Error: what happened
  };

  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // Waits for the next chunk, an error (the connection broke, the server went silent, or the
  // body ended before its declared length), or the end. A body that was moved from has no
  // transfer left and reports an error: nothing can tell whether its bytes were complete.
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
  // The value of the response's first header named `name` (in any case), if it has one.
  std::optional<std::string> header(std::string_view name) const;

  Body into_body() &&;

 private:
  friend class Client;
  explicit Response(std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Transfer> transfer_;
};

// A client with default settings; it serves one request and is released right after it.
class Client {
 public:
  // A client that cannot be built answers its request with ErrorKind::ClientNotBuilt.
  explicit Client(const Limits& limits);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, following redirects, and waits for the final response head. Without a
  // response, the error says why: an invalid URL, a failed connection, handshake or proxy
  // tunnel, a refused redirect, too many redirects, a connection that broke or went silent.
  Expected<Response, Error> send(Method method, std::string_view url,
                                 const std::vector<Header>& headers = {});

  // Limits the whole of the requests sent from now on (every redirect, the head and the body)
  // to `limit` from the start of send(), however steadily bytes arrive; past it the request or
  // its body fails with ErrorKind::TimeLimitReached. Without it, only the stall limit applies.
  void limit_time(std::chrono::seconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace keelpost::http
