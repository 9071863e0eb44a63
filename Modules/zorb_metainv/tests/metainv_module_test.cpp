// The metadata inventory module loaded by the real module manager in a
// scratch working directory beside the dispatcher, asked through the
// metadata client library the way scan control asks it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <latch>
#include <thread>

#include "brenx.h"
#include "command_output.h"
#include "dispatcher_test_support.h"
#include "meta_inv_util.h"
#include "meta_process_chain.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "woxinv.h"
#include "zorb_config_records.h"
#include "zorb_dispatch.h"
#include "zorb_file_ioplugin.h"
#include "zorb_hung_watch.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kAllDigests =
    WOXINV_RESULT_MD5 | WOXINV_RESULT_SHA1 | WOXINV_RESULT_SHA256 | WOXINV_RESULT_PATH_SHA1;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first word of a tool's output over the file, upper-cased.
std::string ToolDigest(const std::string& tool, const fs::path& file) {
  const std::string out = RunCommand(tool + " " + ShellQuote(file.string())).out;
  return Upper(out.substr(0, out.find(' ')));
}

std::string ToolDigestOfText(const std::string& tool, const std::string& text) {
  const std::string out = RunCommand("printf '%s' " + ShellQuote(text) + " | " + tool).out;
  return Upper(out.substr(0, out.find(' ')));
}

void WriteBytes(const fs::path& file, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  std::ofstream(file, std::ios::binary) << bytes;
}

woxinv_metrics_s Metrics() {
  woxinv_metrics_s m{};
  uint32_t copied = 0;
  woxinv_get_metrics(&m, sizeof m, &copied);
  return m;
}

uint64_t MtimeOf(const fs::path& file) {
  return fs::exists(file) ? static_cast<uint64_t>(fs::last_write_time(file).time_since_epoch().count()) : 0;
}

struct Answer {
  uint32_t rc;
  std::string md5, sha1, sha256, pathSha1;
  uint32_t resultFlags;
};

// size and mtime: the key's; 0 takes the file's.
Answer Ask(const fs::path& file, uint32_t queryFlags = kAllDigests, uint32_t flags = 0, uint64_t size = 0,
           void* plugin = nullptr, uint64_t mtime = 0) {
  const std::string path = file.string();
  MetaInvUtil meta;
  MetaUtilQueryOption_t option{};
  option.queryFlags = queryFlags;
  option.invOperation = 3;
  option.flags = flags;
  option.path = path.c_str();
  option.size = size != 0 ? size : (fs::exists(file) ? fs::file_size(file) : 0);
  option.mtime = mtime != 0 ? mtime : MtimeOf(file);
  meta.SetQueryOption(option);
  meta.SetPrivateUserData(MetaUtilUserData_t{plugin, nullptr});
  Answer a{meta.QueryMeta(), "", "", "", "", meta.Output().resultFlags};
  char text[65];
  if (meta.GetFileMD5String(text, 33) == 0) a.md5 = text;
  if (meta.GetFileSHA1String(text, 41) == 0) a.sha1 = text;
  if (meta.GetFileSHA256String(text, 65) == 0) a.sha256 = text;
  if (meta.GetFilePathSHA1String(text, 41) == 0) a.pathSha1 = text;
  return a;
}

struct TypeAnswer {
  uint32_t rc;  // of QueryMeta
  int32_t type, sub;
};

// The true type of file, through the caller's engine handle or, without
// one, a handle the module borrows for the machine.
TypeAnswer AskType(const fs::path& file, VSCTYPE* handle, const char* machineId = nullptr) {
  const std::string path = file.string();
  MetaInvUtil meta;
  MetaUtilQueryOption_t option{};
  option.queryFlags = WOXINV_RESULT_FILE_TYPE;
  option.invOperation = 3;
  option.path = path.c_str();
  option.machineId = machineId;
  meta.SetQueryOption(option);
  meta.SetPrivateUserData(MetaUtilUserData_t{nullptr, handle});
  TypeAnswer a{meta.QueryMeta(), 0, 0};
  if (meta.GetFileType(a.type, a.sub) != 0) a.type = a.sub = 0;
  return a;
}

class MetaInvModuleTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    fs::copy_file(ZORB_METAINV_PATH, dir_ / "libzorb_metainv.so");
  }
  void TearDown() override {
    woxinv_set_cache_capacity(WOXINV_CACHE_HASH, 4096);
    ModuleTest::TearDown();
  }

  void Load(const std::string& args = "") {
    Configure({{0x119000, Dispatcher(), ""}, {ZORB_EVENT_METAINV, "libzorb_metainv.so", args}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }

  // A machine configuration whose real-time profile has the hash limit mb.
  static void VmConfigWithHashLimit(int32_t mb) {
    zorb_vm_config* c = zorb_event_new_vm_config("vm-0001", 1);
    c->am_configs[0] = zorb_event_new_am_config();
    memcpy(c->am_configs[0]->bm_block + 4, &mb, sizeof mb);
    memset(c->assignment.rts_idx, 0xff, sizeof c->assignment.rts_idx);
    c->assignment.rts_idx[5] = 0;
    c->assignment.ms_idx = 0xff;
    c->assignment.ss_idx = 0xff;
    zorb_event_release(SendToDispatcher(0x11900e, true, c, sizeof *c));
    zorb_event_free_vm_config(c);
  }

  fs::path File(const std::string& name, size_t size) {
    const fs::path file = dir_ / name;
    WriteBytes(file, size);
    return file;
  }
};

TEST_F(MetaInvModuleTest, DigestsEqualTheCommandLineTools) {
  Load();
  for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(4097), size_t(5) << 20}) {
    SCOPED_TRACE(size);
    const fs::path file = File("data_" + std::to_string(size), size);
    const Answer a = Ask(file);
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.md5, ToolDigest("md5sum", file));
    EXPECT_EQ(a.sha1, ToolDigest("sha1sum", file));
    EXPECT_EQ(a.sha256, ToolDigest("sha256sum", file));
    EXPECT_EQ(a.pathSha1, ToolDigestOfText("sha1sum", file.string()));
  }
}

TEST_F(MetaInvModuleTest, ThirtyTwoThreadsOnOneNewFileComputeItOnce) {
  Load();
  const fs::path file = File("big", size_t(64) << 20);
  const int64_t helperCallsBefore = Metrics().numOfHelpFuncCalled;
  constexpr int kThreads = 32;
  std::latch start(kThreads);
  std::vector<Answer> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = Ask(file, WOXINV_RESULT_SHA256);
    });
  for (auto& t : threads) t.join();
  const std::string expected = ToolDigest("sha256sum", file);
  for (const Answer& a : answers) {
    EXPECT_EQ(a.rc, 0u);
    EXPECT_EQ(a.sha256, expected);
  }
  const woxinv_metrics_s m = Metrics();
  EXPECT_EQ(m.numOfHelpFuncCalled - helperCallsBefore, 1) << "one computation for all 32 threads";
}

TEST_F(MetaInvModuleTest, CapacityEvictsTheOldestAndAStaleEntryIsOutOfDate) {
  Load();
  ASSERT_EQ(woxinv_set_cache_capacity(WOXINV_CACHE_HASH, 1), 0u);
  const fs::path a = File("a", 100), b = File("b", 200);
  const woxinv_metrics_s before = Metrics();
  Ask(a);
  Ask(a);
  Ask(b);  // evicts a
  Ask(a);  // computed again, evicts b
  const woxinv_metrics_s after = Metrics();
  EXPECT_EQ(after.numOfHelpFuncCalled - before.numOfHelpFuncCalled, 3);
  EXPECT_EQ(after.numOfCacheHit - before.numOfCacheHit, 1);
  EXPECT_EQ(after.numOfCacheNodeWipeOut - before.numOfCacheNodeWipeOut, 2);

  // Keyed by path alone, a changed modification time finds the stale entry.
  const std::string path = File("c", 300).string();
  MetaUtilUserData_t user{nullptr, nullptr};
  metadata_input_s in{};
  metadata_output_s out{};
  in.path = path.c_str();
  in.fileOperation = WOXINV_KEY_PATH;
  in.invOperation = WOXINV_OP_KEEP_IN_CACHE;
  in.queryFlags = WOXINV_RESULT_SHA1;
  in.size = 300;
  in.mtime = 1000;
  ASSERT_EQ(woxinv_query(&in, &out, &user), 0u);
  in.mtime = 2000;
  out = metadata_output_s{};
  ASSERT_EQ(woxinv_query(&in, &out, &user), 0u);
  EXPECT_EQ(Metrics().numOfCacheOutOfDate - after.numOfCacheOutOfDate, 1);
  EXPECT_EQ(out.available, 1u);
  EXPECT_TRUE(out.resultFlags & WOXINV_RESULT_SHA1);
}

