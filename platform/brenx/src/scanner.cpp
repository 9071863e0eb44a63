#include "scanner.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>

#include "archive.h"
#include "data_type.h"
#include "digest.h"
#include "file_util.h"
#include "findings.h"
#include "memory_budget.h"
#include "outside_members.h"
#include "plain_content.h"
#include "zorb_file_replace.h"

namespace brenx {
namespace {

constexpr size_t kChunk = 256 * 1024;

// Members opened in one scan of one file, whatever the count limit says:
// entries that share one member give 10^depth objects from a file of a few
// hundred bytes. A full listing of one archive still fits.
constexpr int kMaxObjectsPerFile = static_cast<int>(kMaxArchiveEntries);

// After a file of this many members the C library is asked to give back
// what its threads freed: thousands of members' small blocks, made and
// freed among other threads' in shared arenas, leave pages there that
// nothing else would return.
constexpr int kTrimAfterMembers = 1000;
// A trim walks and locks every arena, so threads that end such files one
// after another trim at most once in this time; what one left is trimmed
// by the next after it, or at once by the last scan to leave the engine.
constexpr std::chrono::milliseconds kTrimEvery{1000};

// Scans in the engine now, a trim owed since a file of many members ended,
// and when the last trim began.
std::atomic<int> g_scans_in_engine{0};
std::atomic<bool> g_trim_owed{false};
std::atomic<int64_t> g_last_trim{0};

// One scan in the engine, for as long as it lives; at its end the heap is
// trimmed where a trim is owed and due.
class ScanInEngine {
 public:
  ScanInEngine() { g_scans_in_engine.fetch_add(1); }
  ~ScanInEngine() {
    if (many_members_) g_trim_owed.store(true);
    const bool last = g_scans_in_engine.fetch_sub(1) == 1;
    if (!g_trim_owed.load(std::memory_order_relaxed)) return;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t before = g_last_trim.load();
    if (!last && now - before < std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTrimEvery).count())
      return;
    // Another thread trims now: that trim is this one.
    if (!g_last_trim.compare_exchange_strong(before, now)) return;
    g_trim_owed.store(false);
    malloc_trim(0);
  }
  ScanInEngine(const ScanInEngine&) = delete;
  ScanInEngine& operator=(const ScanInEngine&) = delete;
  void EndedManyMembers() { many_members_ = true; }

 private:
  bool many_members_ = false;
};

// The members a scan may open: the count limit where it is set and lower,
// else the engine's own bound.
int ObjectBound(int count_limit) {
  return count_limit > 0 && count_limit < kMaxObjectsPerFile ? count_limit : kMaxObjectsPerFile;
}

struct ScanContext {
  // kScan reports to the caller's callbacks and does what they ask. The
  // engine's own passes have no callbacks: kClean cleans every detection,
  // kCheck only looks whether anything is still found.
  enum Mode { kScan, kClean, kCheck } mode = kScan;
  EngineSnapshot eng;
  // What the scan holds in memory: its share, drawn, as every scan's, from
  // the engine's one budget; a wait for room knows what the scan holds.
  MemoryBudget own_share{kEngineMemoryBound, &EngineMemory()};
  MemoryBudget* budget = &own_share;
  // The file's work bounds (read once at its start), what it may still
  // extract, and where its extracted and rewritten bytes go.
  WorkBounds bounds = EngineWorkBounds();
  uint64_t extract_left = bounds.extracted_bytes;
  WorkPlace place;
  void* user_data = nullptr;
  std::string display_path;
  // The enclosing archives' records, each set by its archive before its
  // members are told (and only those below the object read): not cleared
  // for a file that opens none.
  VSLayerName layers[VS_MAX_LAYER];
  bool stopped = false;
  bool top_rewritable = false;     // layer-0 object can be replaced or deleted
  bool members_rewritable = false; // archives under it can be rewritten
  int extracted = 0;
  bool cloud_enumerated = false;
  uint64_t bytes = 0;
  uint32_t objects = 0, detections = 0;
  std::string first_name;
  int rewrite_error = 0;
  // A clean verdict for the object at this layer is reported as this status
  // instead (a ZIP member whose CRC failed: found nothing, yet not sound).
  int clean_override_layer = -1, clean_override = 0;
  bool found = false;    // kClean: a detection was seen
  bool unclean = false;  // kClean, kCheck: a detection stays or could not be judged
  // What the byte stream of the object at each layer matched, once streamed:
  // its archive takes it to tell its members' matches from its own.
  struct Streamed {
    bool done = false;
    std::vector<unsigned> ids;
  } streamed[VS_MAX_LAYER + 1];
};

// The temporary path, else the working directory; it lives as long as the
// snapshot's settings.
std::string_view TempDir(const EngineSnapshot& eng) {
  const std::string& dir = eng.settings.tables().temp_path;
  return dir.empty() ? std::string_view(".") : std::string_view(dir);
}

// Sets the scan's work bounds and places going from now.
void StartWork(ScanContext& ctx) {
  ctx.place.memory = ctx.budget;
  ctx.place.disk = &EngineDisk();
  ctx.place.temp_dir = TempDir(ctx.eng);
  ctx.place.extract_left = &ctx.extract_left;
}

bool AskStop(ScanContext& ctx, const std::string& name);

// The file's time runs from its first archive: a file that opens none
// costs no clock read. From then a wait for room asks the scan's stop
// question between waits.
void StartClock(ScanContext& ctx) {
  if (ctx.place.deadline != std::chrono::steady_clock::time_point::max()) return;
  ctx.place.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.bounds.milliseconds);
  ctx.place.go_on = [&ctx] { return !AskStop(ctx, ctx.display_path); };
}

