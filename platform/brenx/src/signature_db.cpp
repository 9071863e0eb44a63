/*
 * Builds an immutable set of signatures in which each family's signatures take one contiguous id
 * range, backed by a compiled family that is reused when its count fits and compiled otherwise.
 * Stream feeds each part's streaming database and records every global id once. Matches runs the
 * block databases and turns match ends into [start, end) ranges through LeftmostMatchStart. Both
 * go through Scratch, a per-thread Hyperscan scratch that is only grown again when a database with
 * another serial comes along. A global id is the part's first plus the family-local id that
 * Hyperscan reports.
 */
#include "signature_db.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "match_start.h"

namespace brenx {
namespace {

// Scratch space is per thread and grows to fit every database it served;
// asking Hyperscan again is skipped while the same signature set comes back.
// Sets are told apart by a serial number, never by address.
std::atomic<uint64_t> g_db_serial{1};
// The destructor frees the thread's scratch when the thread exits.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  uint64_t last_serial = 0;
  ~ThreadScratch() { hs_free_scratch(scratch); }
};
thread_local ThreadScratch t_scratch;

}  // namespace

std::shared_ptr<const SignatureDb> SignatureDb::Build(std::vector<LoadedFamily> families,
                                                      std::vector<LoadedSignature> sigs, std::string* error) {
  std::shared_ptr<SignatureDb> db(new SignatureDb());
  // Serials start at 1, so none equals ThreadScratch's initial 0, and a new thread always
  // allocates scratch first.
  db->serial_ = g_db_serial.fetch_add(1);
  // Families in the given order, then unlisted ones as they first appear.
  std::map<std::string, size_t> rank;
  // emplace never overwrites, so a family's first rank stands. With families {A,B} and signature
  // families C, A, C, the ranks are A=0, B=1, C=2.
  for (const auto& f : families) rank.emplace(f.name, rank.size());
  for (const auto& s : sigs) rank.emplace(s.family, rank.size());
  auto by_rank = [&](const LoadedSignature& a, const LoadedSignature& b) { return rank[a.family] < rank[b.family]; };
  // The sort is stable so each family keeps its signatures' order, which is the order of the ids
  // its compiled databases report.
  if (!std::is_sorted(sigs.begin(), sigs.end(), by_rank)) std::stable_sort(sigs.begin(), sigs.end(), by_rank);
  db->families_ = std::move(families);
  db->sigs_ = std::move(sigs);
  // When two signatures share a name, Find returns the first one.
  for (size_t i = 0; i < db->sigs_.size(); ++i) db->by_name_.emplace(db->sigs_[i].sig.name, i);
  // Each run of one family becomes one Part, whose first is the index where the run starts.
  for (size_t i = 0; i < db->sigs_.size();) {
    size_t end = i;
    while (end < db->sigs_.size() && db->sigs_[end].family == db->sigs_[i].family) ++end;
    Part part;
    part.first = static_cast<unsigned>(i);
    auto fam = std::find_if(db->families_.begin(), db->families_.end(),
                            [&](const LoadedFamily& f) { return f.name == db->sigs_[i].family; });
    // Reuse is decided by count alone: a compiled family with as many patterns as the run is taken
    // as is.
    if (fam != db->families_.end() && fam->compiled && fam->compiled->size() == end - i) {
      part.compiled = fam->compiled;
    } else {
      std::vector<Signature> group;
      for (size_t k = i; k < end; ++k) group.push_back(db->sigs_[k].sig);
      // When compiling fails, the partly built database is dropped and Build returns nullptr, with
      // *error as left by CompiledFamily::Build.
      part.compiled = CompiledFamily::Build(group, {}, db->sigs_[i].family, error);
      if (!part.compiled) return nullptr;
      if (fam != db->families_.end()) fam->compiled = part.compiled;
    }
    db->parts_.push_back(std::move(part));
    i = end;
  }
  return db;
}

SignatureDb::~SignatureDb() = default;

