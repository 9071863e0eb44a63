// Texts that reach the agent event conversions from other modules (clean-up
// item lines, paths and names of detections) and the process status file:
// whatever the bytes, the conversions stay within them and print XML.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "am_event.h"
#include "cmd_agent_event_records.h"
#include "cmd_event_convert.h"
#include "cmd_process_status.h"
#include "zorb_behavior_records.h"
#include "zorb_scan_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  int vsz = 0, rss = 0;
  cmd::ParseProcStatusMemory(bytes, size, vsz, rss);

  const std::string text(bytes, size);  // stops at an inner NUL when read as C text
  zorb_adc_report_event_s* report = zorb_event_adc_report_new();
  if (report == nullptr) return 0;
  auto& view = const_cast<cmd::AdcReportView&>(cmd::ViewOf(*report));
  view.texts[cmd::AdcReportView::kItems] = strdup(text.c_str());
  memcpy(view.vm_id, bytes, size < sizeof view.vm_id ? size : sizeof view.vm_id);  // maybe unterminated
  std::vector<std::string> out;
  WoxAm_VmId vm;
  cmd::convert_adc_event(report, vm, out);
  zorb_event_adc_report_free(report);

  zorb_scan_result* result = zorb_event_new_scan_result();
  auto* virus = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
  if (result && virus) {
    memcpy(virus->name, bytes, size < sizeof virus->name ? size : sizeof virus->name);  // maybe unterminated
    result->target_path = strdup(text.c_str());
    result->path_marker = 1;
    result->skip_offset = size ? data[0] : 0;
    result->virus_head = result->virus_tail = virus;
    result->virus_count = 1;
    virus = nullptr;
    WoxaPluginAm::CSqlAmEvent record;
    cmd::convert_am_event(result, result->virus_head, vm, record);
    (void)record.toString(false);
  }
  free(virus);
  zorb_event_free_scan_result(result);
  return 0;
}
