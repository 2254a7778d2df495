// URL parsing after the WHATWG URL Standard: hand-written tables grouped by parser state, and
// the package URLs that version texts produce. url_conformance_test.cpp runs the Standard's
// published conformance cases.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using keelpost::url::parse;
using keelpost::url::Url;

// What parsing `input` against `base` (none when empty) gives: its href, or "FAIL".
std::string href_of(std::string_view input, std::string_view base = {}) {
  std::optional<Url> base_url;
  if (!base.empty()) {
    base_url = parse(base);
    if (!base_url) return "BAD BASE";
  }
  const auto url = parse(input, base_url ? &*base_url : nullptr);
  return url ? url->href() : "FAIL";
}

struct Case {
  const char* input;
  const char* base;      // "" for none
  const char* expected;  // href, or "FAIL"
};

void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(href_of(c.input, c.base), c.expected)
        << "input: \"" << c.input << "\" base: \"" << c.base << "\"";
  }
}

// A Url that must parse; the test stops otherwise.
Url must_parse(std::string_view input, const Url* base = nullptr) {
  auto url = parse(input, base);
  if (!url) {
    ADD_FAILURE() << "does not parse: " << input;
    return *parse("invalid:");
  }
  return *url;
}

// ---------------------------------------------------------------------------------------------
// Tables by parser state. Each row is (input, base, expected href or "FAIL").

TEST(UrlInput, StripsOuterControlsAndSpacesAndEveryTabOrNewline) {
  check_table({
      {"  \t http://example.com/ \x01\x1f", "", "http://example.com/"},
      {"ht\ttp://ex\nample.com/a\rb", "", "http://example.com/ab"},
      {"http://example.com/a b ", "", "http://example.com/a%20b"},
      {"\n\r\t", "http://example.org/x?q#f", "http://example.org/x?q"},
  });
  // C0 controls other than tab and newline inside the URL stay and are percent-encoded.
  EXPECT_EQ(href_of(std::string("http://h/a\x01"
                                "b\0",
                                13)),
            "http://h/a%01b");
}

