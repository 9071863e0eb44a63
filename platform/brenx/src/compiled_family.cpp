#include "compiled_family.h"

#include <sys/mman.h>

#include <map>
#include <mutex>

#include "db_cache.h"

namespace brenx {
namespace {

// A signature of concrete bytes only, as the literal itself; false when it
// has wildcards or gaps.
bool AsLiteral(const Signature& sig, std::string* out) {
  out->clear();
  for (const auto& p : sig.pieces) {
    if (p.value < 0) return false;
    out->push_back(static_cast<char>(p.value));
  }
  return !out->empty();
}

void SetError(const std::vector<Signature>& sigs, hs_compile_error_t* err, std::string* error) {
  if (error) {
    *error = err && err->message ? err->message : "compile failed";
    if (err && err->expression >= 0 && static_cast<size_t>(err->expression) < sigs.size())
      *error += " (" + sigs[err->expression].name + ")";
  }
  hs_free_compile_error(err);
}

// A family of literals only goes through Hyperscan's literal compiler, which
// skips the expression parser and graph building: the same matches for a
// fraction of the compile time.
hs_database_t* Compile(const std::vector<Signature>& sigs, unsigned extra_flags, unsigned mode, std::string* error) {
  std::vector<std::string> literals(sigs.size());
  bool all_literal = true;
  for (size_t i = 0; i < sigs.size() && all_literal; ++i) all_literal = AsLiteral(sigs[i], &literals[i]);
  std::vector<const char*> exprs;
  std::vector<size_t> lens;
  std::vector<unsigned> flags, ids;
  for (size_t i = 0; i < sigs.size(); ++i) {
    exprs.push_back(all_literal ? literals[i].data() : sigs[i].regex.c_str());
    lens.push_back(literals[i].size());
    flags.push_back((all_literal ? 0 : HS_FLAG_DOTALL) | extra_flags);
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  hs_error_t rc = all_literal ? hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(),
                                                     static_cast<unsigned>(exprs.size()), mode, nullptr, &db, &err)
                              : hs_compile_multi(exprs.data(), flags.data(), ids.data(),
                                                 static_cast<unsigned>(exprs.size()), mode, nullptr, &db, &err);
  if (rc != HS_SUCCESS) {
    SetError(sigs, err, error);
    return nullptr;
  }
  return db;
}

bool Serialize(const hs_database_t* db, std::string* out) {
  char* bytes = nullptr;
  size_t len = 0;
  if (hs_serialize_database(db, &bytes, &len) != HS_SUCCESS) return false;
  out->assign(bytes, len);
  free(bytes);
  return true;
}

// Into memory mapped with its pages populated at once: page by page, the
// first touches of a few megabytes cost more than the read itself.
bool Deserialize(std::string_view bytes, hs_database_t** db, size_t* mapped) {
  size_t size = 0;
  if (hs_serialized_database_size(bytes.data(), bytes.size(), &size) != HS_SUCCESS || size == 0) return false;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mem == MAP_FAILED) return false;
  auto* at = static_cast<hs_database_t*>(mem);
  if (hs_deserialize_database_at(bytes.data(), bytes.size(), at) != HS_SUCCESS) {
    munmap(mem, size);
    return false;
  }
  *db = at;
  *mapped = size;
  return true;
}

}  // namespace

std::shared_ptr<const CompiledFamily> CompiledFamily::Build(const std::vector<Signature>& sigs,
                                                            const std::string& cache_dir, const std::string& family,
                                                            std::string* error) {
  std::shared_ptr<CompiledFamily> out(new CompiledFamily());
  out->count_ = sigs.size();
  if (sigs.empty()) return out;
  CacheKey key{};
  if (!cache_dir.empty()) {
    key = CompileKey(sigs);
    CacheEntry entry;
    if (ReadCacheEntry(cache_dir, family, key, &entry)) {
      if (Deserialize(entry.stream, &out->stream_.db, &out->stream_.mapped) &&
          Deserialize(entry.block, &out->block_.db, &out->block_.mapped)) {
        out->from_cache_ = true;
        return out;
      }
      // An entry Hyperscan will not take back is compiled anew and replaced.
      out->stream_.Free();
      out->block_.Free();
    }
  }
  out->stream_.db = Compile(sigs, HS_FLAG_SINGLEMATCH, HS_MODE_STREAM, error);
  if (!out->stream_.db) return nullptr;
  out->block_.db = Compile(sigs, 0, HS_MODE_BLOCK, error);
  if (!out->block_.db) return nullptr;
  if (!cache_dir.empty()) {
    CachedBlobs blobs;
    if (Serialize(out->stream_.db, &blobs.stream) && Serialize(out->block_.db, &blobs.block))
      WriteCacheEntry(cache_dir, family, key, blobs);
  }
  return out;
}

bool CompiledFamily::Compiles(const std::vector<Signature>& sigs, const std::string& cache_dir,
                              const std::string& family, std::string* error) {
  if (sigs.empty()) return true;
  // Answers already found in this process, so that choosing the newest file
  // twice (with and without loading it) compiles it once even where no cache
  // entry can be kept. Bounded: forgotten all at once when full.
  static std::mutex mu;
  static std::map<CacheKey, std::string> known;  // key -> "" compiles, else the reason it does not
  const CacheKey key = CompileKey(sigs);
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = known.find(key);
    if (it != known.end()) {
      if (error && !it->second.empty()) *error = it->second;
      return it->second.empty();
    }
  }
  CacheEntry entry;
  std::string why;
  bool ok = (!cache_dir.empty() && ReadCacheEntry(cache_dir, family, key, &entry)) ||
            Build(sigs, cache_dir, family, &why) != nullptr;
  if (!ok && why.empty()) why = "compile failed";
  std::lock_guard<std::mutex> lock(mu);
  if (known.size() >= 64) known.clear();
  known.emplace(key, ok ? std::string() : why);
  if (error && !ok) *error = why;
  return ok;
}

void CompiledFamily::Db::Free() {
  if (db && mapped)
    munmap(db, mapped);
  else
    hs_free_database(db);
  db = nullptr;
  mapped = 0;
}

CompiledFamily::~CompiledFamily() {
  stream_.Free();
  block_.Free();
}

}  // namespace brenx
