#include "platform/Base/URL.h"

#include <gmock/gmock.h>

#include <clocale>
#include <string>
#include <vector>

#include "tests/support/HostsOfURLs.h"

namespace tallow {
namespace {

// "scheme|host|port|path|query|last path component".
std::string partsOf(std::string_view text) {
  const auto url = URL::parse(text);
  if (!url) return "(refused)";
  return url->scheme() + "|" + url->host() + "|" + std::to_string(url->port()) + "|" + url->path() +
         "|" + url->query().value_or("(nil)") + "|" + url->lastPathComponent();
}

TEST(URLTest, PartsAreThoseOfTheFetch) {
  EXPECT_EQ(partsOf("HTTPS://user:pass@Store.Example.COM:8443/a/./b/../c%20d?x=1&y=%zz#part"),
            "HTTPS|Store.Example.COM|8443|/a/c%20d|x=1&y=%zz|c%20d");
  EXPECT_EQ(partsOf("http://store.example.com?"), "http|store.example.com|80|/||");
  EXPECT_EQ(partsOf("https://h"), "https|h|443|/|(nil)|");
  EXPECT_EQ(partsOf("https://h/a/b/"), "https|h|443|/a/b/|(nil)|b");
  EXPECT_EQ(partsOf("custom-store://host/x"), "custom-store|host|0|/x|(nil)|x");
  // Opaque ones have a scheme and no host.
  EXPECT_EQ(partsOf("data:text/plain;charset=utf-8,a@b?c#d"),
            "data||0|text/plain;charset=utf-8,a@b|c|plain;charset=utf-8,a@b");
  EXPECT_EQ(partsOf("DATA:,x"), "DATA||0|,x|(nil)|,x");
  EXPECT_EQ(partsOf("about:blank"), "about||0|blank|(nil)|blank");
  EXPECT_EQ(partsOf("file:///etc/passwd"), "file||0|/etc/passwd|(nil)|passwd");
  EXPECT_EQ(partsOf("file://localhost/etc/passwd"), "file||0|/etc/passwd|(nil)|passwd");
  EXPECT_EQ(partsOf("data:text plain"), "(refused)");
  EXPECT_TRUE(URL::parse("data:," + std::string(1'000'000, 'x')));
  EXPECT_FALSE(URL::parse("data:,x")->resolving("other"));
}

// That the transport asks these very hosts, of these very URLs, is seen in its own test.
TEST(URLTest, HostIsTheOneThatTheLibraryConnectsToInASCII) {
  // The answer must not depend on the process's locale, which is "C" here at first.
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr);
    for (const auto& [host, canonicalHost, isAddress, urls] : kHostsOfURLs)
      for (const char* text : urls) {
        const auto url = URL::parse(std::string("https:") + text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url->host(), host) << text;
        EXPECT_EQ(url->canonicalHost(), canonicalHost) << text;
        EXPECT_EQ(url->hostIsIPAddress(), isAddress) << text;
      }
  }
  std::setlocale(LC_CTYPE, "C");
  // Characters that map to separators or to nothing, malformed UTF-8.
  for (const char* text :
       {"https://good.example\u2100.evil.example/", "https://evil.example\uFF0Fgood.example/",
        "https://evil.example\uFF03.good.example/", "https://evil.example\uFF20good.example/",
        "https://\u00AD/", "https://g\xC3\x28.example/", "https://\xFF.example/",
        "https://\u3000.example/"})
    EXPECT_FALSE(URL::parse(text)) << text;
}

