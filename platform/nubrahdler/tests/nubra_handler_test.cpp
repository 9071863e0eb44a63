// The handler against the loopback reputation service.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "file_text.h"
#include "canned_answer_server.h"
#include "nubra_handler.h"
#include "rating_server_support.h"
#include "scratch_dir.h"
#include "wait_until.h"

namespace {

// Events the handler reported, in arrival order; the callback appends under g_events_mutex while
// tests read copies.
std::mutex g_events_mutex;
std::vector<_NUBRA_EVENT> g_events;
// Set once any event arrives on a thread other than the one that ran SetUp.
std::atomic<bool> g_other_thread{false};
std::thread::id g_test_thread;

void OnEvent(const _NUBRA_EVENT* e, void*) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  g_events.push_back(*e);
  if (std::this_thread::get_id() != g_test_thread) g_other_thread = true;
}

// Returns a copy taken under the lock, so a test may index it while the handler keeps appending.
std::vector<_NUBRA_EVENT> Events() {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  return g_events;
}

class NubraHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_test_thread = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(g_events_mutex);
      // Cleared before the handler starts, so each test sees only its own events.
      g_events.clear();
    }
    NUBRA_GLOBAL_CONFIG g;
    ASSERT_EQ(NubraLoadDefaultGlobalConfigEx(8, 0, &g), 0);
    // In a wide format %s takes a narrow string, so the scratch path goes into base_dir as is; the
    // CA file and downloaded patterns then live there.
    swprintf(g.base_dir, NUBRA_PATH_CHARS + 1, L"%s", scratch_.path().c_str());
    ASSERT_EQ(NubraHandlerInitializeEx(&g), 0);
    ASSERT_EQ(RegisterNubraHandlerEventCallback(OnEvent, nullptr), 0);
  }
  void TearDown() override { NubraHandlerDeinitialize(); }

  // Builds a config holding only version 1 and the URL, widened into the fixed wide buffer.
  static _NUBRA_SERVER_CONFIG_EX Server(const std::string& url) {
    _NUBRA_SERVER_CONFIG_EX c{};
    c.version = 1;
    swprintf(c.server, NUBRA_PATH_CHARS + 1, L"%s", url.c_str());
    return c;
  }
  // One status check with default SSL options except verify_peer, and a 3000 timeout; the int
  // result comes back unsigned to compare with the NUBRA_ERR_ constants, and detail, when given,
  // gets the call's detail code.
  static uint32_t Check(const std::string& url, uint32_t verify_peer, uint32_t* detail = nullptr) {
    _NUBRA_SERVER_CONFIG_EX c = Server(url);
    NUBRA_SSL_OPTION ssl;
    NubraLoadDefaultSSLOptionEx(2, &ssl);
    ssl.verify_peer = verify_peer;
    uint32_t timeout = 3000, d = 0;
    double elapsed = 0;
    const int rc = NubraChkServerStatusEx(&c, &ssl, &timeout, &d, &elapsed);
    if (detail) *detail = d;
    return static_cast<uint32_t>(rc);
  }

  ScratchDir scratch_{"nubra_hdl_"};
};

TEST_F(NubraHandlerTest, StatusChecksVerifyAgainstTheCaFileWhenAsked) {
  const auto dir = scratch_.path();
  // Both certificates are for the same IP, but only good is copied to nubra-ca.pem in the base
  // directory, so only good's server should pass a verifying check.
  ASSERT_TRUE(ratingsrv::MakeCertificate(dir, "good", "IP:127.0.0.1"));
  ASSERT_TRUE(ratingsrv::MakeCertificate(dir, "other", "IP:127.0.0.1"));
  std::filesystem::copy_file(dir / "good.pem", dir / "nubra-ca.pem");
  auto good = ratingsrv::StartTls(dir, "good");
  auto other = ratingsrv::StartTls(dir, "other");
  ASSERT_TRUE(good && other);
  // FirstLine is used as the server's port.
  EXPECT_EQ(Check("https://127.0.0.1:" + good->FirstLine() + "/?", 1), 0u);
  // With verify_peer on, other's certificate is not trusted and the check fails with
  // NUBRA_ERR_TLS; with it off, the same server passes.
  EXPECT_EQ(Check("https://127.0.0.1:" + other->FirstLine() + "/?", 1), NUBRA_ERR_TLS);
  EXPECT_EQ(Check("https://127.0.0.1:" + other->FirstLine() + "/?", 0), 0u);
  const std::string port = other->FirstLine();
  // After Stop the port no longer answers, which is a connect error rather than a TLS one.
  other->Stop();
  EXPECT_EQ(Check("https://127.0.0.1:" + port + "/?", 0), NUBRA_ERR_CONNECT);
}

