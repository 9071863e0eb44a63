// One table of (key, field) walked by the parser; numbers take an unsigned
// decimal conversion, as the argument string has always been read.
#include "amscan_args.h"

#include <stdlib.h>

#include "amscan_log.h"
#include "module_settings_parse.h"

namespace {

// Exactly one of the two member pointers is set per key, and it decides whether the parsed number
// is stored signed or unsigned.
struct NumberKey {
  const char* key;
  uint64_t AmscanArgs::*unsigned_field;
  int64_t AmscanArgs::*signed_field;
};

// Keys match exactly and case-sensitively, including the leading underscores; any other key falls
// through and is ignored.
const NumberKey kNumberKeys[] = {
    {"deferred_scan_enable", nullptr, &AmscanArgs::deferred_scan_enable},
    {"deferred_scan_workers", &AmscanArgs::deferred_scan_workers, nullptr},
    {"deferred_scan_queue_size", &AmscanArgs::deferred_scan_queue_size, nullptr},
    {"_deferred_scan_pause_interval", &AmscanArgs::deferred_scan_pause_interval, nullptr},
    {"_deferred_scan_rest_interval", &AmscanArgs::deferred_scan_rest_interval, nullptr},
    {"isContainerCheckEnabled", nullptr, &AmscanArgs::container_check_enabled},
};

}  // namespace

// When a key repeats, the last value wins. The image and storage values are appended to the
// default lists instead of replacing them.
void AmscanParseArgs(const char* text, AmscanArgs& args) {
  std::string image;
  std::string storage;
  // A null text is read as empty, so args keeps its defaults.
  for (const auto& [key, value] : ZorbParseModuleArguments(text ? text : "")) {
    if (key == "containerImg") {
      image = value;
      continue;
    }
    if (key == "containerStorage") {
      storage = value;
      continue;
    }
    for (const NumberKey& k : kNumberKeys) {
      if (key != k.key) continue;
      // A non-numeric value reads as 0. For a signed field, "-1" reads as the wrapped maximum,
      // which the cast turns back into -1.
      const unsigned long long number = strtoull(value.c_str(), nullptr, 10);
      if (k.unsigned_field) args.*k.unsigned_field = number;
      else args.*k.signed_field = static_cast<int64_t>(number);
      // Each item matches at most one table entry, so the scan stops at the first match.
      break;
    }
  }
  // At most one image and one storage path are added, and only when given non-empty.
  if (!image.empty()) args.container_images.push_back(image);
  if (!storage.empty()) args.container_storage.push_back(storage);
  // Signed fields are logged with %ld so that -1 shows as -1.
  ZORB_LOG(5, "deferred_scan_enable=%ld", static_cast<long>(args.deferred_scan_enable));
  ZORB_LOG(5, "deferred_scan_workers=%lu", static_cast<unsigned long>(args.deferred_scan_workers));
  ZORB_LOG(5, "deferred_scan_queue_size=%lu", static_cast<unsigned long>(args.deferred_scan_queue_size));
  ZORB_LOG(5, "_deferred_scan_pause_interval=%lu", static_cast<unsigned long>(args.deferred_scan_pause_interval));
  ZORB_LOG(5, "_deferred_scan_rest_interval=%lu", static_cast<unsigned long>(args.deferred_scan_rest_interval));
  ZORB_LOG(5, "isContainerCheckEnabled=%ld", static_cast<long>(args.container_check_enabled));
  ZORB_LOG(5, "containerImg=%s", image.c_str());
  ZORB_LOG(5, "containerStorage=%s", storage.c_str());
}
