/*
 * Turns handle numbers into shared Engine objects held in one process-wide registry. VSInit
 * registers a new engine, optionally copying a parent's settings and callbacks, and VSQuit removes
 * it. FindEngine returns a shared_ptr, so an engine a caller is still using outlives its VSQuit.
 * Snapshot copies a handle's state under that engine's own mutex, so a scan can then run without
 * the lock, and copying Settings only shares its tables.
 */
#include "engine.h"

#include <atomic>
#include <cstring>

namespace brenx {
namespace {

// Guards every access to the registry map, but not the engines in it.
std::mutex g_registry_mu;
std::map<VSCTYPE, std::shared_ptr<Engine>>& Registry() {
  // Allocated and never destroyed, so the map stays usable during static destruction at exit.
  static auto* r = new std::map<VSCTYPE, std::shared_ptr<Engine>>();
  return *r;
}
// Numbering starts at 0x1000, so 0 is never a handle, and VSInit reads a parent of 0 as no parent.
std::atomic<VSCTYPE> g_next_handle{0x1000};

}  // namespace

SettingTables::SettingTables() {
  config[VSCFG_GREY_FLAG] = 255;
  config[VSCFG_ENABLE_MULTI_DETECTION_FLAG] = 1;
}

Settings::Settings() {
  int i = 0;
// The values follow the same setting list as the IntSetting enum, so values[kSetX] holds X's
// default.
#define BRENX_DEFAULT_SETTING(name, lo, hi, def) values[i++] = def;
  BRENX_INT_SETTINGS(BRENX_DEFAULT_SETTING)
#undef BRENX_DEFAULT_SETTING
  // Made once: every new handle starts from the same default tables.
  static const auto* defaults = new std::shared_ptr<const SettingTables>(std::make_shared<const SettingTables>());
  tables_ = *defaults;
}

SettingTables& Settings::Edit() {
  // Other holders of the old pointer keep the old tables; the returned reference stays valid until
  // tables_ is replaced again.
  auto own = std::make_shared<SettingTables>(*tables_);
  SettingTables& tables = *own;
  tables_ = std::move(own);
  return tables;
}

int Settings::Config(uint32_t key) const {
  auto it = tables_->config.find(key);
  // A key never set reads as 0.
  return it == tables_->config.end() ? 0 : it->second;
}

std::shared_ptr<Engine> FindEngine(VSCTYPE handle) {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  auto it = Registry().find(handle);
  return it == Registry().end() ? nullptr : it->second;
}

bool Snapshot(VSCTYPE handle, EngineSnapshot* out) {
  auto e = FindEngine(handle);
  if (!e) return false;
  // The registry lock has already been released here, so the two mutexes are never held together.
  std::lock_guard<std::mutex> lock(e->mu);
  out->handle = handle;
  out->settings = e->settings;
  out->callbacks = e->callbacks;
  out->patterns = e->patterns;
  return true;
}

}  // namespace brenx

using namespace brenx;

extern "C" int VSGetVersion(uint32_t* major, uint32_t* minor, uint32_t* patch, uint32_t* build) {
  if (major) *major = BRENX_VERSION_MAJOR;
  if (minor) *minor = BRENX_VERSION_MINOR;
  if (patch) *patch = BRENX_VERSION_PATCH;
  if (build) *build = BRENX_VERSION_BUILD;
  return 0;
}

extern "C" int VSInit(int reserved, const char* caller, VSCTYPE parent, VSCTYPE* out_handle) {
  // strnlen stops after 16 bytes, so a caller name of 16 or more characters is refused without
  // reading further.
  if (!out_handle || reserved != 0 || !caller || strnlen(caller, 16) > 15) return VS_RC_BAD_ARGUMENT;
  auto e = std::make_shared<Engine>();
  e->caller = caller;
  if (parent) {
    auto p = FindEngine(parent);
    if (!p) return VS_RC_BAD_HANDLE;
    // Patterns are not copied, so a clone starts with none until patterns are loaded for it.
    std::lock_guard<std::mutex> lock(p->mu);
    e->settings = p->settings;
    e->callbacks = p->callbacks;
  }
  VSCTYPE h = g_next_handle.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    Registry()[h] = std::move(e);
  }
  *out_handle = h;
  return 0;
}

extern "C" int VSQuit(VSCTYPE handle) {
  // It is declared before the lock, so it is destroyed after the lock is released.
  std::shared_ptr<Engine> gone;  // released outside the registry lock
  std::lock_guard<std::mutex> lock(g_registry_mu);
  auto it = Registry().find(handle);
  if (it == Registry().end()) return VS_RC_BAD_HANDLE;
  gone = std::move(it->second);
  Registry().erase(it);
  return 0;
}

// Each generated setter replaces one callback under the engine's mutex; snapshots taken earlier
// keep the callback they copied.
#define BRENX_CALLBACK_SETTER(fn, type, field)          \
  extern "C" int fn(VSCTYPE handle, type cb) {           \
    auto e = FindEngine(handle);                         \
    if (!e) return VS_RC_BAD_HANDLE;                     \
    std::lock_guard<std::mutex> lock(e->mu);             \
    e->callbacks.field = cb;                             \
    return 0;                                            \
  }
BRENX_CALLBACK_SETTER(VSSetProcessFileCallBackFunc, VSProcessFileCallBack, process_file)
BRENX_CALLBACK_SETTER(VSSetPreExtractArchFunc, VSPreExtractArchCallBack, pre_extract)
BRENX_CALLBACK_SETTER(VSSetPostExtractArchFunc, VSPostExtractArchCallBack, post_extract)
BRENX_CALLBACK_SETTER(VSSetOleEmbedCallBackFunc, VSOleEmbedCallBack, ole_embed)
BRENX_CALLBACK_SETTER(VSSetAdvFileInfoCallBackFunc, VSAdvFileInfoCallBack, adv_info)
