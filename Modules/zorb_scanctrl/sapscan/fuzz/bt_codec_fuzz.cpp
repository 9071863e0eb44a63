// Runs every stream decoder and encoder over arbitrary input with a small,
// arbitrary output room: none may read or write out of bounds or report more
// than it was given.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t mode = data[0] % 3;
  const uint32_t flags = data[1];
  const uint32_t room = data[2] % 64;
  data += 3;
  size -= 3;
  bt_decode_init();
  // Exactly sized buffers so the address sanitizer sees any overrun.
  std::vector<uint8_t> in(data, data + size);
  std::vector<uint8_t> out(room);
  const uint32_t length = uint32_t(in.size());

  auto check = [&](uint32_t used, uint32_t written) {
    if (used > length || written > room) abort();
  };
  uint32_t len = room;
  check(bt_html_decode(in.data(), length, out.data(), &len, mode, flags), len);
  len = room;
  check(bt_html_encode(in.data(), length, out.data(), &len, mode, flags), len);
  len = room;
  check(bt_base64_decode(in.data(), length, out.data(), &len, mode, flags), len);
  len = room;
  check(bt_base64_encode(in.data(), length, out.data(), &len, flags & 1), len);
  len = room;
  check(bt_url_decode(in.data(), length, out.data(), &len, mode), len);
  uint32_t state = flags & 3;
  len = room;
  check(bt_utf7_decode(in.data(), length, out.data(), &len, mode, &state), len);
  len = room;
  check(bt_utf7_encode(in.data(), length, out.data(), &len, mode, flags), len);
  len = room;
  check(bt_convert(in.data(), length, mode, out.data(), &len, flags % 3), len);
  bt_html_decode_get_type(in.data(), length, mode);

  // Keywords built from the input must match themselves.
  bt_str keyword;
  const uint32_t kw_length = length > 255 ? 255 : length;
  if (bt_str_init(&keyword, reinterpret_cast<const char*>(in.data()), kw_length, flags & 0x38) == 0) {
    int matched = 0;
    std::vector<uint8_t> copy(keyword.text, keyword.text + keyword.size);
    bt_str_match(&keyword, copy.data(), uint32_t(copy.size()), &matched);
    if (!matched) abort();
    bt_str_search(&keyword, in.data(), length, mode, &matched);
    bt_str_fini(&keyword);
  }
  return 0;
}