// Records what the file extracted in all, for the tests' high-water mark.
void EndWork(const ScanContext& ctx) {
  const uint64_t used = ctx.bounds.extracted_bytes - ctx.extract_left;
  if (used == 0) return;
  auto& high = ExtractedHighWater();
  uint64_t seen = high.load(std::memory_order_relaxed);
  while (used > seen && !high.compare_exchange_weak(seen, used, std::memory_order_relaxed)) {
  }
}

std::string Extension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool Wanted(const ScanContext& ctx, int layer, std::string_view name) {
  const Settings& s = ctx.eng.settings;
  std::string ext = Extension(name);
  bool all = layer == 0 ? s.values[kSetProcessAllFileFlag] : s.values[kSetProcessAllFileInArcFlag];
  const auto& include = layer == 0 ? s.tables().process_ext : s.tables().arch_ext;
  const auto& exclude = layer == 0 ? s.tables().process_exclude_ext : s.tables().arch_exclude_ext;
  return all ? !exclude.count(ext) : include.count(ext) > 0;
}

bool ReadSha1(const void* object, uint8_t out[20]) {
  auto* res = static_cast<const VSResource*>(object);
  Digest d(Sha1Md());
  std::string buf(kChunk, '\0');
  for (uint64_t off = 0;;) {
    size_t got = 0;
    if (res->Read(off, buf.data(), buf.size(), &got) != 0) return false;
    if (got == 0) break;
    d.Update(buf.data(), got);
    off += got;
  }
  uint8_t full[32];
  if (!d.Final(full)) return false;
  memcpy(out, full, 20);
  return true;
}

void FillRecord(const ScanContext& ctx, VSResource& res, int layer, const std::string& name, int status,
                VSVirusInfo* virus, VSCallbackRecord* rec) {
  memset(rec, 0, sizeof *rec);
  rec->size = sizeof *rec;
  rec->status = status;
  rec->layer = layer;
  rec->user_data = ctx.user_data;
  for (int i = 0; i < layer && i < VS_MAX_LAYER; ++i) rec->layers[i] = ctx.layers[i];
  strncpy(rec->file_name, layer == 0 ? ctx.display_path.c_str() : name.c_str(), sizeof rec->file_name - 1);
  rec->virus = status > 0 ? virus : nullptr;
  rec->resource = &res;
}

int ScanObject(ScanContext& ctx, VSResource& res, int layer, const std::string& name, EntryFate* fate);

// Whether bytes, scanned as the object at this layer under the scan's
// judgement (families, exceptions, lists, cloud, limits), hold a detection
// or a verdict that could not be reached. The bytes are lent to the check,
// not copied (their owner holds them), and handed back. The check has work
// bounds of its own but the scan's deadline.
bool StillDetected(const ScanContext& scan, HeldBytes& bytes, int layer, const std::string& name) {
  ScanContext check;
  check.budget = scan.budget;
  check.mode = ScanContext::kCheck;
  check.eng = scan.eng;
  check.eng.callbacks = {};
  check.bounds = scan.bounds;
  StartWork(check);
  check.place.deadline = scan.place.deadline;
  auto res = bytes.Resource(name);
  if (!res) return true;
  EntryFate ignored;
  const bool detected = ScanObject(check, *res, layer, name, &ignored) != 0 || check.unclean;
  if (!bytes.in_file()) bytes.mem = std::move(res->mem);
  return detected;
}

// Carries out delete or clean on the object; the status the callback gets.
// A clean succeeds only with bytes that scan clean again: never by cutting
// anything but plain content (CutMatches), and never when the cut leaves or
// makes a match.
int TakeAction(ScanContext& ctx, const VSResource& res, int layer, const std::string& name, const Findings& f,
               int action, EntryFate* fate) {
  bool possible = layer == 0 ? ctx.top_rewritable : ctx.members_rewritable;
  if (!possible) return VS_RC_FAILED;
  if (action == VS_ACTION_DELETE) {
    fate->what = EntryFate::kDelete;
    fate->bytes.Clear();
    return 0;
  }
  // The cut bytes are held like any member, in memory or in their file:
  // through their check and while they wait for their archive's rewrite.
  HeldBytes cleaned;
  if (int rc = CutMatches(ctx.eng, res, f.pattern_ids, f.list_hit, ctx.place, &cleaned)) return rc;
  if (StillDetected(ctx, cleaned, layer, name)) return VS_RC_FAILED;
  fate->what = EntryFate::kReplace;
  fate->bytes = std::move(cleaned);
  return 0;
}

