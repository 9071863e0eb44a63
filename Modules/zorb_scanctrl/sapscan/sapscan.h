// Entry points of the active-content script scanner. Each scan reads the file
// only through the engine I/O plug-in record (from offset 0) and returns a
// verdict: a positive token of the scanner that found active content,
// SAPSCAN_VERDICT_UNREAD when it found none but left content unread, 0 when
// none was found or the scan could not start.
//
// sapscan_scan_init builds every table the scanners read and must run before
// any scan; sapscan_scan_fini releases them after the last. Between the two
// any number of scans may run at once in different threads.
#pragma once

#include <stdint.h>

#include "bt_text.h"
#include "zorb_vsio.h"

#ifdef __cplusplus
extern "C" {
#endif

// The verdict of a scan that found no active content but could not read all
// of it (a reading it needed got no room): never clean, never a keyword code.
#define SAPSCAN_VERDICT_UNREAD 9

BT_EXPORT void sapscan_scan_init(void);
BT_EXPORT void sapscan_scan_fini(void);

// 1 or 2 for a UTF-16LE or UTF-16BE byte-order mark, else 0. *mode gets the
// unit mode to scan in: the mark's, 0 for a UTF-8 mark, else what the zero
// bytes of the first 128 bytes suggest. I/O failures give 0 with mode 0.
BT_EXPORT int sapscan_get_encoding(const VSIOPlugIn* io, int* mode);

// max_len 0 reads the whole file; mode is the scan argument (unit mode).
// The text read as a tolerant browser reads HTML: the keyword code of the
// script, applet, object or embed element, event handler, script URI, CSS
// expression or server script found, else 0.
BT_EXPORT int32_t sapscan_scan_text(const VSIOPlugIn* io, const char* name, uint32_t max_len, int32_t mode);
BT_EXPORT int32_t sapscan_scan_bin(const VSIOPlugIn* io, const char* name, uint32_t max_len, int32_t mode);
// 1 when a PDF JavaScript action is found.
BT_EXPORT int32_t sapscan_scan_pdf(const VSIOPlugIn* io, const char* name, uint32_t max_len, int32_t mode);
// 1 when a ZIP local-file signature ("PK" 3 4) is found: a GIF that is also
// an archive.
BT_EXPORT int32_t sapscan_scan_gifar(const VSIOPlugIn* io, const char* name, uint32_t max_len, int32_t mode);

// 1 when the file starts with a GIF signature ("GIF87a" or "GIF89a"); reads
// no more than those six bytes. arg is the scan argument (unit mode).
BT_EXPORT int32_t sapscan_scan_gifar_jar(const VSIOPlugIn* io, const char* name, int32_t arg);
// Corrects the engine's data type and subtype in place by the file's content
// and its extension (without the dot; may be NULL). Always 0; I/O failures
// leave the content unjudged but the extension rules still apply.
BT_EXPORT int sapscan_check_dtype(const VSIOPlugIn* io, const char* ext, int32_t* type, int32_t* subtype);

// Start and stop of the script scanner with the scan control module.
BT_EXPORT void am_engine_sap_init(void);
BT_EXPORT void am_engine_sap_fini(void);

#ifdef __cplusplus
}
#endif