TEST_F(NubraHandlerTest, ErrorTextsComeInTwoCalls) {
  uint32_t slen = 0, dlen = 0;
  // First call with null buffers: only the lengths are wanted, and the answer is
  // NUBRA_ERR_BUFFER_TOO_SMALL with slen and dlen filled.
  EXPECT_EQ(static_cast<uint32_t>(NubraErrorStr(NUBRA_ERR_TLS, 5, nullptr, &slen, nullptr, &dlen)),
            NUBRA_ERR_BUFFER_TOO_SMALL);
  // Buffers sized exactly from those lengths must be enough for the second call, terminator
  // included, since EXPECT_STREQ reads them as C strings.
  std::vector<char> s(slen), d(dlen);
  EXPECT_EQ(NubraErrorStr(NUBRA_ERR_TLS, 5, s.data(), &slen, d.data(), &dlen), 0);
  EXPECT_STREQ(s.data(), "TLS handshake or certificate check failed");
  EXPECT_STREQ(d.data(), "detail code 5");
}

TEST_F(NubraHandlerTest, QueriesAnswerBucketsAndFailuresFireEventsFromTheHandlersThread) {
  const uint8_t bad[20] = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  const uint8_t good[20] = {};
  // The server is given the hex form of bad as a bad hash; good, all zero bytes, is not listed.
  auto server = ratingsrv::Start({"--bad", "AB0102030405060708090A0B0C0D0E0F10111213"});
  ASSERT_TRUE(server);
  _NUBRA_SERVER_CONFIG_EX c = Server("http://127.0.0.1:" + server->FirstLine() + "/rep/?");
  ASSERT_EQ(NubraSetServerConfigEx(&c), 0);
  uint8_t* bucket = nullptr;
  uint32_t size = 0;
  // A verdict comes back as a one-byte bucket the handler allocates and NubraFreeBucket frees: 1
  // for bad, 0 for good.
  ASSERT_EQ(NubraQuery(nullptr, 1, bad, 20, &bucket, &size, 0, nullptr), 0);
  ASSERT_EQ(size, 1u);
  EXPECT_EQ(bucket[0], 1);
  NubraFreeBucket(nullptr, bucket);
  ASSERT_EQ(NubraQuery(nullptr, 1, good, 20, &bucket, &size, 0, nullptr), 0);
  EXPECT_EQ(bucket[0], 0);
  NubraFreeBucket(nullptr, bucket);
  EXPECT_EQ(NubraQuery(nullptr, 1, good, 19, &bucket, &size, 0, nullptr), NUBRA_QUERY_INVALID_BUCKETID);

  server->Stop();
  // A dead server and a 404 give the same query failure; only the events tell them apart.
  EXPECT_EQ(NubraQuery(nullptr, 1, good, 20, &bucket, &size, 0, nullptr), NUBRA_QUERY_FAIL_GET_RESULT);
  auto not_found = ratingsrv::Start({"--status", "404"});
  ASSERT_TRUE(not_found);
  c = Server("http://127.0.0.1:" + not_found->FirstLine() + "/?");
  ASSERT_EQ(NubraSetServerConfigEx(&c), 0);
  EXPECT_EQ(NubraQuery(nullptr, 1, good, 20, &bucket, &size, 0, nullptr), NUBRA_QUERY_FAIL_GET_RESULT);
  ASSERT_TRUE(WaitUntil([] { return Events().size() >= 2; }));
  EXPECT_EQ(Events()[0].evtType, 3);
  EXPECT_EQ(Events()[1].evtType, 2);
  // The second event carries the HTTP status, 404, in dwParam.
  EXPECT_EQ(Events()[1].dwParam, 404u);
  EXPECT_TRUE(g_other_thread);

  ASSERT_EQ(NubraSetScanMode(NUBRA_LOCAL_SCAN), 0);
  // Once the scan mode is NUBRA_LOCAL_SCAN, the same query returns NUBRA_QUERY_REQUIRE_SS instead
  // of a verdict.
  EXPECT_EQ(NubraQuery(nullptr, 1, good, 20, &bucket, &size, 0, nullptr), NUBRA_QUERY_REQUIRE_SS);
}

