// The synchronous on-demand scan's JSON: request text -> zorb_ods_sync_request,
// and report code + request + response -> report text.
//
// Field use inside the shared records (the on-access scan module that answers
// ZORB_EVENT_AMSCAN_MS_SYNC reads and writes the same places):
//   zorb_ods_sync_request: text = batch id; settings[0..47] = trace id
//     (NUL-terminated); settings[48] = engine action code (u8);
//     settings[49] = large-file flag (0/1); targets = the paths.
//   zorb_ods_sync_response: results[0..3] = files scanned (u32),
//     results[4..7] = files infected (u32); infected = detections in order.
//   zorb_ods_sync_infected_file: text1 = path, text2 = virus name,
//     value1 = virus major type (i32, low half) and engine action (i32, high
//     half), text3 = quarantine id without ".qtn", value2 = error code (i32,
//     low half).
#pragma once

#include <stdint.h>

#include <string>

#include "zorb_scan_records.h"

namespace cmd {

constexpr int kOdsTraceIdOffset = 0;
constexpr int kOdsTraceIdSize = 48;
constexpr int kOdsActionOffset = 48;
constexpr int kOdsLargeFileOffset = 49;
constexpr int kOdsScannedOffset = 0;
constexpr int kOdsInfectedOffset = 4;
// A path must be shorter than this.
constexpr size_t kOdsMaxPathLength = 1024;

// Agent action code -> engine action code (1->25, 2->4, 3->2, 4->3, 5->0,
// anything else 255).
uint8_t OdsEngineActionFromAgent(double agent_action);
// Engine action -> agent action code for the report (0->1, 2->3, 3->4, 4->2,
// 5->6, 25->1, anything else 0).
int OdsAgentActionFromEngine(int32_t engine_action);

// Accessors for the record fields above.
std::string OdsTraceId(const zorb_ods_sync_request& request);
uint8_t OdsAction(const zorb_ods_sync_request& request);
uint8_t OdsLargeFile(const zorb_ods_sync_request& request);
uint32_t OdsFilesScanned(const zorb_ods_sync_response& response);
uint32_t OdsFilesInfected(const zorb_ods_sync_response& response);
void OdsSetCounts(zorb_ods_sync_response& response, uint32_t scanned, uint32_t infected);
int32_t OdsVirusMajorType(const zorb_ods_sync_infected_file& file);
int32_t OdsEngineAction(const zorb_ods_sync_infected_file& file);
int32_t OdsErrorCode(const zorb_ods_sync_infected_file& file);
void OdsSetDetection(zorb_ods_sync_infected_file& file, int32_t virus_major_type, int32_t engine_action,
                     int32_t error_code);

// Fills request from the JSON text (length bytes, need not be terminated).
// Every member is type-checked: "batchID" and "traceID" strings, "action"
// and "scanLargeFile" numbers, "fileLists" an array of strings. 0 on
// success; -1 when request is NULL, the text holds a NUL byte or a string
// with the escape \u0000 (a C string would end there and name another
// file), is not a JSON object, a required member is missing or of another
// type, or a path is 1024 characters or longer (the paths read before it
// stay, target_count says how many). The trace id keeps at most 47 bytes, cut
// before a character that would not fit whole. The request's earlier text
// and targets are replaced.
int convert_ods_sync_request(zorb_ods_sync_request* request, const char* text, size_t length);

// The report text (unformatted JSON); the empty string when it cannot be
// built. request and response may be NULL.
std::string convert_ods_sync_report(int32_t code, const zorb_ods_sync_request* request,
                                    const zorb_ods_sync_response* response);

}  // namespace cmd