TEST_F(MetaInvModuleTest, HashSizeLimitFollowsTheMachineConfiguration) {
  LogCapture log;
  Load();
  const fs::path file = File("limited", 64);
  // Default 128 MiB: a claimed size one byte above is skipped, unless the
  // caller asks to ignore the limit: then the file is read (and, being
  // shorter than claimed, gets no digest).
  Answer a = Ask(file, kAllDigests, 0, 134217729);
  EXPECT_EQ(a.rc, 0u);
  EXPECT_EQ(a.resultFlags, 0u);
  EXPECT_TRUE(log.Contains("[METAINV] skip file " + file.string() + "(size=134217729, limit=134217728)"));
  EXPECT_FALSE(log.Contains("[HASH] Digests dropped"));
  a = Ask(file, kAllDigests, METAINV_FLAG_IGNORE_SIZE_LIMIT, 134217729);
  EXPECT_EQ(a.sha1, "");
  EXPECT_TRUE(log.Contains("[HASH] Digests dropped: 64 bytes read where the query names 134217729, file=" +
                           file.string()));

  const struct {
    int32_t mb;
    uint64_t limit;
  } cases[] = {
      {10, 10485760},
      {0, 134217728},                    // the agent's default: 128 MiB, not "nothing"
      {4096, uint64_t(4096) << 20},      // no 32-bit wrap to 0
      {5000, uint64_t(5000) << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mb);
    log.Clear();
    VmConfigWithHashLimit(c.mb);
    EXPECT_TRUE(log.Contains("[METAINV] Hash Size Limit is " + std::to_string(c.limit)));
  }
  VmConfigWithHashLimit(10);
  const fs::path over = File("over", 10485761);
  EXPECT_EQ(Ask(over).resultFlags, 0u);
  const fs::path at = File("at", 10485760);
  EXPECT_EQ(Ask(at).sha256, ToolDigest("sha256sum", at));
}

TEST_F(MetaInvModuleTest, UserAndGroupIdsTurnIntoNames) {
  Load();
  const int32_t uid = static_cast<int32_t>(getuid());
  const int32_t gid = static_cast<int32_t>(getgid());
  auto trim = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  const std::string user = trim(RunCommand("id -un").out);
  const std::string group = trim(RunCommand("id -gn").out);
  std::map<int32_t, std::string> users{{uid, "x"}}, groups{{gid, "x"}};
  MetaUtilQueryCredentialOption_t option{&users, &groups};
  MetaInvUtil meta;
  ASSERT_EQ(meta.QueryCredential(option), 0u);
  EXPECT_EQ(users[uid], "") << "unknown at first";
  EXPECT_EQ(groups[gid], "");
  EXPECT_TRUE(WaitUntil([&] {
    meta.QueryCredential(option);
    return users[uid] == user && groups[gid] == group;
  }));
  MetaUtilQueryCredentialOption_t onlyUsers{&users, nullptr};
  EXPECT_EQ(meta.QueryCredential(onlyUsers), 0u);
}

