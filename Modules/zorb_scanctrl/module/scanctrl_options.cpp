// The module's options: one table of (key, variable, default, range rule)
// walked by the argument parser.
#include <array>
#include <cstdlib>
#include <iterator>
#include <cstring>

#include "sapscan_ctx.h"  // sctrl_debug_read_unit belongs to the script scanner
#include "scanctrl_internal.h"

// Each variable starts at the same value as its table default, so it already holds that default
// before sctrl_apply_options first runs.
int32_t sctrl_max_objs = 8;
int32_t sctrl_audit_performance = 0;
int32_t sctrl_mmap_threshold = 4096;
int32_t sctrl_extract_file_count = -1;
int32_t sctrl_extract_file_ratio = -1;
int32_t sctrl_extract_file_size = -1;
int32_t sctrl_debug_ovkdt = 0;
int32_t sctrl_virus_info_count = 2147483647;
int32_t sctrl_object_info_count = 2147483647;
int32_t sctrl_error_info_count = 2147483647;
int32_t sctrl_brenx_paging_enable = 1;
int32_t sctrl_tolvix_enable = -1;
int32_t sctrl_tolvix_telemetry_enable = 1;
int32_t sctrl_tolvix_telemetry_thread_count = 3;
int32_t sctrl_tolvix_telemetry_stop_timeout = 3;
int32_t sctrl_filetype_cache_enable = 0;
int32_t sctrl_nubra_try_update = 1;
int32_t sctrl_nubra_ipresolve_mode = 0;
int32_t sctrl_hypersensitive_mode_enabled = -1;
int32_t sctrl_suspicious_trigger_type = 0;
int32_t sctrl_xdr_wave_fields_enabled = -1;
int32_t sctrl_process_chain_info_size_threshold_kb = 0;
int32_t sctrl_deep_scan_enable = 1;
int32_t sctrl_active_content_quick = 0;

