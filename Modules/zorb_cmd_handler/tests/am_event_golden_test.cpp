// A detection reaches the agent as exactly the bytes it always did: each case
// below is sent to a listener of the test's own and its header and body are
// compared with the golden file of the case under golden/. The header's
// sequence number is stored as 0; through the daemon event, the record and
// detection times (the clock at conversion) are stored as "*".
//
// ZORB_WRITE_GOLDEN=1 writes the files instead of comparing (only to add a
// case: the files hold what the agent has always been sent).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "am_event.h"
#include "cmd_handler_event.h"
#include "cmd_ids.h"
#include "event_listener.h"
#include "scratch_dir.h"
#include "zorb_event.h"
#include "zorb_scan_records.h"

namespace fs = std::filesystem;

namespace {

// Golden files live beside the test sources, under the directory the build passes in as
// ZORB_CMD_HANDLER_TEST_DIR, not in the scratch directory.
const fs::path kGoldenDir = fs::path(ZORB_CMD_HANDLER_TEST_DIR) / "golden";

// Only the exact value "1" switches to writing; an unset variable or any other value means
// comparing.
bool Writing() {
  const char* v = getenv("ZORB_WRITE_GOLDEN");
  return v != nullptr && strcmp(v, "1") == 0;
}

// The header with its sequence number zeroed, then the body.
std::string Wire(const HeardEvent& e) {
  // The header is copied so the heard event stays as received. Its sequence number grows with each
  // send, so zeroing it keeps the golden bytes independent of how many events went before.
  WoxAmEvtHdr h = e.header;
  h.seq = 0;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + e.body;
}

// In writing mode the file is overwritten and nothing is checked. Otherwise a missing file fails
// the case, and the size is compared apart from the bytes so a length mismatch shows on its own
// line.
void CheckGolden(const std::string& name, const std::string& wire) {
  const fs::path file = kGoldenDir / ("am_event_" + name + ".bin");
  if (Writing()) {
    fs::create_directories(kGoldenDir);
    std::ofstream(file, std::ios::binary) << wire;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.good()) << file;
  // Reads the whole file as raw bytes, whatever it contains.
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(wire.size(), golden.size()) << name;
  // The failure message prints only the bodies. The wire always holds a full header because Wire
  // built it, but the golden file may be shorter, so std::min keeps substr from starting past its
  // end.
  EXPECT_TRUE(wire == golden) << name << "\n sent:   " << wire.substr(sizeof(WoxAmEvtHdr))
                              << "\n golden: " << golden.substr(std::min(golden.size(), sizeof(WoxAmEvtHdr)));
}

// One static buffer serves every call: it is zeroed, then filled with at most its size less one
// byte, so it always ends in a NUL. The next call overwrites it, so callers use the result at
// once.
WoxAm_VmId* Vm(const char* text) {
  static WoxAm_VmId vm;
  memset(vm, 0, sizeof vm);
  strncpy(vm, text, sizeof vm - 1);
  return &vm;
}

// --- Records filled attribute by attribute --------------------------------

// The printed form a case gives an attribute (by its position, name and
// type); "skip" leaves it absent.
using ValueFor = std::function<std::string(size_t, const std::string&, WoxaCore::AttributeType)>;
// Marks an attribute to leave unset. It starts with a control byte that none of the cases' printed
// values begins with.
const std::string kSkip = "\x01skip";

// One record case: the name of its golden file, the VM id it is sent under, and the value it gives
// each attribute.
struct RecordCase {
  const char* name;
  const char* vm;
  ValueFor value;
};

using T = WoxaCore::AttributeType;

// Derives a value from the attribute's position, so each attribute gets a distinct one. For
// example, i = 3 gives "true" for Bool, "1111" for Int32 (1000 + 37 * 3) and "1700003703701" for
// Int64 (1700000000000 + 1234567 * 3).
std::string Numbered(size_t i, T type, const std::string& text) {
  switch (type) {
    case T::Bool: return i % 2 ? "true" : "false";
    case T::Int32: return std::to_string(static_cast<int>(1000 + 37 * i));
    case T::Int64: return std::to_string(1700000000000LL + 1234567LL * static_cast<long long>(i));
    case T::String: return text;
  }
  // Reached only for a type outside the four handled above; it then gets the text.
  return text;
}

const RecordCase kRecordCases[] = {
    {"all_fields", "vm-all",
     [](size_t i, const std::string& n, T t) { return Numbered(i, t, n + "-value-" + std::to_string(i)); }},
    {"empty_strings", "vm-empty",
     [](size_t, const std::string&, T t) { return t == T::String ? "" : t == T::Bool ? "false" : "0"; }},
    {"utf8_paths", "vm-\xc3\xa9t\xc3\xa9",
     [](size_t i, const std::string& n, T t) {
       return Numbered(i, t,
                       "/data/r\xc3\xa9sum\xc3\xa9/\xe6\x96\x87\xe4\xbb\xb6/\xf0\x9f\x98\x80/\xef\xbf\xbd/"
                       "\xd0\xbf\xd1\x80\xd0\xb8/" +
                           n);
     }},
    {"escaped_characters", "vm-<&>",
     [](size_t i, const std::string& n, T t) {
       return Numbered(i, t, "a&b<c>d\"e'f\tg\nh\ri&amp;]]>" + n + "&#10;<![CDATA[x]]>");
     }},
    {"large_numbers", "vm-big",
     [](size_t i, const std::string&, T t) -> std::string {
       // Attributes cycle through these extremes by position modulo 6, so with 50 or more
       // attributes each value is used several times.
       static const int ints[] = {INT_MAX, INT_MIN, -1, 0, 2147483646, -2147483647};
       static const long long longs[] = {LLONG_MAX, LLONG_MIN, -1, 0, 9007199254740993LL, -4294967296LL};
       if (t == T::Int32) return std::to_string(ints[i % 6]);
       if (t == T::Int64) return std::to_string(longs[i % 6]);
       if (t == T::Bool) return "true";
       return "x";
     }},
    {"negative_numbers", "vm-neg",
     [](size_t i, const std::string&, T t) -> std::string {
       // Position 0 gives -1 for Int32 and -1000000007 for Int64, so every number in this case is
       // below zero.
       if (t == T::Int32) return std::to_string(-static_cast<int>(i) - 1);
       if (t == T::Int64) return std::to_string(-1000000007LL * static_cast<long long>(i + 1));
       if (t == T::Bool) return "false";
       return "-";
     }},
    {"every_third_present", "vm-sparse",
     [](size_t i, const std::string& n, T t) { return i % 3 ? kSkip : Numbered(i, t, n); }},
    {"nothing_set", "vm-none", [](size_t, const std::string&, T) { return kSkip; }},
};

// The event sockets are reset before and after each test, so no connection carries over from
// another test.
class AmEventGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override { cmd::ResetEventSockets(); }
  void TearDown() override { cmd::ResetEventSockets(); }