TEST(UrlInput, InvalidUtf8BecomesReplacementCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      {"http://h/\xE2\x82", "http://h/%EF%BF%BD"},  // truncated sequence: one U+FFFD
      {"http://h/\xE2\x82x", "http://h/%EF%BF%BDx"},
      {"http://h/\xED\xA0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // encoded surrogate
      {"http://h/\xC0\xAF", "http://h/%EF%BF%BD%EF%BF%BD"},               // overlong "/"
      {"http://h/\xF4\x90\x80\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://h/\xF0\x9F\x98\x80", "http://h/%F0%9F%98%80"},
      {"http://h/?\xFF#\xFF", "http://h/?%EF%BF%BD#%EF%BF%BD"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(href_of(input), expected) << input;
  // A host that decodes to U+FFFD is no valid domain.
  EXPECT_EQ(href_of("http://a\xFF"
                    "b/"),
            "FAIL");
  EXPECT_EQ(href_of("http://a%FFb/"), "FAIL");
}

TEST(UrlSchemeState, SchemeIsLowercasedAndMustStartWithALetter) {
  check_table({
      {"HTTP://EXAMPLE.COM", "", "http://example.com/"},
      {"a+b-c.d:x", "", "a+b-c.d:x"},
      {"1http://x", "", "FAIL"},
      {"ht%74p://x", "", "FAIL"},
      {"1http://x", "http://example.org/a/b", "http://example.org/a/1http://x"},
      {":foo", "http://example.org/a/b", "http://example.org/a/:foo"},
      {"mailto:user@example.com", "", "mailto:user@example.com"},
      {"sc:", "", "sc:"},
  });
}

TEST(UrlNoSchemeState, RelativeInputNeedsAUsableBase) {
  check_table({
      {"foo", "", "FAIL"},
      {"", "", "FAIL"},
      {"#frag", "mailto:x", "mailto:x#frag"},
      {"other", "mailto:x", "FAIL"},
      {"?q", "mailto:x", "FAIL"},
      {"sub", "file:///a/b", "file:///a/sub"},
  });
}

TEST(UrlRelativeState, ResolvesAgainstTheBase) {
  check_table({
      {"//other.example/x", "http://example.org/a/b", "http://other.example/x"},
      {"\\\\other.example\\x", "http://example.org/a/b", "http://other.example/x"},
      {"/x", "http://u:p@example.org:8080/a/b?q#f", "http://u:p@example.org:8080/x"},
      {"?n", "http://example.org/a/b?q#f", "http://example.org/a/b?n"},
      {"#g", "http://example.org/a/b?q#f", "http://example.org/a/b?q#g"},
      {"", "http://example.org/a/b?q#f", "http://example.org/a/b?q"},
      {"c", "http://example.org/a/b?q", "http://example.org/a/c"},
      {"../c", "http://example.org/a/b/d", "http://example.org/a/c"},
      {"http:c", "http://example.org/a/b", "http://example.org/a/c"},
      {"http:/c", "http://example.org/a/b", "http://example.org/c"},
      {"https:c", "http://example.org/a/b", "https://c/"},
      {"\\x", "sc://h/a/b", "sc://h/a/\\x"},
      {"/x", "sc://h/a/b", "sc://h/x"},
      {"//h2/x", "sc://h/a", "sc://h2/x"},
      {"x", "sc:/a/b", "sc:/a/x"},
  });
}

TEST(UrlAuthorityState, SplitsUserinfoAtTheFirstColonAndLastAt) {
  check_table({
      {"http://user:pa:ss@host/", "", "http://user:pa%3Ass@host/"},
      {"http://a@b@host/", "", "http://a%40b@host/"},
      {"http://@host/", "", "http://host/"},
      {"http://:@host/", "", "http://host/"},
      {"http://user:@host/", "", "http://user@host/"},
      {"http://:pass@host/", "", "http://:pass@host/"},
      {"http://us er:p w@host/", "", "http://us%20er:p%20w@host/"},
      {"http://u;=[]^|@host/", "", "http://u%3B%3D%5B%5D%5E%7C@host/"},
      {"http://u/@host/", "", "http://u/@host/"},  // "/" ends the authority first
      {"http://user@/x", "", "FAIL"},
      {"http://user@", "", "FAIL"},
      {"sc://u:p@h/", "", "sc://u:p@h/"},
  });
}

TEST(UrlHostState, DomainsArePercentDecodedAndConvertedToAscii) {
  check_table({
      {"http://EXAMPLE.com./", "", "http://example.com./"},
      {"http://ex%61mple.com/", "", "http://example.com/"},
      {"http:///x", "", "http://x/"},
      {"http:\\\\x\\y", "", "http://x/y"},
      {"http://b\xC3\xBC"
       "cher.example/",
       "", "http://xn--bcher-kva.example/"},
      {"http://B%C3%BCcher.example/", "", "http://xn--bcher-kva.example/"},
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "", "http://ex.com/"},  // fullwidth letters
      {"http://a\xE3\x80\x82"
       "b/",
       "", "http://a.b/"},  // ideographic full stop
      {"http://xn--bcher-kva.example/", "", "http://xn--bcher-kva.example/"},
      {"http://XN--BCHER-KVA.example/", "", "http://xn--bcher-kva.example/"},
  });
}

// On every platform (ICU, or IdnToAscii after the UTF-16 conversion), text that is not UTF-8 is
// no domain.
TEST(UrlDomainToAscii, TakesValidUtf8AndRefusesTheRest) {
  using keelpost::url::domain_to_ascii;
  EXPECT_EQ(domain_to_ascii("B\xC3\xBC"
                            "cher.example"),
            "xn--bcher-kva.example");
  EXPECT_EQ(domain_to_ascii("b\xFF"
                            "cher.example"),
            std::nullopt);
  EXPECT_EQ(domain_to_ascii("b\xED\xA0\x80"
                            "cher.example"),
            std::nullopt);                            // an encoded surrogate
  EXPECT_EQ(domain_to_ascii("b\xC3"), std::nullopt);  // a cut sequence
}

// Where domain-to-ASCII is not UTS #46 (Windows without the system's ICU), IDNA2003 maps the
// deviation character "ß" to "ss", and these cases cannot pass.
constexpr const char* kSharpSNeedsUts46 =
    "IdnToAscii stands in for the system's ICU here, and its IDNA2003 maps \"\xC3\x9F\" to \"ss\"";

TEST(UrlHostState, KeepsSharpSNonTransitionally) {
  if (!keelpost::url::domain_to_ascii_is_uts46()) GTEST_SKIP() << kSharpSNeedsUts46;
  check_table({
      {"http://fa\xC3\x9F.de/", "", "http://xn--fa-hia.de/"},  // non-transitional: no "ss"
  });
}

TEST(UrlHostState, RejectsMissingAndForbiddenHosts) {
  check_table({
      {"http://", "", "FAIL"},
      {"http://exa mple.com/", "", "FAIL"},
      {"http://ex%20ample/", "", "FAIL"},  // decodes to a space
      {"http://ex%25ample/", "", "FAIL"},  // decodes to "%"
      {"http://a<b/", "", "FAIL"},
      {"http://a^b/", "", "FAIL"},
      {"http://a|b/", "", "FAIL"},
      {"http://a%00b/", "", "FAIL"},
      {"http://\xC2\xAD/", "", "FAIL"},  // a soft hyphen maps to nothing: empty domain
      {"http://\xEF\xBC\x9C"
       "b/",
       "", "FAIL"},  // fullwidth "<" maps to a forbidden "<"
      {"http://[::1/", "", "FAIL"},
      {"http://x:y@/", "", "FAIL"},
  });
}

TEST(UrlHostState, OpaqueHostsOfOtherSchemesArePercentEncodedNotDecoded) {
  check_table({
      {"sc://Ex%41mple/", "", "sc://Ex%41mple/"},
      {"sc://\xC3\xBC/", "", "sc://%C3%BC/"},
      {"sc://%/", "", "sc://%/"},
      {"sc:///x", "", "sc:///x"},
      {"sc://[::1]/", "", "sc://[::1]/"},
      {"sc://1.2.3/", "", "sc://1.2.3/"},
      {"sc://ex ample/", "", "FAIL"},
      {"sc://a<b/", "", "FAIL"},
      {"sc://h\\a", "", "FAIL"},  // a backslash is no separator here, and no host code point
  });
}

TEST(UrlIpv4Parser, AcceptsDecimalHexOctalAndShortForms) {
  check_table({
      {"http://192.168.0.1/", "", "http://192.168.0.1/"},
      {"http://0xC0.0250.1/", "", "http://192.168.0.1/"},
      {"http://3232235521/", "", "http://192.168.0.1/"},
      {"http://192.168.257/", "", "http://192.168.1.1/"},
      {"http://0x7f.1/", "", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "", "http://127.0.0.1/"},
      {"http://4294967295/", "", "http://255.255.255.255/"},
      {"http://0x/", "", "http://0.0.0.0/"},
      {"http://0XFFFFFFFF/", "", "http://255.255.255.255/"},
      {"http://1.example/", "", "http://1.example/"},
      {"http://0xg/", "", "http://0xg/"},
  });
}

TEST(UrlIpv4Parser, RejectsOutOfRangeAndMalformedNumbers) {
  check_table({
      {"http://256.0.0.1/", "", "FAIL"},
      {"http://1.2.3.256/", "", "FAIL"},
      {"http://1.2.65536/", "", "FAIL"},
      {"http://4294967296/", "", "FAIL"},
      {"http://99999999999999999999999/", "", "FAIL"},
      {"http://1.2.3.4.5/", "", "FAIL"},
      {"http://09/", "", "FAIL"},
      {"http://1.2.3.09/", "", "FAIL"},
      {"http://1..2/", "", "FAIL"},
      {"http://example.1/", "", "FAIL"},
      {"http://example.0x/", "", "FAIL"},
  });
}

TEST(UrlIpv6Parser, SerialisesCompressed) {
  check_table({
      {"http://[0:0:0:0:0:0:0:1]/", "", "http://[::1]/"},
      {"http://[0000:0000:0000:0000:0000:0000:0000:0000]/", "", "http://[::]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/"},       // the longest run
      {"http://[1:0:0:2:0:0:3:4]/", "", "http://[1::2:0:0:3:4]/"},     // the first of equals
      {"http://[1:0:2:3:4:5:6:7]/", "", "http://[1:0:2:3:4:5:6:7]/"},  // a lone zero stays
      {"http://[1:2:3:4:5:6:7::]/", "", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[ABCD::0DB8]/", "", "http://[abcd::db8]/"},
      {"http://[::ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
      {"http://[::1]:8080/", "", "http://[::1]:8080/"},
  });
}

TEST(UrlIpv6Parser, RejectsMalformedAddresses) {
  check_table({
      {"http://[::1:2::3]/", "", "FAIL"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "", "FAIL"},
      {"http://[1:2:3:4:5:6:7]/", "", "FAIL"},
      {"http://[:1]/", "", "FAIL"},
      {"http://[1:]/", "", "FAIL"},
      {"http://[12345::]/", "", "FAIL"},
      {"http://[::1.2.3]/", "", "FAIL"},
      {"http://[::01.2.3.4]/", "", "FAIL"},
      {"http://[::1.2.3.256]/", "", "FAIL"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "", "FAIL"},
      {"http://[::g]/", "", "FAIL"},
      {"http://[]/", "", "FAIL"},
  });
}

TEST(UrlPortState, ElidesDefaultPortsAndRejectsOthersOutOfRange) {
  check_table({
      {"http://h:80/", "", "http://h/"},
      {"http://h:0080/", "", "http://h/"},
      {"https://h:443/", "", "https://h/"},
      {"https://h:80/", "", "https://h:80/"},
      {"ws://h:80/", "", "ws://h/"},
      {"wss://h:443/", "", "wss://h/"},
      {"ftp://h:21/", "", "ftp://h/"},
      {"sc://h:80/", "", "sc://h:80/"},
      {"http://h:/", "", "http://h/"},
      {"http://h:0/", "", "http://h:0/"},
      {"http://h:65535/", "", "http://h:65535/"},
      {"http://h:65536/", "", "FAIL"},
      {"http://h:99999999999999999999/", "", "FAIL"},
      {"http://h:8a/", "", "FAIL"},
      {"http://h:-1/", "", "FAIL"},
      {"http://:80/", "", "FAIL"},
      {"http://h:8080\\x", "", "http://h:8080/x"},
  });
}

TEST(UrlFileState, HostsDriveLettersAndBases) {
  check_table({
      {"file:///C:/a", "", "file:///C:/a"},
      {"file://localhost/etc", "", "file:///etc"},
      {"file://LOCALHOST/etc", "", "file:///etc"},
      {"file://server/share", "", "file://server/share"},
      {"file:c:\\foo\\bar", "", "file:///c:/foo/bar"},
      {"file://C|/x", "", "file:///C:/x"},
      {"file:/C|/x", "", "file:///C:/x"},
      {"file:..", "", "file:///"},
      {"file://[::1]/x", "", "file://[::1]/x"},
      {"file://ex ample/", "", "FAIL"},
      {"C|/x", "file:///D:/y", "file:///C:/x"},
      {"/x", "file:///C:/a/b", "file:///C:/x"},
      {"..", "file:///C:/", "file:///C:/"},
      {"file:///C:/../..", "", "file:///C:/"},
      {"x", "file:///a/b", "file:///a/x"},
      {"//host/x", "file:///C:/a", "file://host/x"},
      {"file:?q", "file:///a/b?z", "file:///a/b?q"},
      {"file:", "file:///a/b?z", "file:///a/b?z"},
      {"file:x", "file://host/a/b", "file://host/a/x"},
      {"/x", "file://host/a", "file://host/x"},
  });
}

TEST(UrlPathState, DotSegmentsIncludingPercentEncodedOnes) {
  check_table({
      {"http://h/a/./b/../c", "", "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", "", "http://h/a/c"},
      {"http://h/a/.%2E/x", "", "http://h/x"},
      {"http://h/a/%2e./x", "", "http://h/x"},
      {"http://h/a/..", "", "http://h/"},
      {"http://h/a/.", "", "http://h/a/"},
      {"http://h/a/..?q", "", "http://h/?q"},
      {"http://h/../../x", "", "http://h/x"},
      {"http://h/a/...", "", "http://h/a/..."},
      {"http://h/a/%2e%2e%2e", "", "http://h/a/%2e%2e%2e"},
      {"http://h/a\\..\\b", "", "http://h/b"},
      {"sc://h/a/../b", "", "sc://h/b"},
      {"sc:/a/../b", "", "sc:/b"},
      {"sc:/.//p", "", "sc:/.//p"},  // "/." keeps the empty first segment from being a host
      {"sc:/a/..//p", "", "sc:/.//p"},
  });
}

TEST(UrlPathState, PercentEncodesWithThePathSet) {
  check_table({
      {"http://h/a b", "", "http://h/a%20b"},
      {"http://h/a\"<>`{}^|", "", "http://h/a%22%3C%3E%60%7B%7D%5E|"},
      {"http://h/\xC3\xBC", "", "http://h/%C3%BC"},
      {"http://h/%zz%4", "", "http://h/%zz%4"},
      {"http://h/%41", "", "http://h/%41"},  // never decoded
      {"http://h/a'@:;=", "", "http://h/a'@:;="},
      {"http://h\\a\\b", "", "http://h/a/b"},
      {"sc://h/a\\b", "", "sc://h/a\\b"},
      {"http://h/\x7f", "", "http://h/%7F"},
  });
}

TEST(UrlOpaquePathState, KeepsTheRestAfterTheSchemeWithC0Encoding) {
  check_table({
      {"mailto:a b", "", "mailto:a b"},
      {"mailto:\xC3\xBC", "", "mailto:%C3%BC"},
      {"javascript:alert(1)", "", "javascript:alert(1)"},
      {"mailto:x\x7f"
       "y",
       "", "mailto:x%7Fy"},
      {"mailto:a/../b", "", "mailto:a/../b"},
      {"urn:a?b#c", "", "urn:a?b#c"},
  });
}

TEST(UrlQueryState, EncodesApostropheOnlyForSpecialSchemes) {
  check_table({
      {"http://h/?a b'c\"d<e>", "", "http://h/?a%20b%27c%22d%3Ce%3E"},
      {"sc://h/?a b'c\"d<e>", "", "sc://h/?a%20b'c%22d%3Ce%3E"},
      {"http://h/?\xC3\xBC", "", "http://h/?%C3%BC"},
      {"http://h/?a?b/c", "", "http://h/?a?b/c"},
      {"http://h/?#", "", "http://h/?#"},
      {"http://h/?%zz", "", "http://h/?%zz"},
  });
}

TEST(UrlFragmentState, EncodesWithTheFragmentSet) {
  check_table({
      {"http://h/#a b`<>\"", "", "http://h/#a%20b%60%3C%3E%22"},
      {"http://h/#a#b?c", "", "http://h/#a#b?c"},
      {"http://h/#\xC3\xBC", "", "http://h/#%C3%BC"},
      {"sc:x#a'{}", "", "sc:x#a'{}"},
  });
}

// ---------------------------------------------------------------------------------------------
// The package URL: the update server's origin, "/quorlan-", the version text unchanged,
// "-latest.jar", handed to the parser as one text.

std::string package_url(std::string_view version) {
  return std::string(KEELPOST_UPDATE_ORIGIN) + "/quorlan-" + std::string(version) + "-latest.jar";
}

TEST(PackageUrl, VersionTextsBecomeTheRequestABrowserWouldMake) {
  struct VersionCase {
    std::string version;
    std::string target;  // path and query sent on the wire
    std::string hash;
  };
  const std::vector<VersionCase> cases = {
      {"2.4", "/quorlan-2.4-latest.jar", ""},
      {"latest\n", "/quorlan-latest-latest.jar", ""},
      {"2.4\r\n", "/quorlan-2.4-latest.jar", ""},
      {"2.\t4", "/quorlan-2.4-latest.jar", ""},
      {"\n", "/quorlan--latest.jar", ""},
      {"a b", "/quorlan-a%20b-latest.jar", ""},
      {" 2.4 ", "/quorlan-%202.4%20-latest.jar", ""},
      {"\xEF\xBB\xBF"
       "2.4",
       "/quorlan-%EF%BB%BF2.4-latest.jar", ""},
      {"\xC3\xBC", "/quorlan-%C3%BC-latest.jar", ""},
      {"?", "/quorlan-?-latest.jar", ""},
      {"#", "/quorlan-", "#-latest.jar"},
      {"1?x=y#z", "/quorlan-1?x=y", "#z-latest.jar"},
      {"a/../../b", "/b-latest.jar", ""},
      {"../x", "/quorlan-../x-latest.jar", ""},
      {"%2e%2e", "/quorlan-%2e%2e-latest.jar", ""},
      {"a\\b", "/quorlan-a/b-latest.jar", ""},
      {"\xFF", "/quorlan-%EF%BF%BD-latest.jar", ""},
  };
  const auto origin = must_parse(KEELPOST_UPDATE_ORIGIN);
  for (const auto& c : cases) {
    SCOPED_TRACE("version text \"" + c.version + "\"");
    const auto url = must_parse(package_url(c.version));
    EXPECT_EQ(url.request_target(), c.target);
    EXPECT_EQ(url.hash(), c.hash);
    // Whatever the version text holds, the request goes to the update server.
    EXPECT_EQ(url.origin(), origin.origin());
    EXPECT_EQ(url.host(), origin.host());
  }
  EXPECT_EQ(must_parse(package_url("2.4\r\n")).href(), must_parse(package_url("2.4")).href());
  EXPECT_EQ(must_parse(package_url("?")).search(), "?-latest.jar");
  EXPECT_EQ(must_parse(package_url("#")).pathname(), "/quorlan-");
}

TEST(PackageUrl, VersionTextCannotMoveTheRequestToAnotherHost) {
  for (const char* version : {"@evil.example", "x/../../@evil.example/", "//evil.example/",
                              "\\\\evil.example\\", ":8080", "x@evil.example:1/"}) {
    SCOPED_TRACE(version);
    const auto url = parse(package_url(version));
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->origin(), KEELPOST_UPDATE_ORIGIN);
    EXPECT_EQ(url->username(), "");
  }
}

// ---------------------------------------------------------------------------------------------
// What the HTTP client reads from a URL.

TEST(UrlGetters, FollowTheApiRulesForColonQuestionMarkAndNumberSign) {
  const auto url = must_parse("HTTP://u:p@H:81/p?q#f");
  EXPECT_EQ(url.href(), "http://u:p@h:81/p?q#f");
  EXPECT_EQ(url.origin(), "http://h:81");
  EXPECT_EQ(url.protocol(), "http:");
  EXPECT_EQ(url.username(), "u");
  EXPECT_EQ(url.password(), "p");
  EXPECT_EQ(url.host(), "h:81");
  EXPECT_EQ(url.hostname(), "h");
  EXPECT_EQ(url.port(), "81");
  EXPECT_EQ(url.pathname(), "/p");
  EXPECT_EQ(url.search(), "?q");
  EXPECT_EQ(url.hash(), "#f");

  const auto empty = must_parse("https://h/?#");
  EXPECT_EQ(empty.search(), "");
  EXPECT_EQ(empty.hash(), "");
  EXPECT_EQ(empty.port(), "");
  EXPECT_EQ(empty.host(), "h");

  const auto no_host = must_parse("mailto:x");
  EXPECT_EQ(no_host.host(), "");
  EXPECT_EQ(no_host.hostname(), "");
  EXPECT_EQ(no_host.pathname(), "x");
}

TEST(UrlGetters, OriginIsATupleOnlyForWebSchemes) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://h:8443/x", "https://h:8443"},
      {"ws://h/", "ws://h"},
      {"ftp://h:21/", "ftp://h"},
      {"http://[::1]:81/", "http://[::1]:81"},
      {"file:///x", "null"},
      {"sc://h/", "null"},
      {"mailto:x", "null"},
      {"blob:https://h:1/x", "https://h:1"},
      {"blob:sc://h/x", "null"},
      {"blob:bad", "null"},
  };
  for (const auto& [input, origin] : cases) EXPECT_EQ(must_parse(input).origin(), origin) << input;
}