TEST_F(MetaInvModuleTest, ProcessQueriesAreAcceptedWithoutAnswers) {
  Load();
  MetaInvUtil meta;
  MetaUtilProcessData_t data;
  InitMetaUtilProcessData(&data);
  EXPECT_EQ(meta.GetActiveProcessMeta(getpid(), data), 1u);
  std::vector<MetaUtilProcessData_t> tree;
  process_info_descriptor_t d;
  InitProcessInfoDescriptor(&d);
  EXPECT_EQ(meta.GetProcessTree(d, tree, METAINV_PROC_PARENT_TREE), 1u);
  bool enabled = false;
  EXPECT_EQ(meta.IsProcessInfoTableEnable(enabled), 4u);
  EXPECT_TRUE(enabled);

  EXPECT_EQ(GetProcessChain(0, 0, 0, nullptr, nullptr), nullptr);
  cJSON* chain = GetProcessChain(getpid(), 0, 0, nullptr, nullptr);
  ASSERT_NE(chain, nullptr);
  char* text = cJSON_PrintUnformatted(chain);
  const CommandOutput checked = RunCommand("printf '%s' " + ShellQuote(text) +
                                           " | jq -e '.process_chain_info == [] and (keys == [\"process_chain_info\"])'");
  EXPECT_EQ(checked.status, 0) << text;
  cJSON_free(text);
  cJSON_Delete(chain);
}

TEST_F(MetaInvModuleTest, FileTypeThroughTheCallersEngineHandle) {
  Load();
  VSCTYPE handle = 0;
  ASSERT_EQ(VSInit(0, "metainv-test", 0, &handle), 0);
  const fs::path pdf = dir_ / "doc.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n";
  const fs::path other = File("noise", 64);
  const struct {
    fs::path file;
    int32_t type, sub;
  } cases[] = {{pdf, 6015, 0}, {other, -2, -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const TypeAnswer a = AskType(c.file, &handle);
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.type, c.type);
    if (c.type == -2) {
      EXPECT_EQ(a.sub, c.sub);
    }
  }
  VSQuit(handle);
  // Without a handle of its own the module asks scan control, which is not
  // loaded here: no handle, the query fails.
  EXPECT_EQ(AskType(File("untyped", 32), nullptr, "vm-0001").rc, 4u);
}

TEST_F(MetaInvModuleTest, FileTypeWithAHandleBorrowedFromScanControl) {
  for (const auto& e : fs::directory_iterator(ZORB_BRENX_PATTERNS)) fs::copy_file(e.path(), dir_ / e.path().filename());
  fs::copy_file(ZORB_SCANCTRL_PATH, dir_ / "libzorb_scanctrl.so");
  Configure({{0x119000, Dispatcher(), ""},
             {0x319000, TestModule(0x319000), ""},
             {ZORB_EVENT_METAINV, "libzorb_metainv.so", ""},
             {0x47d000, "libzorb_scanctrl.so", ""}});
  ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
  ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  zorb_global_config* g = zorb_event_new_global_config(0);
  g->conf_from_agent = 1;
  g->max_file_scan_size_mb = 64;
  zorb_event_release(SendToDispatcher(0x11900d, true, g, sizeof *g));
  zorb_event_free_global_config(g);
  zorb_vm_config* c = zorb_event_new_vm_config("vm-0001", 1);
  c->origin = 1;
  c->am_configs[0] = zorb_event_new_am_config();
  c->am_configs[0]->config_id = 7;
  c->assignment.ms_idx = 0;
  c->assignment.ss_idx = 255;
  memset(c->assignment.rts_idx, 0, sizeof c->assignment.rts_idx);
  zorb_event_release(SendToDispatcher(0x11900e, true, c, sizeof *c));
  zorb_event_free_vm_config(c);

  const fs::path pdf = dir_ / "borrowed.pdf";
  std::ofstream(pdf) << "%PDF-1.7\n";
  const TypeAnswer a = AskType(pdf, nullptr, "vm-0001");
  ASSERT_EQ(a.rc, 0u);
  EXPECT_EQ(a.type, 6015);
}

TEST_F(MetaInvModuleTest, MetricsFillTheModulesBlock) {
  Load();
  const fs::path file = File("m", 10);
  Ask(file);
  Ask(file);
  EventDispatchResult* result = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_METRICS);
  ASSERT_NE(result, nullptr);
  _zorb_event* e = SendToDispatcher(0x119010, true, nullptr, 0, result, sizeof(EventDispatchResult));
  const auto* record = static_cast<const uint8_t*>(result->payload);
  EXPECT_STREQ(reinterpret_cast<const char*>(record + 456), "1.1.1037");
  int64_t words[2];
  memcpy(words, record + 768, sizeof words);
  const woxinv_metrics_s m = Metrics();
  EXPECT_GE(words[0], 1);
  EXPECT_EQ(words[0], m.numOfHelpFuncCalled);
  int64_t query;
  memcpy(&query, record + 488, sizeof query);
  EXPECT_EQ(query, m.numOfCacheQuery);
  zorb_event_release(e);
}

