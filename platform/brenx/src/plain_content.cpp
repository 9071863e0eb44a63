#include "plain_content.h"

#include <algorithm>
#include <cstdint>

#include "archive.h"
#include "data_type.h"

namespace brenx {
namespace {

// Archive formats whose headers are text: whole-text content may still be one.
constexpr std::string_view kTextArchiveMagics[] = {
    "!<arch>\n",  // ar
    "070707",     // cpio, portable ASCII
    "070701",     // cpio, new ASCII
    "070702",     // cpio, new ASCII with checksums
};

bool StartsWithArchiveHeader(std::string_view data) {
  for (std::string_view magic : kTextArchiveMagics)
    if (data.substr(0, magic.size()) == magic) return true;
  return data.size() >= 512 && IsTarHeader(reinterpret_cast<const uint8_t*>(data.data()));
}

bool EndsWithZip(std::string_view data) {
  const size_t tail = std::min(data.size(), kZipEndSearchBytes);
  return FindZipEndRecord(data.substr(data.size() - tail)) != std::string_view::npos;
}

}  // namespace

bool IsPlainContent(std::string_view data) {
  return IsTextType(DetectDataType(data)) && LooksLikeText(data) && !StartsWithArchiveHeader(data) &&
         !EndsWithZip(data);
}

}  // namespace brenx
