// Daemon payloads turned into what the agent reads: the scan-state text line
// and the detection, behaviour and clean-up records. Each conversion also
// yields the machine id the agent event is addressed to.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cmd_wire.h"

struct _zorb_event;
struct zorb_scan_result;
struct zorb_scan_virus_info;
struct zorb_bm_report_event_t;
struct zorb_adc_report_event_s;

namespace WoxaPluginAm {
class CSqlAmEvent;
class CSqlHalcyEvent;
}  // namespace WoxaPluginAm

namespace cmd {

// The agent's action code for an engine action; kind 1 (or always_five)
// maps action 0 to 5, else 0 maps to 1.
int32_t map_scan_type(int32_t action, int32_t scan_kind);
// The scan class of the text line: 1 or 2 for the profile kinds the agent
// tells apart, else 0.
int32_t ScanClass(int32_t profile_type, int32_t scan_type);
std::string format_int_string(int value);
// printf into a string of the length it needs.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text line of a scan-state event (0x132001-0x132005, 0x132009); other
// codes leave text as it was. Returns 0.
int32_t convert_agent_event(const _zorb_event* event, WoxAm_VmId vm, std::string& text);
// One detection record from a result and one of its detections (NULL: the
// result's fields only). A NULL result leaves record untouched. Returns 0.
int32_t convert_am_event(const zorb_scan_result* result, const zorb_scan_virus_info* virus, WoxAm_VmId vm,
                         WoxaPluginAm::CSqlAmEvent& record);
int32_t convert_bm_event(const zorb_bm_report_event_t* report, WoxAm_VmId vm, WoxaPluginAm::CSqlHalcyEvent& record);
// Appends the clean-up record's XML, then each item's, in item order.
int32_t convert_adc_event(const zorb_adc_report_event_s* report, WoxAm_VmId vm, std::vector<std::string>& out);

}  // namespace cmd
