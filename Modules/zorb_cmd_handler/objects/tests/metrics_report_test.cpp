// The metrics report: its tree against the table in trees/metrics_event.tree
// (with the event-provider branch built here from its name lists), filled
// from a metrics record whose words hold their own offsets.
#include <gtest/gtest.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "document_checks.h"
#include "log_capture.h"
#include "metrics_event.h"
#include "metrics_fill.h"
#include "scratch_dir.h"
#include "support/xml_test_support.h"
#include "tree_table.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"

using namespace WoxaPluginAm;
using am_test::TreeNode;
using woxa_test::Utf8;

namespace {

// Payload size of a metrics result in bytes. The fixture writes 8-byte words up to it, and a
// result whose size is 8 bytes short is refused by FillMetricsEvent.
constexpr size_t kRecordBytes = 18848;

// Byte offsets of the record's owned text pointers.
constexpr size_t kOwnedPointers[] = {448, 784, 18432, 18456, 18480, 18752, 18760, 18768, 18776, 18800, 18808};
// Those the report reads.
constexpr size_t kReportedPointers[] = {448, 784, 18432, 18752, 18760, 18768, 18800, 18808};

// ---- the event-provider branch, from its name lists --------------------

const std::vector<std::string> kFileKinds = {"fileCreated",  "fileTryOpen", "fileOpened",   "fileModified",
                                             "fileTryDelete", "fileDeleted", "fileTryChmod", "fileChmoded",
                                             "fileTryChown", "fileChowned", "fileTryRename", "fileRenamed"};
// Twelve file kinds, thirteen process kinds and four network kinds give 29 event kinds per
// delivery. The position of each kind in its list fixes where its 288-byte block starts.
const std::vector<std::string> kProcKinds = {
    "procCommon",       "procCreatePre",    "procCreatePost",    "procClonePre",     "procClonePost",
    "procTerminatePre", "procTerminatePost", "procMmapPre",      "procMmapPost",     "procModifyPre",
    "procModifyMemPre", "procModifyRegsPre", "procModifyProcPre"};
const std::vector<std::string> kNetKinds = {"netDnsQueryPre", "netConnectPre", "netListenPost", "netAcceptPost"};
// Children of an event kind, and the record slot each takes its words from.
const std::vector<std::pair<std::string, size_t>> kConsumerSlots = {
    {"Am", 0}, {"Ac", 1}, {"Im", 2}, {"Sensor", 3}, {"BmEngine", 5}, {"MetaInv", 4}, {"Plevo", 6}, {"Brisel", 7}};

// Names the 8-byte word at an offset as a table source. Because the fixture stores each word's own
// offset in it, the expected text is the offset itself: Word(824) expects "824".
std::string Word(size_t offset) { return "w" + std::to_string(offset); }

// Appends four Int64 attributes that read four consecutive words: words, words+8, words+16 and
// words+24.
void AddPerf(TreeNode& node, size_t words) {
  const char* names[] = {"count", "totalTimeInUs", "otherNsCount", "otherNsTotalTimeInUs"};
  for (size_t i = 0; i < 4; ++i) {
    node.attributes.emplace_back(names[i], 'l');
    node.sources.push_back(Word(words + 8 * i));
  }
}

// Lays out one section of the record. Its four totals sit at base..base+24, and each kind has a
// 288-byte block starting at base+32. Within a block, each consumer uses 32 bytes at slot*32, and
// the kind's own counters come after eight slots, at +256. Children follow kConsumerSlots order,
// not slot order, so BmEngine (slot 5) comes before MetaInv (slot 4) in the tree. Example: kind
// k=2 of a section at 792 starts at 1400; its Ac child (slot 1) reads 1432, and the kind's own
// counters read 1656.
TreeNode Section(const std::string& name, size_t base, const std::vector<std::string>& kinds) {
  TreeNode section;
  section.element = name;
  const char* totals[] = {"totalCount", "totalTimeInUs", "otherNsTotalCount", "otherNsTotalTimeInUs"};
  for (size_t i = 0; i < 4; ++i) {
    section.attributes.emplace_back(totals[i], 'l');
    section.sources.push_back(Word(base + 8 * i));
  }
  for (size_t k = 0; k < kinds.size(); ++k) {
    // 288 bytes per kind: eight 32-byte consumer slots plus 32 bytes for the kind's own counters.
    const size_t block = base + 32 + 288 * k;
    TreeNode kind;
    kind.element = kinds[k];
    AddPerf(kind, block + 32 * 8);
    for (const auto& [consumer, slot] : kConsumerSlots) {
      TreeNode child;
      child.element = consumer;
      AddPerf(child, block + 32 * slot);
      kind.children.push_back(child);
    }
    section.children.push_back(kind);
  }
  return section;
}

// Places the three sections back to back. The file section spans 32+12*288=3488 bytes and the
// process section 32+13*288=3776. The network section therefore starts at base+7264, and the whole
// delivery spans 8448 bytes. So Sync at 792 ends exactly at 9240, where Async begins.
TreeNode Delivery(const std::string& name, size_t base) {
  TreeNode delivery;
  delivery.element = name;
  delivery.children = {Section("FileEvents", base, kFileKinds), Section("ProcessEvents", base + 3488, kProcKinds),
                       Section("NetworkEvents", base + 3488 + 3776, kNetKinds)};
  return delivery;
}

// Counts the node itself plus all of its descendants.
size_t CountElements(const TreeNode& node) {
  size_t n = 1;
  for (const auto& child : node.children) n += CountElements(child);
  return n;
}

// Returns the first child with that name. If there is none, it records a non-fatal failure and
// returns the node itself, so the caller still gets a valid reference.
TreeNode& Child(TreeNode& node, const std::string& name) {
  for (auto& child : node.children)
    if (child.element == name) return child;
  ADD_FAILURE() << "no " << name << " under " << node.element;
  return node;
}

// Whatever EventProvider holds in the table file is replaced by the two deliveries built here.
TreeNode ReportTable() {
  TreeNode root = am_test::LoadTree("metrics_event");
  TreeNode& provider = Child(Child(root, "Platform"), "EventProvider");
  provider.children = {Delivery("Sync", 792), Delivery("Async", 9240)};
  // 531 = 1 provider + 2 × (1 delivery + 3 sections + 29 kinds × 9 elements each) = 1 + 2 × 265.
  EXPECT_EQ(CountElements(provider), 531u);
  return root;
}

// ---- the record and the daemon state ------------------------------------

constexpr unsigned kAllTexts = 0xffu, kNoTexts = 0;

using ResultPtr = std::unique_ptr<EventDispatchResult, void (*)(void*)>;

// A metrics result whose record has every 8-aligned word set to its own
// offset, the int, byte and inline text fields below written over that, and
// the owned pointers NULL except the reported ones whose bit is set in
// texts (bit i: the i-th of kReportedPointers), which hold heap texts.
struct RecordFixture {
  // 4-byte fields written over the offset words. The negative values check that the sign survives.
  std::map<size_t, int> ints = {{316, 1316}, {320, -1320}, {324, 1324}, {18784, 18784}, {18788, -18788}};
  // Single bytes, including a zero and values above 127, so both the bool and the unsigned
  // readings are exercised.
  std::map<size_t, unsigned> bytes = {{312, 0},   {18408, 3},  {18512, 7}, {18513, 9},
                                      {18514, 1}, {18515, 200}, {18792, 201}};
  // Texts copied in place with their terminators. One of them holds a non-ASCII UTF-8 sequence and
  // the XML specials <, & and ", which the printer has to escape.
  std::map<size_t, std::string> inlineTexts = {{456, "metainv-engine 2.0.1"},
                                               {576, "proc-table v7"},
                                               {18516, "Sun 02:00 every week, schedule \xc3\xa9 <7> & \"q\""},
                                               {18685, "cpr 19.301.00"},
                                               {18717, "bmf-local 1.0.1077"}};
  // Filled only by SetText. Expected treats an offset that is missing here as a NULL pointer.
  std::map<size_t, std::string> pointerTexts;  // the heap texts, by offset

