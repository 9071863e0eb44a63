// Settings of the prevalence engine: defaults, the daemon's global
// configuration, and the service endpoint split into host, port and protocol.
#pragma once

#include <stdint.h>

#include <string>

#include "zorb_config_records.h"

class BaseConfig {
 public:
  virtual bool SetDefaultConfig() = 0;
  virtual bool UpdateConfig(const void* global_config) = 0;
  virtual void DumpConfig() const = 0;
  virtual ~BaseConfig() = default;
};

class BaseEngineConfig : public BaseConfig {
 public:
  bool changed = false;
  bool use_proxy = false;
  int32_t proxy_type = 0;
  int32_t proxy_port = 0;
  std::string server;
  std::string proxy_host;
  std::string proxy_user;
  std::string proxy_password;
  std::string backend;  // shown in health-check messages
};

class PlevoConfig : public BaseEngineConfig {
 public:
  static constexpr char kDefaultServer[] = "rating.plevo.quorlent.example";
  static constexpr char kDefaultToken[] = "kelpie.zq.4817";

  PlevoConfig();
  explicit PlevoConfig(const zorb_global_config* config);
  PlevoConfig(const PlevoConfig& other);

  bool SetDefaultConfig() override;
  bool UpdateConfig(const void* global_config) override;
  void DumpConfig() const override;

  bool operator==(const PlevoConfig& other) const;
  PlevoConfig& operator=(const PlevoConfig& other);  // the compared fields only

  // Splits server into host and port and sets rating_protocol; false (host
  // = server, port 443) when the text is not a host, host:port, [address]
  // or [address]:port.
  bool ConvertServerHostString(std::string& host, int& port);

  std::string host_guid;
  uint32_t rs_timeout = 3;
  uint32_t rs_conn_timeout = 3;
  std::string auth_token;
  uint32_t cache_size = 0x100000;
  uint32_t rating_type = 10;
  uint32_t rating_protocol = 4;
  std::string tenant_id;
  std::string clp_id;
};

// The endpoint rules alone: 1 with host and port, 0 when refused. Host and
// case stay as written; a missing or empty port is 443, a port that is not a
// decimal number up to 65535 is 0.
bool SplitServerHost(const std::string& server, std::string& host, int& port);
