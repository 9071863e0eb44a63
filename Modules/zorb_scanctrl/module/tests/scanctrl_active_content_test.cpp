// The script scanner's glue in the scan path, called as the engine scan
// calls it: the data type from the engine stand-in corrected by the script
// scanner (request flag 0x80), then the active-content scan by data type
// (flag 0x4) with at most one named detection and outcome 12.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sapscan.h"
#include "scanctrl_scan.h"
#include "test_io.h"
#include "zorb_dispatch.h"

namespace {

// Runs am_engine_sap_init once before any test in the binary and am_engine_sap_fini after the
// last; gtest takes ownership of the object registered below.
class ScriptScannerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { am_engine_sap_init(); }
  void TearDown() override { am_engine_sap_fini(); }
};
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new ScriptScannerEnvironment);

struct Result {
  zorb_scan_result* r;
  // Path and extension are strdup'd into the result, so they live as long as it does and go with
  // zorb_event_free_scan_result; a null ext leaves file_ext unset.
  explicit Result(const char* path, const char* ext) : r(zorb_event_new_scan_result()) {
    r->target_path = strdup(path);
    if (ext) r->file_ext = strdup(ext);
  }
  ~Result() { zorb_event_free_scan_result(r); }
  // Follows virus_head along next, in list order, so comparing against a one-element vector checks
  // that exactly one detection was added.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const zorb_scan_virus_info* v = r->virus_head; v; v = v->next) names.push_back(v->name);
    return names;
  }
};

// type and subtype are written into dt_type and dt_subtype before the scan, standing in for what
// the type check would have set.
struct ActiveRow {
  const char* why;
  int32_t type, subtype;
  std::string content;
  const char* name;  // nullptr: no detection
};

const std::string kGif = "GIF89a\x01\x00\x01\x00";

// Conditional comments that never close: more readings than a scan may hold.
std::string UnreadContent() {
  std::string content;
  for (int i = 0; i < 70; ++i) content += "<!--[if IE]>x";
  return content;
}