TEST(UrlClientAccessors, RequestTargetPortAndReferrer) {
  using keelpost::url::HostKind;
  EXPECT_EQ(must_parse("http://h").request_target(), "/");
  EXPECT_EQ(must_parse("http://h/p?").request_target(), "/p?");
  EXPECT_EQ(must_parse("http://h/p?q#f").request_target(), "/p?q");
  EXPECT_EQ(must_parse("http://h/p#f?q").request_target(), "/p");

  EXPECT_EQ(must_parse("https://u:p@h/p?q#f").href_for_referrer(), "https://h/p?q");
  EXPECT_EQ(must_parse("http://h:8080/#f").href_for_referrer(), "http://h:8080/");

  EXPECT_EQ(must_parse("https://h/").effective_port(), 443);
  EXPECT_EQ(must_parse("http://h/").effective_port(), 80);
  EXPECT_EQ(must_parse("https://h:443/").effective_port(), 443);
  EXPECT_EQ(must_parse("http://h:8080/").effective_port(), 8080);
  EXPECT_EQ(must_parse("ftp://h/").effective_port(), 21);
  EXPECT_EQ(must_parse("sc://h/").effective_port(), std::nullopt);
  EXPECT_EQ(must_parse("sc://h:7/").effective_port(), 7);

  EXPECT_EQ(must_parse("http://[::1]/").host_kind(), HostKind::ipv6);
  EXPECT_EQ(must_parse("http://0x7f.1/").host_kind(), HostKind::ipv4);
  EXPECT_EQ(must_parse("http://h/").host_kind(), HostKind::domain);
  EXPECT_EQ(must_parse("file:///x").host_kind(), HostKind::empty);
  EXPECT_EQ(must_parse("sc://h/").host_kind(), HostKind::opaque);
  EXPECT_EQ(must_parse("mailto:x").host_kind(), HostKind::none);
  EXPECT_TRUE(must_parse("https://u@h/").has_credentials());
  EXPECT_FALSE(must_parse("https://h/").has_credentials());
  EXPECT_TRUE(must_parse("https://h/").special());
  EXPECT_FALSE(must_parse("sc://h/").special());
  EXPECT_EQ(must_parse("HTTPS://h/").scheme(), "https");
}

