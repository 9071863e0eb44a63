// Pattern file parser on arbitrary bytes; a parse that succeeds must also
// compile (or be refused) without harm, and find the bytes a clean would cut
// in the input itself. The same bytes are also read as a cache entry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "db_cache.h"
#include "pattern_file.h"
#include "signature_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Half the inputs get a valid checksum so the parser's later stages run.
  if (size && data[0] & 1) text += brenx::PatternChecksumLine(text);
  brenx::PatternFile pf;
  std::string why;
  if (brenx::ParsePatternFile(text, &pf, &why) == 0 && pf.signatures.size() < 64) {
    std::vector<brenx::LoadedSignature> sigs;
    for (auto& s : pf.signatures) sigs.push_back({s, pf.family, false});
    auto db = brenx::SignatureDb::Build({}, std::move(sigs), &why);
    if (db) {
      brenx::SignatureDb::Stream st(db.get());
      st.Feed(text.data(), text.size());
      std::vector<unsigned> hits = st.Finish();
      std::vector<std::pair<size_t, size_t>> ranges;
      db->Matches(text, hits, &ranges);
    }
  }
  std::string family;
  uint32_t version;
  brenx::ParsePatternHeader(text, &family, &version);
  std::string_view stream, block;
  std::string image(reinterpret_cast<const char*>(data), size);
  brenx::DecodeCacheEntry(image.data(), image.size(), brenx::CacheKey{}, &stream, &block);
  return 0;
}
