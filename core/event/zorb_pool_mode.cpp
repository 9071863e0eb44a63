/*
 * Settles the global thread-pool mode at start-up. zorb_thread_pool_mode_set_default keeps an ini
 * value of 1 or 2. Otherwise it reads the threadPoolMode attribute of the first AmGlobalConfig
 * element in ./amgblcfg.xml and falls back to mode 1. The validity checks accept 0 to 2 for pool
 * modes, where only 1 and 2 count as set, and -1 to 2 for event-source modes.
 */
#include <string.h>
#include <unistd.h>

#include <tinyxml2.h>

#include "zorb_ctx.h"
#include "zorb_log.h"

namespace {

constexpr char kGlobalConfigFile[] = "./amgblcfg.xml";
constexpr char kGlobalConfigPrefix[] = "AmGlobalConfig";
constexpr char kThreadPoolModeAttr[] = "threadPoolMode";

int32_t ModeFromDocument(const tinyxml2::XMLDocument& doc) {
  for (const tinyxml2::XMLElement* el = doc.FirstChildElement(); el != nullptr;
       el = el->NextSiblingElement()) {
    // A prefix match: any element whose name begins with AmGlobalConfig counts.
    if (strncmp(el->Name(), kGlobalConfigPrefix, sizeof(kGlobalConfigPrefix) - 1) != 0) continue;
    int mode = 0;
    if (el->QueryIntAttribute(kThreadPoolModeAttr, &mode) == tinyxml2::XML_SUCCESS &&
        zorb_thread_pool_mode_valid(mode))
      return mode;
    return 0;  // only the first global-configuration element counts
  }
  return 0;
}

}  // namespace

extern "C" {

int zorb_thread_pool_mode_valid(int32_t mode) { return mode >= 0 && mode <= 2; }

int zorb_thread_pool_mode_set(int32_t mode) { return mode == 1 || mode == 2; }

int zorb_event_source_mode_valid(int32_t mode) { return mode >= -1 && mode <= 2; }

int zorb_thread_pool_mode_changed(int32_t mode) {
  return !zorb_thread_pool_mode_set(zorb_thread_pool_mode_ini) && zorb_thread_pool_mode_set(mode) &&
         mode != zorb_thread_pool_mode;
}

void* zorb_thread_pool_mode_set_default(void* arg) {
  if (zorb_thread_pool_mode_set(zorb_thread_pool_mode_ini)) {
    zorb_thread_pool_mode = zorb_thread_pool_mode_ini;
    return arg;
  }
  int32_t from_config = zorb_thread_pool_mode_get_from_config();
  // The config read returns 0 for a missing, unparsable or out-of-range value, which gives mode 1.
  zorb_thread_pool_mode = zorb_thread_pool_mode_set(from_config) ? from_config : 1;
  return arg;
}

int32_t zorb_thread_pool_mode_get_from_config(void) {
  // A missing file is silent; only a file that fails to load is logged.
  if (access(kGlobalConfigFile, F_OK) != 0) return 0;
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(kGlobalConfigFile) != tinyxml2::XML_SUCCESS) {
    ZORB_LOG(3, "Failed to load %s", kGlobalConfigFile);
    return 0;
  }
  int32_t mode = ModeFromDocument(doc);
  ZORB_LOG(2, "Thread pool mode from config is %d", mode);
  return mode;
}

}  // extern "C"
