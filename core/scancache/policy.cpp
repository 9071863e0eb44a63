// Cache policies: which file names may be cached and for how long, kept in a
// table by (tenant, policy) and handed out with a reference count so a lookup
// in progress keeps the policy it took.
#include <glib.h>
#include <stdlib.h>

#include <map>
#include <new>
#include <string>
#include <utility>

#include "zorb_lock.h"
#include "zorb_log.h"
#include "zorb_scancache.h"

namespace {

using SpecMap = std::map<std::string, GPatternSpec*>;

// Adds compiled glob patterns to the policy fields; the include and exclude texts are copied,
// split and lowercased once here, so match only compares.
class PolicyWrapper : public scancache_policy_s {
 public:
  PolicyWrapper(uint32_t tenant, uint32_t policy, uint32_t expiry_seconds, int use_usn_flag,
                const char* include_list, const char* exclude_list) {
    refcount = 1;
    tenant_id = tenant;
    policy_id = policy;
    expiry = expiry_seconds;
    use_usn = use_usn_flag ? 1 : 0;
    includes = g_strdup(include_list);
    excludes = g_strdup(exclude_list);
    BuildSpecMap(includes, &inclusions_);
    BuildSpecMap(excludes, &exclusions_);
  }
  ~PolicyWrapper() override {
    for (auto& [text, spec] : inclusions_) g_pattern_spec_free(spec);
    for (auto& [text, spec] : exclusions_) g_pattern_spec_free(spec);
    g_free(includes);
    g_free(excludes);
  }

  // A name passes when it matches an inclusion (or there are no inclusions) and no exclusion.
  // Example: includes "*.exe" and excludes "setup*" turn "Setup.EXE" into "setup.exe", which is
  // both included and excluded, so the result is false. With no patterns, a null name or a name
  // that cannot be lowercased, the result is true.
  bool match(const char* file_name) override {
    if (inclusions_.empty() && exclusions_.empty()) return true;
    gchar* lower = file_name ? g_utf8_strdown(file_name, -1) : nullptr;
    if (!lower) return true;
    bool included = inclusions_.empty();
    for (auto& [text, spec] : inclusions_) {
      if (g_pattern_spec_match_string(spec, lower)) {
        ZORB_LOG(7, "filename %s matches inclusion item %s", lower, text.c_str());
        included = true;
        break;
      }
    }
    bool excluded = false;
    for (auto& [text, spec] : exclusions_) {
      if (g_pattern_spec_match_string(spec, lower)) {
        ZORB_LOG(7, "filename %s matches exclusion item %s", lower, text.c_str());
        excluded = true;
        break;
      }
    }
    g_free(lower);
    return included && !excluded;
  }

 private:
  // Comma-separated items, untrimmed; empty and repeated items are skipped.
  static void BuildSpecMap(const char* list, SpecMap* map) {
    // A null or empty list leaves the map empty, which match reads as no restriction.
    if (!list || !*list) return;
    gchar** items = g_strsplit(list, ",", -1);
    for (gchar** item = items; *item; ++item) {
      if (!**item || map->count(*item)) continue;
      gchar* lower = g_utf8_strdown(*item, -1);
      if (!lower) {
        ZORB_LOG(2, "Can't convert utf8 string to lower cases.");
        continue;
      }
      // Patterns are built from lowercase text to agree with the lowercased names that match
      // compares.
      GPatternSpec* spec = g_pattern_spec_new(lower);
      if (!spec)
        ZORB_LOG(2, "Can't allocate pattern spec.");
      else
        map->emplace(lower, spec);
      g_free(lower);
    }
    g_strfreev(items);
  }

  SpecMap inclusions_;
  SpecMap exclusions_;
};

using PolicyKey = std::pair<uint32_t, uint32_t>;  // tenant, policy

void DropReference(scancache_policy_s* policy);

struct PolicyTable {
  LockMutex mutex;
  std::map<PolicyKey, scancache_policy_s*> policies;
  // At exit the table gives up its references; borrowed policies stay valid.
  ~PolicyTable() {
    for (auto& [key, policy] : policies) DropReference(policy);
  }
};

// A function-local static, so the table is built on first use and destroyed at exit, when its
// destructor drops its own references.
PolicyTable& Table() {
  static PolicyTable table;
  return table;
}

// Caller holds the table mutex.
void DropReference(scancache_policy_s* policy) {
  // Deletes through the virtual destructor only when the last reference goes.
  if (policy && --policy->refcount == 0) delete policy;
}

}  // namespace

extern "C" {

void scancache_policy_set(uint32_t tenant, uint32_t policy, uint32_t expiry_seconds, int use_usn,
                          const char* includes, const char* excludes) {
  ZORB_LOG(5, "policy set tenant=%d policy=%d expiry=%d use_usn=%d includes=%s excludes=%s", tenant, policy,
           expiry_seconds, use_usn, includes ? includes : "(null)", excludes ? excludes : "(null)");
  PolicyTable& t = Table();
  ScopeLock lock(&t.mutex);
  // operator[] creates a null slot for a new key; the old policy loses the table's reference, and
  // borrowers that called get keep theirs until they call put.
  scancache_policy_s*& slot = t.policies[{tenant, policy}];
  DropReference(slot);
  slot = new (std::nothrow) PolicyWrapper(tenant, policy, expiry_seconds, use_usn, includes, excludes);
  // On allocation failure the slot stays null, and get treats a null slot as missing.
  if (!slot) ZORB_LOG(2, "Can't create PolicyWrapper object");
}

scancache_policy_s* scancache_policy_get(uint32_t tenant, uint32_t policy) {
  PolicyTable& t = Table();
  scancache_policy_s* found = nullptr;
  {
    ScopeLock lock(&t.mutex);
    auto it = t.policies.find({tenant, policy});
    if (it != t.policies.end() && it->second) {
      found = it->second;
      // The count is raised under the mutex, so a concurrent set cannot delete the policy before
      // the caller holds its reference; each get needs a matching put.
      found->refcount++;
    }
  }
  ZORB_LOG(7, "get policy tenant_id=%d policy_id=%d -> %s", tenant, policy, found ? "ok" : "none");
  return found;
}

void scancache_policy_put(scancache_policy_s* policy) {
  if (!policy) return;
  PolicyTable& t = Table();
  ScopeLock lock(&t.mutex);
  // Dropping under the table mutex keeps refcount changes in sequence with get and set.
  DropReference(policy);
}

bool scancache_policy_match(scancache_policy_s* policy, const char* file_name) {
  // A null policy matches nothing, unlike a policy with empty lists, which matches every name.
  if (!policy) return false;
  ZORB_LOG(7, "check %s against policy includes %s excludes %s", file_name ? file_name : "(null)",
           policy->includes ? policy->includes : "(null)", policy->excludes ? policy->excludes : "(null)");
  return policy->match(file_name);
}

// Deletes every stored policy outright, whatever its count, and empties the table.
void internal_scancache_policy_reset_for_test(void) {
  PolicyTable& t = Table();
  for (auto& [key, policy] : t.policies) delete policy;
  t.policies.clear();
}

}  // extern "C"