  // Owns the dispatch result; EventDispatchResultFree releases it when the fixture goes away.
  ResultPtr result{EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS), EventDispatchResultFree};

  // The order of steps matters. Offset words come first; owned pointers are then nulled so no
  // offset value is left where a pointer belongs; then the int, byte and text overlays; then the
  // heap texts. With offsetWords false, the payload keeps whatever EventDispatchResultCreate gave
  // it, apart from the NULL pointers.
  explicit RecordFixture(unsigned texts, bool offsetWords = true) {
    unsigned char* bytesOf = Bytes();
    // The last word written starts at 18840, since 18840+8 equals kRecordBytes.
    if (offsetWords)
      for (size_t offset = 0; offset + 8 <= kRecordBytes; offset += 8) {
        const int64_t value = static_cast<int64_t>(offset);
        memcpy(bytesOf + offset, &value, 8);
      }
    // This has to run before any SetText, which frees the slot's old value.
    for (size_t offset : kOwnedPointers) SetPointer(offset, nullptr);
    // With the overlay maps empty, Expected's 'i' and 't' sources give 0 and "" for this record.
    if (!offsetWords) {
      ints.clear();
      bytes.clear();
      inlineTexts.clear();
    }
    for (const auto& [offset, value] : ints) memcpy(bytesOf + offset, &value, 4);
    for (const auto& [offset, value] : bytes) bytesOf[offset] = static_cast<unsigned char>(value);
    // Copies size()+1 bytes, so the NUL terminator is written too.
    for (const auto& [offset, text] : inlineTexts) memcpy(bytesOf + offset, text.c_str(), text.size() + 1);
    // Bit i selects kReportedPointers[i]. 0x55 gives 448, 18432, 18760 and 18800, and 0xaa gives
    // 784, 18752, 18768 and 18808.
    for (size_t i = 0; i < std::size(kReportedPointers); ++i)
      if (texts & (1u << i))
        SetText(kReportedPointers[i], "text at " + std::to_string(kReportedPointers[i]) + " \xe2\x82\xac <&>");
  }
  unsigned char* Bytes() { return static_cast<unsigned char*>(result->payload); }
  // Writes the pointer's bytes at the offset with memcpy, so the payload is never accessed through
  // a typed pointer.
  void SetPointer(size_t offset, char* text) { memcpy(Bytes() + offset, &text, sizeof text); }
  // A heap text owned by the record from now on.
  void SetText(size_t offset, const std::string& text) {
    // Any earlier text in the slot is freed before the new copy goes in, so replacing a text does
    // not leak. A nulled slot makes the free a no-op.
    char* old = nullptr;
    memcpy(&old, Bytes() + offset, sizeof old);
    free(old);
    SetPointer(offset, strdup(text.c_str()));
    // Keeps the map in step with what the record holds, for Expected.
    pointerTexts[offset] = text;
  }
};

