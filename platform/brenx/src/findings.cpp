/*
 * Filters the ids a scan matched into the detections of a Findings. Each matched signature passes
 * through exceptions, rule exclusions, the greyware setting and, for cloud signatures, a cloud
 * query; the object's SHA-1 and CRC are then looked up in the Wardlyn lists. The caller's
 * ObjectDigests and cloud_enumerated flag persist across calls, so a SHA-1 fetched for a query
 * also serves the lists.
 */
#include "findings.h"

#include <cstring>

namespace brenx {
namespace {

bool Greyware(const TypeRecord& t) { return t.name.rfind("Spyware", 0) == 0 || t.name.rfind("Joke", 0) == 0; }

// 1 confirmed, 0 cleared, VS_RC_CLOUD_QUERY when the query failed.
int CloudConfirm(const VS_NUBRA_HANDLE* h, const uint8_t sha1[20], bool* enumerated) {
  // The callbacks take an untyped context, so the handle is passed back with its const removed.
  void* ctx = const_cast<VS_NUBRA_HANDLE*>(h);
  if (!*enumerated) {
    *enumerated = true;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    if (h->lcrc_enum) h->lcrc_enum(ctx, &data, &len);
    data = nullptr;
    len = 0;
    if (h->vinf_enum) h->vinf_enum(ctx, 0, &data, &len);
  }
  if (!h->query) return 1;  // no way to ask: the signature stands
  uint8_t* bucket = nullptr;
  uint32_t bucket_size = 0;
  void* extra = nullptr;
  int rc = h->query(ctx, VS_NUBRA_QUERY_SHA1, sha1, 20, &bucket, &bucket_size, 0, &extra);
  if (rc != 0) {
    if (bucket && h->free_bucket) h->free_bucket(ctx, bucket);
    return VS_RC_CLOUD_QUERY;
  }
  // Confirmed only when the answer has at least one byte and its first byte is nonzero; an empty
  // or missing bucket clears the signature.
  int verdict = bucket && bucket_size > 0 && bucket[0] != 0 ? 1 : 0;
  if (bucket && h->free_bucket) h->free_bucket(ctx, bucket);
  return verdict;
}

// Once VS_MAX_DETECTIONS are held, further detections are dropped without notice; the name is cut
// to fit and stays terminated because Judge starts with a zeroed info.
void Add(VSVirusInfo* info, int source, const std::string& name, const uint8_t* sha1, int action) {
  if (info->count >= VS_MAX_DETECTIONS) return;
  VSDetection& d = info->detections[info->count++];
  d.valid = 1;
  d.source = source;
  strncpy(d.rule_name, name.c_str(), sizeof d.rule_name - 1);
  if (sha1) memcpy(d.sha1, sha1, 20);
  d.default_action = action;
}

}  // namespace

bool ListsActive(const EngineSnapshot& eng) {
  return eng.settings.Config(VSCFG_WARDLYN_FLAG) == 1 && eng.patterns &&
         (!eng.patterns->cdf.empty() || !eng.patterns->udf.empty());
}

Findings Judge(const EngineSnapshot& eng, const std::vector<unsigned>& matched, ObjectDigests* digests,
               Sha1Source sha1_source, const void* object, bool* cloud_enumerated) {
  Findings f;
  f.info.version = VS_VIRUS_INFO_VERSION;
  f.info.level = -1;
  const auto& excluded = eng.settings.tables().excluded_rules;
  bool white = false, cloud_failed = false;
  std::vector<unsigned> hits;
  const SignatureDb* db = eng.patterns && eng.patterns->db ? eng.patterns->db.get() : nullptr;
  for (unsigned id : matched) {
    if (!db || id >= db->signatures().size()) continue;
    const LoadedSignature& s = db->signatures()[id];
    if (s.white) {
      white = true;
      continue;
    }
    if (excluded.count(s.sig.name)) continue;
    if (eng.settings.Config(VSCFG_GREY_FLAG) == 0 && Greyware(s.sig.type)) continue;
    if (s.sig.cloud && eng.settings.nubra) {
      // A missing SHA-1 with no way to read it drops the signature and is remembered as a failed
      // query.
      if (!digests->have_sha1 && (!sha1_source || !sha1_source(object, digests->sha1))) {
        cloud_failed = true;
        continue;
      }
      digests->have_sha1 = true;
      int v = CloudConfirm(eng.settings.nubra, digests->sha1, cloud_enumerated);
      if (v < 0) cloud_failed = true;
      // Anything but a confirmation drops the signature; a negative result also records that a
      // query failed.
      if (v != 1) continue;
    }
    hits.push_back(id);
  }
  // One matched exception signature clears every pattern detection, though the lists below still
  // apply.
  if (white) hits.clear();
  for (unsigned id : hits) {
    const LoadedSignature& s = db->signatures()[id];
    if (f.info.count == 0) f.info.level = s.sig.level;
    Add(&f.info, VS_SOURCE_PATTERN, s.sig.name, digests->have_sha1 ? digests->sha1 : nullptr, s.sig.type.action1);
    f.pattern_ids.push_back(id);
  }
  if (ListsActive(eng) && digests->have_sha1) {
    const std::vector<WardlynEntry>* lists[] = {&eng.patterns->cdf, &eng.patterns->udf};
    int sources[] = {VS_SOURCE_CDF, VS_SOURCE_UDF};
    for (int k = 0; k < 2; ++k)
      for (const auto& w : *lists[k]) {
        // An entry whose CRC is 0 matches on the SHA-1 alone.
        if (memcmp(w.sha1, digests->sha1, 20) != 0 || (w.crc && w.crc != digests->crc)) continue;
        if (excluded.count(w.name)) continue;
        Add(&f.info, sources[k], w.name, w.sha1, static_cast<int>(w.action));
        f.list_hit = true;
      }
  }
  // With multi-detection off only the first detection is kept, a pattern one when any survived.
  if (eng.settings.Config(VSCFG_ENABLE_MULTI_DETECTION_FLAG) == 0 && f.info.count > 1) f.info.count = 1;
  if (f.info.count > 0) {
    static_assert(sizeof f.info.name == sizeof f.info.detections[0].rule_name);
    memcpy(f.info.name, f.info.detections[0].rule_name, sizeof f.info.name);
    f.status = 1;
  } else if (cloud_failed) {
    f.status = VS_RC_CLOUD_QUERY;
  }
  return f;
}

}  // namespace brenx
