#include "signature_db.h"

#include <algorithm>
#include <atomic>

namespace brenx {
namespace {

hs_database_t* Compile(const std::vector<LoadedSignature>& sigs, unsigned extra_flags, unsigned mode,
                       std::string* error) {
  std::vector<const char*> exprs;
  std::vector<unsigned> flags, ids;
  for (size_t i = 0; i < sigs.size(); ++i) {
    exprs.push_back(sigs[i].sig.regex.c_str());
    flags.push_back(HS_FLAG_DOTALL | extra_flags);
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()), mode,
                       nullptr, &db, &err) != HS_SUCCESS) {
    if (error) {
      *error = err && err->message ? err->message : "compile failed";
      if (err && err->expression >= 0 && static_cast<size_t>(err->expression) < sigs.size())
        *error += " (" + sigs[err->expression].sig.name + ")";
    }
    hs_free_compile_error(err);
    return nullptr;
  }
  return db;
}

// Scratch space is per thread and grows to fit every database it served;
// asking Hyperscan again is skipped while the same database comes back.
// Databases are told apart by a serial number, never by address.
std::atomic<uint64_t> g_db_serial{1};
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  uint64_t last_serial = 0;
  ~ThreadScratch() { hs_free_scratch(scratch); }
};
hs_scratch_t* ScratchFor(const hs_database_t* db, uint64_t serial) {
  thread_local ThreadScratch ts;
  if (ts.last_serial == serial && ts.scratch) return ts.scratch;
  if (hs_alloc_scratch(db, &ts.scratch) != HS_SUCCESS) return nullptr;
  ts.last_serial = serial;
  return ts.scratch;
}

}  // namespace

std::shared_ptr<const SignatureDb> SignatureDb::Build(std::vector<LoadedFamily> families,
                                                      std::vector<LoadedSignature> sigs, std::string* error) {
  std::shared_ptr<SignatureDb> db(new SignatureDb());
  db->stream_serial_ = g_db_serial.fetch_add(1);
  db->block_serial_ = g_db_serial.fetch_add(1);
  db->families_ = std::move(families);
  db->sigs_ = std::move(sigs);
  for (size_t i = 0; i < db->sigs_.size(); ++i) db->by_name_.emplace(db->sigs_[i].sig.name, i);
  if (!db->sigs_.empty()) {
    db->stream_db_ = Compile(db->sigs_, HS_FLAG_SINGLEMATCH, HS_MODE_STREAM, error);
    if (!db->stream_db_) return nullptr;
  }
  return db;
}

SignatureDb::~SignatureDb() {
  hs_free_database(stream_db_);
  hs_free_database(block_db_);
}

const LoadedSignature* SignatureDb::Find(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &sigs_[it->second];
}

const LoadedFamily* SignatureDb::Family(const std::string& name) const {
  for (const auto& f : families_)
    if (f.name == name) return &f;
  return nullptr;
}

SignatureDb::Stream::Stream(const SignatureDb* db) : db_(db && db->stream_db_ ? db : nullptr) {
  if (db_) {
    seen_.assign(db_->sigs_.size(), 0);
    if (hs_open_stream(db_->stream_db_, 0, &stream_) != HS_SUCCESS) stream_ = nullptr;
  }
}

SignatureDb::Stream::~Stream() {
  if (stream_) hs_close_stream(stream_, nullptr, nullptr, nullptr);
}

static int OnStreamMatch(unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) {
  auto* self = static_cast<std::pair<std::vector<unsigned>*, std::vector<char>*>*>(ctx);
  if (id < self->second->size() && !(*self->second)[id]) {
    (*self->second)[id] = 1;
    self->first->push_back(id);
  }
  return 0;
}

bool SignatureDb::Stream::Feed(const void* data, size_t len) {
  if (!db_ || len == 0) return true;
  if (!stream_) return false;
  hs_scratch_t* scratch = ScratchFor(db_->stream_db_, db_->stream_serial_);
  if (!scratch) return false;
  std::pair<std::vector<unsigned>*, std::vector<char>*> ctx{&hits_, &seen_};
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(len, 1u << 30));
    if (hs_scan_stream(stream_, p, chunk, 0, scratch, OnStreamMatch, &ctx) != HS_SUCCESS) return false;
    p += chunk;
    len -= chunk;
  }
  return true;
}

std::vector<unsigned> SignatureDb::Stream::Finish() {
  if (stream_) {
    hs_scratch_t* scratch = ScratchFor(db_->stream_db_, db_->stream_serial_);
    std::pair<std::vector<unsigned>*, std::vector<char>*> ctx{&hits_, &seen_};
    hs_close_stream(stream_, scratch, scratch ? OnStreamMatch : nullptr, &ctx);
    stream_ = nullptr;
  }
  std::sort(hits_.begin(), hits_.end());
  return hits_;
}

namespace {
struct RangeCtx {
  const std::vector<char>* wanted;
  std::vector<std::pair<size_t, size_t>>* ranges;
};
int OnBlockMatch(unsigned id, unsigned long long from, unsigned long long to, unsigned, void* c) {
  auto* ctx = static_cast<RangeCtx*>(c);
  if (id < ctx->wanted->size() && (*ctx->wanted)[id]) ctx->ranges->emplace_back(from, to);
  return 0;
}
}  // namespace

bool SignatureDb::Matches(const std::string& data, const std::vector<unsigned>& wanted,
                          std::vector<std::pair<size_t, size_t>>* ranges) const {
  ranges->clear();
  if (sigs_.empty() || wanted.empty()) return true;
  std::call_once(block_once_, [this] {
    std::string ignored;
    block_db_ = Compile(sigs_, HS_FLAG_SOM_LEFTMOST, HS_MODE_BLOCK, &ignored);
  });
  if (!block_db_ || data.size() > 0xffffffffu) return false;
  hs_scratch_t* scratch = ScratchFor(block_db_, block_serial_);
  if (!scratch) return false;
  std::vector<char> want(sigs_.size(), 0);
  for (unsigned id : wanted)
    if (id < want.size()) want[id] = 1;
  RangeCtx ctx{&want, ranges};
  return hs_scan(block_db_, data.data(), static_cast<unsigned>(data.size()), 0, scratch, OnBlockMatch, &ctx) ==
         HS_SUCCESS;
}

}  // namespace brenx
