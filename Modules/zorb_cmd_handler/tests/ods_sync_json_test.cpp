// The sync scan's JSON request and report, checked member by member; reports
// are read back with Python's json module as an independent parser.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "ods_sync_json.h"

namespace {

// Lets unique_ptr release a request through the library's own free function instead of delete.
struct RequestDeleter {
  void operator()(zorb_ods_sync_request* r) const { zorb_event_free_ods_sync_request(r); }
};
using RequestPtr = std::unique_ptr<zorb_ods_sync_request, RequestDeleter>;
// Used inline with unique_ptr for responses; it has no alias like RequestPtr.
struct ResponseDeleter {
  void operator()(zorb_ods_sync_response* r) const { zorb_event_free_ods_sync_response(r); }
};

// Passes an explicit length, so a raw NUL inside the test text reaches the parser instead of
// ending the input.
int Convert(zorb_ods_sync_request* r, const std::string& text) {
  return cmd::convert_ods_sync_request(r, text.data(), text.size());
}

// batchID lands in r->text, fileLists fills targets in order, and agent action 2 is stored as
// engine action 4.
TEST(OdsSyncRequest, FieldsAndActionMapping) {
  RequestPtr r(zorb_event_new_ods_sync_request());
  ASSERT_EQ(Convert(r.get(), R"({"batchID":"batch-1","traceID":"trace-1","action":2,"scanLargeFile":1,
                                 "fileLists":["/a","/b/c"]})"),
            0);
  EXPECT_STREQ(r->text, "batch-1");
  EXPECT_EQ(cmd::OdsTraceId(*r), "trace-1");
  EXPECT_EQ(cmd::OdsAction(*r), 4);
  EXPECT_EQ(cmd::OdsLargeFile(*r), 1);
  ASSERT_EQ(r->target_count, 2);
  EXPECT_STREQ(r->targets[0], "/a");
  EXPECT_STREQ(r->targets[1], "/b/c");

  // The table maps agent 1, 2, 3, 4 and 5 to 25, 4, 2, 3 and 0; any other value, whether unlisted
  // (7), zero, fractional (1.5) or negative, gives 255.
  struct Map {
    double agent;
    uint8_t engine;
  } maps[] = {{1, 25}, {2, 4}, {3, 2}, {4, 3}, {5, 0}, {7, 255}, {0, 255}, {1.5, 255}, {-1, 255}};
  for (const Map& m : maps) EXPECT_EQ(cmd::OdsEngineActionFromAgent(m.agent), m.engine) << m.agent;
}

// Action 7 is not refused: Convert returns 0 and stores 255. A missing scanLargeFile reads as 0.
TEST(OdsSyncRequest, DefaultsAndLimits) {
  RequestPtr r(zorb_event_new_ods_sync_request());
  ASSERT_EQ(Convert(r.get(), R"({"batchID":"b","traceID":"t","action":7,"fileLists":[]})"), 0);
  EXPECT_EQ(cmd::OdsLargeFile(*r), 0);
  EXPECT_EQ(cmd::OdsAction(*r), 255);
  EXPECT_EQ(r->target_count, 0);

  // A 100-character ASCII trace id keeps only its first 47 characters; the same request object is
  // reused for each call.
  std::string long_trace(100, 't');
  ASSERT_EQ(Convert(r.get(), R"({"batchID":"b","traceID":")" + long_trace + R"(","action":1,"fileLists":[]})"), 0);
  EXPECT_EQ(cmd::OdsTraceId(*r), std::string(47, 't'));

  // A 1023-byte path is accepted and a 1024-byte one makes the whole call return -1.
  std::string ok_path(1023, 'p');
  std::string long_path(1024, 'p');
  EXPECT_EQ(Convert(r.get(), R"({"batchID":"b","traceID":"t","action":1,"fileLists":[")" + ok_path + "\"]}"), 0);
  EXPECT_EQ(Convert(r.get(), R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/x",")" + long_path +
                                 R"(","/y"]})"),
            -1);
  // The expected count of 1 shows that "/x" is still stored after the failure, so a failed call
  // can leave a partly filled request.
  EXPECT_EQ(r->target_count, 1);  // parsing stopped at the long path
}