// An object's verdict in the engine's own passes: a clean cleans every
// detection; a detection it cannot clean, or a cloud verdict it cannot get,
// ends the pass.
int Decide(ScanContext& ctx, const VSResource& res, int layer, const std::string& name, const Findings& f,
           EntryFate* fate) {
  if (f.status <= 0 && f.status != VS_RC_CLOUD_QUERY) return 0;
  if (ctx.mode == ScanContext::kClean && f.status > 0) {
    ctx.found = true;
    if (TakeAction(ctx, res, layer, name, f, VS_ACTION_CLEAN, fate) == 0) return 0;
  }
  ctx.unclean = true;
  return VS_RC_STOP_SCAN;
}

// Reports one object at time 1 and follows up the action it asks for.
int Report(ScanContext& ctx, VSResource& res, int layer, const std::string& name, Findings& f, EntryFate* fate) {
  if (f.status == 0 && layer == ctx.clean_override_layer) f.status = ctx.clean_override;
  ++ctx.objects;
  if (f.status > 0) {
    ++ctx.detections;
    if (ctx.first_name.empty()) ctx.first_name = f.info.name;
  }
  if (ctx.mode != ScanContext::kScan) return Decide(ctx, res, layer, name, f, fate);
  VSProcessFileCallBack cb = ctx.eng.callbacks.process_file;
  if (!cb) return 0;
  VSCallbackRecord rec;
  FillRecord(ctx, res, layer, name, f.status, &f.info, &rec);
  int action = VS_ACTION_NONE;
  int rc = cb(ctx.user_data, &rec, VS_TIME_SCANNED, &action);
  if (rc == VS_RC_STOP_SCAN) return rc;
  if (f.status <= 0 || (action != VS_ACTION_CLEAN && action != VS_ACTION_DELETE)) return 0;
  // At times 2 and 3 the status is the action's; the detection stays attached.
  int st = TakeAction(ctx, res, layer, name, f, action, fate);
  FillRecord(ctx, res, layer, name, st, &f.info, &rec);
  rec.virus = &f.info;
  rc = cb(ctx.user_data, &rec, VS_TIME_ACTION1_DONE, &action);
  if (rc == VS_RC_STOP_SCAN) return rc;
  if (rc == 1) {
    action = VS_ACTION_DELETE;
    st = TakeAction(ctx, res, layer, name, f, action, fate);
    FillRecord(ctx, res, layer, name, st, &f.info, &rec);
    rec.virus = &f.info;
    rc = cb(ctx.user_data, &rec, VS_TIME_ACTION2_DONE, &action);
    if (rc == VS_RC_STOP_SCAN) return rc;
  }
  return 0;
}

int ReportStatus(ScanContext& ctx, VSResource& res, int layer, const std::string& name, int status) {
  Findings f;
  f.status = status;
  EntryFate ignored;
  return Report(ctx, res, layer, name, f, &ignored);
}

void PasswordEvent(ScanContext& ctx, int layer) {
  if (!ctx.eng.callbacks.adv_info || ctx.eng.settings.Config(VSCFG_AFI_EVENT_ENABLE) != 25) return;
  VSAdvFileInfo info{25, 1, layer, nullptr};
  ctx.eng.callbacks.adv_info(ctx.user_data, &info, ctx.user_data);
}

// Streams the object's own bytes, as any object's: 0, or the status that
// ends it (reported where it is a member).
int StreamOwnBytes(ScanContext& ctx, VSResource& res, int layer, const std::string& name,
                   std::vector<unsigned>* matched, ObjectDigests* digests, bool* reported) {
  uint64_t bytes = 0;
  int rc = StreamObject(ctx.eng, res, matched, digests, &bytes, ctx.place.deadline);
  ctx.bytes += bytes;
  *reported = false;
  if (rc == VS_RC_SIZE_LIMIT) {
    // Past the file's time: unscannable, as every archive down to it.
    ctx.place.past_bound = true;
    *reported = true;
    return ReportStatus(ctx, res, layer, name, VS_RC_SIZE_LIMIT);
  }
  if (rc == 0 && !(res.kind == VSResource::kWindow && bytes != res.length)) {
    // Only a member's stream is read back, by its archive.
    if (layer > 0 && layer <= VS_MAX_LAYER) ctx.streamed[layer] = {true, *matched};
    return 0;
  }
  if (layer == 0 && rc) return rc;
  *reported = true;
  return ReportStatus(ctx, res, layer, name, VS_RC_CORRUPTED);
}

// Reports the archive as an object of its own: a detection in its own bytes,
// else `status` (0, or why its members were not all scanned).
int ReportArchive(ScanContext& ctx, VSResource& res, int layer, const std::string& name,
                  const std::vector<unsigned>& matched, ObjectDigests* digests, int status, EntryFate* fate) {
  Findings f = Judge(ctx.eng, matched, digests, ReadSha1, &res, &ctx.cloud_enumerated);
  if (f.status == 0) f.status = status;
  EntryFate own;
  const int rc = Report(ctx, res, layer, name, f, &own);
  if (own.what == EntryFate::kDelete) *fate = std::move(own);  // a container can be dropped, not cut
  return rc;
}