TEST(UrlRedirects, LocationHeadersResolveAgainstTheCurrentUrl) {
  const char* const current = "https://updates.example/a/b?q#f";
  check_table({
      {"/next", current, "https://updates.example/next"},
      {"next", current, "https://updates.example/a/next"},
      {"../c", current, "https://updates.example/c"},
      {"?x", current, "https://updates.example/a/b?x"},
      {"//mirror.example/p", current, "https://mirror.example/p"},
      {"http://mirror.example:8080/p", current, "http://mirror.example:8080/p"},
      {"https:p", current, "https://updates.example/a/p"},
      {" /next\r\n", current, "https://updates.example/next"},
      {"http://[bad/", current, "FAIL"},
  });
}

TEST(UrlParseHost, ServesProxyAndNoProxyNames) {
  using keelpost::url::parse_host;
  EXPECT_EQ(parse_host("EXAMPLE.com"), "example.com");
  EXPECT_EQ(parse_host("0x7f.1"), "127.0.0.1");
  EXPECT_EQ(parse_host("[0::1]"), "[::1]");
  EXPECT_EQ(parse_host("b\xC3\xBC"
                       "cher"),
            "xn--bcher-kva");
  EXPECT_EQ(parse_host("ex ample"), std::nullopt);
  EXPECT_EQ(parse_host(""), std::nullopt);
  EXPECT_EQ(parse_host("1.2.3.4.5"), std::nullopt);
}

TEST(UrlPercentDecode, TakesOnlyAPercentWithTwoHexDigits) {
  using keelpost::url::percent_decode;
  EXPECT_EQ(percent_decode("a%20b%2Fc%2f"), "a b/c/");
  EXPECT_EQ(percent_decode("%C3%A9%00"), std::string("\xC3\xA9\0", 3));
  EXPECT_EQ(percent_decode("%zz%4%%41%"), "%zz%4%A%");
  EXPECT_EQ(percent_decode("%2"), "%2");
  EXPECT_EQ(percent_decode("%41"), "A");
}

TEST(UrlSerializer, EveryParsedUrlReadsBackAsItself) {
  for (const char* input : {"sc:/.//p", "file:///C:/x", "http://[1::2:0:0:3:4]:81/a%20b?c'd#e f",
                            "mailto:a b?c", "sc://%C3%BC/", "http://u%40:p@h/", "web+x:/..//x"}) {
    const auto url = must_parse(input);
    const auto again = must_parse(url.href());
    EXPECT_EQ(again, url) << input << " -> " << url.href();
  }
}

}  // namespace