// Strings holding NUL bytes are built with an explicit length (14 and 18); a plain literal would
// stop at the first NUL.
const ActiveRow kRows[] = {
    {"HTML with script", 28, 1, "<p><script>x()</script>", "OVK_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"plain HTML", 28, 1, "<p>hello</p>", nullptr},
    {"text with an event handler", 18, -1, "<img src=x onerror=f()>", "OVK_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"XML with a script URI", -1, 10, "<x><a href='javascript:f()'/></x>", "OVK_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"HTA with an object", -1, 17, "<object data=x>", "OVK_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"UTF-16LE page without a mark", 28, 1, std::string("<\0e\0m\0b\0e\0d\0>\0", 14),
     "OVK_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"UTF-16BE page with a mark", 28, 1, std::string("\xfe\xff\0<\0s\0c\0r\0i\0p\0t\0>", 18),
     "OVK_ACTIVE_CONTENT_JAVASCRIPT_HTML"},
    {"JPEG with script", 4002, -1, "\xff\xd8\xff\xe0 <script>", "OVK_ACTIVE_CONTENT_SCRIPT_JPEG"},
    {"JPEG", 4002, -1, "\xff\xd8\xff\xe0 plain", nullptr},
    {"GIF and archive", 6005, -1, kGif + "PK\x03\x04<script>", "OVK_ACTIVE_CONTENT_GIFAR"},
    {"GIF with script", 6005, -1, kGif + "<script>", "OVK_ACTIVE_CONTENT_SCRIPT_GIF"},
    {"GIF", 6005, -1, kGif + "plain", nullptr},
    {"Java archive that is a GIF", 4049, -1, kGif + "PK\x03\x04", "OVK_ACTIVE_CONTENT_GIFAR"},
    {"Java archive with script", 4049, -1, "PK\x03\x04<script>", "OVK_ACTIVE_CONTENT_SCRIPT_GIF"},
    {"PDF with JavaScript", 6015, -1, "%PDF-1.4\n<< /JS (app.alert(1)) >>", "OVK_ACTIVE_CONTENT_SCRIPT_PDF"},
    {"PDF", 6015, -1, "%PDF-1.4\n<< /Type /Page >>", nullptr},
    {"JavaScript file", -1, 1, "var a;", "OVK_ACTIVE_CONTENT_JAVASCRIPT_FILE"},
    {"other type with script in its head", 4003, -1, "PK\x03\x04 <script>", "OVK_ACTIVE_CONTENT_SCRIPT"},
    {"other type with script past its head", 4003, -1, "PK\x03\x04" + std::string(2000, ' ') + "<script>", nullptr},
    // Content left unread is named as such by every scanner that reads markup.
    {"HTML left unread", 28, 1, "<html>" + UnreadContent(), "OVK_ACTIVE_CONTENT_UNREAD"},
    {"JPEG left unread", 4002, -1, "\xff\xd8\xff\xe0 " + UnreadContent(), "OVK_ACTIVE_CONTENT_UNREAD"},
    {"other type left unread", 4003, -1, "PK\x03\x04 " + UnreadContent(), "OVK_ACTIVE_CONTENT_UNREAD"},
};

// Each row gets a fresh result and a fresh memory source, wrapped in a FaultIo with no faults so
// its reads are counted. The call must return 0 whether or not something is found; a detection
// shows up as one name, outcome 12 in both virus_found and reserved72, and major type 8.
TEST(ActiveContent, ScannerByDataTypeAndOneNamedDetection) {
  for (const ActiveRow& row : kRows) {
    Result res("/scan/file", nullptr);
    V(res.r).dt_type = row.type;
    V(res.r).dt_subtype = row.subtype;
    sapscan_test::MemoryIo memory(row.content);
    sapscan_test::FaultIo io(memory.plugin(), {});
    EXPECT_EQ(am_engine_scan_active_content(0, io.plugin(), res.r), 0) << row.why;
    if (row.name) {
      EXPECT_EQ(res.Names(), std::vector<std::string>{row.name}) << row.why;
      EXPECT_EQ(V(res.r).virus_found, 12) << row.why;
      EXPECT_EQ(res.r->virus_head->reserved72, 12) << row.why;
      EXPECT_EQ(res.r->virus_head->virus_major_type, 8) << row.why;
    } else {
      EXPECT_TRUE(res.Names().empty()) << row.why;
      EXPECT_EQ(V(res.r).virus_found, 0) << row.why;
    }
    // For type 4003 the highest count must stay at or below 1024, and the row with <script> 2004
    // bytes in finds nothing.
    if (row.type == 4003) {
      EXPECT_LE(io.counts().highest, 1024u) << row.why;
    }
    // The JavaScript-file pair (-1, 1) must be judged without a single read through the plug-in.
    if (row.type == -1 && row.subtype == 1) {
      EXPECT_EQ(io.counts().reads, 0u) << row.why;
    }
  }
}

struct TypeRow {
  const char* why;
  std::string content;
  const char* ext;
  uint32_t flags;
  // The values dt_type and dt_subtype must hold once am_engine_check_mime_type has run with the
  // row's flags.
  int32_t type, subtype;  // expected after the check
};

// Each row runs twice. With scan_flags 0x80 the type must match the row. A second result with no
// flags must not end with dt_type -1, which is what the JavaScript and batch rows expect with the
// flag, so that value can only come from the flag.
TEST(ActiveContent, CheckMimeTypeCorrectsTheEnginesTypeOnlyWithFlag0x80) {
  const std::string page = "<html><head><title>t</title></head><body><p>x</p></body></html>\n";
  const TypeRow rows[] = {
      {"JavaScript by its extension", "var a = 1;\nfunction f() {\n  return a;\n}\n", "js", 0x80, -1, 1},
      {"HTML page", page, "html", 0x80, 28, 1},
      {"batch file", "@echo off\r\nset A=1\r\n", "bat", 0x80, -1, 18},
  };
  for (const TypeRow& row : rows) {
    Result res("/scan/file", row.ext);
    V(res.r).scan_flags = row.flags;
    sapscan_test::MemoryIo memory(row.content);
    EXPECT_EQ(am_engine_check_mime_type(0, memory.plugin(), res.r), 0) << row.why;
    EXPECT_EQ(V(res.r).dt_type, row.type) << row.why;
    EXPECT_EQ(V(res.r).dt_subtype, row.subtype) << row.why;
    // Without the flag the engine's answer stands.
    Result plain("/scan/file", row.ext);
    // A new result and a new memory source, so nothing from the flagged pass carries over.
    sapscan_test::MemoryIo again(row.content);
    am_engine_check_mime_type(0, again.plugin(), plain.r);
    EXPECT_NE(V(plain.r).dt_type, -1) << row.why;
  }
}

// Both flags run both steps over one FaultIo. The read count is taken after the type check, and
// the active-content scan must add no reads yet still report the JavaScript-file detection with
// outcome 12.
TEST(ActiveContent, JavaScriptFileIsReportedWithoutBeingReadAgain) {
  Result res("/scan/a.js", "js");
  V(res.r).scan_flags = 0x80 | 0x4;
  sapscan_test::MemoryIo memory("var a = 1;\nfunction f() {\n}\n");
  sapscan_test::FaultIo io(memory.plugin(), {});
  am_engine_check_mime_type(0, io.plugin(), res.r);
  const uint32_t reads = io.counts().reads;
  am_engine_scan_active_content(0, io.plugin(), res.r);
  EXPECT_EQ(io.counts().reads, reads);
  EXPECT_EQ(res.Names(), std::vector<std::string>{"OVK_ACTIVE_CONTENT_JAVASCRIPT_FILE"});
  EXPECT_EQ(V(res.r).virus_found, 12);
}

}  // namespace
