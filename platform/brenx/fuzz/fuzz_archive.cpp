// Tar and ZIP readers, extraction and rewriting on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto res = brenx::MemoryResource(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
  for (int zip = 0; zip < 2; ++zip) {
    brenx::ArchiveListing l;
    // Pass 0 reads the bytes as tar and pass 1 as ZIP; a listing error skips that pass.
    int rc = zip ? brenx::ListZip(*res, &l) : brenx::ListTar(*res, &l);
    if (rc) continue;
    std::vector<brenx::EntryChange> changes;
    brenx::ExtractLimits limits{1u << 20, 200};
    uint64_t left = 64u << 20;
    brenx::WorkPlace place;
    place.temp_dir = "/tmp";
    place.extract_left = &left;
    // At most 32 entries: indexes 0, 3 and 6 stay, 1, 4 and 7 are deleted, and 2, 5 and 8 are
    // replaced by the bytes "replaced".
    for (size_t i = 0; i < l.size() && i < 32; ++i) {
      brenx::HeldBytes bytes;
      // This runs before the skip, so every listed ZIP member among the first 32 is extracted,
      // each with the same limits and place.
      if (zip) brenx::ExtractZipMember(*res, l[i], limits, place, &bytes);
      if (i % 3 == 0) continue;
      brenx::EntryChange& c = changes.emplace_back();
      c.index = i;
      c.fate.what = i % 3 == 1 ? brenx::EntryFate::kDelete : brenx::EntryFate::kReplace;
      if (i % 3 == 2) {
        c.fate.bytes.mem = "replaced";
        c.fate.bytes.size = c.fate.bytes.mem.size();
      }
    }
    brenx::HeldBytes out;
    // The rewrite also runs when changes is empty, as with a one-entry listing.
    brenx::RewriteArchive(*res, l, changes, place, &out);
  }
  return 0;
}
