#include "woxa_core/dom.h"

#include "woxa_core/agent_event.h"
#include "woxa_core/log.h"

#include <sys/stat.h>

#include <cerrno>

namespace WoxaCore {

CDom* CDom::New(CDom*, const char*, const char*, bool) { return new CDom; }

void CDom::Set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}
void CDom::Set(const std::string& key, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}
void CDom::Set(const std::string& key, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}

std::string CDom::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::string();
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (auto* b = std::get_if<bool>(&it->second)) return *b ? "true" : "false";
  return std::to_string(std::get<int64_t>(it->second));
}

bool CDom::Get(const std::string& key, bool& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out = false;
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  if (auto* b = std::get_if<bool>(&it->second)) out = *b;
  else if (auto* i = std::get_if<int64_t>(&it->second)) out = *i != 0;
  else out = std::get<std::string>(it->second) == "true" || std::get<std::string>(it->second) == "1";
  return true;
}

bool CDom::Has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.count(key) > 0;
}

bool CDom::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.erase(key) > 0;
}

wxString CDom::GetPluginWorkdirWx(const wxString& plugin) const {
  std::string dir = Get("app.path.work");
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += plugin.utf8_string();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    LogSysError("Unable to create %s", dir.c_str());
  return wxString::FromUTF8(dir);
}

wxString CDom::GetPluginFile(const wxString& plugin, const wxString& file) const {
  return GetPluginWorkdirWx(plugin) + "/" + file;
}

bool CDom::SettingRetrieve(const std::string& name, std::string& out) const {
  return AgentDb::ReadSetting(GetPluginFile("woxa_core", "wox_agent.db").utf8_string(), name, out);
}

bool CDom::AgentEventWrite(const CAgentEvent& event) const {
  const std::string db = GetPluginFile("woxa_core", "wox_agent.db").utf8_string();
  std::lock_guard<std::mutex> lock(eventMutex_);
  std::vector<AgentDb::EventRow> rows(undelivered_.begin(), undelivered_.end());
  rows.push_back(AgentDb::EventRow::Of(event));
  std::string error;
  if (AgentDb::WriteEvents(db, rows, &error)) {
    undelivered_.clear();
    return true;
  }
  if (undelivered_.size() >= kMaxUndeliveredEvents) {
    ++dropped_;
    Log(LogLevel::Error, "Agent event %d dropped: %zu undelivered events kept already (%llu dropped)",
        undelivered_.front().eventNumber, undelivered_.size(), (unsigned long long)dropped_);
    undelivered_.pop_front();
  }
  undelivered_.push_back(std::move(rows.back()));
  Log(LogLevel::Error, "Unable to store agent event %d in %s: %s (kept for a later try, %zu waiting)",
      event.eventNumber, db.c_str(), error.c_str(), undelivered_.size());
  return false;
}

size_t CDom::UndeliveredAgentEvents() const {
  std::lock_guard<std::mutex> lock(eventMutex_);
  return undelivered_.size();
}

uint64_t CDom::DroppedAgentEvents() const {
  std::lock_guard<std::mutex> lock(eventMutex_);
  return dropped_;
}

}  // namespace WoxaCore