// The status record of a fake file, which never changes.
int32_t UnchangingStatus(void*, uint64_t mask, void* buffer, int32_t* size) {
  if (mask != 0x1000 || *size < 104) return -1;
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  ZorbPutStatusRecord(static_cast<uint8_t*>(buffer), st);
  *size = 104;
  return 0;
}

// A read-only plug-in over a fake file's Read and Seek.
template <class File>
VSIOPlugIn PluginOver(File* file) {
  VSIOPlugIn plugin{};
  plugin.header = 72;
  plugin.context = file;
  plugin.cf_Read = File::Read;
  plugin.cf_Seek = File::Seek;
  plugin.cf_GetAttrEx = UnchangingStatus;
  return plugin;
}

// An endless file: every read gives a full block of zeros.
struct EndlessFile {
  static int32_t Read(void* context, char* buffer, uint32_t length, uint32_t* count) {
    static_cast<EndlessFile*>(context)->reads.fetch_add(1);
    memset(buffer, 0, length);
    *count = length;
    return 0;
  }
  static int32_t Seek(void*, int32_t, int32_t* position, int32_t) {
    if (position) *position = 0;
    return 0;
  }
  std::atomic<int64_t> reads{0};
};

TEST_F(MetaInvModuleTest, StopDuringALongHashIsClean) {
  LogCapture log;
  Load();
  EndlessFile endless;
  VSIOPlugIn plugin = PluginOver(&endless);
  const fs::path file = File("endless", 1);
  uint32_t rc = 0;
  // A key size the endless reads never reach before the stop.
  std::thread asking(
      [&] { rc = Ask(file, kAllDigests, METAINV_FLAG_IGNORE_SIZE_LIMIT, uint64_t(1) << 40, &plugin).rc; });
  ASSERT_TRUE(WaitUntil([&] { return endless.reads.load() > 10; }));
  ModuleMgr::GetInstance()->StopAllModules();
  asking.join();
  EXPECT_EQ(rc, 4u) << "the interrupted query fails";
  EXPECT_TRUE(log.Contains("[METAINV] All threads leaves successfully"));
  EXPECT_TRUE(log.Contains("[METAINV] Engine de-initialized successfully"));
}

// A file served from memory: its bytes, cut after a number of them.
struct ServedFile {
  static int32_t Read(void* context, char* buffer, uint32_t length, uint32_t* count) {
    auto* f = static_cast<ServedFile*>(context);
    const size_t end = std::min(f->bytes.size(), f->cut);
    const size_t n = std::min<size_t>(length, end - std::min(end, f->position));
    memcpy(buffer, f->bytes.data() + f->position, n);
    f->position += n;
    *count = static_cast<uint32_t>(n);
    return 0;
  }
  static int32_t Seek(void* context, int32_t offset, int32_t* position, int32_t) {
    static_cast<ServedFile*>(context)->position = static_cast<size_t>(offset);
    if (position) *position = offset;
    return 0;
  }
  std::string bytes;
  size_t cut;
  size_t position = 0;
};

