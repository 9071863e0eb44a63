// Pattern families on disk and in handles: choosing the newest file, loading
// it into a handle's pattern state, sharing states, pattern properties and
// the Wardlyn list blocks.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "file_util.h"

using namespace brenx;

namespace {

// Accepts 1 to 32 characters with no slash, so a family can only name files inside the pattern
// directory; strnlen stops at 33, so an unterminated or overlong name is refused without reading
// further.
bool ValidFamily(const char* family) {
  if (!family) return false;
  size_t n = strnlen(family, 33);
  return n > 0 && n <= 32 && !strchr(family, '/');
}

// Files "<family>NNN" in dir, highest number first.
std::vector<std::pair<int, std::string>> Candidates(const std::string& dir, const std::string& family) {
  std::vector<std::pair<int, std::string>> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    // Only names of exactly the family plus three characters, starting with the family, qualify;
    // the three digits then end the name, so atoi reads just them, e.g. "fam042" gives 42.
    if (name.size() != family.size() + 3 || name.compare(0, family.size(), family) != 0) continue;
    const char* digits = name.c_str() + family.size();
    if (!isdigit((unsigned char)digits[0]) || !isdigit((unsigned char)digits[1]) ||
        !isdigit((unsigned char)digits[2]))
      continue;
    out.emplace_back(atoi(digits), name);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

// The newest file of the family that parses, checks, fits its name and
// compiles. A newer file that does not is passed over with a line on the
// standard error, so one bad update leaves the engine on the last good one.
// With compiled, the candidate's databases are kept for the load.
int NewestValid(const std::string& dir, const std::string& family, std::string* name, int* number,
                PatternFile* parsed, std::shared_ptr<const CompiledFamily>* compiled) {
  for (const auto& [num, file] : Candidates(dir, family)) {
    std::string text;
    // An unreadable, oversized or unparsable file is passed over silently; only a compile failure
    // is logged.
    if (!ReadSmallFile(dir + "/" + file, kMaxPatternFileBytes, &text)) continue;
    PatternFile pf;
    std::string why;
    if (ParsePatternFile(text, &pf, &why) != 0) continue;
    // The header must agree with the name: (version / 100) % 1000 must equal the file number, e.g.
    // version 1234567 gives 345 and matches only "<family>345".
    if (pf.family != family || static_cast<int>((pf.version / 100) % 1000) != num) continue;
    std::shared_ptr<const CompiledFamily> built;
    // Build keeps the databases for a caller that will load them; Compiles only checks, for
    // callers that want just the name.
    bool compiles = compiled ? (built = CompiledFamily::Build(pf.signatures, dir, family, &why)) != nullptr
                             : CompiledFamily::Compiles(pf.signatures, dir, family, &why);
    if (!compiles) {
      fprintf(stderr, "brenx: pattern file %s/%s does not compile (%s); trying an older one\n", dir.c_str(),
              file.c_str(), why.c_str());
      continue;
    }
    *name = file;
    *number = num;
    // The outputs are written only on success, so on VS_RC_NOT_FOUND they stay as the caller left
    // them.
    if (parsed) *parsed = std::move(pf);
    if (compiled) *compiled = std::move(built);
    return 0;
  }
  return VS_RC_NOT_FOUND;
}

// Nothing is written unless the name and its terminator fit, e.g. a 6-character name needs size 7.
int CopyName(const std::string& name, char* out, size_t size) {
  if (!out || size == 0) return VS_RC_BAD_ARGUMENT;
  if (name.size() >= size) return VS_RC_OUT_OF_RANGE;
  memcpy(out, name.c_str(), name.size() + 1);
  return 0;
}

std::string PatternPath(VSCTYPE handle, const char* dir) {
  // An explicit directory wins; otherwise the handle's configured path is read under its lock, and
  // an unknown handle gives an empty path, which opendir refuses, so no candidate is found.
  if (dir) return dir;
  auto e = FindEngine(handle);
  if (!e) return {};
  std::lock_guard<std::mutex> lock(e->mu);
  return e->settings.tables().pattern_path;
}

}  // namespace

extern "C" int VSFindNewestPattern(VSCTYPE handle, const char* dir, const char* family, char* name,
                                   size_t name_size) {
  if (!FindEngine(handle)) return VS_RC_BAD_HANDLE;
  if (!ValidFamily(family)) return VS_RC_BAD_ARGUMENT;
  std::string found;
  int number = 0;
  int rc = NewestValid(PatternPath(handle, dir), family, &found, &number, nullptr, nullptr);
  return rc ? rc : CopyName(found, name, name_size);
}

extern "C" int VSGetLastPattern(VSCTYPE handle, const char* family, int validate, char* name, size_t name_size,
                                int* number) {
  if (!FindEngine(handle)) return VS_RC_BAD_HANDLE;
  if (!ValidFamily(family)) return VS_RC_BAD_ARGUMENT;
  std::string dir = PatternPath(handle, nullptr);
  std::string found;
  int num = 0;
  // Without validate the highest-numbered name is returned without reading the file, so it may be
  // one that a load would pass over.
  if (validate) {
    int rc = NewestValid(dir, family, &found, &num, nullptr, nullptr);
    if (rc) return rc;
  } else {
    auto c = Candidates(dir, family);
    if (c.empty()) return VS_RC_NOT_FOUND;
    num = c.front().first;
    found = c.front().second;
  }
  if (number) *number = num;
  return CopyName(found, name, name_size);
}

extern "C" int VSReadVirusPattern(VSCTYPE handle, VSCTYPE source, const char* family, VSPatternLoadInfo* info) {
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  // With a source handle, family and info are not used: this handle shares the source's whole
  // pattern state, lists included, through the same pointer, and a source with no patterns leaves
  // it with none.
  if (source) {
    auto src = FindEngine(source);
    if (!src) return VS_RC_BAD_HANDLE;
    std::shared_ptr<const PatternState> shared;
    {
      std::lock_guard<std::mutex> lock(src->mu);
      shared = src->patterns;
    }
    std::lock_guard<std::mutex> lock(e->mu);
    e->patterns = std::move(shared);
    return 0;
  }
  if (!ValidFamily(family)) return VS_RC_BAD_ARGUMENT;
  // The caller's struct must declare exactly this build's size, so a mismatched layout is refused
  // before anything is written into it.
  if (info && info->size != sizeof(VSPatternLoadInfo)) return VS_RC_BAD_ARGUMENT;
  std::string name;
  int number = 0;
  PatternFile pf;
  std::shared_ptr<const CompiledFamily> compiled;
  int rc = NewestValid(PatternPath(handle, nullptr), family, &name, &number, &pf, &compiled);
  if (rc) return rc;

  std::shared_ptr<const PatternState> old;
  {
    std::lock_guard<std::mutex> lock(e->mu);
    old = e->patterns;
  }
  std::vector<LoadedFamily> families;
  std::vector<LoadedSignature> sigs;
  // Every other family's records and signatures are kept from the current state and only this
  // family's are replaced, so loading one family never drops another.
  if (old && old->db) {
    for (const auto& f : old->db->families())
      if (f.name != family) families.push_back(f);
    for (const auto& s : old->db->signatures())
      if (s.family != family) sigs.push_back(s);
  }
  families.push_back({family, name, pf.version, pf.types, compiled});
  sigs.reserve(sigs.size() + pf.signatures.size());
  for (auto& s : pf.signatures) {
    LoadedSignature ls;
    ls.sig = std::move(s);
    ls.family = family;
    ls.white = family == kExceptionFamily;
    sigs.push_back(std::move(ls));
  }
  std::string why;
  auto db = SignatureDb::Build(std::move(families), std::move(sigs), &why);
  if (!db) return VS_RC_BAD_FORMAT;
  auto state = std::make_shared<PatternState>();
  state->db = db;
  // The Wardlyn lists, set by VSLoadWardlynList, carry over to the new state.
  if (old) {
    state->cdf = old->cdf;
    state->udf = old->udf;
  }
  {
    std::lock_guard<std::mutex> lock(e->mu);
    // A new state is published instead of the old one being changed, so holders of the old pointer
    // keep a consistent set until they release it.
    e->patterns = state;
  }
  if (info) {
    info->families = static_cast<uint32_t>(db->families().size());
    info->signatures = static_cast<uint32_t>(db->signatures().size());
    info->version = pf.version;
    CopyName(name, info->file, sizeof info->file);
  }
  return 0;
}

extern "C" int VSGetPatternProperty(VSCTYPE handle, uint32_t key, const char* family, void* out,
                                    uint32_t out_size) {
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::shared_ptr<const PatternState> st;
  {
    std::lock_guard<std::mutex> lock(e->mu);
    st = e->patterns;
  }
  if (key == VSPP_VERSION) {
    if (!family || !out || out_size < sizeof(uint32_t)) return VS_RC_BAD_ARGUMENT;
    const LoadedFamily* f = st && st->db ? st->db->Family(family) : nullptr;
    if (!f) return VS_RC_NOT_FOUND;
    memcpy(out, &f->version, sizeof(uint32_t));
    return 0;
  }
  if (key == VSPP_QUERY_MAJOR) {
    std::vector<VSTypeRecord> records;
    if (st && st->db) {
      for (const auto& f : st->db->families()) {
        if (family && f.name != family) continue;
        for (const auto& t : f.types) {
          // Records are merged across families and deduplicated by name, the first family listed
          // winning, e.g. two families that both define type "X" yield one record with the first
          // family's actions.
          bool dup = std::any_of(records.begin(), records.end(),
                                 [&](const VSTypeRecord& r) { return t.name == r.name; });
          if (dup) continue;
          VSTypeRecord r{};
          r.action1 = t.action1;
          r.action2 = t.action2;
          // The record starts zeroed and at most size-1 characters are copied, so the name always
          // ends in a zero byte and a longer one is truncated.
          strncpy(r.name, t.name.c_str(), sizeof r.name - 1);
          records.push_back(r);
        }
      }
    }
    // The full count is returned even when fewer records fit, so a caller can pass a null or short
    // buffer to learn the count, then call again; only whole records are copied.
    size_t fit = out ? std::min<size_t>(records.size(), out_size / sizeof(VSTypeRecord)) : 0;
    if (fit) memcpy(out, records.data(), fit * sizeof(VSTypeRecord));
    return static_cast<int>(records.size());
  }
  return VS_RC_UNKNOWN_KEY;
}

extern "C" int VSGetVirusPropertyByName(VSCTYPE handle, const char* name, uint32_t key, void* out,
                                        uint32_t out_size) {
  if (key != VSPP_QUERY_MAJOR) return VS_RC_UNKNOWN_KEY;
  if (!name || !out || out_size < sizeof(VSTypeRecord)) return VS_RC_BAD_ARGUMENT;
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::shared_ptr<const PatternState> st;
  {
    std::lock_guard<std::mutex> lock(e->mu);
    st = e->patterns;
  }
  const LoadedSignature* s = st && st->db ? st->db->Find(name) : nullptr;
  if (!s) return VS_RC_NOT_FOUND;
  VSTypeRecord r{};
  r.action1 = s->sig.type.action1;
  r.action2 = s->sig.type.action2;
  strncpy(r.name, s->sig.type.name.c_str(), sizeof r.name - 1);
  memcpy(out, &r, sizeof r);
  return 0;
}

extern "C" int VSLoadWardlynList(VSCTYPE handle, uint32_t size, const void* block) {
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  // Block layout: a 12-byte header (header size, entry count, version, source, in native byte
  // order), then 48-byte entries.
  if (!block || size < 12) return VS_RC_BAD_ARGUMENT;
  const uint8_t* p = static_cast<const uint8_t*>(block);
  uint32_t header, count;
  uint16_t version, source;
  memcpy(&header, p, 4);
  memcpy(&count, p + 4, 4);
  memcpy(&version, p + 8, 2);
  memcpy(&source, p + 10, 2);
  if (header != 12 || version != 1 || (source != VS_SOURCE_CDF && source != VS_SOURCE_UDF))
    return VS_RC_BAD_FORMAT;
  // Dividing keeps the check free of overflow: size 108 holds (108-12)/48 = 2 entries, so a count
  // of 3 is refused; bytes after the entries are allowed.
  if (count > (size - 12) / 48) return VS_RC_BAD_FORMAT;  // the block must hold what it claims
  std::vector<WardlynEntry> list;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = p + 12 + 48 * i;
    WardlynEntry w;
    memcpy(&w.crc, r, 4);
    memcpy(w.sha1, r + 4, 20);
    memcpy(&w.action, r + 24, 4);
    // The name at entry offset 28 is read up to 17 bytes or its first zero byte, so an
    // unterminated name cannot run into the next entry.
    w.name.assign(reinterpret_cast<const char*>(r + 28), strnlen(reinterpret_cast<const char*>(r + 28), 17));
    static const uint8_t kZero[20] = {};
    if (memcmp(w.sha1, kZero, 20) == 0) continue;  // an unread entry matches nothing
    list.push_back(std::move(w));
  }
  std::lock_guard<std::mutex> lock(e->mu);
  // Copy-on-write under the lock: the new state copies the current one and replaces only this
  // source's list, keeping the other list and the database, and readers of the old state are
  // unaffected.
  auto state = e->patterns ? std::make_shared<PatternState>(*e->patterns) : std::make_shared<PatternState>();
  (source == VS_SOURCE_CDF ? state->cdf : state->udf) = std::move(list);
  e->patterns = state;
  return 0;
}
