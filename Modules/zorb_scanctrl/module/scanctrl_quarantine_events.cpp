// Restore and delete requests of the agent, as events of the module.
#include <cstring>
#include <string>

#include "scanctrl_quarantine.h"
#include "zorb_log.h"

namespace {

// The payload as text, never read past its size (when the sender gave one).
std::string PayloadText(const _zorb_event* e, size_t limit) {
  const auto* text = static_cast<const char*>(e->data);
  const size_t max = e->data_size != 0 && e->data_size < limit ? e->data_size : limit;
  return std::string(text, strnlen(text, max));
}

}  // namespace

int32_t scanctrl_zorb_module_handle_quarantine_file_restore_event(_sctrl_manager* m, _zorb_event* event) {
  int32_t rc = -1;
  if (m->m_pvm_manager == nullptr) {
    SCAN_LOG(3, "NULL == sctrl_M->m_pvm_manager");
  } else if (event->data == nullptr) {
    SCAN_LOG(3, "NULL == qid");
  } else {
    rc = restore_file(PayloadText(event, 64).c_str());
  }
  return rc;
}

int32_t scanctrl_zorb_module_handle_quarantine_file_delete_event(_sctrl_manager* m, _zorb_event* event) {
  int32_t rc = -1;
  if (m->m_pvm_manager == nullptr) {
    SCAN_LOG(3, "NULL == sctrl_M->m_pvm_manager");
  } else if (event->data == nullptr) {
    SCAN_LOG(3, "NULL == file_path");
  } else {
    rc = delete_file(PayloadText(event, 1024).c_str());
  }
  return rc;
}
