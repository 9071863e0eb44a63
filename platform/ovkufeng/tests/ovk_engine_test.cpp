// The engine against the loopback rating service, plain and over TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <future>

#include "canned_answer_server.h"
#include "ovkufeng.h"
#include "rating_server_support.h"
#include "scratch_dir.h"

namespace {

// Fixed hash bytes that Rate attaches to every rating; the plain-HTTP test expects them back as
// upper-case hex in the rating text.
const uint8_t kSha1[20] = {0x97, 0x17, 0xCF, 0xDC, 0x2D, 0x02, 0x38, 0x12, 0xDB, 0xC8,
                           0x4A, 0x94, 0x16, 0x74, 0xEB, 0x23, 0xA2, 0xA8, 0xEF, 0x06};
const uint8_t kMd5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                          0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};

// Each test gets a freshly initialised engine and handle, released in reverse order. cwd_ is
// declared after scratch_, so it is built once the directory exists and torn down before the
// directory goes; the TLS tests copy their CA file into that directory as ovkufeng-ca.pem.
class OvkEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OVK_CS_initEng("quorlent.plevo", "Velmora", 0), 1);
    ASSERT_EQ(OVK_UF_initHandle(&handle_), 1);
  }
  void TearDown() override {
    OVK_UF_uninitHandle(handle_);
    OVK_CS_uninitEng();
  }
  // snprintf truncates and terminates the host within info.host. As a protocol, the tests pass 1
  // for plain HTTP and 4 for TLS.
  void Endpoint(const std::string& host, uint32_t port, uint32_t protocol) {
    OVK_CS_RS_INFO info{};
    info.port = port;
    snprintf(info.host, sizeof info.host, "%s", host.c_str());
    ASSERT_EQ(OVK_CS_setOption(OVK_CS_OPTION_RS_INFO, &info, sizeof info), 1);
    ASSERT_EQ(OVK_CS_setOption(OVK_CS_OPTION_RATING_PROTOCOL, &protocol, 4), 1);
  }
  // Every numeric option is passed as four bytes; OptionsCheckSizesAndTexts shows that a size of 2
  // is refused.
  void Set(uint32_t id, uint32_t v) { ASSERT_EQ(OVK_CS_setOption(id, &v, 4), 1); }
  // Builds a hash handle holding both hashes plus one identity, rates through the handle, then
  // frees the hash handle whatever the result. text is the rating only when rc is 1 and is empty
  // otherwise, so a failed call never leaves an earlier test's text behind.
  int Rate(std::string& text, const char* guid = "machine-1") {
    OVK_UF_setHandleOption(handle_, OVK_UF_HANDLE_OPTION_GUID, guid, static_cast<uint32_t>(strlen(guid)));
    OVK_CS_HASH_HANDLE* hash = nullptr;
    EXPECT_EQ(OVK_CS_initHashHandle(&hash), 1);
    OVK_CS_setHashToHandle(hash, OVK_CS_HASH_SHA1, kSha1);
    OVK_CS_setHashToHandle(hash, OVK_CS_HASH_MD5, kMd5);
    auto rate = std::make_unique<tagOVK_CS_RATE_DATA>();
    rate->status = -1;
    rate->hash = hash;
    const tagOVK_CS_IDENTITY ids[] = {{1, "tenantid", "t-42"}};
    const int rc = OVK_CS_rateFileCtx(0, 0, rate.get(), 0, 0, ids, 1, handle_);
    OVK_CS_uninitHashHandle(hash);
    text = rc == 1 ? rate->rating : "";
    return rc;
  }

  OVK_UF_CTX_HANDLE* handle_ = nullptr;
  ScratchDir scratch_{"ovk_test_"};
  ScopedCwd cwd_{scratch_.path()};
};

// The default loopback server writes back what the request carried, so the expected text checks
// that the hashes, guid, token and identity all reached it.
TEST_F(OvkEngineTest, PlainHttpRatingCarriesHashesGuidTokenAndIdentities) {
  auto server = ratingsrv::Start({});
  ASSERT_TRUE(server);
  Endpoint("127.0.0.1", ratingsrv::Port(*server), 1);
  const char token[] = "kelpie.zq.4817";
  ASSERT_EQ(OVK_CS_setOption(OVK_CS_OPTION_AUTH_TOKEN, token, strlen(token)), 1);
  std::string text;
  ASSERT_EQ(Rate(text), 1);
  EXPECT_EQ(text,
            "rating=clean sha1=9717CFDC2D023812DBC84A941674EB23A2A8EF06 md5=D41D8CD98F00B204E9800998ECF8427E "
            "guid=machine-1 token=kelpie.zq.4817 ids=tenantid=t-42");
}

