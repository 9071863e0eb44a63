// The prevalence engine: drives the file-rating engine (libovkufeng) for
// the module, keeps a bounded pool of query handles and reports the
// service's health to libzorb_healthcheck.
//
// Locks: mutex_ guards allow_get_, free_handles_ and busy_count_ (its
// condition signals the pool draining); lifecycle_ serialises start, stop
// and reconfiguration; config_mutex_ guards config_ for readers on rating
// threads.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ovkufeng.h"
#include "plevo_config.h"
#include "zorb_hc_engine.h"

class BaseEngine {
 public:
  virtual bool StartEngine() = 0;
  virtual bool StopEngine() = 0;
  virtual bool SetEngineDefaultConfig() = 0;
  virtual bool UpdateEngineGlobalConfig(const zorb_global_config* config) = 0;
  virtual bool ReadEngineVersion() = 0;
  virtual ~BaseEngine() = default;

  bool inited = false;
  HCMonitorThread monitor;
  std::string engine_version;
  bool log_enabled = true;
};

class PlevoEngine : public BaseEngine {
 public:
  static constexpr int kMaxHandles = 128;
  static constexpr char kServiceId[] = "quorlent.plevo";
  static constexpr char kClientName[] = "Velmora";
  static constexpr char kHostGuid[] = "0000-0000-0000";
  static constexpr char kProbeSha1[] = "9717CFDC2D023812DBC84A941674EB23A2A8EF06";

  static PlevoEngine* GetInstance();

  bool StartEngine() override;
  bool StopEngine() override;
  bool SetEngineDefaultConfig() override;
  bool UpdateEngineGlobalConfig(const zorb_global_config* config) override;
  bool ReadEngineVersion() override;

  // 1 with rate.rating filled; else the engine's code or -1 for bad
  // parameters. guid is NUL-terminated.
  int GetFileRating(tagOVK_CS_RATE_DATA& rate, const char* guid, const uint8_t* sha1, const uint8_t* md5);

  int GetHandleFromPool(OVK_UF_CTX_HANDLE*& handle);
  void PutHandleToPool(OVK_UF_CTX_HANDLE* handle);
  int CreateHandle(OVK_UF_CTX_HANDLE*& handle);
  int DeleteHandle(OVK_UF_CTX_HANDLE* handle);
  void DeleteAllHandlesInPool();
  void AllowHandleGet(bool allow);

  static void* HealthCheckCallbackFunc(hc_srv_data_t* data);
  static bool ShouldRunHCFunc();
  static bool FailOpenCallbackFunc();
  int CheckServerStatus();
  static const char* GetHCErrorString(int code);
  // Reads n bytes, two hex digits each; false on a short or non-hex text.
  static bool HashStringToBinary(const char* hex, uint8_t* out, size_t n);
  void EngineLogControl(bool enable);

  std::string EngineVersion();
  std::string Backend();

  static hc_srv_data_t HCData;

 private:
  PlevoEngine();
  ~PlevoEngine() override;
  bool StopEngineLocked();
  bool ApplyGlobalConfig();
  bool SetOption(uint32_t id, const void* value, uint32_t size, const char* name, const char* text,
                 uint32_t number);
  bool SetRsInfo();          // config_mutex_ held
  bool SetProtocolAndSsl();  // config_mutex_ held
  void ReleaseBroken(OVK_UF_CTX_HANDLE* handle);

  std::mutex lifecycle_;
  std::mutex config_mutex_;
  PlevoConfig config_;
  // The last apply of config_ failed (lifecycle_ held): the same settings
  // again are applied again, not skipped as already in force.
  bool apply_failed_ = false;
  std::mutex mutex_;
  std::condition_variable drained_;
  bool allow_get_ = false;
  std::vector<OVK_UF_CTX_HANDLE*> free_handles_;
  int32_t busy_count_ = 0;
};

extern "C" {
struct plevo_hc_error_string {
  int32_t category;
  const char* text;
};
extern const plevo_hc_error_string plevoHCErrorStrings[11];
}
