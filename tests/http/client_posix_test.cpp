// The HTTP client's values at its edges, against a one-answer server on loopback.
#include "http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "os/runtime.hpp"

namespace keelpost::http {
namespace {

// Accepts one connection on 127.0.0.1, reads the request head and sends `answer`: at once, or
// from byte `trickle_from` on one byte every `pause`, until the client goes away.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer, std::size_t trickle_from = std::string::npos,
                           std::chrono::milliseconds pause = {})
      : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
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
    thread_ = std::thread([this, answer = std::move(answer), trickle_from, pause] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string_view at_once = std::string_view(answer).substr(0, trickle_from);
      if (::send(connection, at_once.data(), at_once.size(), MSG_NOSIGNAL) < 0) {
        ADD_FAILURE() << "send";
      }
      for (std::size_t at = at_once.size(); at < answer.size(); ++at) {
        std::this_thread::sleep_for(pause);
        if (::send(connection, &answer[at], 1, MSG_NOSIGNAL) != 1) break;  // the client left
      }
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

// The program's own limits, as far as these tests reach them.
const Limits kLimits{std::chrono::seconds(300), 9, 1000 * 1000, 256 * 1024};

class ClientTest : public ::testing::Test {
 protected:
  // Whatever proxy the environment names, loopback is reached directly.
  static void SetUpTestSuite() { ::setenv("NO_PROXY", "*", 1); }
};

TEST_F(ClientTest, MovedFromBodyReportsAnErrorNeverTheEnd) {
  OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  runtime::Runtime runtime(1);
  {
    Client client(kLimits);
    auto response = client.send(Method::Get, server.url());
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

// A time limit holds however steadily bytes arrive: in the head, or in the body.
TEST_F(ClientTest, ATimeLimitCutsATrickledAnswer) {
  using namespace std::chrono_literals;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string answer = head + std::string(100, 'x');
  runtime::Runtime runtime(1);
  for (const std::size_t trickle_from : {std::size_t{5}, head.size()}) {
    SCOPED_TRACE(trickle_from);
    OneAnswerServer server(answer, trickle_from, 50ms);
    const auto started = std::chrono::steady_clock::now();
    Client client(kLimits);
    client.limit_time(1s);
    auto response = client.send(Method::Get, server.url());
    std::optional<Error> failure;
    if (!response) {
      failure = response.error();
    } else {
      Body body = std::move(*response).into_body();
      for (Body::Item item = body.next(); !failure && item.kind != Body::Kind::End;
           item = body.next()) {
        if (item.kind == Body::Kind::Error) failure = item.error;
      }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, ErrorKind::TimeLimitReached);
    EXPECT_EQ(describe(*failure),
              "the answer did not arrive whole within the time allowed (1 second)");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 4s);  // the whole answer would take over 5 s
  }
  runtime.shutdown();
}

TEST_F(ClientTest, WithoutARuntimeTheClientIsNotBuilt) {
  Client client(kLimits);
  const auto response = client.send(Method::Get, "http://127.0.0.1:9/");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::ClientNotBuilt);
}

}  // namespace
}  // namespace keelpost::http
