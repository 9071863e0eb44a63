/*
 * Applies module arguments, the global configuration and the machine configuration to the process
 * exception source: its enabled feature bits, the two wildcard policy flags, its policy list and
 * its wildcard match list. Each Update method first compares the incoming configuration with what
 * was last applied, which is kept in members as the kernel lists, policy list, blank-item flag and
 * resolved wildcard state. When they match it returns 1 and changes nothing; otherwise it parses
 * the configuration and returns 0. A machine configuration always rebuilds the match list, while a
 * global one rebuilds it only after a machine configuration has been parsed.
 */
#include "exception_config.h"

#include <stdlib.h>

#include "module_settings_parse.h"
#include "zorb_list_split.h"
#include "zorb_log.h"

namespace {

// The feature mask keeps the top 16 bits of the 64-bit enabled-features word.
constexpr uint16_t kGlobalFeatureBit62 = 0x4000;
// 0x0080 is bit 7 of the kept 16 bits, that is 48 + 7 = bit 55 of the full word; likewise 0x0020
// is 48 + 5 = 53 and 0x4000 above is 48 + 14 = 62.
constexpr uint16_t kGlobalSapBit55 = 0x0080;
constexpr uint16_t kGlobalFeatureBit53 = 0x0020;
// An rts_idx entry equal to this marks a slot that names no profile.
constexpr uint8_t kNoProfile = 255;

bool Has(uint16_t mask, uint16_t bit) { return (mask & bit) != 0; }
bool Has(uint32_t word, uint32_t bit) { return (word & bit) != 0; }

// Maps NULL to an empty string so that an absent list compares equal to an empty stored copy.
const char* Text(const char* s) { return s ? s : ""; }

// The machine's two kernel process exception lists.
const char* KernelException(const zorb_vm_config* c, int i) {
  return Text(i == 0 ? c->kernel_exclude_process : c->kernel_exclude_process_all);
}

}  // namespace

// Every method works on sources_[0], the process exception source added here.
ExceptionConfigHandler::ExceptionConfigHandler() { sources_.push_back(ExceptionInfoProc::GetInstance()); }

void ExceptionConfigHandler::ParseArg(const char* args) {
  ExceptionInfoBase* source = sources_[0];
  for (const auto& [key, value] : ZorbParseModuleArguments(args ? args : "")) {
    if (key == "wildcard_exception_enable") {
      const long v = strtol(value.c_str(), nullptr, 10);
      // Only 0 and 1 are kept; any other number, such as 2, becomes -1, which
      // IsConfigChanged(zorb_vm_config*) resolves from the global and policy switches.
      ExceptionInfoBase::wildcard_exception_ini_enabled = (v == 0 || v == 1) ? static_cast<int32_t>(v) : -1;
    } else if (key == "proc_exception_cache_capacity") {
      source->cache_capacity = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
    }
  }
  ZORB_LOG(5, EXCEPT_CONFIG_TAG " wildcard_exception_enable=%d", ExceptionInfoBase::wildcard_exception_ini_enabled);
  ZORB_LOG(5, EXCEPT_CONFIG_TAG " proc_exception_cache_capacity=%d", (int)source->cache_capacity);
}

const zorb_am_config* ExceptionConfigHandler::MachinePolicy(const zorb_vm_config* config) {
  const zorb_am_config* policy = nullptr;
  if (config->am_configs == nullptr) return nullptr;
  // The last index that is in range and names a non-null profile wins: with rts_idx {1, 255, 0}
  // and two non-null profiles, profile 0 is returned.
  for (uint8_t index : config->assignment.rts_idx) {
    if (index == kNoProfile || index >= config->am_config_count) continue;
    if (config->am_configs[index] != nullptr) policy = config->am_configs[index];
  }
  return policy;
}

bool ExceptionConfigHandler::IsConfigChanged(const zorb_global_config* config) {
  if (config == nullptr) return false;
  const uint32_t f = ExceptionInfoBase::enabled_features;
  if (Has(config->feature_mask, kGlobalSapBit55) != Has(f, kExceptSapBit) ||
      Has(config->feature_mask, kGlobalFeatureBit62) != Has(f, kExceptFeatureBit) ||
      Has(config->feature_mask, kGlobalFeatureBit53) != Has(f, kExceptFeatureBit2))
    return true;
  // Compared with the flag the last global configuration stored: the machine
  // policy's own switch must not make every global event count as a change.
  return static_cast<int32_t>(config->wildcard_exclusion) != ExceptionInfoBase::wildcard_exception_policy_enabled[0];
}

void ExceptionConfigHandler::ParseGlobalConfig(const zorb_global_config* config) {
  // Only the three exception feature bits are rebuilt from the mask; the other bits of
  // enabled_features are kept.
  uint32_t f = ExceptionInfoBase::enabled_features & ~(kExceptFeatureBit | kExceptSapBit | kExceptFeatureBit2);
  if (Has(config->feature_mask, kGlobalFeatureBit62)) f |= kExceptFeatureBit;
  if (Has(config->feature_mask, kGlobalSapBit55)) f |= kExceptSapBit;
  if (Has(config->feature_mask, kGlobalFeatureBit53)) f |= kExceptFeatureBit2;
  ExceptionInfoBase::enabled_features = f;
  ExceptionInfoBase::wildcard_exception_policy_enabled[0] = static_cast<int32_t>(config->wildcard_exclusion);
}