  ScratchDir scratch_{"cmd_am_golden_"};
  ScopedCwd cwd_{scratch_.dir("work")};
};

TEST_F(AmEventGoldenTest, RecordsOfEveryKindOfValueGoOutAsBefore) {
  EventListener am(scratch_.path(), "am");
  size_t sent = 0;
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    WoxaPluginAm::CSqlAmEvent record;
    std::vector<std::pair<std::string, T>> attributes;
    record.EnumAttributes([&](const WoxaCore::AttributeInfo& a) { attributes.emplace_back(a.name.utf8_string(), a.type); });
    // Guards against an enumeration that yields few or no attributes, which would let every case
    // pass with a nearly empty record.
    ASSERT_GE(attributes.size(), 50u);
    for (size_t i = 0; i < attributes.size(); ++i) {
      const std::string text = c.value(i, attributes[i].first, attributes[i].second);
      // Skipped attributes stay at whatever the record holds by default.
      if (text == kSkip) continue;
      wxString error;
      ASSERT_TRUE(record.SetAttribute(wxString::FromUTF8(attributes[i].first.c_str()),
                                      wxString::FromUTF8(text.data(), text.size()), &error))
          << attributes[i].first << ": " << error.utf8_string();
    }
    EXPECT_GT(woxam_amEvent(*Vm(c.vm), record), 0);
    ++sent;
    // Waiting for the running count makes back() the event of this case and not an earlier one.
    ASSERT_TRUE(am.WaitEvents(sent));
    CheckGolden(c.name, Wire(am.Events().back()));
  }
}

