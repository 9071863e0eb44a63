// Entry points that run one scanner over a file, and the byte-order-mark test.
#include <stdio.h>
#include <string.h>

#include "sapscan.h"
#include "sapscan_ctx.h"
#include "sapscan_html.h"
#include "sapscan_io.h"
#include "sapscan_scanners.h"

namespace {

constexpr uint32_t kEncodingBytes = 128;

// Up to 128 bytes from offset 0; a short read is followed by further reads
// until the end, and a failing read keeps what came before it. -1 when
// seeking fails or nothing was read.
int ReadHead(const VSIOPlugIn* io, uint8_t* head, uint32_t* count) {
  *count = 0;
  int32_t pos = -1;
  if (!io || !io->cf_Read || sapscan::Seek(io, 0, SEEK_SET, &pos) != 0 || pos != 0) return -1;
  bool eof = false;
  sapscan::ReadFully(io, head, kEncodingBytes, count, &eof);
  return *count == 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int sapscan_get_encoding(const VSIOPlugIn* io, int* mode) {
  uint8_t head[kEncodingBytes];
  uint32_t count = 0;
  *mode = 0;
  if (ReadHead(io, head, &count) != 0) return 0;
  if (count > 2 && memcmp(head, "\xEF\xBB\xBF", 3) == 0) return 0;
  if (count >= 2 && head[0] == 0xFF && head[1] == 0xFE) return *mode = 1;
  if (count >= 2 && head[0] == 0xFE && head[1] == 0xFF) return *mode = 2;
  *mode = sniff_encoding(head, count, 1);
  return 0;
}

int32_t sapscan_scan_text(const VSIOPlugIn* io, const char* name, uint32_t max_len, int32_t mode) {
  return scan_file(io, name, max_len, mode, scan_text_buf_for_active_content);
}

int32_t sapscan_scan_bin(const VSIOPlugIn* io, const char* name, uint32_t max_len, int32_t mode) {
  return scan_file(io, name, max_len, mode, scan_bin_buf_for_active_content);
}

int32_t sapscan_scan_pdf(const VSIOPlugIn* io, const char* name, uint32_t max_len, int32_t mode) {
  return scan_file(io, name, max_len, mode, scan_pdf_data);
}

int32_t sapscan_scan_gifar(const VSIOPlugIn* io, const char* name, uint32_t max_len, int32_t mode) {
  return scan_file(io, name, max_len, mode, scan_gifar);
}

}  // extern "C"