// Distinct values for everything the report takes from the daemon.
MetricsDaemonState SampleState(std::optional<int> poolMode) {
  // Every field gets a different value, so a field copied into the wrong attribute changes the
  // expected text.
  MetricsDaemonState s;
  s.startTimeInUs = 1700000000123456;
  s.currentTimeInUs = 1700000099654321;
  s.process = {4242, 4241, 812345, 912345, 23456, 33456, 524288, 3, 5, 7};
  // Without a mode, threadPools stays empty, and StateValue expects every pool attribute to be
  // absent.
  if (poolMode) {
    MetricsThreadPools p;
    p.maxConcurrentEventCount = 5000;
    p.concurrentEventCount = 17;
    p.dropEventCount = 19;
    p.mode = *poolMode;
    p.syncProcessThreads = 8;
    p.syncFileThreads = 8;
    p.asyncCommonThreads = 16;
    // The last two values of each sample are above 2^32, so narrowing them to 32 bits would show
    // in the print.
    for (size_t i = 0; i < kMetricsThreadPools; ++i)
      p.pools[i] = {int(100 + 10 * i), int(101 + 10 * i), (1LL << 33) + 102 + 10 * long(i),
                    (1LL << 34) + 103 + 10 * long(i)};
    s.threadPools = p;
  }
  s.ipc = {6, 2};
  return s;
}

// What a filled report shows for a "$" source.
struct PoolExpectation {
  const char* element;
  int filledInMode;  // 1: mode 1 only; 2: other modes only; 0: always
  int min, max;      // -1: the configured count
};
// From the table of pools: which are filled in which mode, with which limits.
constexpr PoolExpectation kPools[] = {
    {"syncThreadPool", 1, 8, 64},          {"asyncThreadPool", 1, 8, 32},
    {"singleThreadPool", 0, 1, 1},         {"syncProcessThreadPool", 2, -1, -1},
    {"syncFileThreadPool", 2, -1, -1},     {"asyncCommonThreadPool", 2, -1, -1},
};

