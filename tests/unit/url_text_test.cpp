#include <gtest/gtest.h>

#include "downloader/url_text.h"

namespace quilvo {
namespace {

// The address, or the refusal's text marked as one.
std::string sent(const Result<std::string>& r) { return r.ok() ? *r : "refused: " + r.error(); }

TEST(RequestUrl, AddressesPastedFromABrowserGoOutAsTheBrowserSendsThem) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"http://host/dir x/my file.bin", "http://host/dir%20x/my%20file.bin"},
      // Escapes already written are kept; only what is left raw is encoded.
      {"http://host/dir%20x/my file.bin", "http://host/dir%20x/my%20file.bin"},
      {"https://host/a%2Fb%c3%a9", "https://host/a%2Fb%c3%a9"},
      {"https://host/100%.bin", "https://host/100%25.bin"},
      {"https://host/%zz%4", "https://host/%25zz%254"},
      {"ftp://host/h\xC3\xA9 llo.txt", "ftp://host/h%C3%A9%20llo.txt"},
      {"http://host/\"{a}`<b>|^'", "http://host/%22%7Ba%7D%60%3Cb%3E|^'"},
      // The query keeps "/", "?" and ":", escapes the quote marks; the fragment is never sent.
      {"http://host/p?q=a b&r=\"x\"'/?:", "http://host/p?q=a%20b&r=%22x%22%27/?:"},
      {"http://host/p#part two", "http://host/p"},
      {"http://host/p?q=1#f", "http://host/p?q=1"},
      // Tabs and line breaks vanish, as in a browser's address bar.
      {"ftp://host:21/a\tb\r\nc", "ftp://host:21/abc"},
      // User name and password: the first ":" separates them, the last "@" ends them.
      {"ftp://us er:p@ss:w d@host/x", "ftp://us%20er:p%40ss%3Aw%20d@host/x"},
      {"ftp://user:p%3Aw@host/x", "ftp://user:p%3Aw@host/x"},
      // The host and port are left to the parser; nothing else to do.
      {"https://Example.COM:8443", "https://Example.COM:8443"},
      {"https://host/a/b.iso?x=1", "https://host/a/b.iso?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent(request_url(c.in)), c.out) << c.in;
}

TEST(RequestUrl, AnAddressHoldingANulIsNoAddress) {
  EXPECT_EQ(sent(request_url(std::string("ftp://h/a\0/../file.iso", 22))), "refused: NUL in the address");
  EXPECT_EQ(sent(request_url(std::string("http://h/x?\0", 12))), "refused: NUL in the address");
  // An escaped NUL is text like any other: what it means is the server's business.
  EXPECT_EQ(sent(request_url("http://h/a%00b")), "http://h/a%00b");
}

}  // namespace
}  // namespace quilvo
