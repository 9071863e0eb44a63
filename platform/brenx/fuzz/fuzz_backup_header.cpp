// Quarantine backup header parser on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VSBackupInfo info;
  size_t len = 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (brenx::ParseBackupHeader(text, &info, &len) == 1) {
    // What was parsed must format back to something that parses the same.
    std::string again = brenx::FormatBackupHeader(info);
    VSBackupInfo info2;
    size_t len2 = 0;
    if (brenx::ParseBackupHeader(again, &info2, &len2) != 1 || len2 != again.size()) __builtin_trap();
  }
  return 0;
}
