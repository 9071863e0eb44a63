/*
 * Maps user and group ids to names without making the caller wait. QueryCredentialByType answers
 * from users_ or groups_ under map_mutex_. When the id is absent or its expiry has passed, it
 * appends the id to the pending list and sets signalled_. The worker thread started by Init sleeps
 * in QueryThreadWaitSignal, then drains the user list and the group list through getpwuid_r and
 * getgrgid_r, storing each found name with an expiry of Now() plus the period. Deinit clears
 * running_, wakes and joins the worker, and only then empties the maps.
 */
#include "metainv_credential.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "zorb_log.h"
#include "zorb_thread_start.h"

// Read each time an entry is stored, so a change affects only names resolved afterwards; with 600,
// a name stored at Now()=1000 expires at 1600.
int64_t CredentialCache::CacheExpireTimePeriodInSecond = 600;

namespace {

int64_t WallSeconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

int64_t (*CredentialCache::Now)() = WallSeconds;

CredentialCache::~CredentialCache() { Deinit(); }

std::map<int32_t, credential_node_t>& CredentialCache::GetCredentailMapByType(int type) {
  return type == kUser ? users_ : groups_;
}

std::list<int32_t>& CredentialCache::GetPendingListByType(int type) {
  return type == kUser ? pending_users_ : pending_groups_;
}

int CredentialCache::Init() {
  running_ = true;
  const int rc = ZorbStartThread(&thread_, QueryThreadFunction, this);
  if (rc != 0) {
    running_ = false;
    ZORB_LOG(3, "[METACRED] Create async query thread failed: rc=%d", rc);
    return 0;
  }
  ZORB_LOG(7, "[METACRED] Async query credential thread init successfully");
  initialised_ = 1;
  return 1;
}

void CredentialCache::Deinit() {
  // exchange lets only the call that sees running_ still true wake the thread, so a second Deinit
  // (the destructor after an explicit call) goes straight to the join check and the flush.
  if (running_.exchange(false)) {
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      signalled_ = true;
    }
    wake_.notify_one();
    ZORB_LOG(5, "[METACRED] Waiting for async query credential thread to stop ...");
  }
  if (thread_.joinable()) {
    thread_.join();
    ZORB_LOG(5, "[METACRED] Async query credential thread stopped ...");
  }
  // Flushing after the join means no worker can store a name into the emptied maps; the pending
  // lists are left as they are.
  FlushCache();
  initialised_ = 0;
}

std::string CredentialCache::QueryCredentialByType(int type, int32_t id) {
  const int64_t now = Now();
  std::string name;
  bool refresh = true;
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    auto& map = GetCredentailMapByType(type);
    const auto found = map.find(id);
    if (found != map.end()) {
      name = found->second.name;
      // Strictly less: an entry with expiry 1600 is still fresh at 1600 and is queued again from
      // 1601, while its old name keeps being returned meanwhile.
      refresh = found->second.expiry < now;
    }
  }
  // An id asked for again before the worker runs is appended each time; the worker skips repeats
  // it has already resolved in the same pass.
  if (refresh) {
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      GetPendingListByType(type).push_back(id);
    }
    {
      std::lock_guard<std::mutex> lock(wait_mutex_);
      signalled_ = true;
    }
    wake_.notify_one();
  }
  return name;
}

bool CredentialCache::QueryCredential(MetaUtilQueryCredentialOption_t* option) {
  if (option == nullptr) {
    ZORB_LOG(3, "[METACRED] Invalid parameter");
    return false;
  }
  if (option->users != nullptr)
    for (auto& [uid, name] : *option->users) name = QueryCredentialByType(kUser, uid);
  if (option->groups != nullptr)
    for (auto& [gid, name] : *option->groups) name = QueryCredentialByType(kGroup, gid);
  ZORB_LOG(7, "[METACRED] QueryCredential done");
  return true;
}

// Waits for a signal or one second, whichever comes first.
void CredentialCache::QueryThreadWaitSignal() {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  // The predicate keeps a signal sent before the wait from being lost; resetting signalled_ after
  // waking means a signal sent during the following pass makes the next wait return at once.
  wake_.wait_for(lock, std::chrono::seconds(1), [this] { return signalled_; });
  signalled_ = false;
}

