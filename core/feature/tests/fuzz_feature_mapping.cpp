// Reads arbitrary bytes as plain mapping XML, and as an enciphered mapping
// file through the same path the daemon takes.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zorb_feature.h"
#include "zorb_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorb_log_mask = 0;  // keep the fuzzer's output readable
  FeatureMgr* mgr = FeatureMgr::GetInstance();
  mgr->ClearFeatureSetMap();
  mgr->ClearModuleInfoMap();
  mgr->Init(size > 0 ? data[0] % 3 : 0, size > 1 && (data[1] & 1));
  // An exact-size copy so any read past the given length is caught.
  std::vector<char> xml(data, data + size);
  mgr->LoadFeatureSetMappingBuffer(xml.data(), static_cast<int>(xml.size()));
  std::vector<std::string> features;
  std::vector<uint32_t> ids;
  mgr->GetModuleIDByActiveFeatures(features, ids);
  std::vector<ZORBModuleInfo_t> modules;
  mgr->GetModuleInfoList(modules);

  // In memory (/dev/shm) when there is one: a disk file system flushes the
  // rewritten file on each close.
  static const std::string dir = [] {
    char in_memory[] = "/dev/shm/fuzz_feature_mapping.XXXXXX";
    if (mkdtemp(in_memory)) return std::string(in_memory);
    char tmpl[] = "/tmp/fuzz_feature_mapping.XXXXXX";
    return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
  }();
  if (chdir(dir.c_str()) == 0) {
    FILE* fp = fopen(FeatureMgr::FeatureCfg, "wb");
    if (fp) {
      fwrite(data, 1, size, fp);
      fclose(fp);
      mgr->LoadFeatureSetMappingFile();
    }
  }
  return 0;
}
