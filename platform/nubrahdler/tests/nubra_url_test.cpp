/*
 * Runs NubraParseUrl over a table of URLs, each row giving the text, whether it must parse and,
 * for accepted rows, the expected TLS flag, host, port and path. The loop stops the test at the
 * first row whose acceptance differs, and compares the other fields only on rows marked as
 * accepted, so the fields of rejected rows are never read.
 */
#include <gtest/gtest.h>

#include "nubra_url.h"

namespace {

struct Case {
  const char* text;
  bool ok;
  bool tls;
  const char* host;
  uint32_t port;
  // Every accepted row expects a path ending in '/', with any query dropped: "/a/b" gives "/a/b/"
  // and "/tmbrs/?" gives "/tmbrs/".
  const char* path;
};

// Accepted rows expect port 443 when none is written, bracketed IPv6 hosts without their brackets,
// the host's case kept, and the scheme matched whatever its case.
const Case kCases[] = {
    {"https://rep.example/?", true, true, "rep.example", 443, "/"},
    {"https://rep.example", true, true, "rep.example", 443, "/"},
    {"http://rep.example:8080/tmbrs/?", true, false, "rep.example", 8080, "/tmbrs/"},
    {"HTTPS://Rep.Example:4443/a/b", true, true, "Rep.Example", 4443, "/a/b/"},
    {"https://[::1]:4443/x/?", true, true, "::1", 4443, "/x/"},
    {"https://[::1]/", true, true, "::1", 443, "/"},
    {"https://127.0.0.1:1", true, true, "127.0.0.1", 1, "/"},
    {"ftp://rep.example/", false, false, "", 0, ""},
    {"rep.example", false, false, "", 0, ""},
    {"https://", false, false, "", 0, ""},
    {"https://:443/", false, false, "", 0, ""},
    {"https://host:/", false, false, "", 0, ""},
    {"https://host:0/", false, false, "", 0, ""},
    {"https://host:65536/", false, false, "", 0, ""},
    {"https://host:12ab/", false, false, "", 0, ""},
    {"https://[::1/", false, false, "", 0, ""},
    {"https://[]:1/", false, false, "", 0, ""},
    {"https://[::1]x/", false, false, "", 0, ""},
    {"https://user@host/", false, false, "", 0, ""},
    {"https://host/a b", false, false, "", 0, ""},
};

TEST(NubraUrlTest, UrlsParseAsTheTableSays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    NubraUrl url;
    ASSERT_EQ(NubraParseUrl(c.text, url), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
  }
}

}  // namespace