// Cancel lets the first progress call through and returns -1 from the second on; Go never stops a
// download. The counter is never reset.
int g_progress_calls = 0;
int Cancel(double, double, void*) { return ++g_progress_calls > 1 ? -1 : 0; }
int Go(double, double, void*) { return 0; }

TEST_F(NubraHandlerTest, PatternUpdateDownloadsFiresAndCanBeCancelled) {
  auto server = ratingsrv::Start({"--pattern-version", "1207", "--pattern-size", "200000"});
  ASSERT_TRUE(server);
  _NUBRA_SERVER_CONFIG_EX c = Server("http://127.0.0.1:" + server->FirstLine() + "/?");
  NUBRA_SSL_OPTION ssl;
  NubraLoadDefaultSSLOptionEx(2, &ssl);
  uint32_t timeout = 3000;
  NUBRA_PTN_INFO info{};
  // Pattern information is fetched on its own first; size comes back as a double.
  ASSERT_EQ(NubraQueryRemoteServerPtnInfoEx(&c, &ssl, &timeout, &info), 0);
  EXPECT_EQ(info.version, 1207u);
  EXPECT_EQ(info.size, 200000.0);
  EXPECT_EQ(static_cast<uint32_t>(NubraTryUpdateGlinterComponentsEx(1207, &c, &ssl, &timeout, Cancel, nullptr)),
            NUBRA_ERR_UPDATE_CANCELLED);
  // Seeded with 9 so an untouched value would show: after the cancelled update the version must
  // read 0.
  uint32_t version = 9;
  NubraGetBloomFilterPatternVersion(&version);
  EXPECT_EQ(version, 0u);
  ASSERT_EQ(NubraTryUpdateGlinterComponentsEx(1207, &c, &ssl, &timeout, Go, nullptr), 0);
  NubraGetBloomFilterPatternVersion(&version);
  EXPECT_EQ(version, 1207u);
  // The pattern lands whole in base_dir under nubra_bloom.<version>.
  EXPECT_EQ(std::filesystem::file_size(scratch_.path() / "nubra_bloom.1207"), 200000u);
  ASSERT_TRUE(WaitUntil([] { return !Events().empty(); }));
  // A finished update fires an event of type 0 with the new version in dwParam.
  EXPECT_EQ(Events()[0].evtType, 0);
  EXPECT_EQ(Events()[0].dwParam, 1207u);
}