// The scan's stop question, asked before an archive is opened and while
// its listing waits for room: whether the caller wants the scan ended
// (then it is).
bool AskStop(ScanContext& ctx, const std::string& name) {
  if (ctx.eng.callbacks.pre_extract &&
      ctx.eng.callbacks.pre_extract(ctx.user_data, ctx.display_path.c_str(), name.c_str(), ctx.user_data) ==
          VS_RC_STOP_SCAN)
    ctx.stopped = true;
  return ctx.stopped;
}

// Lists the archive within the engine's bounds: in memory, waiting for
// room others hold where there is none. A scan that holds nothing yet waits
// as long as it takes (they give it back, as none of them waits on one that
// holds nothing). A scan that already holds memory (its outer archive's
// listing, a member) waits only while some other holder does not: when
// every holder waits, none would give anything back, so its wait ends at
// once and its listing goes to disk instead. A listing memory could never
// hold goes to disk at once. The waits keep to the file's time and ask the
// scan's stop question; a listing that found room nowhere leaves the file
// unread for the engine's own reasons.
int ListArchive(ScanContext& ctx, VSResource& res, const std::string& name, ArchiveListing* listing) {
  auto list = [&](bool disk) {
    BlockPlace where = ctx.place;
    if (!disk) where.temp_dir = {};
    return IsTar(res.data_type) ? ListTar(res, listing, &where) : ListZip(res, listing, &where);
  };
  try {
    int rc = list(false);
    while (rc == VS_RC_SIZE_LIMIT && listing->wanted != 0) {
      const uint64_t wanted = listing->wanted;
      listing->Clear();
      const bool holding = ctx.budget->used() != 0;
      if (wanted > ctx.budget->total() ||
          !ctx.budget->WaitForRoom(wanted, ctx.place.deadline, [&] { return !AskStop(ctx, name); })) {
        if (ctx.stopped) return VS_RC_SIZE_LIMIT;
        rc = holding || wanted > ctx.budget->total() ? list(true) : VS_RC_SIZE_LIMIT;
        break;
      }
      rc = list(false);
    }
    // No room in memory nor on disk, or the system gave no pages.
    if (rc == VS_RC_SIZE_LIMIT) ctx.place.short_of_room = true;
    return rc;
  } catch (const std::bad_alloc&) {
    // No memory for the listing: its members go unscanned, as past the budget.
    listing->Clear();
    ctx.place.short_of_room = true;
    return VS_RC_SIZE_LIMIT;
  }
}

