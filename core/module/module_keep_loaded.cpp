// Keeps a module's library mapped for threads of it that may outlive its
// unload.
#include <dlfcn.h>

#include "zorb_log.h"
#include "zorb_module.h"

extern "C" int zorb_module_keep_loaded(const void* address_in_library) {
  Dl_info info{};
  if (address_in_library == nullptr || dladdr(address_in_library, &info) == 0 || info.dli_fname == nullptr) {
    ZORB_LOG(3, "[MODULE] cannot keep the library of %p loaded: it is in no loaded library", address_in_library);
    return -1;
  }
  // The mark stays with the library; the reference taken to set it is given
  // back at once, so the manager's own reference stays the only one.
  void* pin = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (pin == nullptr) {
    ZORB_LOG(3, "[MODULE] cannot keep %s loaded: %s", info.dli_fname, dlerror());
    return -1;
  }
  dlclose(pin);
  return 0;
}
