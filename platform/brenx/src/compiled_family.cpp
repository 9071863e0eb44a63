#include "compiled_family.h"

#include "db_cache.h"

namespace brenx {
namespace {

hs_database_t* Compile(const std::vector<Signature>& sigs, unsigned extra_flags, unsigned mode, std::string* error) {
  std::vector<const char*> exprs;
  std::vector<unsigned> flags, ids;
  for (size_t i = 0; i < sigs.size(); ++i) {
    exprs.push_back(sigs[i].regex.c_str());
    flags.push_back(HS_FLAG_DOTALL | extra_flags);
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()), mode, nullptr,
                       &db, &err) != HS_SUCCESS) {
    if (error) {
      *error = err && err->message ? err->message : "compile failed";
      if (err && err->expression >= 0 && static_cast<size_t>(err->expression) < sigs.size())
        *error += " (" + sigs[err->expression].name + ")";
    }
    hs_free_compile_error(err);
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

hs_database_t* Deserialize(const std::string& bytes) {
  hs_database_t* db = nullptr;
  return hs_deserialize_database(bytes.data(), bytes.size(), &db) == HS_SUCCESS ? db : nullptr;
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
    CachedBlobs blobs;
    if (ReadCacheEntry(cache_dir, family, key, &blobs)) {
      out->stream_ = Deserialize(blobs.stream);
      out->block_ = Deserialize(blobs.block);
      if (out->stream_ && out->block_) {
        out->from_cache_ = true;
        return out;
      }
      // An entry Hyperscan will not take back is compiled anew and replaced.
      hs_free_database(out->stream_);
      hs_free_database(out->block_);
      out->stream_ = out->block_ = nullptr;
    }
  }
  out->stream_ = Compile(sigs, HS_FLAG_SINGLEMATCH, HS_MODE_STREAM, error);
  if (!out->stream_) return nullptr;
  out->block_ = Compile(sigs, 0, HS_MODE_BLOCK, error);
  if (!out->block_) return nullptr;
  if (!cache_dir.empty()) {
    CachedBlobs blobs;
    if (Serialize(out->stream_, &blobs.stream) && Serialize(out->block_, &blobs.block))
      WriteCacheEntry(cache_dir, family, key, blobs);
  }
  return out;
}

bool CompiledFamily::Compiles(const std::vector<Signature>& sigs, const std::string& cache_dir,
                              const std::string& family, std::string* error) {
  CachedBlobs blobs;
  if (!sigs.empty() && !cache_dir.empty() && ReadCacheEntry(cache_dir, family, CompileKey(sigs), &blobs)) return true;
  return Build(sigs, cache_dir, family, error) != nullptr;
}

CompiledFamily::~CompiledFamily() {
  hs_free_database(stream_);
  hs_free_database(block_);
}

}  // namespace brenx