// Resolves a "$name" source in three stages. Plain daemon fields match on name alone. Pool-wide
// fields match only if pools exist. Per-pool fields go to the kPools entry whose element ends the
// path, and its index i also picks p.pools[i] and configured[i]. Example: "pool.max" under
// .../syncFileThreadPool gives syncFileThreads, "8", in mode 2, and absent in mode 1.
std::optional<std::string> StateValue(const MetricsDaemonState& s, const std::string& path, const std::string& name) {
  const std::map<std::string, long long> plain = {
      {"startTimeInUs", s.startTimeInUs},
      {"currentTimeInUs", s.currentTimeInUs},
      {"pid", s.process.pid},
      {"ppid", s.process.ppid},
      {"virtualMemSizeInKb", s.process.virtualMemSizeInKb},
      {"virtualMemMaxSizeInKb", s.process.virtualMemMaxSizeInKb},
      {"physicalMemSizeInKb", s.process.physicalMemSizeInKb},
      {"physicalMemMaxSizeInKb", s.process.physicalMemMaxSizeInKb},
      {"heapMemLimitSizeInKb", s.process.heapMemLimitSizeInKb},
      {"outOfMemRestartCount", s.process.outOfMemRestartCount},
      {"cmdThreadHangedRestartCount", s.process.cmdThreadHangedRestartCount},
      {"threadPoolModeChangedRestartCount", s.process.threadPoolModeChangedRestartCount},
      {"numOfActiveCmdThreads", s.ipc.numOfActiveCmdThreads},
      {"numOfActiveCmdThreadsOverTimeout", s.ipc.numOfActiveCmdThreadsOverTimeout},
  };
  if (auto it = plain.find(name); it != plain.end()) return std::to_string(it->second);
  // Without pools, per-pool names never reach the unknown-source failure; they are simply absent.
  if (!s.threadPools) return std::nullopt;  // no shared context: the pool element stays unset
  const MetricsThreadPools& p = *s.threadPools;
  const std::map<std::string, long long> pools = {{"maxConcurrentEventCount", p.maxConcurrentEventCount},
                                                  {"concurrentEventCount", p.concurrentEventCount},
                                                  {"dropEventCount", p.dropEventCount},
                                                  {"mode", p.mode}};
  if (auto it = pools.find(name); it != pools.end()) return std::to_string(it->second);
  for (size_t i = 0; i < kMetricsThreadPools; ++i) {
    const PoolExpectation& e = kPools[i];
    const std::string tail = std::string("/") + e.element;
    // Skips the entry unless the path ends in "/" plus its element; compare returns nonzero when
    // they differ.
    if (path.size() < tail.size() || path.compare(path.size() - tail.size(), std::string::npos, tail)) continue;
    // A pool that is not filled in the current mode is expected to be absent, not zero.
    if ((e.filledInMode == 1 && p.mode != 1) || (e.filledInMode == 2 && p.mode == 1)) return std::nullopt;
    // The first three pools have fixed limits in kPools, so their zero entries are never read.
    const int configured[] = {0, 0, 0, p.syncProcessThreads, p.syncFileThreads, p.asyncCommonThreads};
    const MetricsThreadPoolSample& sample = p.pools[i];
    if (name == "pool.min") return std::to_string(e.min < 0 ? configured[i] : e.min);
    if (name == "pool.max") return std::to_string(e.max < 0 ? configured[i] : e.max);
    if (name == "pool.current") return std::to_string(sample.currentThreads);
    if (name == "pool.unprocessed") return std::to_string(sample.unprocessedDataCount);
    if (name == "pool.count") return std::to_string(sample.totalDequeueCount);
    if (name == "pool.time") return std::to_string(sample.totalDequeueTimeInUs);
  }
  // Reached when the name is unknown, or when no kPools element ends the path.
  ADD_FAILURE() << "unknown state source " << name << " at " << path;
  return std::nullopt;
}

// The expected attribute (nullopt: absent) for a table source.
std::optional<std::string> Expected(const std::string& source, const std::string& path, RecordFixture& f,
                                    const MetricsDaemonState& s, char type) {
  // "-" sources are always absent, "=" sources give the literal text after the sign, and "$"
  // sources come from the daemon state.
  if (source == "-") return std::nullopt;
  if (source[0] == '=') return source.substr(1);
  if (source[0] == '$') return StateValue(s, path, source.substr(1));
  // The offset follows a one- or two-character prefix: "w824" gives 824 and "lo17688" gives 17688.
  const bool low = source.rfind("lo", 0) == 0;
  const size_t offset = std::stoul(source.substr(low ? 2 : 1));
  int64_t word = 0;
  memcpy(&word, f.Bytes() + offset, 8);
  switch (low ? 'L' : source[0]) {
    case 'w': return std::to_string(word);
    // Only the low 32 bits are kept, read as signed, so (1<<32)|2 gives 2.
    case 'L': return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(word)));
    // The bytes are not consulted here. An 'i' source at an offset not in the ints map expects 0.
    case 'i': return std::to_string(f.ints.count(offset) ? f.ints.at(offset) : 0);
    // Any nonzero byte reads as true.
    case 'b': return f.Bytes()[offset] ? "true" : "false";
    case 'u': return std::to_string(f.Bytes()[offset]);
    case 't': return f.inlineTexts.count(offset) ? f.inlineTexts.at(offset) : "";
    // 'p' marks an attribute that is absent when the pointer is NULL. 'P' at the next case prints
    // an empty but present value instead.
    case 'p':
      if (!f.pointerTexts.count(offset)) return std::nullopt;
      return f.pointerTexts.at(offset);
    case 'P': return f.pointerTexts.count(offset) ? f.pointerTexts.at(offset) : "";
  }
  ADD_FAILURE() << "unknown source " << source << " (" << type << ")";
  return std::nullopt;
}