const LoadedSignature* SignatureDb::Find(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &sigs_[it->second];
}

const LoadedFamily* SignatureDb::Family(const std::string& name) const {
  for (const auto& f : families_)
    if (f.name == name) return &f;
  return nullptr;
}

// hs_alloc_scratch grows the same scratch to fit each part's databases. The serial is recorded
// only after every allocation succeeds, so a failure returns nullptr and the next call tries
// again.
hs_scratch_t* SignatureDb::Scratch() const {
  ThreadScratch& ts = t_scratch;
  if (ts.last_serial == serial_ && ts.scratch) return ts.scratch;
  for (const Part& p : parts_) {
    for (const hs_database_t* d : {p.compiled->stream_db(), p.compiled->block_db()})
      if (d && hs_alloc_scratch(d, &ts.scratch) != HS_SUCCESS) return nullptr;
  }
  ts.last_serial = serial_;
  return ts.scratch;
}

// db_ is null when there is no database or it has no parts; Feed and Finish then do nothing and
// ok() is true. A stream that fails to open leaves its slot null and clears ok_.
SignatureDb::Stream::Stream(const SignatureDb* db) : db_(db && !db->parts_.empty() ? db : nullptr) {
  if (!db_) return;
  seen_.assign(db_->sigs_.size(), 0);
  streams_.assign(db_->parts_.size(), nullptr);
  for (size_t i = 0; i < streams_.size(); ++i) {
    const hs_database_t* d = db_->parts_[i].compiled->stream_db();
    if (d && hs_open_stream(d, 0, &streams_[i]) != HS_SUCCESS) {
      streams_[i] = nullptr;
      ok_ = false;
    }
  }
}

// Closes any stream still open without a callback, so matches at the end of the stream are
// dropped. Finish nulls the streams it closes, so nothing is closed twice.
SignatureDb::Stream::~Stream() {
  for (hs_stream_t* s : streams_)
    if (s) hs_close_stream(s, nullptr, nullptr, nullptr);
}

namespace {
struct StreamCtx {
  std::vector<unsigned>* hits;
  std::vector<char>* seen;
  unsigned first;
};
// seen keeps each id from being reported more than once. Ids past the signature count are ignored,
// and returning 0 lets the scan go on.
int OnStreamMatch(unsigned id, unsigned long long, unsigned long long, unsigned, void* c) {
  auto* ctx = static_cast<StreamCtx*>(c);
  size_t global = size_t{ctx->first} + id;
  if (global < ctx->seen->size() && !(*ctx->seen)[global]) {
    (*ctx->seen)[global] = 1;
    ctx->hits->push_back(static_cast<unsigned>(global));
  }
  return 0;
}
}  // namespace

// Once a part has failed to open, every feed fails, so no object is scanned against only some
// families.
bool SignatureDb::Stream::Feed(const void* data, size_t len) {
  if (!db_ || len == 0) return true;
  if (!ok_) return false;
  hs_scratch_t* scratch = db_->Scratch();
  if (!scratch) return false;
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (!streams_[i]) continue;
    StreamCtx ctx{&hits_, &seen_, db_->parts_[i].first};
    const char* p = static_cast<const char*>(data);
    size_t left = len;
    while (left > 0) {
      // hs_scan_stream takes an unsigned length, so the data goes in pieces of at most 2^30 bytes;
      // 3 GiB is fed as three pieces.
      unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, 1u << 30));
      if (hs_scan_stream(streams_[i], p, chunk, 0, scratch, OnStreamMatch, &ctx) != HS_SUCCESS) return false;
      p += chunk;
      left -= chunk;
    }
  }
  return true;
}

