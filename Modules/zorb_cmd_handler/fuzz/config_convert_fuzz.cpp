// Configuration documents as the agent sends or the store holds them: parsed,
// their stored secrets deciphered, and converted into the modules' records.
// The first byte picks the document (even: global, odd: machine). Runs in a
// private directory, since the global conversion writes its list files into
// the working directory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "cmd_config_convert_global.h"
#include "cmd_config_convert_vm.h"
#include "cmd_config_secrets.h"
#include "zorb_log.h"

namespace {

bool EnterPrivateDirectory() {
  // In memory (/dev/shm) when there is one: a disk file system flushes each
  // rewritten list file on close.
  static bool entered = [] {
    char in_memory[] = "/dev/shm/fuzz_cmd_config_XXXXXX";
    if (mkdtemp(in_memory) != nullptr) return chdir(in_memory) == 0;
    char dir[] = "/tmp/fuzz_cmd_config_XXXXXX";
    return mkdtemp(dir) != nullptr && chdir(dir) == 0;
  }();
  return entered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || !EnterPrivateDirectory()) return 0;
  zorb_log_mask = 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  if (data[0] % 2 == 0) {
    WoxaPluginAm::CAmGlobalConfig config;
    if (config.FromXML(text, size - 1) != 0) return 0;
    cmd::DecipherSecrets(config);
    int changed = 0;
    zorb_event_free_global_config(cmd::convert_global_config(config, 0, changed));
  } else {
    WoxaPluginAm::CAmVmConfig config;
    if (config.FromXML(text, size - 1) != 0) return 0;
    zorb_event_free_vm_config(cmd::convert_vm_config("fuzz-vm", config, 0));
  }
  return 0;
}