// 'b', 'i' and 'l' map to Bool, Int32 and Int64; every other letter means String.
WoxaCore::AttributeType TypeOf(char t) {
  switch (t) {
    case 'b': return WoxaCore::AttributeType::Bool;
    case 'i': return WoxaCore::AttributeType::Int32;
    case 'l': return WoxaCore::AttributeType::Int64;
    default: return WoxaCore::AttributeType::String;
  }
}

// The object's element, attribute names, types and order and its children
// are the table's; each attribute holds what its source says.
void ExpectMatchesTable(const WoxaCore::XMLObject& o, const TreeNode& t, RecordFixture& f,
                        const MetricsDaemonState& s, const std::string& parent = "") {
  // Path used in failure messages and for matching pools, such as
  // "/MetricsEvent/Platform/EventProvider".
  const std::string path = parent + "/" + t.element;
  // A wrong element name stops the check of this subtree, since its attributes would not line up
  // with the table.
  ASSERT_EQ(Utf8(o.GetElementName()), t.element) << parent;
  const auto attributes = woxa_test::Attributes(o);
  // The counts must agree before the attributes are compared pairwise by position.
  ASSERT_EQ(attributes.size(), t.attributes.size()) << path;
  for (size_t i = 0; i < attributes.size(); ++i) {
    const auto& a = attributes[i];
    const auto& [name, type] = t.attributes[i];
    ASSERT_EQ(Utf8(a.name), name) << path << " attribute " << i;
    EXPECT_EQ(a.type, TypeOf(type)) << path << "@" << name;
    const std::optional<std::string> want = Expected(t.sources.at(i), path, f, s, type);
    // Presence must match exactly. Text is compared only when both sides expect a value.
    EXPECT_EQ(a.present, want.has_value()) << path << "@" << name << " from " << t.sources[i];
    if (want && a.present) {
      EXPECT_EQ(Utf8(a.text), *want) << path << "@" << name << " from " << t.sources[i];
    }
  }
  const auto children = woxa_test::Children(o);
  ASSERT_EQ(children.size(), t.children.size()) << path;
  // Children are compared pairwise in table order, each against its own table node.
  for (size_t i = 0; i < children.size(); ++i) ExpectMatchesTable(*children[i], t.children[i], f, s, path);
}

// Indented print; am_test::Print passes false for the same argument.
std::string Pretty(const WoxaCore::XMLObject& o) {
  std::ostringstream out;
  EXPECT_TRUE(o.ToXML(out, 0, true));
  return out.str();
}

// xmllint's answer to an XPath expression over text.
std::string XPath(const std::string& text, const std::string& expression) {
  // xmllint reads from a file, so the text goes into a scratch file that is removed with the
  // directory.
  ScratchDir dir("metrics-xpath-");
  const std::string path = (dir.path() / "report.xml").string();
  { std::ofstream(path, std::ios::binary) << text; }
  // The expression sits inside single quotes and so must not contain one. Errors are merged into
  // stdout, so a failure shows up as the answer.
  const std::string cmd = "xmllint --nonet --xpath '" + expression + "' '" + path + "' 2>&1";
  std::string answer;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, pipe)) answer += buf;
    pclose(pipe);
  }
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

// ---- tests ----------------------------------------------------------------

TEST(MetricsReport, FillsEveryAttributeFromItsSource) {
  // Four text masks times three pool modes gives twelve fills. Each one is checked attribute by
  // attribute against the table.
  const TreeNode table = ReportTable();
  for (unsigned texts : {kAllTexts, kNoTexts, 0x55u, 0xaau})
    for (std::optional<int> mode : {std::optional<int>(1), std::optional<int>(2), std::optional<int>()}) {
      SCOPED_TRACE("texts " + std::to_string(texts) + ", pool mode " + (mode ? std::to_string(*mode) : "none"));
      RecordFixture f(texts);
      const MetricsDaemonState state = SampleState(mode);
      auto report = std::make_unique<CMetricsEvent>();
      ASSERT_TRUE(FillMetricsEvent(*report, f.result.get(), state));
      ExpectMatchesTable(*report, table, f, state);
    }
}