// An archive is scanned as the plain object it also is, every byte of it,
// and its members besides: a listing never covers all of an archive's bytes
// (what follows it, a second archive behind it, its comment), and an
// archive that cannot be listed is still bytes that may hold a detection.
int ScanArchive(ScanContext& ctx, VSResource& res, int layer, const std::string& name, EntryFate* fate) {
  std::vector<unsigned> own;
  ObjectDigests digests;
  bool reported = false;
  if (int rc = StreamOwnBytes(ctx, res, layer, name, &own, &digests, &reported); rc || reported) return rc;
  if (layer + 1 > ctx.eng.settings.values[kSetDecompressLayer] || layer + 1 > VS_MAX_LAYER ||
      layer + 1 > ctx.bounds.layers)
    return ReportArchive(ctx, res, layer, name, own, &digests, VS_RC_LAYER_LIMIT, fate);
  if (AskStop(ctx, name)) return VS_RC_STOP_SCAN;
  StartClock(ctx);
  ArchiveListing listing;
  const int rc = ListArchive(ctx, res, name, &listing);
  if (ctx.stopped) return VS_RC_STOP_SCAN;
  if (rc) return ReportArchive(ctx, res, layer, name, own, &digests, rc, fate);

  const Settings& s = ctx.eng.settings;
  // 0 (or less) is no limit for each of the three, as a profile that leaves
  // the size empty means; the file's work bounds hold all the same.
  const int size_limit = s.values[kSetExtractFileSizeLimit];
  const int ratio_limit = s.values[kSetExtractFileRatioLimit];
  ExtractLimits limits{size_limit > 0 ? static_cast<uint64_t>(size_limit) : UINT64_MAX,
                       ratio_limit > 0 ? static_cast<uint64_t>(ratio_limit) : 0};
  const int count_limit = ObjectBound(s.values[kSetExtractFileCountLimit]);
  // The entries whose fate changed, in order: most members keep theirs.
  std::vector<EntryChange> changes;
  bool changed = false;
  int container_status = 0;
  ctx.layers[layer].type = res.data_type.type;
  ctx.layers[layer].subtype = res.data_type.subtype;
  strncpy(ctx.layers[layer].name, (layer == 0 ? ctx.display_path : name).c_str(), VS_MAX_NAME - 1);
  ctx.layers[layer].name[VS_MAX_NAME - 1] = 0;
  // A member's action can only be carried out where the rewrite keeps every
  // byte around it.
  const bool outer_rewritable = ctx.members_rewritable;
  const bool rewritable_here = outer_rewritable && listing.rewritable;
  ctx.members_rewritable = rewritable_here;
  // The members scanned whole that matched, and what their own streams
  // matched.
  std::vector<CoveredMember> covered;
  auto scan_member = [&](VSResource& member, const ArchiveEntry& e, EntryFate* member_fate) {
    ctx.streamed[layer + 1] = {};
    if (ScanObject(ctx, member, layer + 1, member.name, member_fate) == VS_RC_STOP_SCAN) ctx.stopped = true;
    // Only a member that matched can hide the archive's own matches: one
    // that matched nothing is not kept (an archive may have thousands).
    if (ctx.streamed[layer + 1].done && !ctx.streamed[layer + 1].ids.empty()) {
      std::vector<unsigned> ids = ctx.streamed[layer + 1].ids;
      std::sort(ids.begin(), ids.end());
      covered.push_back({e.data, e.data + e.stored, std::move(ids)});
    }
    changed = changed || member_fate->what != EntryFate::kKeep;
  };

  // A member unscanned for its status: reported as an object with no bytes.
  auto report_member = [&](const ArchiveEntry& e, int status) {
    auto empty = MemoryResource({}, std::string(listing.name(e)));
    if (ReportStatus(ctx, *empty, layer + 1, empty->name, status) == VS_RC_STOP_SCAN) ctx.stopped = true;
  };
  auto open_member = [&](const ArchiveEntry& e, EntryFate* member_fate) {
    const std::string member_name(listing.name(e));
    // Declared before the member: its bytes stay held while it lives.
    HeldBytes bytes;
    std::unique_ptr<VSResource> member;
    if (listing.zip) {
      int xrc = ExtractZipMember(res, e, limits, ctx.place, &bytes);
      if (xrc == VS_RC_ZIP_CRC) {
        // Scanned all the same: a broken CRC must not hide what the bytes hold.
        auto damaged = bytes.Resource(member_name);
        if (!damaged) return report_member(e, VS_RC_SIZE_LIMIT);
        ctx.clean_override_layer = layer + 1;
        ctx.clean_override = VS_RC_ZIP_CRC;
        scan_member(*damaged, e, member_fate);
        ctx.clean_override_layer = -1;
        return;
      }
      if (xrc) {
        if (xrc == VS_RC_PASSWORD) PasswordEvent(ctx, layer + 1);
        return report_member(e, xrc);
      }
      member = bytes.Resource(member_name);
      if (!member) return report_member(e, VS_RC_SIZE_LIMIT);
    } else {
      if (e.size > limits.max_size) return report_member(e, VS_RC_SIZE_LIMIT);
      member = WindowResource(&res, e.data, e.size, member_name);
    }
    if (ctx.eng.callbacks.post_extract) {
      char head[kTypeHeadBytes];
      size_t got = 0;
      if (member->Read(0, head, sizeof head, &got) == 0) {
        member->data_type = DetectDataType(std::string_view(head, got));
        member->data_type_known = true;
      }
      if (ctx.eng.callbacks.post_extract(ctx.eng.handle, member.get(), ctx.user_data) == VS_RC_STOP_SCAN) {
        ctx.stopped = true;
        return;
      }
    }
    scan_member(*member, e, member_fate);
  };

  int opened_here = 0;
  for (size_t i = 0; i < listing.size() && !ctx.stopped; ++i) {
    const ArchiveEntry& e = listing[i];
    if (!e.regular || !Wanted(ctx, layer + 1, listing.name(e))) continue;
    if (ctx.extracted >= count_limit || opened_here >= ctx.bounds.members_per_archive) {
      container_status = VS_RC_COUNT_LIMIT;
      break;
    }
    // The file's bytes or time are spent: its members left are not opened.
    if (ctx.place.past_bound || std::chrono::steady_clock::now() >= ctx.place.deadline) {
      ctx.place.past_bound = true;
      break;
    }
    ++ctx.extracted;
    ++opened_here;
    EntryFate member_fate;
    try {
      open_member(e, &member_fate);
      if (member_fate.what != EntryFate::kKeep) changes.push_back({i, std::move(member_fate)});
    } catch (const std::bad_alloc&) {
      // An allocation failed in its extraction, its listing or its scan,
      // at whatever layer under it: what was made for it is gone with the
      // unwinding, and the member is unscannable, as one past the budget;
      // the engine, not the file, left it unread.
      ctx.members_rewritable = rewritable_here;
      ctx.clean_override_layer = -1;
      ctx.place.short_of_room = true;
      try {
        report_member(e, VS_RC_SIZE_LIMIT);
      } catch (const std::bad_alloc&) {
        // Not even its report: the scan goes on to what it can still tell.
      }
    }
  }
  ctx.members_rewritable = outer_rewritable;
  if (ctx.stopped) return VS_RC_STOP_SCAN;
  // Past the file's work bound, every archive on the way down to where it
  // stopped is unscannable: members of each were left unopened.
  if (ctx.place.past_bound && container_status == 0) container_status = VS_RC_SIZE_LIMIT;
  if (changed) {
    // Built in a temporary file, within the disk bound; it waits there for
    // its own archive's rewrite or the file's replacement.
    HeldBytes rebuilt;
    if (const int wrc = RewriteArchive(res, listing, changes, ctx.place, &rebuilt)) {
      ctx.rewrite_error = wrc;
    } else {
      fate->what = EntryFate::kReplace;
      fate->bytes = std::move(rebuilt);
    }
  }
  // The archive itself: a detection in its own bytes outside the members,
  // a list match of its digest, or its own status.
  const std::vector<unsigned> outside = OutsideMembers(ctx.eng, res, own, covered);
  return ReportArchive(ctx, res, layer, name, outside, &digests, container_status, fate);
}

