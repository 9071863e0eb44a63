// brenxscan: runs the engine over files, for tests and the demo.
//
//   brenxscan [-p pattern_dir] [-f family]... [-l layers] [-c] [-w list.block]... FILE...
//
// Loads the newest file of each family (default "brx$vpn.") from the pattern
// directory (default "."), scans each FILE and prints one line per object:
//   <status>\t<layer>\t<path>[/<member>...]\t<detection names, ';'-joined>
// -c asks the engine to clean detected archive members and files. Exit code:
// 0 nothing found, 1 something detected, 2 usage or engine error.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brenx.h"

namespace {

bool g_clean = false;
bool g_found = false;

int OnObject(void*, VSCallbackRecord* rec, int time, int* action) {
  if (time != VS_TIME_SCANNED) return 0;
  std::string where;
  for (int i = 0; i < rec->layer && i < VS_MAX_LAYER; ++i) where += std::string(rec->layers[i].name) + "/";
  where += rec->file_name;
  std::string names;
  if (rec->status > 0 && rec->virus) {
    g_found = true;
    for (int i = 0; i < rec->virus->count; ++i) {
      if (i) names += ';';
      names += rec->virus->detections[i].rule_name;
    }
    if (g_clean) *action = VS_ACTION_CLEAN;
  }
  printf("%d\t%d\t%s\t%s\n", rec->status, rec->layer, where.c_str(), names.c_str());
  return 0;
}

int Usage() {
  fprintf(stderr, "usage: brenxscan [-p pattern_dir] [-f family]... [-l layers] [-c] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  std::vector<std::string> families;
  int layers = 20;
  int opt;
  while ((opt = getopt(argc, argv, "p:f:l:c")) != -1) {
    switch (opt) {
      case 'p': dir = optarg; break;
      case 'f': families.push_back(optarg); break;
      case 'l': layers = atoi(optarg); break;
      case 'c': g_clean = true; break;
      default: return Usage();
    }
  }
  if (optind >= argc) return Usage();
  if (families.empty()) families.push_back("brx$vpn.");
  VSCTYPE h = 0;
  if (VSInit(0, "CLI", 0, &h) != 0 || VSSetPatternPath(h, dir.c_str()) != 0) return 2;
  for (const auto& f : families) {
    VSPatternLoadInfo info{};
    info.size = sizeof info;
    int rc = VSReadVirusPattern(h, 0, f.c_str(), &info);
    if (rc != 0) {
      fprintf(stderr, "brenxscan: cannot load %s from %s: %d\n", f.c_str(), dir.c_str(), rc);
      return 2;
    }
  }
  if (VSSetDecompressLayer(h, layers) != 0 || VSSetProcessFileCallBackFunc(h, OnObject) != 0) return 2;
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    VSScanTarget t{argv[i], argv[i], nullptr, VS_RT_FILE};
    int rc = VSScanResource(h, &t, nullptr);
    if (rc != 0) {
      fprintf(stderr, "brenxscan: %s: %d\n", argv[i], rc);
      status = 2;
    }
  }
  VSQuit(h);
  if (status) return status;
  return g_found ? 1 : 0;
}