TEST(MetricsReport, PrintsAWellFormedDocumentWith531ProviderElements) {
  RecordFixture f(kAllTexts);
  auto report = std::make_unique<CMetricsEvent>();
  ASSERT_TRUE(FillMetricsEvent(*report, f.result.get(), SampleState(1)));
  const std::string pretty = Pretty(*report);
  EXPECT_EQ(woxa_test::XmllintStatus(pretty), 0);
  // Matches the 531 that ReportTable checks for the branch it builds.
  EXPECT_EQ(XPath(pretty, "count(/MetricsEvent/Platform/EventProvider/descendant-or-self::*)"), "531");
  // fileTryChown is kind 8 and Am is slot 0, so its count word sits at 792+32+8*288 and holds that
  // offset.
  EXPECT_EQ(XPath(pretty, "string(/MetricsEvent/Platform/EventProvider/Sync/FileEvents/fileTryChown/Am/@count)"),
            std::to_string(792 + 32 + 8 * 288));
  // fileTryChmod is kind 6. Its own count comes after the eight consumer slots, at +32*8.
  EXPECT_EQ(XPath(pretty, "string(/MetricsEvent/Platform/EventProvider/Async/FileEvents/fileTryChmod/@count)"),
            std::to_string(9240 + 32 + 6 * 288 + 32 * 8));
  // The network section of Sync starts at 792+3488+3776=8056. netAcceptPost is kind 3, MetaInv is
  // slot 4, and the fourth counter is at +24.
  EXPECT_EQ(XPath(pretty, "string(/MetricsEvent/Platform/EventProvider/Sync/NetworkEvents/netAcceptPost/MetaInv/"
                          "@otherNsTotalTimeInUs)"),
            std::to_string(8056 + 32 + 3 * 288 + 4 * 32 + 24));
  EXPECT_EQ(XPath(pretty, "string(/MetricsEvent/@WoxspState)"), "0");
  // The inline schedule text, with its escaped specials, comes back unescaped through XPath.
  EXPECT_EQ(XPath(pretty, "string(/MetricsEvent/AM/scanConfiguration/realtimeScan/@scanSchedule)"),
            f.inlineTexts.at(18516));

  // The report reads back into the same tree.
  CMetricsEvent back;
  wxString error;
  ASSERT_EQ(back.FromXML(pretty.data(), pretty.size(), &error), 0) << Utf8(error);
  EXPECT_TRUE(woxa_test::TreesEqual(*report, back, false));
}

// No offset words and no overlays: every provider counter reads a zero word.
TEST(MetricsReport, ZeroRecordGivesEveryProviderCounterAsZero) {
  RecordFixture f(kNoTexts, false);
  auto report = std::make_unique<CMetricsEvent>();
  ASSERT_TRUE(FillMetricsEvent(*report, f.result.get(), SampleState(1)));
  size_t counters = 0;
  std::function<void(const WoxaCore::XMLObject&)> walk = [&](const WoxaCore::XMLObject& o) {
    for (const auto& a : woxa_test::Attributes(o)) {
      EXPECT_TRUE(a.present) << Utf8(o.GetElementName()) << "@" << Utf8(a.name);
      EXPECT_EQ(Utf8(a.text), "0");
      ++counters;
    }
    for (const auto* child : woxa_test::Children(o)) walk(*child);
  };
  walk(report->platform.eventProvider);
  // 6 sections, 58 kinds and 58×8 consumers, each with 4 counters. The provider and the two
  // deliveries carry no attributes here.
  EXPECT_EQ(counters, (6u + 58u + 58u * 8u) * 4u);
  // A NULL text pointer gives an empty attribute that is still present.
  EXPECT_EQ(Utf8(report->am.tolvi.tolviEngine.metrics), "");
  EXPECT_FALSE(report->am.tolvi.tolviEngine.IsAttributeNull(&report->am.tolvi.tolviEngine.metrics));
}