// The resource's data type, detected once: a caller that asked for it
// before the scan (or the archive walk before its callback) already has.
int KnowDataType(VSResource& res) {
  if (res.data_type_known) return 0;
  char head[kTypeHeadBytes];
  size_t got = 0;
  if (int rc = res.Read(0, head, sizeof head, &got)) return rc;
  res.data_type = DetectDataType(std::string_view(head, got));
  res.data_type_known = true;
  return 0;
}

int ScanObject(ScanContext& ctx, VSResource& res, int layer, const std::string& name, EntryFate* fate) {
  if (int rc = KnowDataType(res)) {
    if (layer == 0) return rc;
    return ReportStatus(ctx, res, layer, name, VS_RC_CORRUPTED);
  }
  if (!Wanted(ctx, layer, name)) return 0;  // left out by the extension tables: not reported
  if ((IsTar(res.data_type) || IsZip(res.data_type)) && ctx.eng.settings.values[kSetExtractArchiveFlag])
    return ScanArchive(ctx, res, layer, name, fate);

  std::vector<unsigned> matched;
  ObjectDigests digests;
  bool reported = false;
  if (int rc = StreamOwnBytes(ctx, res, layer, name, &matched, &digests, &reported); rc || reported) return rc;
  Findings f = Judge(ctx.eng, matched, &digests, ReadSha1, &res, &ctx.cloud_enumerated);
  return Report(ctx, res, layer, name, f, fate);
}

// Applies the fate of the scanned file itself.
int ApplyTopFate(ScanContext& ctx, VSResource& res, const EntryFate& fate) {
  if (fate.what == EntryFate::kKeep) return 0;
  if (res.kind == VSResource::kPath) {
    if (fate.what == EntryFate::kDelete) return unlink(res.path.c_str()) == 0 ? 0 : VS_RC_WRITE_ERROR;
    return ReplaceFileAtomically(res.path, fate.bytes);
  }
  if (fate.what == EntryFate::kDelete) return res.io->cf_Replace(res.io->context, nullptr) == 0 ? 0 : VS_RC_WRITE_ERROR;
  // The rewritten file has no name: a process killed here leaves nothing.
  Fd tmp;
  const int from = fate.bytes.in_file() ? fate.bytes.file.get() : (tmp.reset(OpenUnnamedTemp(std::string(TempDir(ctx.eng)))), tmp.get());
  if (from < 0 || (!fate.bytes.in_file() && !WriteHeld(from, fate.bytes))) return VS_RC_WRITE_ERROR;
  int orc = 0;
  auto copy = DescriptorResource(from, &orc);
  if (!copy) return VS_RC_WRITE_ERROR;
  return res.io->cf_Replace(res.io->context, copy.get()) == 0 ? 0 : VS_RC_WRITE_ERROR;
}

}  // namespace

int StreamObject(const EngineSnapshot& eng, const VSResource& res, std::vector<unsigned>* matched,
                 ObjectDigests* digests, uint64_t* bytes, std::chrono::steady_clock::time_point deadline) {
  // A file's time runs from its first archive: before it no clock is read.
  const bool timed = deadline != std::chrono::steady_clock::time_point::max();
  const SignatureDb* db = eng.patterns && eng.patterns->db ? eng.patterns->db.get() : nullptr;
  SignatureDb::Stream stream(db);
  if (!stream.ok()) return VS_RC_NO_MEMORY;
  bool lists = ListsActive(eng);
  // The digest only serves the lists: without them no digest context is
  // made for the object.
  std::optional<Digest> sha1;
  if (lists) sha1.emplace(Sha1Md());
  uLong crc = crc32(0, nullptr, 0);
  // One read buffer per thread: a fresh 256 KiB one per object would cost
  // a map and unmap of fresh pages each time. Never used re-entrantly.
  thread_local std::string buf(kChunk, '\0');
  uint64_t off = 0;
  for (;;) {
    size_t got = 0;
    if (int rc = res.Read(off, buf.data(), buf.size(), &got)) return rc;
    if (got == 0) break;
    // A slow read (a share, a held file) must not carry the file past its time.
    if (timed && std::chrono::steady_clock::now() >= deadline) return VS_RC_SIZE_LIMIT;
    if (!stream.Feed(buf.data(), got)) return VS_RC_NO_MEMORY;
    if (lists) {
      sha1->Update(buf.data(), got);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(got));
    }
    off += got;
  }
  *bytes = off;
  *matched = stream.Finish();
  if (lists) {
    uint8_t full[32];
    if (sha1->Final(full)) {
      memcpy(digests->sha1, full, 20);
      digests->have_sha1 = true;
    }
    digests->crc = static_cast<uint32_t>(crc);
  }
  return 0;
}