// The rating text is the answer's body whatever its framing; a broken
// framing is a failed rating (-1002), never a text.
TEST_F(OvkEngineTest, RatingTextIsTheDecodedBodyOfAnyFraming) {
  struct Row {
    const char* answer;
    int rc;
    const char* text;
  };
  // C is hex for 12, the length of "rating=clean". The last row stops before its zero-size chunk,
  // so its framing is not whole.
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nC\r\nrating=clean\r\n0\r\n\r\n", 1, "rating=clean"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nrating=clean", 1, "rating=clean"},
      {"HTTP/1.0 200 OK\r\n\r\nrating=clean", 1, "rating=clean"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nC\r\nrating=clean\r\n", OVK_ERR_ANSWER, ""},
  };
  // Numbers the rows, giving each one its own guid.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    // A new server per row, on a new port; leaving the loop body stops its thread before the next
    // row starts.
    CannedAnswerServer server(row.answer);
    ASSERT_NE(server.port(), 0);
    Endpoint("127.0.0.1", server.port(), 1);
    std::string text;
    const std::string guid = "row-" + std::to_string(++n);  // its own: no cached answer
    EXPECT_EQ(Rate(text, guid.c_str()), row.rc);
    EXPECT_EQ(text, row.text);
  }
}

// Only the "good" certificate is copied into the CA file, so "other", though its address matches,
// fails verification. Turning off peer verification then lets the same server rate.
TEST_F(OvkEngineTest, TlsVerifiesAgainstTheCaFileOnly) {
  const auto dir = scratch_.path();
  ASSERT_TRUE(ratingsrv::MakeCertificate(dir, "good", "IP:127.0.0.1,IP:::1"));
  ASSERT_TRUE(ratingsrv::MakeCertificate(dir, "other", "IP:127.0.0.1"));
  std::filesystem::copy_file(dir / "good.pem", dir / "ovkufeng-ca.pem");
  auto good = ratingsrv::StartTls(dir, "good");
  auto other = ratingsrv::StartTls(dir, "other");
  ASSERT_TRUE(good && other);
  std::string text;
  Endpoint("127.0.0.1", ratingsrv::Port(*good), 4);
  EXPECT_EQ(Rate(text), 1);
  EXPECT_NE(text.find("rating=clean"), std::string::npos);
  Endpoint("127.0.0.1", ratingsrv::Port(*other), 4);
  EXPECT_EQ(Rate(text), OVK_ERR_TLS);
  Set(OVK_CS_OPTION_SSL_VERIFYPEER, 0);
  EXPECT_EQ(Rate(text), 1);
}

// The host is given in brackets, while the endpoint takes it without them; success shows the
// brackets are removed before connecting and before the address check against the certificate.
TEST_F(OvkEngineTest, BracketedIpv6HostIsAccepted) {
  const auto dir = scratch_.path();
  ASSERT_TRUE(ratingsrv::MakeCertificate(dir, "good", "IP:::1"));
  std::filesystem::copy_file(dir / "good.pem", dir / "ovkufeng-ca.pem");
  auto server = ratingsrv::StartTls(dir, "good", {"--host", "::1"});
  if (!server) GTEST_SKIP() << "no IPv6 loopback";
  Endpoint("[::1]", ratingsrv::Port(*server), 4);
  std::string text;
  EXPECT_EQ(Rate(text), 1);
}

// 408 maps to -2408. Once the server is stopped, nothing listens on its port, so the next rating
// fails to connect; the port is printed for diagnosis.
TEST_F(OvkEngineTest, ErrorsMapToTheirCodes) {
  auto server = ratingsrv::Start({"--status", "408"});
  ASSERT_TRUE(server);
  std::string text;
  Endpoint("127.0.0.1", ratingsrv::Port(*server), 1);
  EXPECT_EQ(Rate(text), -2408);
  const uint32_t port = ratingsrv::Port(*server);
  server->Stop();
  EXPECT_EQ(Rate(text), OVK_ERR_CONNECT) << port;
}

