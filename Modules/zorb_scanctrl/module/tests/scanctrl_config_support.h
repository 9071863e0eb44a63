// The configurations a test sends scan control through the dispatcher, as
// the agent's are passed on, and the fields of the scan-result lines the
// test module playing the command handler writes.
#pragma once

#include <string.h>

#include <functional>
#include <string>

#include "dispatcher_test_support.h"
#include "zorb_config_records.h"

namespace scantest {

// The global configuration from the agent, with what tune sets.
inline void SendGlobalConfig(const std::function<void(zorb_global_config*)>& tune) {
  zorb_global_config* g = zorb_event_new_global_config(0);
  g->conf_from_agent = 1;
  if (tune) tune(g);
  zorb_event_release(SendToDispatcher(0x11900d, true, g, sizeof *g));
  zorb_event_free_global_config(g);
}

// vm's configuration whose one profile (configuration 7, no active action)
// serves manual, scheduled and every real-time slot; tune sets the rest.
inline void SendOneProfile(const char* vm, const std::function<void(zorb_vm_config*, zorb_am_config*)>& tune) {
  zorb_vm_config* c = zorb_event_new_vm_config(vm, 1);
  c->origin = 1;
  zorb_am_config* a = zorb_event_new_am_config();
  a->config_id = 7;
  a->active_action_enable = 0;
  if (tune) tune(c, a);
  c->am_configs[0] = a;
  c->assignment.ms_idx = 0;
  c->assignment.ss_idx = 0;
  memset(c->assignment.rts_idx, 0, sizeof c->assignment.rts_idx);
  zorb_event_release(SendToDispatcher(0x11900e, true, c, sizeof *c));
  zorb_event_free_vm_config(c);
}

// The value of key in a scan-result line ("" when absent).
inline std::string ResultField(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size() + 2;
  return line.substr(begin, line.find(' ', begin) - begin);
}

}  // namespace scantest
