// Per-machine cache configuration of each cache type: the policy to apply and
// a digest of the machine's normalised scan configuration, so that a changed
// configuration never hits entries cached under the old one.
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "digest.h"
#include "zorb_lock.h"
#include "zorb_log.h"
#include "zorb_scancache.h"

namespace {

// Declared ahead for the table's destructor.
void DropReference(scancache_vmconfig_s* config);

// The map holds one reference to each record; the mutex guards the map and every refcount.
struct VmConfigTable {
  LockMutex mutex;
  std::map<std::string, scancache_vmconfig_s*> configs;
  // At exit the table gives up its references; borrowed records stay valid.
  ~VmConfigTable() {
    for (auto& [key, config] : configs) DropReference(config);
  }
};

VmConfigTable& Table() {
  static VmConfigTable table;
  return table;
}

// Uuid "abc" with type 3 gives "abc/ 3"; a null uuid gives "/ 3".
std::string KeyOf(const char* uuid, int type) {
  char suffix[16];
  snprintf(suffix, sizeof suffix, "/%2d", type);
  return std::string(uuid ? uuid : "") + suffix;
}

// Caller holds the table mutex.
void DropReference(scancache_vmconfig_s* config) {
  // A null record is ignored, so the setter can drop an empty slot.
  if (config && --config->refcount == 0) {
    free(config->key);
    free(config);
  }
}

}  // namespace

extern "C" {

void scancache_vm_cfg_set(const char* uuid, int type, uint32_t policy, uint32_t tenant, const char* text) {
  // Types outside 0..SCANCACHE_IM are ignored silently.
  if (type < 0 || type > SCANCACHE_IM) return;
  uint8_t digest[32];
  zorb_scancache::Sha256 sha;
  sha.Update(&policy, sizeof policy);
  sha.Update(&tenant, sizeof tenant);
  if (text) sha.Update(text, strlen(text));
  // On a failed digest nothing is stored and the old record stays.
  if (!sha.Final(digest)) return;

  std::string key = KeyOf(uuid, type);
  auto* config = static_cast<scancache_vmconfig_s*>(calloc(1, sizeof(scancache_vmconfig_s)));
  char* key_copy = config ? strdup(key.c_str()) : nullptr;
  if (!key_copy) {
    ZORB_LOG(2, "can't alloc vmconfig");
    free(config);
    return;
  }
  // This first reference belongs to the table.
  config->refcount = 1;
  config->key = key_copy;
  config->policy_id = policy;
  config->tenant_id = tenant;
  memcpy(config->digest, digest, sizeof digest);
  ZORB_LOG(5, "set config for <%s> type %d policy=%d tenant=%d id=%s->%s\n", uuid ? uuid : "", type, policy,
           tenant, key.c_str(), zorb_scancache::HexBytes(digest, sizeof digest, false).c_str());

  VmConfigTable& t = Table();
  ScopeLock lock(&t.mutex);
  // A new key gets an empty slot; a replaced record loses only the table's reference, so readers
  // still holding it keep it valid.
  scancache_vmconfig_s*& slot = t.configs[key];
  DropReference(slot);
  slot = config;
}

scancache_vmconfig_s* scancache_vm_cfg_get(const char* uuid, int type) {
  std::string key = KeyOf(uuid, type);
  VmConfigTable& t = Table();
  scancache_vmconfig_s* found = nullptr;
  {
    ScopeLock lock(&t.mutex);
    auto it = t.configs.find(key);
    if (it != t.configs.end()) {
      found = it->second;
      // Taking the reference under the lock keeps the record alive after unlocking; the caller
      // owes one scancache_vm_cfg_put.
      found->refcount++;
    }
  }
  if (found) ZORB_LOG(6, "get config for <%s> type %d -> policy=%d", uuid ? uuid : "", type, found->policy_id);
  return found;
}

void scancache_vm_cfg_put(scancache_vmconfig_s* config) {
  if (!config) return;
  VmConfigTable& t = Table();
  ScopeLock lock(&t.mutex);
  // The count is shared with the table and other readers, so it drops under the same mutex.
  DropReference(config);
}

}  // extern "C"
