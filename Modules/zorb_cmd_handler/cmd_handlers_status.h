// Status and metrics requests: a machine's scan status (7), module readiness
// (10), the metrics report (22), top-N files (36-38), the active-content
// scanner's counters (48) and the loop-prevention driver status (50).
#pragma once

#include <stdint.h>

#include <string>

#include "cmd_request.h"

namespace WoxaPluginAm {
class CAmStatus;
class CWoxvaStatus;
class CMetricsEvent;
}  // namespace WoxaPluginAm

namespace cmd {

int32_t am_scan_get_status(const char* vm_id, WoxaPluginAm::CAmStatus& status);
int32_t am_get_woxva_status(WoxaPluginAm::CWoxvaStatus& status);
// report: build it on the heap (it is large).
int32_t am_get_metrics(WoxaPluginAm::CMetricsEvent& report);
// Sends the first length bytes of path (made NUL-terminated) to module `to`
// with `code`; 0 once sent (whether the module wrote the file is not known).
int32_t am_get_topn_info_internal(const char* path, int32_t length, uint32_t to, uint32_t code);
int32_t sap_get_status(std::string& out);
int32_t am_get_blp_driver_status(std::string& out);

// Query answer words to reply values.
int32_t MapScanStatus(uint32_t word);
int32_t MapScanType(uint32_t word);
int32_t MapDriverOfflineReason(uint32_t word);

// The request table's handlers.
int32_t do_rq_scan_get_status(const CmdRequest& rq, CmdReply& reply);       // 7
int32_t do_rq_get_woxva_status(const CmdRequest& rq, CmdReply& reply);      // 10
int32_t do_rq_get_metrics(const CmdRequest& rq, CmdReply& reply);           // 22
int32_t am_get_rts_topn_scanned_files(const CmdRequest& rq, CmdReply& reply);  // 36
int32_t am_get_rts_topn_busy_process(const CmdRequest& rq, CmdReply& reply);   // 37
int32_t am_get_rts_topn_dir_path(const CmdRequest& rq, CmdReply& reply);       // 38
int32_t do_rq_sap_get_status(const CmdRequest& rq, CmdReply& reply);       // 48
int32_t do_rq_get_blp_driver_status(const CmdRequest& rq, CmdReply& reply);  // 50

}  // namespace cmd
