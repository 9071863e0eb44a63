/*
 * Unit tests for the configuration and text helpers, run without the rating service. A table
 * drives how a server text splits into host, port and rating protocol; other cases check the
 * fields a global configuration fills, the changed flag on a repeated update, the health-check
 * messages chosen by result code and the hex reader for hashes.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "plevo_config.h"
#include "plevo_engine.h"

namespace {

// ok is the expected return; host and port are expected whether or not the split succeeds, and
// protocol only when it does.
struct HostCase {
  const char* server;
  bool ok;
  const char* host;
  int port;
  uint32_t protocol;
};

// No port, an empty port or 443 gives port 443 with protocol 4; any other readable port gives
// protocol 1; an unreadable or out-of-range port still succeeds with port 0. Brackets stay in the
// host, and a bare or badly bracketed IPv6 text fails with the whole text as host and port 443.
const HostCase kHostCases[] = {
    {"rating.example.com", true, "rating.example.com", 443, 4},
    {"Rating.Example.COM", true, "Rating.Example.COM", 443, 4},
    {"host:8080", true, "host", 8080, 1},
    {"host:443", true, "host", 443, 4},
    {"host:", true, "host", 443, 4},
    {"host:abc", true, "host", 0, 1},
    {"host:65536", true, "host", 0, 1},
    {"host:-1", true, "host", 0, 1},
    {"10.1.2.3:8443", true, "10.1.2.3", 8443, 1},
    {"[::1]:443", true, "[::1]", 443, 4},
    {"[::1]", true, "[::1]", 443, 4},
    {"[::1]:", true, "[::1]", 443, 4},
    {"[FE80::1]:8080", true, "[FE80::1]", 8080, 1},
    {"::1", false, "::1", 443, 1},
    {"fe80::1:443", false, "fe80::1:443", 443, 1},
    {"[::1", false, "[::1", 443, 1},
    {"[]:443", false, "[]:443", 443, 1},
    {"[::1]x", false, "[::1]x", 443, 1},
};

TEST(PlevoConfigTest, ServerTextsSplitAsTheTableSays) {
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE(c.server);
    PlevoConfig config;
    config.server = c.server;
    // Stale values show that the call overwrites host and port even when it fails.
    std::string host = "stale";
    int port = -5;
    EXPECT_EQ(config.ConvertServerHostString(host, port), c.ok);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    if (c.ok) {
      EXPECT_EQ(config.rating_protocol, c.protocol);
    }
  }
}

// An enabled proxy of type 1 on port 3128; callers pass writable buffers because the structure
// holds char pointers.
zorb_global_config Global(char* server, char* proxy_host) {
  zorb_global_config g{};
  g.plevo_server = server;
  g.plevo_proxy.enabled = 1;
  g.plevo_proxy.proxy_type = 1;
  g.plevo_proxy.port = 3128;
  g.plevo_proxy.host = proxy_host;
  return g;
}

TEST(PlevoConfigTest, GlobalConfigurationFillsTheFields) {
  char server[] = "prev.example:8080", proxy[] = "proxy.example", guid[] = "HOST-GUID", tenant[] = "T-1",
       clp[] = "C-9", user[] = "u", pass[] = "p";
  zorb_global_config g = Global(server, proxy);
  g.host_guid = guid;
  g.tenant_guid = tenant;
  g.company_id = clp;
  g.plevo_proxy.auth_enabled = 1;
  g.plevo_proxy.user = user;
  g.plevo_proxy.password = pass;
  PlevoConfig c(&g);
  EXPECT_TRUE(c.use_proxy);
  // Proxy type 1 in the global configuration comes out as 2 in PlevoConfig.
  EXPECT_EQ(c.proxy_type, 2);
  EXPECT_EQ(c.proxy_port, 3128);
  EXPECT_EQ(c.server, "prev.example:8080");
  EXPECT_EQ(c.proxy_host, "proxy.example");
  EXPECT_EQ(c.proxy_user, "u");
  EXPECT_EQ(c.proxy_password, "p");
  // The backend text joins the server, proxy host and proxy port in this form.
  EXPECT_EQ(c.backend, "prev.example:8080 via proxy proxy.example port 3128");
  EXPECT_EQ(c.host_guid, "HOST-GUID");
  EXPECT_EQ(c.tenant_id, "T-1");
  EXPECT_EQ(c.clp_id, "C-9");
  // Token, cache size and rating type come out the same whatever the global configuration holds.
  EXPECT_EQ(c.auth_token, "kelpie.zq.4817");
  EXPECT_EQ(c.cache_size, 0x100000u);
  EXPECT_EQ(c.rating_type, 10u);
}

TEST(PlevoConfigTest, EnabledProxyWithoutHostKeepsPortZero) {
  char server[] = "prev.example";
  zorb_global_config g = Global(server, nullptr);
  PlevoConfig c(&g);
  EXPECT_TRUE(c.use_proxy);
  // With no proxy host the port stays 0 rather than taking the configured 3128.
  EXPECT_EQ(c.proxy_host, "");
  EXPECT_EQ(c.proxy_port, 0);
}

TEST(PlevoConfigTest, TheSameConfigurationTwiceIsUnchanged) {
  char server[] = "prev.example", proxy[] = "proxy.example";
  zorb_global_config g = Global(server, proxy);
  PlevoConfig c;
  EXPECT_TRUE(c.UpdateConfig(&g));
  // The first update sets changed; an identical second update still returns true but clears it.
  EXPECT_TRUE(c.changed);
  EXPECT_TRUE(c.UpdateConfig(&g));
  EXPECT_FALSE(c.changed);
}

TEST(PlevoEngineTextTest, ResultCodesPickTheirMessages) {
  struct {
    int code;
    const char* part;
  } cases[] = {
      {-727, "Connection to the Plevo service timed out.  Please check network"},
      {-2408, "(HTTP error 408)"},
      {-2504, "(Gateway error 504)"},
      {-2502, "Server error 500, 501, 502, 503, 505"},
      {-2402, "HTTP error 402"},
      {-747, "proxy settings"},
      {-760, "proxy settings"},
      {-10, "Connection to the Plevo service timed out."},
      {-1001, "A request to the Plevo service has timed out.  Please check"},
      {-3000, "A request to the Plevo service has timed out.  Please check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_NE(std::string(PlevoEngine::GetHCErrorString(c.code)).find(c.part), std::string::npos);
  }
}

TEST(PlevoEngineTextTest, HexHashesReadTwoDigitsPerByte) {
  uint8_t out[20];
  // The probe hash's first and last bytes are checked; "97" is too short for 20 bytes and "zz" is
  // not hex.
  ASSERT_TRUE(PlevoEngine::HashStringToBinary(PlevoEngine::kProbeSha1, out, sizeof out));
  EXPECT_EQ(out[0], 0x97);
  EXPECT_EQ(out[19], 0x06);
  EXPECT_FALSE(PlevoEngine::HashStringToBinary("97", out, sizeof out));
  EXPECT_FALSE(PlevoEngine::HashStringToBinary("zz", out, 1));
}

}  // namespace