namespace {

// kAny accepts every value. The other two rules replace an out-of-range value, as Ranged shows.
enum class Range { kAny, kMaxObjs, kIpResolve };

// One option: its argument key, the variable it sets, the default used when the key is absent, and
// the range rule applied to a given value.
struct Option {
  const char* key;
  int32_t* value;
  int32_t initial;
  Range range;
};

// Parse keeps its values in this order, index for index, so an entry added here needs no other
// change.
const Option kOptions[] = {
    {"max_objs", &sctrl_max_objs, 8, Range::kMaxObjs},
    {"audit_performance", &sctrl_audit_performance, 0, Range::kAny},
    {"extract_file_count", &sctrl_extract_file_count, -1, Range::kAny},
    {"extract_file_ratio", &sctrl_extract_file_ratio, -1, Range::kAny},
    {"extract_file_size", &sctrl_extract_file_size, -1, Range::kAny},
    {"debug_ovkdt", &sctrl_debug_ovkdt, 0, Range::kAny},
    {"virus_info_count", &sctrl_virus_info_count, 2147483647, Range::kAny},
    {"object_info_count", &sctrl_object_info_count, 2147483647, Range::kAny},
    {"error_info_count", &sctrl_error_info_count, 2147483647, Range::kAny},
    {"debug_read_unit", &sctrl_debug_read_unit, 2147483647, Range::kAny},
    {"brenx_paging_enable", &sctrl_brenx_paging_enable, 1, Range::kAny},
    {"tolvix_enable", &sctrl_tolvix_enable, -1, Range::kAny},
    {"tolvix_telemetry_enable", &sctrl_tolvix_telemetry_enable, 1, Range::kAny},
    {"tolvix_telemetry_thread_count", &sctrl_tolvix_telemetry_thread_count, 3, Range::kAny},
    {"tolvix_telemetry_stop_timeout", &sctrl_tolvix_telemetry_stop_timeout, 3, Range::kAny},
    {"filetype_cache_enable", &sctrl_filetype_cache_enable, 0, Range::kAny},
    {"nubra_try_update", &sctrl_nubra_try_update, 1, Range::kAny},
    {"nubra_ipresolve_mode", &sctrl_nubra_ipresolve_mode, 0, Range::kIpResolve},
    {"hypersensitive_mode_enabled", &sctrl_hypersensitive_mode_enabled, -1, Range::kAny},
    {"suspicious_trigger_type", &sctrl_suspicious_trigger_type, 0, Range::kAny},
    {"xdr_wave_fields_enabled", &sctrl_xdr_wave_fields_enabled, -1, Range::kAny},
    {"process_chain_info_size_threshold_kb", &sctrl_process_chain_info_size_threshold_kb, 0,
     Range::kAny},
    {"mmap_threshold", &sctrl_mmap_threshold, 4096, Range::kAny},
    {"deep_scan_enable", &sctrl_deep_scan_enable, 1, Range::kAny},
    {"active_content_quick", &sctrl_active_content_quick, 0, Range::kAny},
};

// Out-of-range values are replaced, not clamped. For example, max_objs of 0 or SCTRL_MAX_OBJS+1
// becomes SCTRL_MAX_OBJS (not the default 8), and an ip resolve mode of 5 becomes 0.
int32_t Ranged(Range range, int32_t v) {
  switch (range) {
    case Range::kMaxObjs:
      return (v >= 1 && v <= SCTRL_MAX_OBJS) ? v : SCTRL_MAX_OBJS;
    case Range::kIpResolve:
      return (v >= 0 && v <= 2) ? v : 0;
    case Range::kAny:
      break;
  }
  return v;
}

// The option values of arguments (defaults for the rest), in table order.
std::array<int32_t, std::size(kOptions)> Parse(const char* arguments) {
  std::array<int32_t, std::size(kOptions)> values{};
  // Every value starts at its default, so an option left out of arguments goes back to its default
  // on each apply instead of keeping its current value.
  for (size_t i = 0; i < std::size(kOptions); ++i) values[i] = kOptions[i].initial;
  if (arguments == nullptr) return values;
  char buffer[512];
  // Text past 511 characters is cut, so a pair that spans the cut is read truncated.
  g_strlcpy(buffer, arguments, sizeof buffer);  // at most 511 characters
  char* save_item = nullptr;
  for (char* item = strtok_r(buffer, ",", &save_item); item != nullptr;
       item = strtok_r(nullptr, ",", &save_item)) {
    char* save_kv = nullptr;
    // strtok_r skips empty tokens, so "a=1,,b=2" still reads both pairs.
    const char* key = strtok_r(item, "=", &save_kv);
    const char* value = key ? strtok_r(nullptr, "=", &save_kv) : nullptr;
    // A pair with no '=' or no value stops parsing, and the pairs after it keep their defaults.
    // For example, "max_objs=4,debug,deep_scan_enable=0" sets only max_objs.
    if (key == nullptr || value == nullptr) break;
    for (size_t i = 0; i < std::size(kOptions); ++i) {
      const Option& o = kOptions[i];
      if (strcmp(o.key, key) != 0) continue;
      // atoi gives 0 for non-numeric text, and the range rule then applies: "max_objs=x" ends as
      // SCTRL_MAX_OBJS. An unknown key matches no entry and is ignored.
      values[i] = Ranged(o.range, atoi(value));
      if (ZORB_LOG_ENABLED(5) && (zorb_log_mask & 0x20u))
        SCAN_LOG(5, "%s = %d", o.key, values[i]);
      break;
    }
  }
  return values;
}

}  // namespace

// Only variables whose value changes are written, each atomically in place, so a scan reading one
// meanwhile sees its old or new value, never a passing default. The stores are relaxed and give no
// order between variables.
void sctrl_apply_options(const char* arguments) {
  const auto values = Parse(arguments);
  for (size_t i = 0; i < std::size(kOptions); ++i)
    if (__atomic_load_n(kOptions[i].value, __ATOMIC_RELAXED) != values[i])
      __atomic_store_n(kOptions[i].value, values[i], __ATOMIC_RELAXED);
}
