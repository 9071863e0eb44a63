// ExceptionConfigHandler: module arguments and the global and machine
// configurations, compared with what was last applied and turned into the
// sources' match lists. Called under the module's configuration lock for
// writing (arguments: at init, before any match).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "exception_info.h"
#include "zorb_config_records.h"

class ExceptionConfigHandler {
 public:
  ExceptionConfigHandler();

  const std::vector<ExceptionInfoBase*>& Sources() const { return sources_; }

  void ParseArg(const char* args);
  // 0 when the configuration changed and was applied, 1 otherwise.
  int UpdateGlobalConfig(const zorb_global_config* config);
  int UpdateVMConfig(const zorb_vm_config* config);

  // The machine's policy: the last real-time slot's valid profile; NULL for none.
  static const zorb_am_config* MachinePolicy(const zorb_vm_config* config);

 private:
  bool IsConfigChanged(const zorb_global_config* config);
  bool IsConfigChanged(const zorb_vm_config* config);
  void ParseGlobalConfig(const zorb_global_config* config);
  void ParseVMConfig(const zorb_vm_config* config);
  // The match list from the machine's lists kept below and the pattern
  // files, as the switches now in force select them.
  void BuildMatchList();
  void AssignConfigForCompare();

  std::vector<ExceptionInfoBase*> sources_;
  bool have_machine_ = false;  // a machine configuration was applied
  std::string kernel_exception_[2];
  std::string proc_list_;
  uint8_t blank_item_ = 255;
  int32_t enabled_all_ = -1;
};