// Only an answer whose body is exactly "0" or "1" is a verdict, whatever
// its framing; every other answer is a failed query (the caller fails open).
TEST_F(NubraHandlerTest, OnlyAnExactVerdictInAWellFramedAnswerCounts) {
  // Each row: a label, the whole raw answer the server sends, the expected return and, when a
  // bucket comes back, its verdict.
  struct Row {
    const char* what;
    std::string answer;
    int rc;
    uint8_t verdict;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Rows cover all three ways a body can end: chunked, Content-Length and connection close. A body
  // that begins with a verdict but goes on, a cut or malformed chunk, and chunked together with a
  // length all fail.
  const Row rows[] = {
      {"chunked 0", chunked + "1\r\n0\r\n0\r\n\r\n", NUBRA_QUERY_OK, 0},
      {"chunked 1", chunked + "1\r\n1\r\n0\r\n\r\n", NUBRA_QUERY_OK, 1},
      {"chunked 0 with an extension", chunked + "1;ext=1\r\n0\r\n0\r\n\r\n", NUBRA_QUERY_OK, 0},
      {"chunked, empty", chunked + "0\r\n\r\n", NUBRA_QUERY_FAIL_GET_RESULT, 0},
      {"content-length 0", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n0", NUBRA_QUERY_OK, 0},
      {"content-length 1", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1", NUBRA_QUERY_OK, 1},
      {"close-delimited 0", "HTTP/1.0 200 OK\r\n\r\n0", NUBRA_QUERY_OK, 0},
      {"close-delimited 1", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n1", NUBRA_QUERY_OK, 1},
      {"starts like 1", std::string("HTTP/1.1 200 OK\r\n\r\n1\xff\xfe not a verdict"), NUBRA_QUERY_FAIL_GET_RESULT, 0},
      {"chunked, starts like 1", chunked + "3\r\n1\xff\xfe\r\n0\r\n\r\n", NUBRA_QUERY_FAIL_GET_RESULT, 0},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", NUBRA_QUERY_FAIL_GET_RESULT, 0},
      {"01", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n01", NUBRA_QUERY_FAIL_GET_RESULT, 0},
      {"1 and a line end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n1\n", NUBRA_QUERY_FAIL_GET_RESULT, 0},
      {"chunk cut", chunked + "1\r\n1\r\n", NUBRA_QUERY_FAIL_GET_RESULT, 0},
      {"chunk size too large", chunked + "5\r\n1\r\n0\r\n\r\n", NUBRA_QUERY_FAIL_GET_RESULT, 0},
      {"chunk size not hex", chunked + "g\r\n1\r\n0\r\n\r\n", NUBRA_QUERY_FAIL_GET_RESULT, 0},
      {"chunk without its line end", chunked + "1\r\n10\r\n\r\n", NUBRA_QUERY_FAIL_GET_RESULT, 0},
      {"chunked and a length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n1\r\n1\r\n0\r\n\r\n",
       NUBRA_QUERY_FAIL_GET_RESULT, 0},
  };
  const uint8_t sha1[20] = {7};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CannedAnswerServer server(row.answer);
    ASSERT_NE(server.port(), 0);
    _NUBRA_SERVER_CONFIG_EX c = Server("http://127.0.0.1:" + std::to_string(server.port()) + "/?");
    ASSERT_EQ(NubraSetServerConfigEx(&c), 0);
    uint8_t* bucket = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(NubraQuery(nullptr, 1, sha1, 20, &bucket, &size, 0, nullptr), row.rc);
    // Exactly one request per query, since each row has a fresh server: a failed answer is not
    // retried.
    EXPECT_EQ(server.requests(), 1);
    // Failing rows may leave bucket null, so it is checked only when set.
    if (bucket != nullptr) {
      ASSERT_EQ(size, 1u);
      EXPECT_EQ(bucket[0], row.verdict);
      NubraFreeBucket(nullptr, bucket);
    }
  }
}

// A server that does not parse is refused and changes nothing; an empty one
// is no server: queries fail until one is set.
TEST_F(NubraHandlerTest, AnEmptyServerIsNoServerAndARefusedOneChangesNothing) {
  CannedAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
  ASSERT_NE(server.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  _NUBRA_SERVER_CONFIG_EX c = Server(url);
  ASSERT_EQ(NubraSetServerConfigEx(&c), 0);
  // Port 70000 is over 65535, so NubraSetServerConfigEx refuses the URL with NUBRA_ERR_PARAM.
  _NUBRA_SERVER_CONFIG_EX bad = Server("http://127.0.0.1:70000/");
  EXPECT_EQ(static_cast<uint32_t>(NubraSetServerConfigEx(&bad)), NUBRA_ERR_PARAM);
  _NUBRA_SERVER_CONFIG_EX got{};
  ASSERT_EQ(NubraGetServerConfigEx(&got), 0);
  // The stored server is still the first URL; the ASCII url is widened char by char to compare.
  EXPECT_EQ(std::wstring(got.server), std::wstring(url.begin(), url.end()));

  _NUBRA_SERVER_CONFIG_EX none = Server("");
  // An empty server is accepted, and then the query fails without the canned server seeing any
  // request.
  ASSERT_EQ(NubraSetServerConfigEx(&none), 0);
  const uint8_t sha1[20] = {7};
  uint8_t* bucket = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(NubraQuery(nullptr, 1, sha1, 20, &bucket, &size, 0, nullptr), NUBRA_QUERY_FAIL_GET_RESULT);
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(NubraHandlerTest, PatternInformationIsExactlyTwoDecimals) {
  struct Row {
    const char* body;
    bool ok;
  };
  // Only two plain decimals separated by one space pass; trailing text, nan, exponent form, a
  // sign, 4294967296 (2^32, past 32 bits), a leading space or a missing size all fail.
  const Row rows[] = {{"1207 200000", true}, {"1207 200000junk", false}, {"1207 nan", false},
                      {"1207 2e5", false},   {"-1 5", false},            {"4294967296 5", false},
                      {" 1207 5", false},    {"1207", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    CannedAnswerServer server("HTTP/1.0 200 OK\r\n\r\n" + std::string(row.body));
    ASSERT_NE(server.port(), 0);
    _NUBRA_SERVER_CONFIG_EX c = Server("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    NUBRA_SSL_OPTION ssl;
    NubraLoadDefaultSSLOptionEx(2, &ssl);
    uint32_t timeout = 3000;
    NUBRA_PTN_INFO info{};
    const int rc = NubraQueryRemoteServerPtnInfoEx(&c, &ssl, &timeout, &info);
    EXPECT_EQ(rc == 0, row.ok) << rc;
  }
}

// Each new pattern replaces the one before: only the one in use stays, and
// only files named exactly as patterns, and what a killed download left of
// one, are ever removed.
TEST_F(NubraHandlerTest, ANewerPatternRemovesTheOlderOnes) {
  const auto dir = scratch_.path();
  // Each of these survives: wrong suffix, leading zero, non-decimal, empty version, another
  // prefix, past 32 bits, and temporaries of names that are not exact pattern names.
  const char* const kept[] = {"nubra_bloom.7.tmp", "nubra_bloom.07", "nubra_bloom.x", "nubra_bloom.",
                              "other.3", "nubra_bloom.99999999999", ".nubra_bloom.x.tmp.AbC123",
                              ".nubra_bloom.07.tmp.AbC123"};
  for (const char* name : kept) std::ofstream(dir / name) << "not ours to remove";
  // Temporaries of real pattern versions, which the updates must clear.
  const char* const left[] = {".nubra_bloom.1200.tmp.AbC123", ".nubra_bloom.1300.tmp.x0Y1z2"};
  for (const char* name : left) std::ofstream(dir / name) << "cut short by a kill";
  // Names a download might write through, planted: never opened.
  const auto victim = dir / "victim";
  std::ofstream(victim) << "not ours to write";
  // Symlinks to victim under both temporary-looking names; if either were written through,
  // victim's text would change.
  for (const char* name : {"nubra_bloom.1300.tmp", ".nubra_bloom.1300.tmp"})
    std::filesystem::create_symlink(victim, dir / name);
  // A directory with a pattern name is not a regular file and must stay.
  std::filesystem::create_directory(dir / "nubra_bloom.5");
  // Four updates in turn; each removes the patterns before it, so only 1300 remains.
  for (uint32_t version : {1200u, 1201u, 1205u, 1300u}) {
    auto server = ratingsrv::Start({"--pattern-version", std::to_string(version), "--pattern-size", "5000"});
    ASSERT_TRUE(server);
    _NUBRA_SERVER_CONFIG_EX c = Server("http://127.0.0.1:" + server->FirstLine() + "/");
    NUBRA_SSL_OPTION ssl;
    NubraLoadDefaultSSLOptionEx(2, &ssl);
    uint32_t timeout = 3000;
    ASSERT_EQ(NubraTryUpdateGlinterComponentsEx(version, &c, &ssl, &timeout, Go, nullptr), 0);
  }
  std::vector<std::string> patterns;
  // Names starting with '.', the leftover temporaries, fall outside this prefix filter and are
  // checked separately below.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("nubra_bloom.", 0) == 0) patterns.push_back(e.path().filename());
  std::sort(patterns.begin(), patterns.end());
  // The expected set: the kept oddities, the directory, the planted symlink nubra_bloom.1300.tmp
  // and the one current pattern.
  EXPECT_EQ(patterns, (std::vector<std::string>{"nubra_bloom.", "nubra_bloom.07", "nubra_bloom.1300",
                                                "nubra_bloom.1300.tmp", "nubra_bloom.5", "nubra_bloom.7.tmp",
                                                "nubra_bloom.99999999999", "nubra_bloom.x"}));
  EXPECT_EQ(std::filesystem::file_size(dir / "nubra_bloom.1300"), 5000u);
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  for (const char* name : left) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  // The symlinks were never followed: victim still holds its text.
  EXPECT_EQ(ReadFile(victim), "not ours to write");
}

}  // namespace
