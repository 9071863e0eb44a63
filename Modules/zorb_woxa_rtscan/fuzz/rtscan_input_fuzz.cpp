// The module's readers of outside text: the mount table and the skipped
// file-system list of the global configuration.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "rtscan_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorb_log_mask = 0;
  static const std::string table = "/tmp/rtscan_fuzz_mounts." + std::to_string(getpid());
  FILE* f = fopen(table.c_str(), "w");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  for (const woxa_mount_entry& m : woxa_mount_fs_init(table.c_str())) woxa_rtscan_fs_is_remote(m.fstype.c_str());
  unlink(table.c_str());
  const std::string text(reinterpret_cast<const char*>(data), size);
  woxa_mount_unescape(text);
  woxa_rtscan_set_skip_filesystems(text.c_str());
  woxa_rtscan_clear_skip_filesystems();
  return 0;
}
