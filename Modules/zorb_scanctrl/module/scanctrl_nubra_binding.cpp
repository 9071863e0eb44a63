// The cloud reputation plug-in, bound once for the process: its handler is
// process-wide (initialised once, "already initialised" after), so every copy
// of this module shares one binding, and it is let go only when the last copy
// that uses it is destroyed. A copy kept for a delivery still inside it never
// lets go, and the copy loaded after it finds the plug-in bound and ready.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "scanctrl_internal.h"

namespace {

constexpr char kNubraLibrary[] = "libzorb_nubra.so";

struct Binding {
  std::mutex m;
  int users = 0;
  void* lib = nullptr;
  nubra_module_ope* ops = nullptr;
  void* ctx = nullptr;
};

Binding& TheBinding() {
  static Binding binding;
  return binding;
}

// The plug-in lies beside this module (every module and library of the
// agent shares one directory): its full path there, or "" when this
// module's own path is unknown. A path names the file whoever calls dlopen;
// a bare name is searched along the caller's run path, which a wrapper
// around dlopen (the address sanitizer's) replaces with its own.
std::string NubraLibraryBesideThisModule() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&NubraLibraryBesideThisModule), &self) == 0 || self.dli_fname == nullptr)
    return "";
  const std::string module = self.dli_fname;
  const size_t slash = module.rfind('/');
  return slash == std::string::npos ? "" : module.substr(0, slash + 1) + kNubraLibrary;
}

void Bind(Binding& b) {
  // No plug-in is linked in this build: the table comes from the library
  // beside this module, else from one found by name, when there is one.
  std::string path = NubraLibraryBesideThisModule();
  b.lib = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW);
  if (b.lib == nullptr) b.lib = dlopen((path = kNubraLibrary).c_str(), RTLD_NOW);
  if (b.lib == nullptr) {
    const char* error = dlerror();
    SCAN_LOG(2, "%s", error ? error : "dlopen(libzorb_nubra.so) failed");
  } else {
    SCAN_LOG(2, "dlopen(%s) success %p", path.c_str(), b.lib);
    dlerror();
    auto get = reinterpret_cast<get_nubra_operations_fn>(dlsym(b.lib, "get_nubra_operations"));
    const char* error = dlerror();
    if (error != nullptr || get == nullptr)
      SCAN_LOG(2, "%s", error ? error : "get_nubra_operations not found");
    else
      b.ops = get();
  }
  if (b.ops == nullptr) {
    SCAN_LOG(2, "Nubra is not supporterd.");
    return;
  }
  _nubra_init_option option{scanctrl_send_purge_cache_event, sctrl_nubra_try_update, sctrl_nubra_ipresolve_mode};
  if (b.ops->init != nullptr) b.ctx = b.ops->init(&option);
  if (b.ctx == nullptr) ZORB_LOG(2, "initialization Nubra module error");
}

void Unbind(Binding& b) {
  if (b.ctx != nullptr && b.ops != nullptr && b.ops->fini != nullptr) b.ops->fini(b.ctx);
  if (b.lib != nullptr) dlclose(b.lib);
  b.lib = nullptr;
  b.ops = nullptr;
  b.ctx = nullptr;
}

}  // namespace

void sctrl_nubra_acquire(_sctrl_manager* m) {
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> lock(b.m);
  if (b.users++ == 0) Bind(b);
  else SCAN_LOG(5, "Nubra plug-in shared with %d other copies of this module", b.users - 1);
  m->nubra_lib = b.lib;
  m->nubra_ops = b.ops;
  m->nubra_ctx = b.ctx;
  m->nubra_acquired = 1;
}

void sctrl_nubra_release(_sctrl_manager* m) {
  if (m->nubra_acquired == 0) return;
  Binding& b = TheBinding();
  std::lock_guard<std::mutex> lock(b.m);
  m->nubra_acquired = 0;
  m->nubra_lib = nullptr;
  m->nubra_ops = nullptr;
  m->nubra_ctx = nullptr;
  if (b.users > 0 && --b.users == 0) Unbind(b);
}