void CredentialCache::QueryThreadFunction(CredentialCache* cache) {
  while (cache->running_) {
    cache->QueryThreadWaitSignal();
    // running_ is checked between the two passes so Deinit's join waits only for the pass in
    // progress.
    if (!cache->running_) break;
    cache->QueryPendingNamesByType(kUser);
    if (!cache->running_) break;
    cache->QueryPendingNamesByType(kGroup);
  }
  ZORB_LOG(5, "[METACRED] Exit async query credential thread");
}

namespace {

// Large groups (thousands of members) do not fit the usual buffer: the
// lookup is repeated with a doubled buffer on ERANGE, up to this bound, so
// one hostile database entry cannot make us allocate without end.
constexpr size_t kFirstLookupBuffer = 16384;
// 4 MiB: starting at 16384 bytes the buffer doubles eight times to reach it, so one id gets at
// most nine lookups.
constexpr size_t kMaxLookupBuffer = 4u << 20;

// Calls lookup(buffer, size, &found) and gives found's name, growing the
// buffer on ERANGE; false when there is no entry or it stays too large.
template <typename Entry, typename Lookup, typename NameOf>
bool LookupName(std::vector<char>& buffer, Lookup lookup, NameOf nameOf, std::string& name) {
  if (buffer.size() < kFirstLookupBuffer) buffer.resize(kFirstLookupBuffer);
  for (;;) {
    Entry entry{}, *found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == 0) {
      // A zero result with no entry means the id is unknown; it is not cached, so every later
      // query for it queues it again.
      if (!found) return false;
      name = nameOf(*found);
      return true;
    }
    if (rc != ERANGE || buffer.size() >= kMaxLookupBuffer) {
      if (rc == ERANGE) ZORB_LOG(4, "[METACRED] Credential entry larger than %zu bytes", buffer.size());
      return false;
    }
    buffer.resize(std::min(buffer.size() * 2, kMaxLookupBuffer));
  }
}

}  // namespace

void CredentialCache::QueryPendingNamesByType(int type) {
  size_t count;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Only the ids present now are taken; ids queued during this pass wait for the next wake-up,
    // which their own signal makes immediate.
    count = GetPendingListByType(type).size();
  }
  std::vector<int32_t> resolved;
  std::vector<char> buffer(kFirstLookupBuffer);
  for (size_t i = 0; i < count; ++i) {
    int32_t id;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      auto& pending = GetPendingListByType(type);
      if (pending.empty()) break;
      id = pending.front();
      pending.pop_front();
    }
    if (std::find(resolved.begin(), resolved.end(), id) != resolved.end()) continue;
    std::string name;
    bool known;
    if (type == kUser) {
      known = LookupName<struct passwd>(
          buffer,
          [id](struct passwd* e, char* b, size_t n, struct passwd** f) {
            return getpwuid_r(static_cast<uid_t>(id), e, b, n, f);
          },
          [](const struct passwd& e) { return std::string(e.pw_name); }, name);
    } else {
      known = LookupName<struct group>(
          buffer,
          [id](struct group* e, char* b, size_t n, struct group** f) {
            return getgrgid_r(static_cast<gid_t>(id), e, b, n, f);
          },
          [](const struct group& e) { return std::string(e.gr_name); }, name);
    }
    if (!known) continue;
    {
      std::lock_guard<std::mutex> lock(map_mutex_);
      GetCredentailMapByType(type)[id] = {name, Now() + CacheExpireTimePeriodInSecond};
    }
    resolved.push_back(id);
  }
}

void CredentialCache::FlushCache() {
  std::lock_guard<std::mutex> lock(map_mutex_);
  users_.clear();
  groups_.clear();
}

void CredentialCache::Dump() const {
  ZORB_LOG(7, "[METACRED] Dump Credential start");
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    for (const auto& [uid, node] : users_) ZORB_LOG(7, "[METACRED] UID=%d, Username=%s", uid, node.name.c_str());
    for (const auto& [gid, node] : groups_) ZORB_LOG(7, "[METACRED] GID=%d, Groupname=%s", gid, node.name.c_str());
  }
  ZORB_LOG(7, "[METACRED] Dump Credential end");
}