// The result is refused when it is null, 8 bytes short, of the wrong type, or created with type 3.
// After each refusal the report prints as a fresh one. The same fixture is accepted once size and
// type are restored.
TEST(MetricsReport, OnlyAValidMetricsResultIsUsed) {
  const std::string fresh = am_test::Print(CMetricsEvent());
  RecordFixture f(kAllTexts);
  CMetricsEvent report;
  EXPECT_FALSE(FillMetricsEvent(report, nullptr, SampleState(1)));

  f.result->size = kRecordBytes - 8;
  EXPECT_FALSE(FillMetricsEvent(report, f.result.get(), SampleState(1)));
  f.result->size = kRecordBytes;
  f.result->type = ZORB_DISPATCH_RESULT_TYPE_QUERY_VM;
  EXPECT_FALSE(FillMetricsEvent(report, f.result.get(), SampleState(1)));
  f.result->type = ZORB_DISPATCH_RESULT_TYPE_METRICS;

  ResultPtr verdictOnly(EventDispatchResultCreate(3), EventDispatchResultFree);
  EXPECT_FALSE(FillMetricsEvent(report, verdictOnly.get(), SampleState(1)));
  EXPECT_EQ(am_test::Print(report), fresh) << "a refused result leaves the report untouched";

  EXPECT_TRUE(FillMetricsEvent(report, f.result.get(), SampleState(1)));
}

// The word at 17688 has bit 32 set, so reading the whole word would give 4294967298 instead of 2.
TEST(MetricsReport, BuildStatusTakesTheLowHalfOfItsWord) {
  RecordFixture f(kNoTexts);
  const int64_t word = (int64_t{1} << 32) | 2;
  memcpy(f.Bytes() + 17688, &word, 8);
  CMetricsEvent report;
  ASSERT_TRUE(FillMetricsEvent(report, f.result.get(), SampleState(1)));
  EXPECT_EQ(report.ac.inventoryBuildStatus, 2);
}

// Fields are filled without a terminator. The 'A's stop at 488, where the 'B's start, and the
// schedule stops at 18685. Texts that are not valid UTF-8, inline or on the heap, come out empty
// but present, and the print stays well formed.
TEST(MetricsReport, TextsStayWithinTheirFieldsAndMustBeUtf8) {
  RecordFixture f(kNoTexts);
  memset(f.Bytes() + 456, 'A', 32);  // no NUL within the field
  memset(f.Bytes() + 488, 'B', 8);   // what follows is not part of the text
  memset(f.Bytes() + 18516, 'S', 18685 - 18516);
  memcpy(f.Bytes() + 18685, "cpr\xff", 5);
  memset(f.Bytes() + 18717, 'L', 32);
  f.SetText(18752, "files \xc3");
  f.SetText(18784 + 16, "engine \xed\xa0\x80");
  CMetricsEvent report;
  ASSERT_TRUE(FillMetricsEvent(report, f.result.get(), SampleState(1)));
  EXPECT_EQ(Utf8(report.metaInv.engineVersion), std::string(32, 'A'));
  EXPECT_EQ(Utf8(report.am.scanConfiguration.realtimeScan.scanSchedule), std::string(18685 - 18516, 'S'));
  EXPECT_EQ(Utf8(report.am.scanConfiguration.patternVersion.ovkbmfLocalVer), std::string(32, 'L'));
  const auto& versions = report.am.scanConfiguration.patternVersion;
  EXPECT_EQ(Utf8(versions.ovkcprVer), "");
  EXPECT_FALSE(versions.IsAttributeNull(&versions.ovkcprVer));
  const auto& telemetry = report.platform.telemetry;
  EXPECT_EQ(Utf8(telemetry.topNScannedFiles), "");
  EXPECT_FALSE(telemetry.IsAttributeNull(&telemetry.topNScannedFiles));
  EXPECT_EQ(Utf8(report.am.tolvi.tolviEngine.metrics), "");
  EXPECT_EQ(woxa_test::XmllintStatus(am_test::Print(report)), 0);
}

// Every pointer is NULL at first, so 784 is empty and the "No" line is logged. Once 784 holds a
// text, its content is logged and copied into the sensor report. The inner scope closes the first
// capture before the second one starts.
TEST(MetricsReport, LogsWhetherTheSensorReported) {
  {
    LogCapture log;
    RecordFixture f(kNoTexts);
    CMetricsEvent report;
    ASSERT_TRUE(FillMetricsEvent(report, f.result.get(), SampleState(1)));
    EXPECT_TRUE(log.Contains("[wox_am/3] | No Sensor Metrics"));
    EXPECT_FALSE(log.Contains("Got Sensor Metrics"));
  }
  LogCapture log;
  RecordFixture f(kNoTexts);
  f.SetText(784, "sensor report 9");
  CMetricsEvent report;
  ASSERT_TRUE(FillMetricsEvent(report, f.result.get(), SampleState(1)));
  EXPECT_TRUE(log.Contains("[wox_am/6] | Got Sensor Metrics"));
  EXPECT_TRUE(log.Contains("[wox_am/6] | sensor_metrics_data: sensor report 9"));
  EXPECT_FALSE(log.Contains("No Sensor Metrics"));
  EXPECT_EQ(Utf8(report.sensor.metricsReport), "sensor report 9");
}