// --- Detections through the daemon event ----------------------------------

char* Dup(const char* text) { return text ? strdup(text) : nullptr; }

// Writes a value at a byte offset into the result. memcpy avoids any alignment requirement on that
// offset.
template <typename V>
void PutAt(zorb_scan_result* r, size_t offset, V value) {
  memcpy(reinterpret_cast<uint8_t*>(r) + offset, &value, sizeof value);
}

struct DetectionCase {
  const char* name;
  const char* vm;
  const char* malware;
  const char* target;  // NULL: none
  const char* texts;   // every optional text of the result, NULL: none
  int32_t number;      // numbers of the result are derived from it
};

const DetectionCase kDetectionCases[] = {
    {"detection_all_fields", "0000-1111-2222", "Eicar_test_file", "/srv/share/projects/report-2024-q3.docm",
     "44d88612fea8a8f36de82e1278abb02f", 7},
    {"detection_minimal", "", "M", nullptr, nullptr, 0},
    {"detection_empty_texts", "vm-e", "", "", "", 1},
    {"detection_utf8_path", "vm-u", "Troj\xc3\xa4n.\xe6\xb5\x8b\xe8\xaf\x95",
     "/home/\xe5\xbc\xa0\xe4\xb8\x89/r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\x84.pdf", "\xc3\xa9\xc3\xa8", 2},
    {"detection_invalid_utf8_path", "vm-i", "Bad.Bytes", "/data/in/r\xe9sum\xe9.doc", "t\xff", 3},
    {"detection_escaped_characters", "vm-x", "A&B<C>\"D'", "/tmp/a&b/<c>/\"d\"/'e'/f\tg.exe", "&<>\"'", 4},
    {"detection_large_numbers", "vm-l", "Big", "/big", "big", INT_MAX},
    {"detection_negative_numbers", "vm-n", "Neg", "/neg", "neg", -5},
};

