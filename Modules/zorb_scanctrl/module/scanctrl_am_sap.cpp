// The script scanner in the scan path: its correction of the data type, and
// the active-content scan that picks a scanner by data type and turns a
// verdict into a named detection on the scan result.
#include "sapscan.h"
#include "scanctrl_scan.h"

namespace {

constexpr uint32_t kActiveContentType = 8;
constexpr int32_t kExternalXslVerdict = 11;
// Only the head of a file of any other type is looked at.
constexpr uint32_t kOtherTypeBytes = 1024;

enum : int32_t { kText = 18, kHtml = 28, kJpeg = 4002, kJar = 4049, kGif = 6005, kPdf = 6015, kOwn = -1 };

bool IsTextOrHtml(int32_t type, int32_t subtype) {
  if (type == kText || type == kHtml) return true;
  if (type != kOwn) return false;
  switch (subtype) {
    case 10:  // text/xml
    case 12:  // image/svg+xml
    case 13:  // text/xsl
    case 15:  // application/xhtml+xml
    case 16:  // text/csv
    case 17:  // application/hta
      return true;
    default:
      return false;
  }
}

void Detect(zorb_scan_result* r, const char* name) {
  sctrl_scan_add_virus_info(r, nullptr, name, ZORB_SCAN_OUTCOME_ACTIVE_CONTENT, kActiveContentType);
  V(r).virus_found = ZORB_SCAN_OUTCOME_ACTIVE_CONTENT;
}

// Records the positive verdict of a scanner as the detection `name`. Content
// the scanner had to leave unread is no finding of script: whatever the type,
// it gets a name of its own and a line naming the file, so neither the agent
// nor the log passes it for script. False then: the caller logs no finding.
bool Detected(zorb_scan_result* r, int32_t verdict, const char* name) {
  if (verdict == SAPSCAN_VERDICT_UNREAD) {
    Detect(r, "OVK_ACTIVE_CONTENT_UNREAD");
    ZORB_LOG(4, "[SCAN/%X] content left unread by the script scanner: %s", V(r).scan_id,
             r->target_path ? r->target_path : "");
    return false;
  }
  Detect(r, name);
  return true;
}

void ScanText(zorb_ioplugin* plugin, const char* path, zorb_scan_result* r) {
  int guess = 0;
  const int mode = sapscan_get_encoding(plugin, &guess);
  int32_t verdict = sapscan_scan_text(plugin, path, 0, mode);
  // A UTF-16 page without a mark is read as 8-bit text first.
  if (verdict <= 0 && guess != mode) verdict = sapscan_scan_text(plugin, path, 0, guess);
  if (verdict <= 0) {
    ZORB_LOG(5, "am_engine_scanfile_local(): no active content in HTML\n");
    return;
  }
  if (Detected(r, verdict,
               verdict == kExternalXslVerdict ? "OVK_ACTIVE_CONTENT_EXTERNAL_XSL" : "OVK_ACTIVE_CONTENT_JAVASCRIPT_HTML"))
    ZORB_LOG(5, "am_engine_scanfile_local(): found active content in HTML = %d\n", int(verdict));
}

}  // namespace

extern "C" {

int sctrl_sap_check_dtype(zorb_ioplugin* plugin, const char* ext, int32_t* type, int32_t* subtype) {
  return sapscan_check_dtype(plugin, ext, type, subtype);
}

int am_engine_scan_active_content(VSCTYPE, zorb_ioplugin* plugin, zorb_scan_result* r) {
  const zorb_scan_verdict& v = V(r);
  const char* path = r->target_path;
  const int32_t type = v.dt_type;
  int32_t verdict = 0;
  if (IsTextOrHtml(type, v.dt_subtype)) {
    ScanText(plugin, path, r);
  } else if (type == kJpeg) {
    if ((verdict = sapscan_scan_bin(plugin, path, 0, 0)) > 0) {
      if (Detected(r, verdict, "OVK_ACTIVE_CONTENT_SCRIPT_JPEG"))
        ZORB_LOG(5, "am_engine_scanfile_local(): found active content in JPEG = %d\n", int(verdict));
    }
  } else if (type == kJar) {
    if ((verdict = sapscan_scan_gifar_jar(plugin, path, 0)) > 0) {
      if (Detected(r, verdict, "OVK_ACTIVE_CONTENT_GIFAR"))
        ZORB_LOG(5, "am_engine_scanfile_local(): found active content gifar in JAR = %d\n", int(verdict));
    } else if ((verdict = sapscan_scan_bin(plugin, path, 0, 0)) > 0) {
      if (Detected(r, verdict, "OVK_ACTIVE_CONTENT_SCRIPT_GIF"))
        ZORB_LOG(5, "am_engine_scanfile_local(): found active content in JAR = %d\n", int(verdict));
    }
  } else if (type == kGif) {
    if ((verdict = sapscan_scan_gifar(plugin, path, 0, 0)) > 0) {
      if (Detected(r, verdict, "OVK_ACTIVE_CONTENT_GIFAR"))
        ZORB_LOG(5, "am_engine_scanfile_local(): found active content gifar in GIF = %d\n", int(verdict));
    } else if ((verdict = sapscan_scan_bin(plugin, path, 0, 0)) > 0) {
      if (Detected(r, verdict, "OVK_ACTIVE_CONTENT_SCRIPT_GIF"))
        ZORB_LOG(5, "am_engine_scanfile_local(): found active content in GIF = %d\n", int(verdict));
    }
  } else if (type == kPdf) {
    if ((verdict = sapscan_scan_pdf(plugin, path, 0, 0)) > 0) {
      if (Detected(r, verdict, "OVK_ACTIVE_CONTENT_SCRIPT_PDF"))
        ZORB_LOG(5, "am_engine_scanfile_local(): found active content in PDF\n");
    }
  } else if (type == kOwn && v.dt_subtype == 1) {
    // A file re-classified as JavaScript is reported without being read.
    Detect(r, "OVK_ACTIVE_CONTENT_JAVASCRIPT_FILE");
    ZORB_LOG(5, "am_engine_scanfile_local(): found javascript(.js))\n");
  } else if ((verdict = sapscan_scan_bin(plugin, path, kOtherTypeBytes, 0)) > 0) {
    if (Detected(r, verdict, "OVK_ACTIVE_CONTENT_SCRIPT"))
      ZORB_LOG(5, "am_engine_scan_active_content(): found active content = %d\n", int(verdict));
  }
  return 0;
}

}  // extern "C"
