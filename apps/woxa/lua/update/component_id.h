// Component ids, version texts and friendly names of relay entities.
#pragma once

#include "zumrelay.h"

#include <cstdint>
#include <string>

namespace update {

// Parses an id ("c3t4v1.5l1") into entity. Fields no id mentions are -1.
// Returns null on success, else the error text.
const char* ParseComponentId(const char* text, ZUMRELAY_EntityItem& entity);

std::string ComponentToString(const ZUMRELAY_EntityItem& e);
std::string ProductToString(const ZUMRELAY_EntityItem& e);
std::string EntityToString(const ZUMRELAY_EntityItem& e);

std::string FormatMinorVersion(uint64_t minor, int count);
std::string FormatMinorVersion2(uint64_t minor, int count);
std::string FormatVersion(uint64_t major, uint64_t minor, uint64_t build, int count, bool showBuild,
                          int minorForm);
std::string ConvertVersionFormatAU2UI(uint32_t klass, uint32_t type, uint64_t major,
                                      uint64_t minor, uint64_t build);

// Null when the class and type have no friendly name.
const char* EntityFriendlyName(const ZUMRELAY_EntityItem& e);
bool IsScanEngine(uint32_t klass, uint32_t type);
// An entity the module does not show (-10 in language, platform, region or oem).
bool IsHidden(const ZUMRELAY_EntityItem& e);

}  // namespace update
