// WOXINV_ENGINE: routes queries to the hash and file-type caches and keeps
// count of the callers inside it, so Deinit can wait for them.
#pragma once

#include <stdint.h>

#include "woxinv_lock.h"
#include "woxinv_records.h"

class WOXINV_ENGINE {
 public:
  WOXINV_ENGINE() = default;
  virtual ~WOXINV_ENGINE() = default;
  WOXINV_ENGINE(const WOXINV_ENGINE&) = delete;
  WOXINV_ENGINE& operator=(const WOXINV_ENGINE&) = delete;

  uint32_t Init(const metadata_query_fptrs_s* helpers);
  uint32_t Deinit();
  bool IsInit() const;
  uint32_t GetStatus();
  uint32_t Query(metadata_input_s* in, metadata_output_s* out, void* user);
  uint32_t GetMetrics(woxinv_metrics_s* metrics, uint32_t size, uint32_t* copied);
  uint32_t ResetMetrics();
  void DumpMetrics() const;

  static constexpr const char* kVersion = "1.1.1037";

 private:
  mutable WOXINV_PThread_Lock lock_;
  bool initialised_ = false;
  volatile int32_t inside_ = 0;
};