TEST(URLTest, WhatTheLibraryRefusesOrWouldGuessIsNoURL) {
  const std::string tooLong = "https://h/" + std::string(70000, 'a');
  const std::string longHost = "https://" + std::string(300, 'a') + ".example/";
  const std::vector<std::string> texts = {
      "", " ", ":", "://", "store.example.com", "store.example.com/path", "//store.example.com/",
      "/path", "localhost:8080", "store.example.com:80/x", "user:pass@store.example.com",
      "1https://h/", "https", "https:", "https:/", "https://", "https:///", "https:store.example",
      "https:/store.example/", "https:///store.example/", "https:////store.example/", "HTTP:opaque",
      "https:\\\\store.example/", "https:/\\store.example/",
      // Userinfo, backslashes, brackets and other separators where only a host may be.
      "https://good.example\\@evil.example/", "https://good.example\\.evil.example/",
      "https://a@b@good.example/", "https://good.example%00.evil.example/",
      "https://good.example%2f.evil.example/", "https://good.example%40evil.example/",
      "https://good.example%23.evil.example/", "https://good.example%5cevil.example/",
      "https://good.example%3a80/", "https://a%25b.example/", "https://good.example%20/",
      "https://[good.example]/", "https://good[.example/", "https://a,b/", "https://a;b/",
      "https://a|b/", "https://a~b/", "https://{}/", "https://@/", "https://:80/", "https://@:80/",
      // Ports.
      "https://h:65536/", "https://h:-1/", "https://h:8o/", "https://h:80:80/", "https://h: 80/",
      // White space and control characters anywhere.
      " https://h/", "https://h/ ", "https://h/a b", "ht\ntps://h/", "https://h\t/",
      "https://h/\r\nX: y", "https://h/?\x7f", "https://h/#\x01", std::string("https://h/\0x", 12),
      // Labels that no name has, and numbers that are no address.
      "https://.good.example/", "https://good..example/", "https://good.example../", "https://./",
      "http://256.256.256.256/", "http://1.2.3.4.5/", "http://0x7f.1./", "http://good.example.0x1/",
      // IPv6.
      "http://[::1/", "http://::1/", "http://[::1]x/", "http://[]/", "http://[:::]/",
      "http://[fe80::1%25eth0]/", "http://[fe80::1%eth0]/", "http://[::1%2525]/",
      "file://other.example/path", tooLong, longHost};
  for (const std::string& text : texts) EXPECT_FALSE(URL::parse(text)) << text;
}

TEST(URLTest, QueryGrowsBeforeTheFragment) {
  const auto added = [](const char* text, std::string_view addition) {
    return URL::parse(text)->urlByAddingStringToQueryString(addition).absoluteString();
  };
  EXPECT_EQ(added("https://h/p", "custombag=true"), "https://h/p?custombag=true");
  EXPECT_EQ(added("https://h", "a=b"), "https://h?a=b");
  EXPECT_EQ(added("https://h/p?x=1", "a=b"), "https://h/p?x=1&a=b");
  EXPECT_EQ(added("https://h/p?", "a=b"), "https://h/p?a=b");
  EXPECT_EQ(added("https://h/p?x&#f?g", "a=b"), "https://h/p?x&a=b#f?g");
  EXPECT_EQ(added("https://h/p", "a=b c#d\r\n\xC3\xA9"), "https://h/p?a=b%20c%23d%0D%0A%C3%A9");
  EXPECT_EQ(URL::parse("https://h/p")->urlByAddingStringToQueryString("a=b").query(), "a=b");
  EXPECT_EQ(added("https://h/p", std::string(100'000, 'a')), "https://h/p");
}

TEST(URLTest, ReferencesResolveAsTheLibraryResolvesThem) {
  const auto base = URL::parse("https://store.example.com:8443/a/b/c?x=1#f");
  const auto resolved = [&](std::string_view reference) {
    const auto url = base->resolving(reference);
    return url ? url->absoluteString() : "(refused)";
  };
  EXPECT_EQ(resolved("d"), "https://store.example.com:8443/a/b/d");
  EXPECT_EQ(resolved("../d?y"), "https://store.example.com:8443/a/d?y");
  EXPECT_EQ(resolved("/d"), "https://store.example.com:8443/d");
  EXPECT_EQ(resolved("?y=2"), "https://store.example.com:8443/a/b/c?y=2");
  EXPECT_EQ(resolved("//other.example/d"), "https://other.example/d");
  EXPECT_EQ(resolved("HTTP://other.example"), "HTTP://other.example");
  EXPECT_EQ(base->resolving("/\\evil.example/")->host(), "store.example.com");
  for (const char* reference : {"", "///evil.example/", "//", "//evil.example\\@store.example.com/",
                                "/a b", "/a\r\nX: y", "https:/evil.example/", "http:d"})
    EXPECT_EQ(resolved(reference), "(refused)") << reference;
  // Hostile ones cost little.
  std::string deep = "https://h/";
  std::string up;
  while (deep.size() < 60'000) deep += "a/";
  while (up.size() < 60'000) up += "../";
  EXPECT_EQ(URL::parse(deep)->resolving(up + "x")->lastPathComponent(), "x");
  EXPECT_FALSE(URL::parse(deep)->resolving(std::string(500'000, '.')));
}

}  // namespace
}  // namespace tallow
