// The HTTP client's values at its edges, against a one-answer server on loopback.
#include "http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "os/runtime.hpp"

namespace keelpost::http {
namespace {

// Accepts one connection on 127.0.0.1, reads the request head and sends `answer`.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listening socket on loopback";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      if (::write(connection, answer.data(), answer.size()) < 0) ADD_FAILURE() << "write";
      ::close(connection);
    });
  }
  ~OneAnswerServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that nobody answered
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_;
  unsigned port_ = 0;
  std::thread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Whatever proxy the environment names, loopback is reached directly.
  static void SetUpTestSuite() { ::setenv("NO_PROXY", "*", 1); }
};

TEST_F(ClientTest, MovedFromBodyReportsAnErrorNeverTheEnd) {
  OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  runtime::Runtime runtime(1);
  {
    Client client;
    Result<Response> response = client.send(Method::Get, server.url());
    ASSERT_TRUE(response) << describe(response.error());
    Body body = std::move(*response).into_body();
    Body taken = std::move(body);
    // A caller that read on from the moved-from body must not take it for a complete one.
    const Body::Item left = body.next();  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(left.kind, Body::Kind::Error);
    EXPECT_TRUE(left.error);

    const Body::Item data = taken.next();
    ASSERT_EQ(data.kind, Body::Kind::Data);
    EXPECT_EQ(std::string_view(data.data.data(), data.data.size()), "hello");
    EXPECT_EQ(taken.next().kind, Body::Kind::End);
  }
  runtime.shutdown();
}

TEST_F(ClientTest, WithoutARuntimeTheClientIsNotBuilt) {
  Client client;
  const Result<Response> response = client.send(Method::Get, "http://127.0.0.1:9/");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::ClientNotBuilt);
}

}  // namespace
}  // namespace keelpost::http
