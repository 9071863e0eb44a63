/*
 * Checks the JSON text that zorb_event_convert_feedback_metadata_to_json_string builds from a
 * zorb_feedback_metadata record, by running jq over it through the test_util helpers. Each test
 * creates a record with calloc, fills some fields, converts it, compares key order or selected
 * values, and releases it with zorb_event_free_feedback_metadata, so the record's texts and cJSON
 * member must be heap blocks that the free function can take. The additionalData member is itself
 * a JSON string, which the tests parse a second time with jq's fromjson.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tool_util.h"
#include "zorb_feedback_metadata.h"

namespace {

using test_util::JqKeys;
using test_util::JqKeysOfStringMember;
using test_util::RunOnText;

// Zeroed with calloc, so every text pointer starts null and every number starts at zero; the
// empty-record test depends on exactly this state.
zorb_feedback_metadata* NewRecord() {
  return static_cast<zorb_feedback_metadata*>(calloc(1, sizeof(zorb_feedback_metadata)));
}

// The converter's text belongs to the caller and is freed here; a null result becomes "<null>",
// which keeps it apart from an empty string such as the one the null-record test expects.
std::string Convert(zorb_feedback_metadata* d) {
  char* text = zorb_event_convert_feedback_metadata_to_json_string(d);
  std::string s = text ? text : "<null>";
  free(text);
  return s;
}

zorb_feedback_metadata* FullRecord() {
  zorb_feedback_metadata* d = NewRecord();
  // Every text gets a value with embedded double quotes, so output without escaping would make jq
  // fail and RunOnText report "<tool failed>".
  char** texts[] = {&d->eventGUID, &d->infectedFilePath, &d->policyId, &d->policyId, &d->sectionId,
                    &d->target, &d->fileSha1, &d->fileSha256, &d->fileMd5, &d->commandLine,
                    &d->objFileBaseName, &d->objFilePath, &d->objFileSize, &d->objFileSHA1,
                    &d->objFileSHA256, &d->objFileMD5, &d->objFileModificationTime, &d->objCommandLine,
                    &d->objProcessUserName, &d->objProcessLaunchTime, &d->operation, &d->detectionTime};
  for (char** t : texts) {
    free(*t);
    *t = strdup("v \"quoted\"");
  }
  d->scanType = 2;
  d->targetType = 1;
  d->plevoMaturityValue = 3;
  d->plevoPrevalenceValue = 4;
  d->objFileTrueType = 5;
  d->objFileSubTrueType = 6;
  d->objProcessPid = 7;
  d->objFileRemoteAccess = 1;
  // A negative number here comes back as the JSON string "-42", as the first test checks.
  d->objHashId = -42;
  d->process_chain_info = cJSON_Parse("{\"chain\":[1,2]}");
  d->brenx = strdup("{\"rule\":\"r1\"}");
  // Even with dce null, extra_info still carries "dce":{}.
  d->dce = nullptr;
  return d;
}

TEST(FeedbackJson, FullRecordHasEveryKeyInOrder) {
  zorb_feedback_metadata* d = FullRecord();
  std::string json = Convert(d);
  // Keys such as eventType, suspiciousLogEventGUID and logDate appear even though the record never
  // sets them; the converter adds them itself.
  EXPECT_EQ(JqKeys(json),
            "[\"eventType\",\"eventGUID\",\"suspiciousLogEventGUID\",\"infectedFilePath\",\"scanType\","
            "\"policyId\",\"sectionId\",\"target\",\"targetType\",\"fileSha1\",\"fileSha256\",\"fileMd5\","
            "\"commandLine\",\"plevoMaturityValue\",\"plevoPrevalenceValue\",\"objFileBaseName\","
            "\"objFilePath\",\"objFileSize\",\"objFileSHA1\",\"objFileSHA256\",\"objFileMD5\","
            "\"objFileTrueType\",\"objFileSubTrueType\",\"objFileModificationTime\",\"objProcessPid\","
            "\"objCommandLine\",\"objProcessUserName\",\"objProcessLaunchTime\",\"objFileRemoteAccess\","
            "\"operation\",\"detectionTime\",\"logDate\",\"objHashId\",\"additionalData\"]");
  EXPECT_EQ(RunOnText("jq -c '[.eventType, .scanType, .objFileRemoteAccess, .objHashId, .objProcessPid]'", json),
            "[\"SuspiciousLogEvent\",2,true,\"-42\",7]");
  EXPECT_EQ(RunOnText("jq -r '.suspiciousLogEventGUID | test(\"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB]"
                      "[0-9A-F]{3}-[0-9A-F]{12}$\")'",
                      json),
            "true");
  EXPECT_EQ(JqKeysOfStringMember(json, "additionalData"), "[\"process_chain_info\",\"extra_info\"]");
  EXPECT_EQ(RunOnText("jq -c '.additionalData | fromjson'", json),
            "{\"process_chain_info\":{\"chain\":[1,2]},\"extra_info\":{\"brenx\":{\"rule\":\"r1\"},\"dce\":{}}}");
  zorb_event_free_feedback_metadata(d);
}

TEST(FeedbackJson, EmptyRecordKeepsOnlyTheAlwaysPresentKeys) {
  zorb_feedback_metadata* d = NewRecord();
  std::string json = Convert(d);
  EXPECT_EQ(JqKeys(json),
            "[\"eventType\",\"suspiciousLogEventGUID\",\"scanType\",\"objFileRemoteAccess\",\"logDate\","
            "\"objHashId\",\"additionalData\"]");
  EXPECT_EQ(RunOnText("jq -c '[.scanType, .objFileRemoteAccess, .objHashId]'", json), "[0,false,\"0\"]");
  // With process_chain_info null, its key is left out of additionalData, while brenx and dce still
  // appear as empty objects.
  EXPECT_EQ(RunOnText("jq -c '.additionalData | fromjson'", json), "{\"extra_info\":{\"brenx\":{},\"dce\":{}}}");
  EXPECT_EQ(RunOnText("jq -r '.logDate | test(\"^[0-9]+$\")'", json), "true");
  zorb_event_free_feedback_metadata(d);
}

TEST(FeedbackJson, CleanUpReportHasNoScanType) {
  zorb_feedback_metadata* d = NewRecord();
  // A scanType of 5 makes the converter omit the scanType key, while the 0 in the empty record is
  // still emitted.
  d->scanType = 5;
  d->dce = strdup("{\"dceVer\":\"1.0\"}");
  d->brenx = strdup("not json");  // unreadable text becomes an empty object
  std::string json = Convert(d);
  EXPECT_EQ(RunOnText("jq -c 'has(\"scanType\")'", json), "false");
  EXPECT_EQ(RunOnText("jq -c '.additionalData | fromjson | .extra_info'", json),
            "{\"brenx\":{},\"dce\":{\"dceVer\":\"1.0\"}}");
  zorb_event_free_feedback_metadata(d);
}

TEST(FeedbackJson, NullRecordGivesEmptyText) {
  EXPECT_EQ(Convert(nullptr), "");
  zorb_event_free_feedback_metadata(nullptr);
}

}  // namespace