int ExceptionConfigHandler::UpdateGlobalConfig(const zorb_global_config* config) {
  // 1 means nothing changed and nothing was applied; 0 means the configuration was taken.
  if (!IsConfigChanged(config)) return 1;
  ParseGlobalConfig(config);
  // A global switch takes effect with the configuration that changes it,
  // for the machine's entries already configured too: no machine
  // configuration follows a global one.
  if (have_machine_) {
    BuildMatchList();
    AssignConfigForCompare();
  }
  return 0;
}

bool ExceptionConfigHandler::IsConfigChanged(const zorb_vm_config* config) {
  if (config == nullptr) return false;
  for (int i = 0; i < 2; ++i)
    if (kernel_exception_[i] != KernelException(config, i)) return true;
  const zorb_am_config* policy = MachinePolicy(config);
  int32_t enabled = ExceptionInfoBase::wildcard_exception_ini_enabled;
  // -1 means the module argument set nothing usable, and it is resolved in order: a global
  // wildcard switch that is on gives 1; otherwise the machine policy's flag decides; with no
  // policy, a currently enabled state counts as a change at once.
  if (enabled == -1) {
    if (ExceptionInfoBase::wildcard_exception_policy_enabled[0] != 0) {
      enabled = 1;
    } else if (policy != nullptr) {
      enabled = policy->exception_proc_wildcard_enabled > 0 ? 1 : 0;
    } else if (enabled_all_ != 0) {
      return true;
    } else {
      enabled = 0;
    }
  }
  if (enabled != enabled_all_) return true;
  // Without a policy there is no list or blank-item setting to compare.
  if (policy == nullptr) return false;
  return proc_list_ != Text(policy->exception_proc_list) || blank_item_ != policy->list_allow_blank_item;
}

void ExceptionConfigHandler::ParseVMConfig(const zorb_vm_config* config) {
  ExceptionInfoBase* source = sources_[0];
  // Reset first so that a machine configuration without a policy turns the policy switch off.
  ExceptionInfoBase::wildcard_exception_policy_enabled[1] = 0;
  const zorb_am_config* policy = MachinePolicy(config);
  if (policy != nullptr) ExceptionInfoBase::wildcard_exception_policy_enabled[1] = policy->exception_proc_wildcard_enabled;
  ZORB_LOG(7, "wildcard_exception_policy_enabled = %s", source->IsWildcardExceptEnabledPolicy() ? "true" : "false");
  // Kept whether or not wildcard exceptions are on: an unchanged machine
  // configuration then compares equal, and a global switch turned on later
  // builds the list from them.
  for (int i = 0; i < 2; ++i) kernel_exception_[i] = KernelException(config, i);
  if (policy != nullptr) {
    proc_list_ = Text(policy->exception_proc_list);
    blank_item_ = policy->list_allow_blank_item;
    source->policy_list = ZorbSplitList(proc_list_.c_str(), blank_item_ != 0, EXCEPT_TAG);
  } else {
    source->policy_list.clear();
  }
  // Records that a machine configuration exists, which is what lets UpdateGlobalConfig rebuild the
  // match list.
  have_machine_ = true;
  BuildMatchList();
}

void ExceptionConfigHandler::BuildMatchList() {
  ExceptionInfoBase* source = sources_[0];
  source->ClearMatchList();
  // With wildcard exceptions off the list stays empty. Otherwise it gets every ini entry, each
  // non-empty kernel list, and only those policy entries that contain '*'.
  if (!source->IsWildcardExceptEnabledAll()) return;
  for (const std::string& p : source->ini_list) source->AddMatch(p);
  for (const std::string& kernel : kernel_exception_)
    if (!kernel.empty()) source->LoadKernelExceptionAll(kernel.c_str());
  for (const std::string& entry : source->policy_list) {
    if (entry.find('*') == std::string::npos) continue;
    if (source->AddMatch(entry)) ZORB_LOG(7, "exception_list_array(Type: %d) = %s", 0, entry.c_str());
  }
}

void ExceptionConfigHandler::AssignConfigForCompare() {
  // Cached for IsConfigChanged(zorb_vm_config*), which compares its resolved wildcard switch with
  // this value.
  enabled_all_ = sources_[0]->IsWildcardExceptEnabledAll() ? 1 : 0;
}

int ExceptionConfigHandler::UpdateVMConfig(const zorb_vm_config* config) {
  if (config == nullptr) return 1;
  // A null or unchanged configuration returns 1 and leaves every setting as it was.
  if (!IsConfigChanged(config)) return 1;
  ParseVMConfig(config);
  AssignConfigForCompare();
  return 0;
}