// The trace id field holds 47 bytes: a longer id is cut before the first
// character that would not fit whole, so the report stays valid UTF-8.
TEST(OdsSyncRequest, TraceIdIsCutAtACharacterBoundary) {
  // Worked cases: 46 'a' plus a two-byte é would need bytes 47 and 48, so 46 are kept; with 45 'a'
  // the é ends at byte 47 and fits; a three-byte € from byte 46 gives 45; a four-byte emoji from
  // byte 45 gives 44.
  RequestPtr r(zorb_event_new_ods_sync_request());
  struct Case {
    std::string trace;
    size_t kept;
  } cases[] = {
      {std::string(46, 'a') + "\u00e9z", 46},           // two-byte character across byte 47
      {std::string(45, 'a') + "\u00e9z", 47},           // ends exactly at byte 47
      {std::string(45, 'a') + "\u20ac", 45},            // three bytes from byte 46
      {std::string(44, 'a') + "\U0001F600", 44},         // four bytes from byte 45
      {"\u00e9\u00e9\u00e9", 6},                       // short: whole
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Convert(r.get(), R"({"batchID":"b","traceID":")" + c.trace + R"(","action":1,"fileLists":[]})"), 0);
    std::string id = cmd::OdsTraceId(*r);
    EXPECT_EQ(id.size(), c.kept) << c.trace;
    // The report is built with no response; finding the trace id in it confirms the report carries
    // the cut id.
    std::string report = cmd::convert_ods_sync_report(0, r.get(), nullptr);
    EXPECT_NE(report.find("\"traceID\":\"" + id + "\""), std::string::npos) << report;
  }
}

// A NUL inside a string would end the C string early: "/x\u0000y" must not
// become a scan of "/x".
TEST(OdsSyncRequest, NulInsideAStringIsRefused) {
  // Refused: an escaped NUL in a path, in batchID, an escaped NUL after an escaped backslash, and
  // a raw NUL byte, which reaches the parser because Convert passes the length.
  RequestPtr r(zorb_event_new_ods_sync_request());
  const std::string refused[] = {
      R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/x\u0000y"]})",
      R"({"batchID":"b\u0000","traceID":"t","action":1,"fileLists":[]})",
      R"({"batchID":"b","traceID":"t\\\u0000","action":1,"fileLists":[]})",  // escaped backslash, then NUL
      std::string(R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/x)") + '\0' + R"(y"]})",
  };
  for (const std::string& text : refused) EXPECT_EQ(Convert(r.get(), text), -1) << text;
  // The text "\u0000" itself, with its backslash escaped, is no NUL.
  ASSERT_EQ(Convert(r.get(), R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/x\\u0000y"]})"), 0);
  ASSERT_EQ(r->target_count, 1);
  EXPECT_STREQ(r->targets[0], "/x\\u0000y");
}

// The bad texts cover non-JSON, non-objects, each of the four required members missing, wrong
// member types, non-string list items, and a key with different case, showing that member names
// are matched exactly.
TEST(OdsSyncRequest, EveryMemberIsTypeChecked) {
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"("text")",
      R"({"traceID":"t","action":1,"fileLists":[]})",
      R"({"batchID":"b","action":1,"fileLists":[]})",
      R"({"batchID":"b","traceID":"t","fileLists":[]})",
      R"({"batchID":"b","traceID":"t","action":1})",
      R"({"batchID":1,"traceID":"t","action":1,"fileLists":[]})",
      R"({"batchID":"b","traceID":null,"action":1,"fileLists":[]})",
      R"({"batchID":"b","traceID":"t","action":"1","fileLists":[]})",
      R"({"batchID":"b","traceID":"t","action":1,"scanLargeFile":"yes","fileLists":[]})",
      R"({"batchID":"b","traceID":"t","action":1,"fileLists":"/a"})",
      R"({"batchID":"b","traceID":"t","action":1,"fileLists":["/a",2]})",
      R"({"batchID":"b","traceID":"t","action":1,"fileLists":[{"p":"/a"}]})",
      R"({"BatchID":"b","traceID":"t","action":1,"fileLists":[]})",
  };
  for (const char* text : bad) {
    // A fresh request for each text, so a partial parse from one case cannot affect the next.
    RequestPtr r(zorb_event_new_ods_sync_request());
    EXPECT_EQ(Convert(r.get(), text), -1) << text;
  }
  // A null request is refused even for a well-formed object.
  EXPECT_EQ(cmd::convert_ods_sync_request(nullptr, "{}", 2), -1);
}

