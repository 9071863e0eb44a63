/*
 * Holds a process's key/value settings and routes agent events to the SQLite file in the woxa_core
 * plugin work directory. Set, Get, Has and Remove share one map guarded by mutex_; a value is a
 * string, a bool or an int64, and Get converts it to text or to bool. Event calls hold eventMutex_
 * and an exclusive flock on the work directory. StoreOrKeepLocked writes the rows kept in a file
 * by earlier failures, then those held in memory, then the new one, as one batch; when that fails
 * they are kept in the file or else in memory. The destructor makes a last try and counts what is
 * still lost as dropped.
 */
#include "woxa_core/dom.h"

#include "flock_guard.h"
#include "kept_events.h"
#include "woxa_core/agent_event.h"
#include "woxa_core/log.h"
#include "woxa_core/path_below.h"

#include <fcntl.h>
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

// A missing key gives an empty string; a bool gives "true" or "false", and an int64 such as 42
// gives "42".
std::string CDom::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::string();
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (auto* b = std::get_if<bool>(&it->second)) return *b ? "true" : "false";
  return std::to_string(std::get<int64_t>(it->second));
}

// Returns false only when key is missing; out is always set. The strings "true" and "1" count as
// true, and any other string counts as false.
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

// Joins app.path.work and the plugin name, adding a slash when needed, so "/w" and "p" give
// "/w/p". The directory is created with mode 0700 on every call; any failure other than an
// existing directory is logged, and the path is still returned.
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
  // The row, including the event's XML text, is built before eventMutex_ is taken.
  const AgentDb::EventRow row = AgentDb::EventRow::Of(event);
  std::lock_guard<std::mutex> lock(eventMutex_);
  return StoreOrKeepLocked(&row);
}

bool CDom::DeliverKeptAgentEvents() const {
  std::lock_guard<std::mutex> lock(eventMutex_);
  return StoreOrKeepLocked(nullptr);
}

void CDom::KeepAgentEventsAtExit() const {
  std::lock_guard<std::mutex> lock(eventMutex_);
  // When the last try fails but keeps the rows in the file, undelivered_ is already empty
  // afterwards, so only rows that had to stay in memory are dropped here.
  if (undelivered_.empty() || StoreOrKeepLocked(nullptr)) return;
  for (const auto& row : undelivered_) DropLocked(row.eventNumber, "it cannot be kept across the exit");
  undelivered_.clear();
}

CDom::~CDom() { KeepAgentEventsAtExit(); }

void CDom::DropLocked(int eventNumber, const char* why) const {
  ++dropped_;
  Log(LogLevel::Error, "Agent event %d dropped: %s (%llu dropped)", eventNumber, why, (unsigned long long)dropped_);
}

// rows holds the file's rows first, then those in memory, then added; fromFile marks where the
// file's rows end. A null added only retries what is already kept.
bool CDom::StoreOrKeepLocked(const AgentDb::EventRow* added) const {
  const std::string dir = GetPluginWorkdirWx("woxa_core").utf8_string();
  const std::string db = dir + "/wox_agent.db";
  const std::string keptPath = dir + "/" + KeptEvents::kFileName;
  UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Other processes of the agent keep and deliver events in the same place.
  FlockGuard lock(dirFd.get(), LOCK_EX);
  KeptEvents::Loaded file;
  // Without the lock the file is not read, so fromFile stays 0 and only in-memory and new rows are
  // tried.
  if (lock.held()) file = KeptEvents::Load(dirFd.get());
  const uint64_t unreadable = file.unreadable;
  if (unreadable > 0) {
    dropped_ += unreadable;
    Log(LogLevel::Error, "%llu unreadable lines of %s dropped (%llu dropped)", (unsigned long long)unreadable,
        keptPath.c_str(), (unsigned long long)dropped_);
  }
  std::vector<AgentDb::EventRow>& rows = file.rows;
  const size_t fromFile = rows.size();
  rows.insert(rows.end(), undelivered_.begin(), undelivered_.end());
  if (added) rows.push_back(*added);
  std::string error;
  // With nothing to write, the call counts as a success and still clears a file that held only
  // unreadable lines.
  if (rows.empty() || AgentDb::WriteEvents(db, rows, &error)) {
    if (fromFile > 0) Log(LogLevel::Message, "Stored %zu agent events kept in %s", fromFile, keptPath.c_str());
    if ((fromFile > 0 || unreadable > 0) && !KeptEvents::Remove(dirFd.get(), error))
      Log(LogLevel::Error, "Unable to remove %s: %s (its events will be stored again)", keptPath.c_str(),
          error.c_str());
    undelivered_.clear();
    return true;
  }

  // Kept in the file when it takes them (the oldest beyond its bounds
  // dropped), else in memory, beside what the file holds already. A whole
  // file with room is added to; any other is rewritten.
  const size_t excess = KeptEvents::Excess(rows, kMaxUndeliveredEvents);
  // Appending passes fromFile, so only rows that are not in the file yet get written.
  const bool append = file.exists && unreadable == 0 && excess == 0;
  std::string keepError = "the directory cannot be locked";
  size_t waiting = 0;
  if (lock.held() && (append ? KeptEvents::Append(dirFd.get(), rows, fromFile, keepError)
                             : KeptEvents::Save(dirFd.get(), rows, excess, keepError))) {
    // The first excess rows are the oldest, since the file's rows lead the vector.
    for (size_t i = 0; i < excess; ++i) DropLocked(rows[i].eventNumber, "too many undelivered events kept already");
    undelivered_.clear();
    waiting = rows.size() - excess;
  } else {
    // The file's rows stay in the file, so memory takes back only the in-memory and new rows, and
    // the oldest are dropped beyond kMaxUndeliveredEvents.
    undelivered_.assign(rows.begin() + fromFile, rows.end());
    while (undelivered_.size() > kMaxUndeliveredEvents) {
      DropLocked(undelivered_.front().eventNumber, "too many undelivered events kept already");
      undelivered_.pop_front();
    }
    waiting = fromFile + undelivered_.size();
    Log(LogLevel::Error, "Unable to keep agent events in %s: %s (%zu held in memory until the exit)",
        keptPath.c_str(), keepError.c_str(), undelivered_.size());
  }
  if (added)
    Log(LogLevel::Error, "Unable to store agent event %d in %s: %s (kept for a later try, %zu waiting)",
        added->eventNumber, db.c_str(), error.c_str(), waiting);
  else
    Log(LogLevel::Error, "Unable to store %zu kept agent events in %s: %s", waiting, db.c_str(), error.c_str());
  return false;
}

size_t CDom::UndeliveredAgentEvents() const {
  std::lock_guard<std::mutex> lock(eventMutex_);
  UniqueFd dirFd(open(GetPluginWorkdirWx("woxa_core").utf8_string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The same directory lock as the writers, so the count never reads a file that another process
  // is rewriting; without the lock the file counts as empty.
  FlockGuard dirLock(dirFd.get(), LOCK_EX);
  const size_t inFile = dirLock.held() ? KeptEvents::Load(dirFd.get()).rows.size() : 0;
  return inFile + undelivered_.size();
}

uint64_t CDom::DroppedAgentEvents() const {
  std::lock_guard<std::mutex> lock(eventMutex_);
  return dropped_;
}

}  // namespace WoxaCore