// Digests count only when the bytes read are the key's size: a read that
// ends early, or gives more than the size, is neither answered nor cached,
// so the next query (every read answered) computes the file's own.
TEST_F(MetaInvModuleTest, ADigestOfOtherThanTheKeysSizeIsNeitherAnsweredNorCached) {
  LogCapture log;
  Load();
  constexpr size_t kSize = 65606;
  const struct {
    const char* name;
    size_t extra;  // bytes served past the file's
    size_t cut;    // end of file after this many
    bool answered;
  } cases[] = {
      {"end_after_4k", 0, 4096, false},
      {"end_at_once", 0, 0, false},
      {"one_byte_past", 1, kSize + 1, false},
      {"whole", 0, kSize, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = File(c.name, kSize);
    std::ifstream in(file, std::ios::binary);
    ServedFile served{std::string(std::istreambuf_iterator<char>(in), {}) + std::string(c.extra, 'x'), c.cut};
    VSIOPlugIn plugin = PluginOver(&served);
    log.Clear();
    const Answer a = Ask(file, kAllDigests, 0, kSize, &plugin);
    if (c.answered) {
      EXPECT_EQ(a.rc, 0u);
      EXPECT_EQ(a.md5, ToolDigest("md5sum", file));
      EXPECT_EQ(a.sha1, ToolDigest("sha1sum", file));
      EXPECT_EQ(a.sha256, ToolDigest("sha256sum", file));
      continue;
    }
    EXPECT_NE(a.rc, 0u);
    EXPECT_EQ(a.resultFlags, 0u);
    EXPECT_EQ(a.sha1, "");
    EXPECT_TRUE(log.Contains("[HASH] Digests dropped: " + std::to_string(std::min(c.cut, kSize + 1)) +
                             " bytes read where the query names " + std::to_string(kSize) + ", file=" + file.string()));
    const int64_t helperCallsBefore = Metrics().numOfHelpFuncCalled;
    const Answer again = Ask(file);
    EXPECT_EQ(again.sha1, ToolDigest("sha1sum", file));
    EXPECT_EQ(again.sha256, ToolDigest("sha256sum", file));
    EXPECT_EQ(Metrics().numOfHelpFuncCalled - helperCallsBefore, 1) << "answered from the cache";
  }
}

// A plug-in over a real file's descriptor, as a scan lends one: reads,
// seeks and the descriptor's full status record. The first read at or past
// `at` runs `midway` first, so whatever it does to the file lands in the
// middle of the digest pass, every time.
struct RacedFile {
  static int32_t Read(void* context, char* buffer, uint32_t length, uint32_t* count) {
    auto* f = static_cast<RacedFile*>(context);
    if (!f->fired && f->position >= f->at) {
      f->fired = true;
      f->midway();
    }
    const ssize_t n = read(f->fd, buffer, length);
    if (n < 0) return -1;
    f->position += static_cast<uint64_t>(n);
    *count = static_cast<uint32_t>(n);
    return 0;
  }
  static int32_t Seek(void* context, int32_t offset, int32_t* position, int32_t whence) {
    auto* f = static_cast<RacedFile*>(context);
    const off_t at = lseek(f->fd, offset, whence);
    if (at < 0) return -1;
    f->position = static_cast<uint64_t>(at);
    if (position) *position = static_cast<int32_t>(at);
    return 0;
  }
  static int32_t Status(void* context, uint64_t mask, void* buffer, int32_t* size) {
    return ZorbFdStatusRecord(static_cast<RacedFile*>(context)->fd, mask, buffer, size);
  }
  VSIOPlugIn Plugin() {
    VSIOPlugIn plugin = PluginOver(this);
    plugin.cf_GetAttrEx = Status;
    return plugin;
  }
  int fd;
  uint64_t at;
  std::function<void()> midway;
  bool fired = false;
  uint64_t position = 0;
};

// Another writer rewrites the file in place, 1 MiB at a time and keeping
// its size, while its digests are computed: what was read is of no state
// the file ever had. The query answers without digests and caches none
// (the same key asked again reads the file again); the file's own digests
// come once it is left alone.
TEST_F(MetaInvModuleTest, ADigestOfAFileRewrittenDuringThePassIsNeitherAnsweredNorCached) {
  LogCapture log;
  Load();
  constexpr size_t kSize = size_t(32) << 20, kChunk = size_t(1) << 20;
  const struct {
    const char* name;
    bool mtime_set_back;  // the writer puts the old modification time back
  } cases[] = {{"rewritten", false}, {"rewritten_mtime_set_back", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = File(c.name, kSize);
    const uint64_t old_mtime = MtimeOf(file);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string fresh(kChunk, 'n');
    RacedFile raced{fd, kSize / 2, [&] {
                      std::thread writer([&] {
                        const int w = open(file.c_str(), O_WRONLY | O_CLOEXEC);
                        struct stat before {};
                        fstat(w, &before);
                        for (size_t at = 0; at < kSize; at += kChunk) {
                          ASSERT_EQ(pwrite(w, fresh.data(), kChunk, static_cast<off_t>(at)), ssize_t(kChunk));
                        }
                        if (c.mtime_set_back) {
                          const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
                          futimens(w, times);
                        }
                        close(w);
                      });
                      writer.join();
                    }};
    VSIOPlugIn plugin = raced.Plugin();
    log.Clear();
    const Answer a = Ask(file, kAllDigests, 0, kSize, &plugin, old_mtime);
    close(fd);
    ASSERT_TRUE(raced.fired);
    EXPECT_NE(a.rc, 0u);
    EXPECT_EQ(a.resultFlags, 0u);
    EXPECT_EQ(a.sha1, "");
    EXPECT_EQ(a.sha256, "");
    EXPECT_TRUE(log.Contains("[HASH] Digests dropped: the file changed while it was read, file=" + file.string()));
    if (c.mtime_set_back) {
      EXPECT_EQ(MtimeOf(file), old_mtime);
    }
    const int64_t helperCallsBefore = Metrics().numOfHelpFuncCalled;
    const Answer again = Ask(file, kAllDigests, 0, kSize, nullptr, old_mtime);
    EXPECT_EQ(Metrics().numOfHelpFuncCalled - helperCallsBefore, 1) << "the first answer was cached";
    EXPECT_EQ(again.sha1, ToolDigest("sha1sum", file));
    const Answer now = Ask(file);
    ASSERT_EQ(now.rc, 0u);
    EXPECT_EQ(now.sha1, ToolDigest("sha1sum", file));
    EXPECT_EQ(now.sha256, ToolDigest("openssl dgst -sha256 -r", file));
  }
}

// A file whose reads are held until released (a read of a hung mount); it
// then ends at once.
struct HeldFile {
  static int32_t Read(void* context, char*, uint32_t, uint32_t* count) {
    auto* f = static_cast<HeldFile*>(context);
    std::unique_lock<std::mutex> lock(f->m);
    f->reached = true;
    f->cv.wait(lock, [f] { return f->released; });
    *count = 0;
    return 0;
  }
  static int32_t Seek(void*, int32_t, int32_t* position, int32_t) {
    if (position) *position = 0;
    return 0;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
  bool Reached() {
    std::lock_guard<std::mutex> lock(m);
    return reached;
  }
  std::mutex m;
  std::condition_variable cv;
  bool reached = false, released = false;
};

// A query for a path whose digests another thread computes waits for them
// only up to the daemon's bound: that thread may be held in a read that
// never returns. Past it the query answers without digests and stores none.
TEST_F(MetaInvModuleTest, AQueryWaitingForAnotherThreadsDigestGivesUpAtTheBound) {
  LogCapture log;
  Load();
  // The daemon's bound, at its least; restored for the rows after this one.
  const int bound = zorb_hung_watch_bound_seconds();
  struct RestoreBound {
    int seconds;
    ~RestoreBound() { zorb_hung_watch_set_bound_seconds(seconds); }
  } restore{bound};
  zorb_hung_watch_set_bound_seconds(1);
  const fs::path file = File("held", 5000);
  HeldFile held;
  VSIOPlugIn plugin = PluginOver(&held);
  std::future<Answer> first, second;
  // Released whatever the outcome, before the futures wait for their threads.
  struct ReleaseAtEnd {
    HeldFile& file;
    ~ReleaseAtEnd() { file.Release(); }
  } release_at_end{held};
  first = std::async(std::launch::async, [&] { return Ask(file, kAllDigests, 0, 0, &plugin); });
  ASSERT_TRUE(WaitUntil([&] { return held.Reached(); }));
  const int64_t helperCallsBefore = Metrics().numOfHelpFuncCalled;
  second = std::async(std::launch::async, [&] { return Ask(file); });
  ASSERT_TRUE(WaitUntil([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        std::chrono::seconds(5)))
      << "the second query still waits for the held one";
  const Answer a = second.get();
  EXPECT_NE(a.rc, 0u);
  EXPECT_EQ(a.resultFlags, 0u);
  EXPECT_EQ(a.sha1, "");
  EXPECT_TRUE(log.Contains("[CalHashSet] File hash is still being calculated by another thread after 1000 ms, "
                           "the query goes on without it: " + file.string()));
  EXPECT_EQ(Metrics().numOfHelpFuncCalled, helperCallsBefore) << "the waiting query computed the digests itself";
  held.Release();
  EXPECT_EQ(first.get().sha1, "") << "the held read ended at once: no digest of it";
  // Nothing was stored for the path: the next query computes its digests.
  const Answer next = Ask(file);
  EXPECT_EQ(next.sha1, ToolDigest("sha1sum", file));
  EXPECT_EQ(Metrics().numOfHelpFuncCalled - helperCallsBefore, 2);
}

// A query waiting for another thread's digests ends as soon as the watch
// has given that thread up (its file is a held place), not at a bound of
// its own: the default bound here is far beyond the row's wait.
TEST_F(MetaInvModuleTest, AQueryWaitingForADigestGivenUpEndsAtOnce) {
  LogCapture log;
  Load();
  ASSERT_GE(zorb_hung_watch_bound_seconds(), 30);
  const fs::path file = File("held-given-up", 5000);
  HeldFile held;
  VSIOPlugIn plugin = PluginOver(&held);
  auto holder = ZorbHungJob::Register(nullptr, {});
  ASSERT_NE(holder, nullptr);
  holder->Label(file.string());
  std::future<Answer> first, second;
  struct ReleaseAtEnd {
    HeldFile& file;
    ~ReleaseAtEnd() { file.Release(); }
  } release_at_end{held};
  first = std::async(std::launch::async, [&] { return Ask(file, kAllDigests, 0, 0, &plugin); });
  ASSERT_TRUE(WaitUntil([&] { return held.Reached(); }));
  // Its read past any bound: the sweep gives it up at its next look.
  holder->clock()->store(zorb_monotonic_us() - 3600LL * 1000000);
  ASSERT_TRUE(WaitUntil([&] { return holder->given_up(); }));
  second = std::async(std::launch::async, [&] { return Ask(file); });
  ASSERT_TRUE(WaitUntil([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        std::chrono::seconds(5)))
      << "the second query waits for a digest whose thread was given up";
  EXPECT_EQ(second.get().sha1, "");
  EXPECT_TRUE(log.Contains("The thread calculating the file hash was given up, the query goes on without it: " +
                           file.string()));
  held.Release();
  first.get();
  EXPECT_EQ(holder->Finish(), ZorbHungEnd::kGivenUp);
}

// A path that is no regular file is refused when the module opens it
// itself: a FIFO without a writer held the query in open() and a device
// such as /dev/zero never ends, and either held the module's stop too.
TEST_F(MetaInvModuleTest, APathThatIsNoRegularFileIsRefusedAtOnce) {
  LogCapture log;
  Load();
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
    SCOPED_TRACE(path);
    std::atomic<bool> done{false};
    Answer a{};
    std::thread asking([&] {
      a = Ask(path, kAllDigests, 0, 1);
      done = true;
    });
    const bool answered = WaitUntil([&] { return done.load(); });
    EXPECT_TRUE(answered) << "the query still hangs";
    if (!answered) {
      // Release it, so the run ends: a writer that leaves, or the stop.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
      if (path != fifo) ModuleMgr::GetInstance()->StopAllModules();
    }
    asking.join();
    if (!answered) return;
    EXPECT_NE(a.rc, 0u);
    EXPECT_EQ(a.sha1, "");
    EXPECT_TRUE(log.Contains("open(" + path.string() + ") failed: not a regular file"));
  }
}

TEST_F(MetaInvModuleTest, ArgumentsAreParsedAndLogged) {
  LogCapture log;
  Load("debug=1,procinfo_table_hash_size_power=0,procfs_path=/x");
  EXPECT_TRUE(log.Contains("process_info_table_debug=1"));
  EXPECT_TRUE(log.Contains("Invalid procinfo_table_hash_size_power 0, must be between 1-15, keeping default 12"));
  EXPECT_TRUE(log.Contains("procinfo_table_hash_size_power=12 (actual_size=4096)"));
  EXPECT_TRUE(log.Contains("procfs_path=/x"));
}

}  // namespace
