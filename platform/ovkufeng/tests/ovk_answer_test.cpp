/*
 * Drives OvkParseAnswer over a table of raw answers, each paired with the exact return code and
 * body it must yield, and checks that an answer past the default bound is refused. The rows cover
 * Content-Length, reading to the end of data, the mapping of statuses other than 200 to -2000
 * minus the status, malformed status lines and headers, chunked decoding, and framings that must
 * be rejected. Every row starts from a non-empty body, so the table also shows that the body comes
 * back empty on each failure and for each status other than 200.
 */
#include <gtest/gtest.h>

#include <string>

#include "ovk_http.h"
#include "ovkufeng.h"

namespace {

// One row: the raw answer, the exact return code, and the body expected afterwards; an empty body
// on a failing row means the parser cleared what was there.
struct Case {
  const char* answer;
  int rc;
  const char* body;
};

// Worked rows: "content-length:  2 " with "hello" gives "he", so header names match in any case,
// padding is trimmed and bytes past the length are dropped. Status 408 gives -2000 - 408 = -2408.
// In the chunked row, the extension ";x=y" is skipped, and the hex size A (10) takes exactly ",
// rating=1", so the body is "hello, rating=1".
const Case kCases[] = {
    {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1, "hello"},
    {"HTTP/1.0 200 OK\r\n\r\nto the end", 1, "to the end"},
    {"HTTP/1.1 200 OK\r\ncontent-length:  2 \r\n\r\nhello", 1, "he"},
    {"HTTP/1.1 200\r\n\r\n", 1, ""},
    {"HTTP/1.1 408 Request Timeout\r\n\r\n", -2408, ""},
    {"HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n", -2504, ""},
    {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nno colon\r\n\r\nx", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\n", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 2x0 OK\r\n\r\n", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 099 OK\r\n\r\n", OVK_ERR_ANSWER, ""},
    {"SMTP 220 hi\r\n\r\n", OVK_ERR_ANSWER, ""},
    {"", OVK_ERR_ANSWER, ""},
    // Chunked bodies are decoded: the chunk sizes are never the body.
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n0\r\n0\r\n\r\n", 1, "0"},
    {"HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\n\r\n5;x=y\r\nhello\r\nA\r\n, rating=1\r\n0\r\n\r\n", 1,
     "hello, rating=1"},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n", 1, ""},
    {"HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n", -2503, ""},
    // Malformed chunk framing is no answer.
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n0\r\n", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n0\r\n0\r\n", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n0\r\n0\r\n\r\n", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n0XX0\r\n\r\n", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nz\r\n0\r\n0\r\n\r\n", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n0\r\n0\r\n\r\n", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n0\r\n0\r\n\r\n", OVK_ERR_ANSWER,
     ""},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n0\r\n0\r\n\r\nextra", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n0\r\n0\r\nno colon\r\n\r\n", OVK_ERR_ANSWER, ""},
    // Framings we do not read, or two at once, are no answer either.
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\n0\r\n0\r\n\r\n", OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 11\r\n\r\n1\r\n0\r\n0\r\n\r\n",
     OVK_ERR_ANSWER, ""},
    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n0\r\n0\r\n\r\n",
     OVK_ERR_ANSWER, ""},
};

// The body is seeded with "stale" so each row proves the parser overwrites or clears it. The
// answers hold no NUL, so strlen gives their whole length.
TEST(OvkAnswerTest, AnswersParseAsTheTableSays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    std::string body = "stale";
    EXPECT_EQ(OvkParseAnswer(c.answer, strlen(c.answer), body), c.rc);
    EXPECT_EQ(body, c.body);
  }
}

// The body alone is exactly kOvkMaxAnswer bytes, so the refusal shows that the 19 bytes of status
// line and blank line count against the bound: the whole answer is measured, not just the body.
TEST(OvkAnswerTest, OversizedAnswersAreRefused) {
  std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + std::string(kOvkMaxAnswer, 'x');
  std::string body;
  EXPECT_EQ(OvkParseAnswer(answer.data(), answer.size(), body), OVK_ERR_ANSWER);
}

}  // namespace
