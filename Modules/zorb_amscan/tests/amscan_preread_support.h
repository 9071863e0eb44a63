// A provider's on-access pre-read through the dispatcher, for the on-access
// module's tests and benchmarks: a real-time request from a machine with
// the provider's plug-in over the file.
#pragma once

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <utility>

#include "amscan_events.h"
#include "dispatcher_test_support.h"
#include "scanctrl_scan_support.h"
#include "zorb_file_ioplugin.h"

namespace amscantest {

// A real-time request for path from machine vm, as a provider sends it.
inline zorb_scan_request* ProviderRequest(const char* vm, const std::string& path, uint64_t size) {
  zorb_scan_request* q = zorb_event_new_scan_request();
  g_strlcpy(q->vm_uuid, vm, sizeof q->vm_uuid);
  q->scan_kind = 1;
  q->kind_one = 1;
  q->op_one = 1;
  q->target_path = strdup(path.c_str());
  q->target_size = size;
  return q;
}

// A pre-read of path from a provider, whose descriptor is opened (on what
// path names then) unless opened is given; the verdict and scan result.
inline std::pair<uint32_t, int32_t> PreRead(const char* vm, const std::string& path, VSIOPlugIn* opened = nullptr) {
  zorb_scan_request* q = ProviderRequest(vm, path, std::filesystem::file_size(path));
  zorb_provider_file_event record{};
  record.ioplugin = opened != nullptr ? opened : scantest::OpenPlugin(path);
  record.request = q;
  EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_SCAN);
  _zorb_event* e = SendToDispatcher(0x1191c0, true, &record, sizeof record, result, sizeof *result);
  const auto* r = static_cast<EventDispatchResult*>(e->result);
  const std::pair<uint32_t, int32_t> answer{r->verdict, static_cast<EventDispatchResultScan*>(r->payload)->scan_rc};
  zorb_event_release(e);
  if (q->ioplugin == nullptr) zorb_ioplugin_release(record.ioplugin);  // not lent: still the provider's
  zorb_event_free_scan_request(q);
  return answer;
}

}  // namespace amscantest