int CutMatches(const EngineSnapshot& eng, const VSResource& res, const std::vector<unsigned>& ids, bool list_hit,
               WorkPlace& place, HeldBytes* out) {
  out->Clear();
  const SignatureDb* db = eng.patterns && eng.patterns->db ? eng.patterns->db.get() : nullptr;
  if (!db || ids.empty() || list_hit) return VS_RC_FAILED;  // a list match has no bytes to cut
  for (unsigned id : ids)
    if (id >= db->signatures().size() || !db->signatures()[id].sig.cleanable) return VS_RC_FAILED;
  // The object is read whole (matches are found over all of it) within
  // what is left of the bound; its cut copy is taken beside it only where
  // it stays in memory, else it goes to a temporary file.
  const int64_t hint = res.SizeHint();
  const uint64_t size = hint > 0 ? std::min<uint64_t>(hint, kMaxMemberBytes) : 0;
  BudgetHold hold(place.memory);
  if (!hold.Take(size)) return VS_RC_FAILED;
  std::string data;
  if (ReadAll(&res, kMaxMemberBytes, &data) != 0) return VS_RC_FAILED;
  if (data.size() > size && !hold.Take(data.size() - size)) return VS_RC_FAILED;
  if (!IsPlainContent(data)) return VS_RC_FAILED;  // a cut could break a structure around the match
  std::vector<std::pair<size_t, size_t>> ranges;
  if (!db->Matches(data, ids, &ranges) || ranges.empty()) return VS_RC_FAILED;
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::string_view> kept;
  uint64_t kept_size = 0;
  const std::string_view all(data);
  size_t at = 0;
  for (auto [from, to] : ranges) {
    if (to <= at) continue;
    if (from > at) kept.push_back(all.substr(at, from - at));
    at = std::max(at, to);
  }
  if (at < data.size()) kept.push_back(all.substr(at));
  for (std::string_view p : kept) kept_size += p.size();
  out->hold = BudgetHold(place.memory);
  if (kept_size > kInMemoryMemberBytes || !out->hold.Take(kept_size)) {
    out->hold.Give();
    if (SpillPieces(place, kept, out) == 0) return 0;
    // The disk refused them: in memory after all, within its bound.
    out->hold = BudgetHold(place.memory);
    if (!TakeOrWait(place, out->hold, kept_size)) return VS_RC_FAILED;
  }
  out->mem.reserve(kept_size);
  for (std::string_view p : kept) out->mem.append(p);
  out->size = kept_size;
  return 0;
}

int ReplaceFileAtomically(const std::string& path, const HeldBytes& data) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return VS_RC_WRITE_ERROR;
  ZorbPendingReplace out(path, 0600, ZorbReplaceMode::kLessUmask, [&](int fd) {
    if (!WriteHeld(fd, data)) return false;
    // Owner first: a change of owner clears the set-ID bits of the mode.
    // Only root may give a file away; the content is what matters here.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
    return fchmod(fd, st.st_mode & 07777) == 0;
  }, ZorbReplaceTemp::kUnnamed);
  return out.Commit() == ZorbReplaceOutcome::kDone ? 0 : VS_RC_WRITE_ERROR;
}

}  // namespace brenx

using namespace brenx;

namespace {

int ScanTarget(VSCTYPE handle, const VSScanTarget* target, void* user_data) {
  ScanInEngine in_engine;
  ScanContext ctx;
  if (!Snapshot(handle, &ctx.eng)) return VS_RC_BAD_HANDLE;
  StartWork(ctx);
  ctx.user_data = user_data;
  std::unique_ptr<VSResource> own;
  VSResource* res = target->resource;
  if (!res) {
    if (!target->path) return VS_RC_BAD_ARGUMENT;
    int rc = 0;
    own = OpenPathResource(target->path, &rc);
    if (!own) return rc;
    res = own.get();
  }
  ctx.display_path = target->display_path ? target->display_path : target->path ? target->path : res->name;
  ctx.top_rewritable = res->kind == VSResource::kPath ||
                       (res->kind == VSResource::kPlugin && res->HasSlot(offsetof(VSIOPlugIn, cf_Replace)));
  int64_t size = res->SizeHint();
  ctx.members_rewritable = ctx.top_rewritable && size >= 0 && static_cast<uint64_t>(size) <= kMaxRewriteBytes;
  EntryFate fate;
  int rc = ScanObject(ctx, *res, 0, ctx.display_path, &fate);
  EndWork(ctx);
  // Bytes the engine left unread for want of its own room are told
  // unscannable where they lie, and the scan says it failed: the file was
  // not read whole, whatever the profile's limits. Nothing is written back
  // then, as a clean that met them fails: the caller's actions on the file
  // decide, on the file as it was.
  if (rc == 0 && !ctx.stopped && ctx.place.short_of_room) rc = VS_RC_NO_MEMORY;
  if (rc == 0 && !ctx.stopped) {
    rc = ApplyTopFate(ctx, *res, fate);
    if (rc == 0) rc = ctx.rewrite_error;
  }
  RecordScan(ctx.bytes, ctx.objects, ctx.detections, ctx.first_name.c_str());
  if (ctx.extracted >= kTrimAfterMembers) in_engine.EndedManyMembers();
  return ctx.stopped ? VS_RC_STOP_SCAN : rc;
}

}  // namespace

