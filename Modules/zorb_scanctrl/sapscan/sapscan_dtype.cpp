// Corrects the scan engine's data type of a file before the scan control
// module decides what to scan: binary signatures and byte-order marks in the
// first 128 bytes, then the text-file check, then script, batch and SWIFT
// checks over the first 4096 bytes, then the extension.
#include <stdio.h>
#include <strings.h>

#include "sapscan.h"
#include "sapscan_io.h"
#include "sapscan_tables.h"
#include "sapscan_type_scanners.h"
#include "zorb_log.h"

namespace {

constexpr uint32_t kHeadBytes = 128;
constexpr uint32_t kScanBytes = 4096;
constexpr uint32_t kGifSignatureBytes = 6;  // "GIF87a"

// Engine data types and the scanner's own subtypes (type -1).
constexpr int32_t kTypeText = 18, kTypeHtml = 28, kTypeCom = 5, kTypeUnknown = 117, kTypeUnknown2 = -2,
                  kTypeOwn = -1, kTypeZip = 4003;
enum Own : int32_t {
  kJavaScript = 1,
  kEcmaScript = 2,
  kSar = 4,
  kAlf = 5,
  kOtf = 6,
  kKep = 7,
  kSim = 8,
  kSapShortcut = 9,
  kXml = 10,
  kOctetStream = 11,
  kSvg = 12,
  kXsl = 13,
  kVbs = 14,
  kXhtml = 15,
  kCsv = 16,
  kHta = 17,
  kBatch = 18,
};
constexpr int32_t kSubHtml = 1, kSubNone = -1, kSubSilverlight = 3;

struct Dtype {
  int32_t* type;
  int32_t* sub;
  const char* ext;