// Every number of the result comes from c.number. With 7: scan_kind 3, remote_access 1,
// operation_code 7, file_size 7000021, qtn_file_size 539, second action result 3, engine version
// "7.7.1001" and pattern version "21". A negative number wraps the unsigned sizes.
zorb_scan_result* ResultFor(const DetectionCase& c) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  strncpy(r->vm_uuid, c.vm, sizeof r->vm_uuid - 1);
  const int32_t n = c.number;
  r->target_path = Dup(c.target);
  r->scan_kind = static_cast<uint16_t>(n & 3);
  r->remote_access = static_cast<uint8_t>(n & 1);
  r->file_size = static_cast<uint64_t>(static_cast<int64_t>(n) * 1000003);
  r->qtn_file_size = static_cast<uint64_t>(static_cast<int64_t>(n) * 77);
  r->qtn_type = n;
  r->operation_code = n & 7;
  r->file_id1 = n;
  r->file_id2 = -n;
  if (c.texts) {
    const std::string t = c.texts;
    r->container_id = Dup(("container-" + t).c_str());
    r->qtn_file_id = Dup(("qid-" + t).c_str());
    r->qtn_file_path = Dup(("/var/qtn/" + t).c_str());
    r->qtn_file_sha256 = Dup(("qsha-" + t).c_str());
    r->md5 = Dup(t.c_str());
    r->sha1 = Dup(("sha1-" + t).c_str());
    r->sha256 = Dup(("sha256-" + t).c_str());
    r->process_image_path = Dup(("/usr/bin/" + t).c_str());
    r->process_chain = Dup(("init>" + t).c_str());
  }
  // These fields are reached by their byte offsets, not by member names.
  PutAt<int32_t>(r, ZORB_SR_OFF_CONFIG_ID, n);
  PutAt<int32_t>(r, ZORB_SR_OFF_ERROR_CODE, -n);
  PutAt<int32_t>(r, ZORB_SR_OFF_ACT_1ST_RESULT, n);
  PutAt<int32_t>(r, ZORB_SR_OFF_ACT_2ND_RESULT, n / 2);
  PutAt<uint8_t>(r, ZORB_SR_OFF_ACT_1ST, static_cast<uint8_t>(n & 7));
  PutAt<uint8_t>(r, ZORB_SR_OFF_ACT_2ND, static_cast<uint8_t>((n >> 1) & 7));
  PutAt<int32_t>(r, ZORB_SR_OFF_ENGINE_TYPE, n);
  PutAt<int32_t>(r, ZORB_SR_OFF_TRUE_TYPE, n);
  PutAt<int32_t>(r, ZORB_SR_OFF_SUB_TRUE_TYPE, -n);
  PutAt<int32_t>(r, ZORB_SR_OFF_PROCESS_ID, n);
  PutAt<int32_t>(r, ZORB_SR_OFF_DETECTION_AGGRESSIVENESS, n);
  PutAt<int32_t>(r, ZORB_SR_OFF_ENGINE_AGGRESSIVE_LEVEL, n & 3);
  char* bytes = reinterpret_cast<char*>(r);
  // Each version text is limited to 64 bytes, terminator included.
  snprintf(bytes + ZORB_SR_OFF_ENGINE_VERSION, 64, "%d.%d.%d", n, n & 15, 1001);
  snprintf(bytes + ZORB_SR_OFF_PATTERN_VERSION, 64, "%lld", static_cast<long long>(n) * 3);
  // calloc leaves every other field of the virus info zero. The one entry is both head and tail of
  // the list, matching virus_count 1.
  auto* v = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
  strncpy(v->name, c.malware, sizeof v->name - 1);
  v->virus_major_type = n;
  v->file_ctime_ns = static_cast<uint64_t>(static_cast<int64_t>(n) * 1000000007LL);
  v->file_mtime_ns = static_cast<uint64_t>(static_cast<int64_t>(n) * 999999937LL);
  if (c.texts) v->sha1 = Dup(("detected-" + std::string(c.texts)).c_str());
  r->virus_head = r->virus_tail = v;
  r->virus_count = 1;
  return r;
}

// Adapts the typed free function to the void* signature that data_free takes.
void FreeResult(void* p) { zorb_event_free_scan_result(static_cast<zorb_scan_result*>(p)); }

// The clock's two readings, whatever they were.
std::string WithoutTimes(const std::string& wire) {
  // Only digit runs inside the quotes of these two attributes are replaced, and the attribute name
  // is kept through $1.
  static const std::regex times("(recordTime|detectionTime)=\"[0-9]+\"");
  return std::regex_replace(wire, times, "$1=\"*\"");
}

TEST_F(AmEventGoldenTest, DetectionsThroughTheDaemonEventGoOutAsBefore) {
  EventListener am(scratch_.path(), "am");
  size_t sent = 0;
  for (const DetectionCase& c : kDetectionCases) {
    SCOPED_TRACE(c.name);
    // The result is handed to the event with FreeResult as its free function; the test never frees
    // it directly.
    _zorb_event* e = zorb_event_alloc(0);
    e->to = ZORB_EVENT_CMD_HANDLER;
    e->type = ZORB_EVENT_CMD_HANDLER_SCAN_RESULT;
    e->data = ResultFor(c);
    e->data_size = sizeof(zorb_scan_result);
    e->data_free = FreeResult;
    EXPECT_EQ(cmd::HandleDaemonEventForAgent(e), 0);
    zorb_event_release(e);
    ++sent;
    ASSERT_TRUE(am.WaitEvents(sent));
    // A copy, so its body can be rewritten without touching the listener's record.
    HeardEvent heard = am.Events().back();
    const std::string body = WithoutTimes(heard.body);
    // The golden header carries the body length as sent: the times have as
    // many digits in every run of this century.
    heard.body = body;
    CheckGolden(c.name, Wire(heard));
  }
}

}  // namespace
