/*
 * Hands out one static instance whose two getters copy the compile-time version string kVersion.
 */
#include "plevo_util.h"

#include <cstring>

namespace {
constexpr char kVersion[] = PLEVO_UTIL_VERSION;
}

PlevoUtil* PlevoUtil::GetInstance() {
  static PlevoUtil instance;
  return &instance;
}

bool PlevoUtil::GetVersion(std::string& version) const {
  version = kVersion;
  return true;
}

bool PlevoUtil::GetVersion(char* version, size_t size) const {
  // sizeof counts the terminator, so a buffer even one byte too short is refused.
  if (!version || size < sizeof kVersion) return false;
  memcpy(version, kVersion, sizeof kVersion);
  return true;
}