  void Set(int32_t t, int32_t s) const {
    *type = t;
    *sub = s;
  }
  bool Ext(const char* name) const { return ext && strcasecmp(ext, name) == 0; }
  bool ScriptExt() const { return Ext("js") || Ext("es"); }
  bool Is(int32_t t, int32_t s) const { return *type == t && *sub == s; }
  // Text the engine typed as such, or what this check called a table.
  bool PlainText() const {
    return *type == kTypeText || (*type == kTypeHtml && *sub != kSubHtml) || Is(kTypeOwn, kCsv);
  }
};

// Signatures of the first bytes (binary formats and byte-order marks).
struct Head {
  uint32_t mark = 0;   // byte-order mark length
  int32_t mode = 0;    // unit mode of the mark, else 0
  int32_t guess = 0;   // the mark's mode, else what the zero bytes suggest
  int32_t own = 0;     // a binary format's subtype, else 0
};

Head MatchHead(const uint8_t* bytes, uint32_t count) {
  Head h;
  const bt_str* keyword = nullptr;
  const int rc = bt_gstrs_match(&bt_gstrs_file_type_tags, bytes, count, 1, &keyword);
  const int id = keyword ? keyword->id : 0;
  ZORB_LOG(5, "bt_gstrs_match(bt_gstrs_file_type_tags,1,%d) = %d,%d@0\n", int(count), rc, id);
  switch (id) {
    case 1: h.own = kSar; break;
    case 2: h.own = kKep; break;
    case 3: h.own = kSim; break;
    case 4: h.mark = 3; h.mode = 0; break;
    case 5: h.mark = 2; h.mode = 1; break;
    case 6: h.mark = 2; h.mode = 2; break;
    default: break;
  }
  h.guess = id >= 4 ? h.mode : sniff_encoding(bytes, count, 1);
  return h;
}

int32_t Scan(const VSIOPlugIn* io, int32_t mode, scan_scanner_fn scanner, uint32_t max_len = kScanBytes) {
  const int32_t verdict = scan_file(io, nullptr, max_len, mode, scanner);
  return verdict > 0 ? verdict : 0;
}

// By the incoming type: the text-file check. Returns its bits.
int32_t ClassifyText(const VSIOPlugIn* io, const Dtype& d, const Head& h) {
  const int32_t t = *d.type;
  int32_t r = 0;
  if ((t == kTypeText || t == kTypeHtml) && d.ScriptExt()) {
    // Named as a script: the extension decides.
  } else if (t == kTypeText || t == kTypeHtml || t == kTypeCom || t == kTypeUnknown || t == kTypeUnknown2 ||
             t == kTypeOwn) {
    int32_t lines = 0;
    r = check_text_file(io, h.mark, h.mode, h.guess, &lines);
    if (r & SAPSCAN_TEXT_XHTML)
      d.Set(kTypeOwn, kXhtml);
    else if (r & SAPSCAN_TEXT_XSL)
      d.Set(kTypeOwn, kXsl);
    else if (r & SAPSCAN_TEXT_SVG)
      d.Set(kTypeOwn, kSvg);
    else if (r & SAPSCAN_TEXT_XML)
      d.Set(kTypeOwn, kXml);
    else if (r & SAPSCAN_TEXT_HTA)
      d.Set(kTypeOwn, kHta);
    else if (r & SAPSCAN_TEXT_HTML)
      d.Set(kTypeHtml, kSubHtml);
    else if (r != 0 && !d.Is(kTypeHtml, kSubHtml))
      (r & SAPSCAN_TEXT_TABLE) && (lines > 1 || d.Ext("csv")) ? d.Set(kTypeOwn, kCsv) : d.Set(kTypeHtml, kSubNone);
    else if (r == 0 && (t == kTypeText || t == kTypeHtml || d.Is(kTypeOwn, kCsv)) && !d.ScriptExt())
      d.Set(kTypeOwn, kOctetStream);
  }
  if (*d.type == kTypeCom && !d.Ext("com")) d.Set(kTypeOwn, kOctetStream);
  return r;
}

// By the type now held: script, batch or SWIFT content.
void ClassifyContent(const VSIOPlugIn* io, const Dtype& d, int32_t mode) {
  const int32_t t = *d.type;
  if (d.Is(kTypeHtml, kSubHtml)) return;
  if (d.PlainText()) {
    if (d.ScriptExt()) return;
    ZORB_LOG(5, "[SCAN] re-classify text file (encoding=%d) doing: vsd_type(%d.%d)\n", int(mode), int(*d.type),
             int(*d.sub));
    const int32_t script = Scan(io, mode, scan_text_buf_for_script);
    if (script & SAPSCAN_SCRIPT_JS)
      d.Set(kTypeOwn, kJavaScript);
    else if (script & SAPSCAN_SCRIPT_VBS)
      d.Set(kTypeOwn, kVbs);
    else if (Scan(io, mode, scan_text_buf_for_batch) & SAPSCAN_BATCH)
      d.Set(kTypeOwn, kBatch);
    ZORB_LOG(5, "[SCAN] re-classify text file done: vsd_type(%d.%d)\n", int(*d.type), int(*d.sub));
    return;
  }
  if ((t == kTypeCom || t == kTypeUnknown || t == kTypeUnknown2 || t == kTypeOwn) && d.Ext("txt")) {
    ZORB_LOG(5, "[SCAN] re-classify file (encoding=%d) doing: vsd_type(%d.%d)\n", int(mode), int(*d.type),
             int(*d.sub));
    if (Scan(io, mode, scan_swift) & SAPSCAN_SWIFT) {
      d.Set(kTypeHtml, kSubNone);
    } else {
      ZORB_LOG(5, "[SCAN] re-classify file for SWIFT MT940 (encoding=%d) doing: vsd_type(%d.%d)\n", int(mode),
               int(*d.type), int(*d.sub));
      if (Scan(io, mode, scan_text_buf_for_swift_mt940) & SAPSCAN_SWIFT) d.Set(kTypeHtml, kSubNone);
      ZORB_LOG(5, "[SCAN] re-classify file for SWIFT MT940 (encoding=%d) done: vsd_type(%d.%d)\n", int(mode),
               int(*d.type), int(*d.sub));
    }
    ZORB_LOG(5, "[SCAN] re-classify file done: vsd_type(%d.%d)\n", int(*d.type), int(*d.sub));
  }
}

void ApplyExtension(const Dtype& d) {
  if (!d.ext) return;
  if (*d.type == kTypeText || *d.type == kTypeHtml || d.Is(kTypeOwn, kCsv)) {
    if (d.Ext("js")) d.Set(kTypeOwn, kJavaScript);
    else if (d.Ext("es")) d.Set(kTypeOwn, kEcmaScript);
  }
  if (d.PlainText()) {
    if (d.Ext("alf")) d.Set(kTypeOwn, kAlf);
    else if (d.Ext("otf")) d.Set(kTypeOwn, kOtf);
    else if (d.Ext("sap") || d.Ext("sapc")) d.Set(kTypeOwn, kSapShortcut);
  }
  if (*d.type == kTypeZip && d.Ext("xap")) *d.sub = kSubSilverlight;
}

// The first bytes, or false after the failure's log line.
bool ReadHead(const VSIOPlugIn* io, uint8_t* head, uint32_t* count) {
  int32_t pos = -1;
  const int32_t seek_rc = sapscan::Seek(io, 0, SEEK_SET, &pos);
  if (seek_rc != 0 || pos != 0) {
    ZORB_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", int(pos), int(seek_rc));
    return false;
  }
  bool eof = false;
  const int32_t read_rc = sapscan::ReadFully(io, head, kHeadBytes, count, &eof);
  if (read_rc != 0) {
    ZORB_LOG(3, "ioplugin->cf_Read() failed: %d\n", int(read_rc));
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int sapscan_check_dtype(const VSIOPlugIn* io, const char* ext, int32_t* type, int32_t* subtype) {
  if (!type || !subtype) return 0;
  const Dtype d{type, subtype, ext};
  uint8_t head[kHeadBytes];
  uint32_t count = 0;
  if (ReadHead(io, head, &count)) {
    const Head h = MatchHead(head, count);
    if (h.own != 0) {
      d.Set(kTypeOwn, h.own);
    } else {
      ZORB_LOG(5, "[SCAN] re-classify(%d,%d) doing: vsd_type(%d.%d)\n", int(h.mode), int(h.guess), int(*type),
               int(*subtype));
      const int32_t bits = ClassifyText(io, d, h);
      ZORB_LOG(5, "[SCAN] re-classify(%d) done: vsd_type(%d.%d) matched =%d\n", int(h.mode), int(*type),
               int(*subtype), int(bits));
      ClassifyContent(io, d, h.mode);
    }
    ZORB_LOG(5, "check_dtype() done: dt_type(%d,%d)\n", int(*type), int(*subtype));
  }
  ApplyExtension(d);
  return 0;
}

int32_t sapscan_scan_gifar_jar(const VSIOPlugIn* io, const char* name, int32_t arg) {
  // Only the signature's bytes are read, whatever the file's size.
  const int32_t verdict = scan_file(io, name, kGifSignatureBytes, arg, scan_gifar_jar);
  return verdict > 0 ? verdict : 0;
}

}  // extern "C"
