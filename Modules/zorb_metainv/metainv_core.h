// MetaInvCore: the module context of 0x419000. It hosts the inventory
// engine, answers metadata and credential queries, follows the machines'
// hash size limit and fills its block of the metrics record.
#pragma once

#include <stdint.h>

#include "metainv_arguments.h"
#include "metainv_credential.h"
#include "metainv_kept_states.h"
#include "zorb_config_records.h"
#include "zorb_event.h"
#include "zorb_lock.h"

#define ZORB_METAINV_DEFAULT_HASH_LIMIT 134217728ull  // 128 MiB

// The hash size limit in bytes a machine configuration gives: the first
// valid real-time slot's profile, else the manual, else the scheduled one.
// A profile limit of 0 MiB means the default 128 MiB.
uint64_t MetaInvHashLimitOf(const zorb_vm_config* config);

class MetaInvCore {
 public:
  MetaInvCore() = default;
  // A module destroyed without a stop (its start failed) still stops the
  // engine: its helpers are code of this library.
  ~MetaInvCore();
  MetaInvCore(const MetaInvCore&) = delete;
  MetaInvCore& operator=(const MetaInvCore&) = delete;

  int Init(const char* arguments);
  int Start() { return 0; }
  int NotifyStop() { return 0; }
  // Stops serving, waits for every handler still running, stops the engine.
  int Stop();
  // 0 handled or accepted, -1 rejected; answers travel in the event.
  int ReceiveEvent(_zorb_event* event);

  uint64_t HashSizeLimit() const { return __atomic_load_n(&hash_limit_, __ATOMIC_RELAXED); }

 private:
  int OnQuery(_zorb_event* event);
  int OnMetrics(_zorb_event* event);

  int32_t state_ = 0;
  LockMutex lock_;
  CredentialCache credentials_;
  KeptStates kept_;
  volatile int32_t in_flight_ = 0;
  uint64_t hash_limit_ = ZORB_METAINV_DEFAULT_HASH_LIMIT;
  MetaInvArguments args_;
};
