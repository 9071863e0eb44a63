// zorb_rtscan_filter / zorb_rtscan_config: deep copy and release.
#include <stdlib.h>

#include "record_util.h"
#include "zorb_config_records.h"

using zorb_records::DupText;
using zorb_records::FreeTextArray;

namespace {

// The five owned string arrays; copy and free both walk this table.
constexpr zorb_string_array zorb_rtscan_filter::*kArrays[] = {
    &zorb_rtscan_filter::include_exts, &zorb_rtscan_filter::include_dirs,
    &zorb_rtscan_filter::exclude_exts, &zorb_rtscan_filter::exclude_dirs,
    &zorb_rtscan_filter::exclude_procs,
};

// NULL entries stay NULL; a failed duplicate of a set entry is a failure.
bool CopyArray(const zorb_string_array& from, zorb_string_array* to) {
  if (!from.items) return true;
  // At least one slot even for count 0, so a non-NULL source array stays non-NULL in the copy;
  // calloc leaves unfilled slots NULL.
  to->items = static_cast<char**>(calloc(from.count ? from.count : 1, sizeof(char*)));
  if (!to->items) return false;
  // Set before filling, so on failure the free function releases all count slots, whether copied
  // or still NULL.
  to->count = from.count;
  for (uint32_t i = 0; i < from.count; ++i) {
    if (!from.items[i]) continue;
    to->items[i] = DupText(from.items[i]);
    // The partial array stays in *to and is released by the caller's free of the whole copy.
    if (!to->items[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" {

void zorb_event_free_rtscan_filter(zorb_rtscan_filter* filter) {
  if (!filter) return;
  for (auto a : kArrays) FreeTextArray((filter->*a).items, (filter->*a).count);
  free(filter);
}

zorb_rtscan_filter* zorb_event_copy_rtscan_filter(zorb_rtscan_filter* filter) {
  if (!filter) return nullptr;
  auto* copy = static_cast<zorb_rtscan_filter*>(calloc(1, sizeof(zorb_rtscan_filter)));
  if (!copy) return nullptr;
  for (auto a : kArrays) {
    if (!CopyArray(filter->*a, &(copy->*a))) {
      zorb_event_free_rtscan_filter(copy);
      return nullptr;
    }
  }
  // Apart from the arrays, only this flag is carried over; any other member keeps calloc's zero.
  copy->cfg_not_scan_network_directory = filter->cfg_not_scan_network_directory;
  return copy;
}

void zorb_event_free_rtscan_filters(zorb_rtscan_filter** filters, unsigned long count) {
  if (!filters) return;
  for (unsigned long i = 0; i < count; ++i) zorb_event_free_rtscan_filter(filters[i]);
  free(filters);
}

zorb_rtscan_filter** zorb_event_copy_rtscan_filters(zorb_rtscan_filter** filters, unsigned long count) {
  if (!filters) return nullptr;
  // Same one-slot minimum; NULL source entries stay NULL slots.
  auto** copy = static_cast<zorb_rtscan_filter**>(calloc(count ? count : 1, sizeof(zorb_rtscan_filter*)));
  if (!copy) return nullptr;
  for (unsigned long i = 0; i < count; ++i) {
    if (!filters[i]) continue;
    copy[i] = zorb_event_copy_rtscan_filter(filters[i]);
    if (!copy[i]) {
      // Uncopied slots are NULL, and freeing a NULL filter returns at once.
      zorb_event_free_rtscan_filters(copy, count);
      return nullptr;
    }
  }
  return copy;
}

void zorb_event_free_rtscan_config(zorb_rtscan_config* config) {
  if (!config) return;
  // A negative nr_config is treated as 0.
  zorb_event_free_rtscan_filters(config->filters, config->nr_config > 0 ? config->nr_config : 0);
  free(config);
}

}  // extern "C"
