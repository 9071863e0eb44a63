// Replacement order of the scan-result cache, replayed from a recording.
// kRecordedTrace was taken from the tree-based cache (two std::set orders)
// that this structure replaced; a scripted load of adds and lookups must
// evict the same entries, in the same order, with the same L.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "log_capture.h"
#include "zorb_log.h"
#include "zorb_scancache.h"

namespace {

constexpr const char* kVm = "vm-order";
constexpr int kType = SCANCACHE_AM_RT;

// One token per lookup ('h' hit, 'm' miss) and one per eviction
// ("e<seq>/<L>"), in the order they happened.
extern const char kRecordedTrace[];

class Lcg {
 public:
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }

 private:
  uint64_t state_ = 12345;
};

std::string RunScriptedLoad() {
  scancache_policy_set(7, 70, 3600, 0, nullptr, nullptr);
  scancache_vm_cfg_set(kVm, kType, 70, 7, "order-config");
  scancache_config_s sizes{0, 0, 16};
  scancache_cfg(&sizes);
  scancache_flush(kType);

  // Small costs make equal H values common, so the sequence tie-break
  // decides many evictions; the large ones keep some entries a long time.
  static const uint32_t kCosts[] = {1, 1, 2, 3, 5, 8, 13, 100, 1000, 20000};
  const _zorb_file_attr_basic attr{1, 2, 3, 4};
  Lcg rng;
  std::string trace;
  LogCapture log(0xff);
  size_t seen_lines = 0;
  bool based = false;
  unsigned first_seq = 0, first_l = 0;
  for (int op = 0; op < 900; ++op) {
    const uint32_t r = rng.Next();
    const std::string name = "/order/" + std::to_string(rng.Next() % 48);
    if (r % 10 < 4) {
      void* blob = malloc(8);
      memcpy(blob, "verdict", 8);
      scancache_add(kVm, kType, name.c_str(), kCosts[rng.Next() % 10], &attr, nullptr, 0, blob, 8);
    } else {
      void* blob = nullptr;
      uint32_t size = 0;
      trace += scancache_get(kVm, kType, name.c_str(), &attr, nullptr, 0, &blob, &size) ? 'h' : 'm';
      free(blob);
    }
    const auto lines = log.Lines();
    for (; seen_lines < lines.size(); ++seen_lines) {
      const char* line = lines[seen_lines].c_str();
      unsigned seq = 0, n = 0, l = 0;
      // Earlier tests in this process may have moved the object's sequence
      // and L: the trace counts both from the first add of this load.
      const char* added = strstr(line, "added entry seq=");
      const char* l_field = added ? strstr(added, ", L=") : nullptr;
      if (!based && added && l_field && sscanf(added, "added entry seq=%u", &seq) == 1 &&
          sscanf(l_field, ", L=%u", &l) == 1) {
        first_seq = seq;
        first_l = l;
        based = true;
      }
      const char* evict = strstr(line, "evict entry seq=");
      if (evict && sscanf(evict, "evict entry seq=%u N->%u L->%u", &seq, &n, &l) == 3)
        trace += "e" + std::to_string(seq - first_seq) + "/" + std::to_string(l - first_l);
    }
  }
  scancache_flush(kType);
  return trace;
}

TEST(ScanCacheOrder, ScriptedLoadEvictsAsRecorded) {
  const std::string trace = RunScriptedLoad();
  if (getenv("ZORB_PRINT_TRACE")) printf("%s\n", trace.c_str());
  EXPECT_EQ(trace, kRecordedTrace);
}

const char kRecordedTrace[] =
    "mhmmmmmmmmmmmmmmmmmmmmmmmmmmhmmmhmmmme2/1e13/1mmhme18/1e19/1me11/2he24/2hmmmme1/5mmmme5/5e8/5e12"
    "/5mmme28/5mhe21/6hme22/6e26/7me29/7me31/7e35/7mhe32/10hmmmhe42/12e3/13hme33/13me20/14mmmme47/15m"
    "he30/18hme50/18mmme57/19me60/19me44/20e61/20he62/24e66/25me68/28mmmmmme71/31mmhe64/33mhme27/102e"
    "78/104mhmmhme79/107hhhmhe48/110hmmhe84/110me88/111mmhme95/119he97/127me99/132e100/145e101/150mhe"
    "103/151mmmme105/156me87/207e107/209mhhe91/210hhmmmmme58/1018mmmmmmhmmmmmmhmhe123/1023hmmme128/10"
    "26mme76/1033e81/1104hhme132/1105mme135/1106mmhhmmmmmhmmhmmmhe138/1108e90/1110e143/1111me144/1112"
    "mmme147/1117mmmmmme148/1122mhmhe155/1135e156/1138hme157/1151me106/1156e159/1164mhme163/1177e164/"
    "1185hmmmmmmmhe165/1187hhme169/1200hmme139/1206e117/1210mme176/1211e172/1213he174/1219me170/1287h"
    "e182/1290mhmmme185/1291e186/1293me187/1296me180/1319e190/1322me191/1330mmhe192/1332mmmme184/1390"
    "e195/1393mhhe188/1396e200/1401e142/2106e154/2122mme158/2138mmmmmmmme205/2141mmhe208/2142me209/21"
    "47hmme160/2156hme212/2169mme214/2177mhme220/2178mhmmmhmhhme166/2185mhmme228/2186mme203/2206mhme2"
    "32/2211hhe235/2212me238/2217hhme241/2230me211/2247mme230/2286hme243/2330e248/2333hhhe249/2338me2"
    "54/2339e207/3141e256/3146hme257/3154mhhe260/3167hhe263/3170e266/3178e267/3180mme269/3183e237/321"
    "1e272/3224e261/4154hmmmmmme274/4155e271/4183mmhmmmmme279/5183mhmme280/5188he284/5189hmmme287/519"
    "0e288/5191e289/5194e290/5195e291/6195hme292/6196hmmhhhe296/6201e299/6202he302/6203e304/7203mmhhh"
    "e305/7216hme310/7217mmhmmme312/7220hhe317/8220me318/8320mmhme319/8323e111/20209mhmmmme322/20210m"
    "mmhhe250/22333he255/22339mhmmmhmhhhmmme337/22347mme341/22349e342/22449e343/22462mmmhmhe346/22562"
    "e349/22575mme340/23339mmmhe351/23340hmhmmme355/23341mhe356/23441e359/24441e360/24442e362/24542e3"
    "65/24544e366/24557e293/26195hhhme308/27203mmmmme372/27204e373/27206hhe315/27220hmme316/27220e377"
    "/27221me379/27223mhmme380/27234mhhhe387/27235mhmhe389/27243e392/27246e388/28234hhme393/28246e398"
    "/28247e399/28247e400/28252mmhe404/28265e405/29252mmmmme407/29254mme409/29267hme323/40209mmhe416/"
    "40211e419/40224me420/40229hhmhhe426/40237mmhe429/41237mhmmhhe431/41242mhe435/41342mme439/41344e4"
    "41/41347mmmhe442/41447me444/41460hmmme448/41463he451/41465me453/41466e454/41479e455/41579e456/41"
    "584hmhe459/41597e335/42339mmmhhe465/42439me466/42440mhe471/42453hmhe474/42454e476/42462hhe477/42"
    "464mmme480/42477mmhe482/42478mmmmmmmmmhe485/42481e374/47206he489/47219hmmmmmhe378/47220e491/4722"
    "1mme494/47228he496/47241me495/47321me498/48241e500/48341hmhmhhhmmme503/48441e508/48442mme509/484"
    "45mhhe422/60229mhmhme515/60234mmm";

}  // namespace