// Apart from the platform name, an unfilled report prints no attribute. Every element of the table
// still prints, including the built provider branch.
TEST(MetricsReport, AnUnfilledReportCarriesOnlyThePlatformName) {
  const CMetricsEvent report;
  const std::string printed = am_test::Print(report);
  EXPECT_EQ(woxa_test::XmllintStatus(printed), 0);
  EXPECT_EQ(XPath(printed, "count(//@*)"), "1");
  EXPECT_EQ(XPath(printed, "string(/MetricsEvent/Platform/@name)"), "Solaris");
  EXPECT_EQ(XPath(printed, "count(//*)"), std::to_string(CountElements(ReportTable())));
}

TEST(MetricsReport, ListsHoldReports) {
  const char doc[] = "<MetricsEvents><MetricsEvent WoxspState=\"0\"/><MetricsEvent startTimeInUs=\"5\"/></MetricsEvents>";
  CMetricsEvents list;
  // sizeof doc - 1 leaves out the string's terminator. Both list items are parsed as reports.
  ASSERT_EQ(list.FromXML(doc, sizeof doc - 1), 0);
  const auto reports = list.ChildrenAs<CMetricsEvent>();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]->startTimeInUs, 5);
}

// SetMetrics arguments take the attributes in print order, and -1 prints signed. A null name gives
// an empty element name.
TEST(MetricsReport, NamedCounterElements) {
  CMetricsCacheItemPerf cache;
  cache.initElementName("scanCache");
  cache.SetMetrics(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(am_test::Print(cache),
            "<scanCache count=\"1\" totalSizeInBytes=\"2\" numOfCacheHit=\"3\" numOfCacheCheck=\"4\" "
            "numOfCacheDroppedItem=\"5\" cacheHitRate=\"6\"/>");
  CMetricsFilteringItemPerf filtering;
  filtering.initElementName("filtering");
  filtering.SetMetrics(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(am_test::Print(filtering),
            "<filtering activeFilteringCount=\"1\" totalFilteredCount=\"2\" processActTotalFilteredCount=\"3\" "
            "fileActTotalFilteredCount=\"4\" registryActTotalFilteredCount=\"5\" "
            "connectionActTotalFilteredCount=\"6\" dnsQueryActTotalFilteredCount=\"7\" "
            "portlistenActTotalFilteredCount=\"8\" userAccountActTotalFilteredCount=\"9\"/>");
  CScanCommonMetrics scans;
  scans.initElementName("odsScan");
  scans.SetMetrics(12, -1);
  EXPECT_EQ(am_test::Print(scans), "<odsScan totalFileScanCount=\"12\" totalFileScanTimeInUs=\"-1\"/>");
  scans.initElementName(nullptr);
  EXPECT_EQ(Utf8(scans.GetElementName()), "");
}

// The collected thread-pool figures must equal the core library's globals. currentTimeInUs must
// not be earlier than a clock reading taken just before the call.
TEST(MetricsReport, DaemonFiguresComeFromTheCoreLibrary) {
  _zorb_ctx* ctx = get_zorb_ctx();
  ASSERT_NE(ctx, nullptr);
  const MetricsThreadPools pools = CollectThreadPools(*ctx);
  EXPECT_EQ(pools.maxConcurrentEventCount, zorb_max_event);
  EXPECT_EQ(pools.mode, zorb_thread_pool_mode);
  EXPECT_EQ(pools.syncProcessThreads, zorb_sync_process_tp_cnt);
  EXPECT_EQ(pools.syncFileThreads, zorb_sync_file_tp_cnt);
  EXPECT_EQ(pools.asyncCommonThreads, zorb_async_common_tp_cnt);
  EXPECT_EQ(pools.pools[kPoolSingle].currentThreads, g_thread_pool_get_max_threads(ctx->single_pool));

  MetricsDaemonState state;
  const long long before = g_get_real_time();
  CollectMetricsTimes(state);
  EXPECT_EQ(state.startTimeInUs, static_cast<long long>(zorb_started_time_us));
  EXPECT_GE(state.currentTimeInUs, before);
}

}  // namespace