// Parses the report with Python and prints the named fields, one per line.
std::string ReadWithPython(const std::string& report, const std::string& expr) {
  // mkstemp rewrites the XXXXXX in place, so path then names the created file for python3 and
  // unlink.
  char path[] = "/tmp/ods_report_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  close(fd);
  // The expression sits inside single quotes in a shell command, so callers write their Python
  // strings with double quotes; print with several comma-separated values joins them with spaces.
  std::string cmd = "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(" + expr +
                    ")' " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A response with counts of 10 scanned and 2 infected, and a list of two infected files linked
// through next.
TEST(OdsSyncReport, ResponseWithDetections) {
  RequestPtr r(zorb_event_new_ods_sync_request());
  ASSERT_EQ(Convert(r.get(), R"({"batchID":"B","traceID":"T","action":1,"fileLists":["/a"]})"), 0);
  std::unique_ptr<zorb_ods_sync_response, ResponseDeleter> rsp(zorb_event_new_ods_sync_response());
  cmd::OdsSetCounts(*rsp, 10, 2);
  zorb_ods_sync_infected_file* first = zorb_event_new_ods_sync_infected_file();
  first->text1 = strdup("/a/eicar.com");
  first->text2 = strdup("Eicar_test_file");
  first->text3 = strdup("q-1");
  // Major type 7 and engine action 2 should come out as virusMajorType 7 and agent action 3, and
  // error code 2 as errorCode 0; the second entry's (-1, 9, 5) give -1, action 0 (9 has no
  // mapping) and errorCode 5.
  cmd::OdsSetDetection(*first, 7, 2, 2);  // error code 2 reports 0
  zorb_ods_sync_infected_file* second = zorb_event_new_ods_sync_infected_file();
  cmd::OdsSetDetection(*second, -1, 9, 5);
  first->next = second;
  rsp->infected = first;

  // Each entry is wrapped as {"event":…,"eventType":"am"}, the quarantine id "q-1" becomes
  // "q-1.qtn", and unset texts come out as empty strings.
  std::string report = cmd::convert_ods_sync_report(0, r.get(), rsp.get());
  EXPECT_EQ(ReadWithPython(report,
                           "d[\"errorCode\"], d[\"batchID\"], d[\"traceID\"], d[\"numOfFileScanned\"], "
                           "d[\"numOfFileInfected\"], len(d[\"infectedFiles\"])"),
            "0 B T 10 2 2");
  EXPECT_EQ(ReadWithPython(report, "json.dumps(d[\"infectedFiles\"][0], sort_keys=True)"),
            R"({"event": {"action": 3, "errorCode": 0, "path": "/a/eicar.com", "quarantineID": "q-1.qtn", )"
            R"("virusMajorType": 7, "virusName": "Eicar_test_file"}, "eventType": "am"})");
  EXPECT_EQ(ReadWithPython(report, "json.dumps(d[\"infectedFiles\"][1][\"event\"], sort_keys=True)"),
            R"({"action": 0, "errorCode": 5, "path": "", "quarantineID": "", "virusMajorType": -1, "virusName": ""})");
}

// An empty quarantine id stays empty instead of becoming ".qtn"; with no request, only the
// response fields are checked.
TEST(OdsSyncReport, EmptyQuarantineIdIsReportedEmpty) {
  std::unique_ptr<zorb_ods_sync_response, ResponseDeleter> rsp(zorb_event_new_ods_sync_response());
  zorb_ods_sync_infected_file* file = zorb_event_new_ods_sync_infected_file();
  file->text3 = strdup("");
  rsp->infected = file;
  std::string report = cmd::convert_ods_sync_report(0, nullptr, rsp.get());
  EXPECT_EQ(ReadWithPython(report, "repr(d[\"infectedFiles\"][0][\"event\"][\"quarantineID\"])"), "''");
}

// These are exact string matches, so the member order is fixed; with no request, batchID and
// traceID are left out, and with no response the counts are 0 and the list is empty.
TEST(OdsSyncReport, WithoutRequestOrResponse) {
  EXPECT_EQ(cmd::convert_ods_sync_report(255, nullptr, nullptr),
            R"({"errorCode":255,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})");
  std::unique_ptr<zorb_ods_sync_response, ResponseDeleter> rsp(zorb_event_new_ods_sync_response());
  cmd::OdsSetCounts(*rsp, 3, 0);
  EXPECT_EQ(cmd::convert_ods_sync_report(0, nullptr, rsp.get()),
            R"({"errorCode":0,"numOfFileScanned":3,"numOfFileInfected":0,"infectedFiles":[]})");
}

// This is not the inverse of the request mapping: engine 0 and 25 both give agent 1 though agent 5
// maps to engine 0, engine 5 gives 6, and unlisted values (1, 255, -1) give 0.
TEST(OdsSyncReport, EngineActionsMapToAgentCodes) {
  struct Map {
    int32_t engine;
    int agent;
  } maps[] = {{0, 1}, {2, 3}, {3, 4}, {4, 2}, {5, 6}, {25, 1}, {1, 0}, {255, 0}, {-1, 0}};
  for (const Map& m : maps) EXPECT_EQ(cmd::OdsAgentActionFromEngine(m.engine), m.agent) << m.engine;
}

}  // namespace
