#include "http/proxy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keelpost::http::proxy {
namespace {

using Opt = std::optional<std::string>;

TEST(ProxyAddress, NormalFormOrNothing) {
  struct Case {
    const char* value;
    Opt expected;
  };
  const std::vector<Case> cases = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},  // no scheme: an http proxy
      {"http://proxy.corp:3128/", "http://proxy.corp:3128"},
      {"HTTP://Proxy.Corp:3128", "http://proxy.corp:3128"},
      {"http://proxy.corp", "http://proxy.corp:80"},
      {"https://proxy.corp", "https://proxy.corp:443"},
      {"socks5h://10.0.0.1", "socks5h://10.0.0.1:1080"},
      {"socks5://[::1]:9050", "socks5://[::1]:9050"},
      {"user:p%40ss@proxy.corp:8080", "http://user:p%40ss@proxy.corp:8080"},
      {"", std::nullopt},
      {"http://", std::nullopt},
      {"ftp://proxy.corp:21", std::nullopt},
      {"http://pro xy:80", std::nullopt},
      {"proxy.corp:99999", std::nullopt},
      {"proxy.corp:port", std::nullopt},
      {"socks5:///nohost", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_address(c.value), c.expected) << c.value;
  }
}

TEST(ProxyEnvironment, ResolutionTable) {
  struct Case {
    const char* name;
    Environment env;
    Settings expected;
  };
  const std::string a = "http://a.example:1", b = "http://b.example:2", c = "http://c.example:3";
  const std::vector<Case> cases = {
      {"nothing set", {}, {}},
      {"HTTP_PROXY for http only", {{"HTTP_PROXY", "a.example:1"}}, {a, std::nullopt}},
      {"http_proxy for http only", {{"http_proxy", "a.example:1"}}, {a, std::nullopt}},
      {"HTTP_PROXY before http_proxy",
       {{"HTTP_PROXY", "a.example:1"}, {"http_proxy", "b.example:2"}},
       {a, std::nullopt}},
      {"empty HTTP_PROXY counts as unset",
       {{"HTTP_PROXY", ""}, {"http_proxy", "b.example:2"}},
       {b, std::nullopt}},
      {"invalid HTTP_PROXY counts as unset",
       {{"HTTP_PROXY", "ftp://x:1"}, {"http_proxy", "b.example:2"}},
       {b, std::nullopt}},
      {"REQUEST_METHOD hides both http variables",
       {{"HTTP_PROXY", "a.example:1"}, {"http_proxy", "b.example:2"}, {"REQUEST_METHOD", "GET"}},
       {}},
      {"REQUEST_METHOD leaves https alone",
       {{"HTTPS_PROXY", "a.example:1"}, {"REQUEST_METHOD", ""}},
       {std::nullopt, a}},
      {"HTTPS_PROXY for https only", {{"HTTPS_PROXY", "a.example:1"}}, {std::nullopt, a}},
      {"https_proxy for https only", {{"https_proxy", "a.example:1"}}, {std::nullopt, a}},
      {"HTTPS_PROXY before https_proxy",
       {{"HTTPS_PROXY", "a.example:1"}, {"https_proxy", "b.example:2"}},
       {std::nullopt, a}},
      {"empty HTTPS_PROXY counts as unset",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "b.example:2"}},
       {std::nullopt, b}},
      {"each scheme its own",
       {{"HTTP_PROXY", "a.example:1"}, {"HTTPS_PROXY", "b.example:2"}},
       {a, b}},
      {"ALL_PROXY overrides both",
       {{"HTTP_PROXY", "a.example:1"},
        {"HTTPS_PROXY", "b.example:2"},
        {"ALL_PROXY", "c.example:3"}},
       {c, c}},
      {"all_proxy alone", {{"all_proxy", "c.example:3"}}, {c, c}},
      {"ALL_PROXY before all_proxy",
       {{"ALL_PROXY", "c.example:3"}, {"all_proxy", "a.example:1"}},
       {c, c}},
      {"invalid ALL_PROXY overrides nothing",
       {{"HTTP_PROXY", "a.example:1"}, {"ALL_PROXY", "http://"}, {"all_proxy", ""}},
       {a, std::nullopt}},
      {"ALL_PROXY applies to http under REQUEST_METHOD too",
       {{"ALL_PROXY", "c.example:3"}, {"REQUEST_METHOD", "POST"}},
       {c, c}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_environment(c.env), c.expected) << c.name;
    // The registry is consulted only when the environment names no proxy at all.
    const Settings registry{"http://reg.example:8080", "http://reg.example:8080"};
    const bool env_names_one = c.expected.http || c.expected.https;
    EXPECT_EQ(resolve(c.env, "reg.example:8080"), env_names_one ? c.expected : registry) << c.name;
    EXPECT_EQ(resolve(c.env, std::nullopt), c.expected) << c.name;
  }
}

TEST(ProxyServerValue, OneAddressOrSchemePairs) {
  struct Case {
    const char* value;
    Settings expected;
  };
  const std::vector<Case> cases = {
      {"proxy.corp:8080", {"http://proxy.corp:8080", "http://proxy.corp:8080"}},
      {" http://proxy.corp:8080 ", {"http://proxy.corp:8080", "http://proxy.corp:8080"}},
      {"http=h.corp:80;https=s.corp:443", {"http://h.corp:80", "http://s.corp:443"}},
      {"HTTPS=s.corp:3128; ftp=f.corp:21", {std::nullopt, "http://s.corp:3128"}},
      {"ftp=f.corp:21;socks=k.corp:1080;http=h.corp:3128;", {"http://h.corp:3128", std::nullopt}},
      {"http=;https=bad host:1", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_proxy_server(c.value), c.expected) << c.value;
  }
}

TEST(NoProxy, UpperCaseFirstAndEmptyCountsAsUnset) {
  EXPECT_EQ(no_proxy_list({}), "");
  EXPECT_EQ(no_proxy_list({{"NO_PROXY", "a"}, {"no_proxy", "b"}}), "a");
  EXPECT_EQ(no_proxy_list({{"no_proxy", "b"}}), "b");
  EXPECT_EQ(no_proxy_list({{"NO_PROXY", ""}, {"no_proxy", "b"}}), "b");
}

TEST(NoProxy, WhichHostsBypassTheProxy) {
  struct Case {
    const char* list;
    const char* host;
    bool bypass;
  };
  const std::vector<Case> cases = {
      {"", "updates.example", false},
      {"*", "updates.example", true},
      {"updates.example", "updates.example", true},
      {"example", "updates.example", true},
      {".example", "updates.example", true},
      {"Example.", "updates.example", true},
      {"example", "myexample", false},
      {"dates.example", "updates.example", false},
      {"other.test, example", "updates.example", true},
      {"other.test,localhost", "updates.example", false},
      {"a.*", "a.example", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"::1", "[::1]", true},
      {"[0:0::1]", "[::1]", true},
      {"::2", "[::1]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bypasses(c.list, c.host), c.bypass) << c.list << " / " << c.host;
  }
}

}  // namespace
}  // namespace keelpost::http::proxy
