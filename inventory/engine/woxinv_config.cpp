/*
 * Reads a key=value text file into a string map and applies the known keys to logging, the
 * database switch, profiling and the hash cache's capacity. ReadConfig fills the map and SetConfig
 * only reads it back through the getters, so the reading must come first; the engine's Init calls
 * SetConfig only when reading succeeded. Values stay strings until a getter checks and converts
 * them, and a rejected value changes nothing.
 */
#include <stdio.h>
#include <string.h>

#include <vector>

#include "woxinv_cache.h"
#include "woxinv_log.h"

std::string WOXINV_Config::ConfigFilePath = "woxinveng.ini";

namespace {

constexpr size_t kLineBuffer = 256;  // 255 characters a line

}  // namespace

int WOXINV_Config::ReadConfig(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    WOXINV_LOGF(WOXINV_LOG_ERROR, "Open config file %s failed", path.c_str());
    return WOXINV_CONFIG_OPEN_FAILED;
  }
  char line[kLineBuffer];
  // fgets keeps the newline, so a line that fit in the buffer is recognised by its last character.
  while (fgets(line, sizeof line, file) != nullptr) {
    size_t length = strlen(line);
    const bool complete = length > 0 && line[length - 1] == '\n';
    // A line longer than the buffer ends the reading; a last line without
    // its newline still counts.
    if (!complete && !feof(file)) break;
    if (complete) line[--length] = '\0';
    // Empty lines are skipped.
    if (length > 0) ParseLine(line);
  }
  fclose(file);
  return 0;
}

// Splits on both spaces and '=', so 'LogLevel = 3' and 'LogLevel=3' both give the tokens LogLevel
// and 3. Tokens from one starting with '#' onward are dropped. A line that does not give exactly
// two tokens, such as 'Name = two words', is ignored, and a repeated key keeps its last value.
void WOXINV_Config::ParseLine(char* line) {
  if (line == nullptr || strchr(line, '=') == nullptr) return;
  std::vector<std::string> tokens;
  char* save = nullptr;
  for (char* token = strtok_r(line, " =", &save); token != nullptr; token = strtok_r(nullptr, " =", &save)) {
    if (token[0] == '#') break;  // a comment, also as the first token
    tokens.emplace_back(token);
  }
  if (tokens.size() != 2) return;
  entries_[tokens[0]] = tokens[1];
}

int WOXINV_Config::GetConfigString(const std::string& key, std::string& value) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return WOXINV_CONFIG_ABSENT;
  value = it->second;
  return 0;
}

int WOXINV_Config::GetConfigInteger(const std::string& key, uint32_t& value) const {
  std::string text;
  if (GetConfigString(key, text) != 0) return WOXINV_CONFIG_ABSENT;
  // Only plain decimal digits pass, so '-1', '+5' and an empty value are invalid.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return WOXINV_CONFIG_INVALID;
  // Digits beyond 32 bits wrap as the unsigned conversion does.
  value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
  return 0;
}

int WOXINV_Config::GetConfigBool(const std::string& key, bool& value) const {
  std::string text;
  if (GetConfigString(key, text) != 0) return WOXINV_CONFIG_ABSENT;
  // Only exactly '0' or '1' is accepted, so 'true' is invalid.
  if (text != "0" && text != "1") return WOXINV_CONFIG_INVALID;
  value = text == "1";
  return 0;
}

// Each key is applied on its own, and an absent or invalid value leaves that setting unchanged
// without a log line. Always returns 0.
int WOXINV_Config::SetConfig() {
  bool flag = false;
  uint32_t number = 0;
  if (GetConfigBool("LogEnable", flag) == 0) {
    WOXINV_LOG_BASE::LogEnable = flag;
    WOXINV_LOGF(WOXINV_LOG_INFO, "Set config LogEnable to %d", flag);
  }
  if (GetConfigInteger("LogLevel", number) == 0) {
    WOXINV_LOG_BASE::LogLevel = static_cast<int32_t>(number);
    WOXINV_LOGF(WOXINV_LOG_INFO, "Set config LogLevel to %u", number);
  }
  if (GetConfigBool("DatabaseEnable", flag) == 0) {
    woxinv_db_set_enable(flag);
    WOXINV_LOGF(WOXINV_LOG_INFO, "Set config DatabaseEnable to %d", flag);
  }
  if (GetConfigBool("ProfilingEnable", flag) == 0) {
    woxinv_profiling_set_enable(flag);
    WOXINV_LOGF(WOXINV_LOG_INFO, "Set config ProfilingEnable to %d", flag);
  }
  if (GetConfigInteger("CacheCapacity", number) == 0) {
    // CacheCapacity sizes only the hash cache, not the file type cache.
    WOXINV_Singleton<LRUCache>::GetInstance()->SetCapacity(number);
    WOXINV_LOGF(WOXINV_LOG_INFO, "Set config CacheCapacity to %u", number);
  }
  return 0;
}

void WOXINV_Config::Dump() const {
  WOXINV_LOGF(WOXINV_LOG_DEBUG, "Dump config map ...");
  for (const auto& [key, value] : entries_) WOXINV_LOGF(WOXINV_LOG_DEBUG, "[CONFIG] %s=%s", key.c_str(), value.c_str());
}