extern "C" int VSScanResource(VSCTYPE handle, const VSScanTarget* target, void* user_data) {
  if (!target) return VS_RC_BAD_ARGUMENT;
  // The walk turns a failed allocation under a member into that member's
  // outcome; one outside every member (the file's own stream, its
  // listing's report) ends the scan with its code, never the process.
  try {
    return ScanTarget(handle, target, user_data);
  } catch (const std::bad_alloc&) {
    return VS_RC_NO_MEMORY;
  }
}

namespace {

// The object's bytes with every detection cleaned, by the scan's own walk
// (archive members cleaned and the archive rewritten where extraction is on)
// and under the same judgement. 0 only when a detection was found, each was
// cleaned, and the result scans clean again; otherwise VS_RC_FAILED.
int CleanObject(VSCTYPE handle, VSResource& res, const std::string& name, HeldBytes* cleaned) {
  ScanContext ctx;
  if (!Snapshot(handle, &ctx.eng)) return VS_RC_BAD_HANDLE;
  StartWork(ctx);
  ctx.eng.callbacks = {};
  ctx.mode = ScanContext::kClean;
  ctx.display_path = name;
  ctx.top_rewritable = true;
  const int64_t size = res.SizeHint();
  ctx.members_rewritable = size >= 0 && static_cast<uint64_t>(size) <= kMaxRewriteBytes;
  EntryFate fate;
  const int rc = ScanObject(ctx, res, 0, name, &fate);
  EndWork(ctx);
  if (rc != 0 || ctx.stopped || ctx.rewrite_error != 0 || !ctx.found || ctx.unclean || ctx.place.short_of_room ||
      fate.what != EntryFate::kReplace || StillDetected(ctx, fate.bytes, 0, name))
    return VS_RC_FAILED;
  *cleaned = std::move(fate.bytes);
  return 0;
}

// Cleans the file open in res and hands the cleaned bytes to put (after res
// is closed); 0, VS_RC_FAILED or VS_RC_BAD_HANDLE.
template <typename Put>
int CleanFile(VSCTYPE handle, std::unique_ptr<VSResource> res, const std::string& name, Put put) {
  if (!res) return VS_RC_FAILED;
  try {
    HeldBytes cleaned;
    if (int rc = CleanObject(handle, *res, name, &cleaned)) return rc;
    res.reset();
    return put(cleaned) ? 0 : VS_RC_FAILED;
  } catch (const std::bad_alloc&) {
    return VS_RC_FAILED;  // the file stays as it was
  }
}

}  // namespace

extern "C" int VSCleanVirus(VSCTYPE handle, const char* path, int reserved1, int reserved2, int reserved3) {
  (void)reserved1;
  (void)reserved2;
  (void)reserved3;
  if (!path) return VS_RC_BAD_ARGUMENT;
  if (!FindEngine(handle)) return VS_RC_BAD_HANDLE;
  int rc = 0;
  return CleanFile(handle, OpenPathResource(path, &rc), path,
                   [&](const HeldBytes& cleaned) { return ReplaceFileAtomically(path, cleaned) == 0; });
}

extern "C" int VSCleanVirusFD(VSCTYPE handle, int fd) { return VSCleanVirusFDAs(handle, fd, nullptr); }

extern "C" int VSCleanVirusFDAs(VSCTYPE handle, int fd, const char* name) {
  if (fd < 0) return VS_RC_BAD_ARGUMENT;
  if (!FindEngine(handle)) return VS_RC_BAD_HANDLE;
  int rc = 0;
  return CleanFile(handle, DescriptorResource(fd, &rc), name ? name : "", [&](const HeldBytes& cleaned) {
    return WriteHeld(fd, cleaned) && ftruncate(fd, static_cast<off_t>(cleaned.size)) == 0;
  });
}

extern "C" int VSResourceDataType(VSCTYPE handle, void* target, int type, int reserved1, int reserved2,
                                  VSDataType* out) {
  (void)reserved1;
  (void)reserved2;
  if (!target || !out) return VS_RC_BAD_ARGUMENT;
  if (handle && !FindEngine(handle)) return VS_RC_BAD_HANDLE;
  std::unique_ptr<VSResource> own;
  VSResource* res = nullptr;
  int rc = 0;
  if (type == VS_RT_IOPLUGIN) {
    own = OpenPluginResource(static_cast<VSIOPlugIn*>(target), &rc);
    res = own.get();
  } else if (type == 0) {
    res = static_cast<VSResource*>(target);
  }
  if (!res) return rc ? rc : VS_RC_BAD_ARGUMENT;
  if (int r = KnowDataType(*res)) return r;
  *out = res->data_type;
  return out->type == -2 ? VS_RC_NOT_FOUND : 0;
}

extern "C" int VSDataTypeFD(VSCTYPE handle, VSResource* res, VSDataType* out) {
  return VSResourceDataType(handle, res, 0, 0, 0, out);
}