// Closing with scratch delivers the matches anchored at the end. The result is sorted ascending,
// and a second call returns the same ids.
std::vector<unsigned> SignatureDb::Stream::Finish() {
  if (db_) {
    hs_scratch_t* scratch = db_->Scratch();
    for (size_t i = 0; i < streams_.size(); ++i) {
      if (!streams_[i]) continue;
      StreamCtx ctx{&hits_, &seen_, db_->parts_[i].first};
      hs_close_stream(streams_[i], scratch, scratch ? OnStreamMatch : nullptr, &ctx);
      streams_[i] = nullptr;
    }
  }
  std::sort(hits_.begin(), hits_.end());
  return hits_;
}

namespace {
struct EndCtx {
  const std::vector<char>* wanted;
  unsigned first;
  std::vector<std::pair<unsigned, size_t>>* ends;  // (global id, end)
};
// Records only wanted ids, keeping the end offset; the start that Hyperscan passes is not used.
int OnBlockMatch(unsigned id, unsigned long long, unsigned long long to, unsigned, void* c) {
  auto* ctx = static_cast<EndCtx*>(c);
  size_t global = size_t{ctx->first} + id;
  if (global < ctx->wanted->size() && (*ctx->wanted)[global])
    ctx->ends->emplace_back(static_cast<unsigned>(global), static_cast<size_t>(to));
  return 0;
}
}  // namespace

bool SignatureDb::Matches(std::string_view data, const std::vector<unsigned>& wanted,
                          std::vector<std::pair<size_t, size_t>>* ranges) const {
  ranges->clear();
  if (sigs_.empty() || wanted.empty()) return true;
  // hs_scan takes an unsigned length, so any buffer longer than 0xffffffff bytes is refused.
  if (data.size() > 0xffffffffu) return false;
  hs_scratch_t* scratch = Scratch();
  if (!scratch) return false;
  std::vector<char> want(sigs_.size(), 0);
  for (unsigned id : wanted)
    if (id < want.size()) want[id] = 1;
  std::vector<std::pair<unsigned, size_t>> ends;
  for (const Part& p : parts_) {
    const hs_database_t* d = p.compiled->block_db();
    bool needed = false;
    // Skips any part in which no signature is wanted, so its block database is never scanned.
    for (size_t k = 0; k < p.compiled->size() && !needed; ++k) needed = want[p.first + k];
    if (!d || !needed) continue;
    EndCtx ctx{&want, p.first, &ends};
    if (hs_scan(d, data.data(), static_cast<unsigned>(data.size()), 0, scratch, OnBlockMatch, &ctx) != HS_SUCCESS)
      return false;
  }
  // Per signature, ends ascending. An end whose every possible start lies in
  // the range already found, touching it, only lengthens that range: this
  // keeps a long run of overlapping matches from costing a search each.
  std::stable_sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < ends.size();) {
    const Signature& sig = sigs_[ends[i].first].sig;
    bool open = false;
    size_t from = 0, to = 0;
    // Groups the ends by signature; comparing addresses is the same as comparing ids.
    for (; i < ends.size() && &sigs_[ends[i].first].sig == &sig; ++i) {
      size_t end = ends[i].second;
      // With min_len 4, max_len 8 and an open range [10,20), an end of 22 has starts between 14
      // and 18, all inside the range, so the range becomes [10,22) without a search.
      if (open && end >= from + sig.max_len && end <= to + sig.min_len) {
        to = std::max(to, end);
        continue;
      }
      size_t start = 0;
      // Hyperscan saw a match end here; finding none means something is
      // wrong, and a clean that cannot say what it cuts does not cut.
      if (!LeftmostMatchStart(sig, data, end, &start)) return false;
      // A start at or before to overlaps or touches the open range, so the range is widened;
      // otherwise that range is closed and a new one opens. Ranges of different signatures are
      // never merged.
      if (open && start <= to) {
        from = std::min(from, start);
        to = std::max(to, end);
        continue;
      }
      if (open) ranges->emplace_back(from, to);
      open = true;
      from = start;
      to = end;
    }
    // Emits the last open range of this signature.
    if (open) ranges->emplace_back(from, to);
  }
  return true;
}

}  // namespace brenx