// A server that drips its answer, a header line every 0.2 s, never lets the
// answer end: the rating fails when RS_TIMEOUT has passed since the connect,
// plain and over TLS alike.
TEST_F(OvkEngineTest, ADrippingServerFailsTheRatingAtItsDeadline) {
  const auto dir = scratch_.path();
  ASSERT_TRUE(ratingsrv::MakeCertificate(dir, "good", "IP:127.0.0.1"));
  std::filesystem::copy_file(dir / "good.pem", dir / "ovkufeng-ca.pem");
  // RS_TIMEOUT is 1 s while the server drips without end. The 60 s wait only catches a rating that
  // never stops. The signal is sent before rating.get(), so a stuck rating is released instead of
  // blocking the test.
  for (const bool tls : {false, true}) {
    auto server = tls ? ratingsrv::StartTls(dir, "good", {"--hold"}) : ratingsrv::Start({"--hold"});
    ASSERT_TRUE(server);
    Endpoint("127.0.0.1", ratingsrv::Port(*server), tls ? 4 : 1);
    Set(OVK_CS_OPTION_RS_TIMEOUT, 1);
    std::string text;
    auto rating = std::async(std::launch::async, [&] { return Rate(text); });
    const bool ended = rating.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    server->Signal(SIGUSR1);  // lets a rating that did not end go
    EXPECT_TRUE(ended) << "tls=" << tls;
    EXPECT_EQ(rating.get(), OVK_ERR_RECEIVE) << "tls=" << tls;
  }
}

// The second rating, with the same guid, is served from the cache: hits rise by one and requests
// stay the same. After the purge, the same rating goes out to the server again.
TEST_F(OvkEngineTest, SuccessfulAnswersAreCachedUntilPurged) {
  auto server = ratingsrv::Start({});
  ASSERT_TRUE(server);
  Endpoint("127.0.0.1", ratingsrv::Port(*server), 1);
  Set(OVK_CS_OPTION_CACHE_SIZE, 1 << 20);
  std::string first, second;
  ASSERT_EQ(Rate(first), 1);
  OVK_STATS before{};
  OVK_getStats(&before);
  ASSERT_EQ(Rate(second), 1);
  OVK_STATS after{};
  OVK_getStats(&after);
  EXPECT_EQ(second, first);
  EXPECT_EQ(after.cache_hits, before.cache_hits + 1);
  EXPECT_EQ(after.requests, before.requests);
  ASSERT_EQ(OVK_CS_purgeCache(), 1);
  ASSERT_EQ(Rate(second), 1);
  OVK_getStats(&after);
  EXPECT_EQ(after.requests, before.requests + 1);
}

// Refused inputs: a size of 2 for a four-byte option, an unknown option id, a host with no
// terminator inside its buffer, and a CR LF in the token or guid, which would otherwise start a
// new header line in the request.
TEST_F(OvkEngineTest, OptionsCheckSizesAndTexts) {
  uint32_t v = 1;
  EXPECT_EQ(OVK_CS_setOption(OVK_CS_OPTION_RATING_TYPE, &v, 2), OVK_ERR_OPTION);
  EXPECT_EQ(OVK_CS_setOption(77, &v, 4), OVK_ERR_OPTION);
  OVK_CS_RS_INFO info{};
  memset(info.host, 'a', sizeof info.host);  // no terminator
  info.port = 443;
  EXPECT_EQ(OVK_CS_setOption(OVK_CS_OPTION_RS_INFO, &info, sizeof info), OVK_ERR_PARAM);
  const char bad[] = "tok\r\nX-Evil: 1";
  EXPECT_EQ(OVK_CS_setOption(OVK_CS_OPTION_AUTH_TOKEN, bad, strlen(bad)), OVK_ERR_PARAM);
  EXPECT_EQ(OVK_UF_setHandleOption(handle_, OVK_UF_HANDLE_OPTION_GUID, bad, strlen(bad)), OVK_ERR_PARAM);
}

}  // namespace
