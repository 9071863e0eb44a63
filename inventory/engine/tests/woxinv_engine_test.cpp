// The engine through its C interface, with helpers of the test's own.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.h"
#include "woxinv.h"
#include "woxinv_log.h"

namespace {

// Log lines from the engine's callback, guarded by g_log_mutex because queries log from several
// threads.
std::mutex g_log_mutex;
std::vector<std::string> g_lines;
// A hook run on every log line, outside the engine's locks for the lines it
// looks for.
std::function<void(const std::string&)> g_on_line;

// Appends under the lock, then runs the hook outside it, so a hook that blocks its thread does not
// stop other threads from logging.
void Collect(uint32_t, uint32_t, const char*, const char*, const char* message, uint32_t) {
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_lines.emplace_back(message);
  }
  if (g_on_line) g_on_line(message);
}

// Substring search over every line collected so far.
bool Logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const auto& l : g_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Helper state shared with the test bodies. g_block holds TestHash in a spin until it is cleared,
// g_in_helper tells a test that a thread has entered, and g_helper_result makes the helper fail
// with that status.
std::atomic<int> g_hash_calls{0};
std::atomic<int> g_helper_result{0};
std::atomic<bool> g_block{false};
std::atomic<bool> g_in_helper{false};

// Fills only the digests that were requested and are not already in out, with fixed bytes 0x11 and
// 0x22, so tests can recognise a helper answer and count helper calls.
int32_t TestHash(metadata_input_s* in, metadata_output_s* out, void*) {
  g_hash_calls++;
  g_in_helper = true;
  while (g_block.load()) std::this_thread::yield();
  if (g_helper_result != 0) return g_helper_result;
  // If SHA1|SHA256 is requested and SHA1 is already in out, only SHA256 is left to fill.
  const uint32_t needed = in->queryFlags & ~out->resultFlags;
  if (needed & WOXINV_RESULT_SHA1) memset(out->sha1, 0x11, 20);
  if (needed & WOXINV_RESULT_SHA256) memset(out->sha256, 0x22, 32);
  out->resultFlags |= needed & (WOXINV_RESULT_SHA1 | WOXINV_RESULT_SHA256);
  return 0;
}

std::atomic<int> g_type_calls{0};

// Always answers type 7, subtype 1, so tests can count calls to the type helper separately from
// hash calls.
int32_t TestType(metadata_input_s*, metadata_output_s* out, void*) {
  g_type_calls++;
  out->trueType = 7;
  out->subType = 1;
  out->resultFlags |= WOXINV_RESULT_FILE_TYPE;
  return 0;
}

class EngineTest : public ::testing::Test {
 protected:
  // Resets every counter and switch, so no state leaks between tests.
  void SetUp() override {
    woxinv_register_log_cb(Collect);
    WOXINV_LOG_BASE::LogLevel = 4;
    g_hash_calls = 0;
    g_type_calls = 0;
    g_helper_result = 0;
    g_block = false;
    g_on_line = nullptr;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_lines.clear();
  }
  // Deinit runs even after a test that already deinitialised.
  void TearDown() override {
    g_on_line = nullptr;
    woxinv_deinit();
    WOXINV_LOG_BASE::LogLevel = 3;
  }
  void Init() { ASSERT_EQ(woxinv_init(&helpers_), 0u); }

  // The query is keyed on path, size 10 and mtime 20 only.
  static metadata_input_s Input(const char* path, uint32_t flags, uint32_t op = WOXINV_OP_KEEP_IN_CACHE) {
    metadata_input_s in{};
    in.path = path;
    in.fileOperation = WOXINV_KEY_PATH | WOXINV_KEY_SIZE | WOXINV_KEY_MTIME;
    in.invOperation = op;
    in.queryFlags = flags;
    in.size = 10;
    in.mtime = 20;
    return in;
  }

  metadata_query_fptrs_s helpers_{TestHash, TestType};
};

// Walks the status rules: every call fails before init, a half set of helpers is refused, a second
// init is refused, a null path is refused for a file type query, an empty query leaves out
// untouched, bad cache ids are refused, and every database call reports not supported.
TEST_F(EngineTest, StatesAndRefusals) {
  EXPECT_EQ(woxinv_get_status(), WOXINV_NOT_INITIALIZED);
  EXPECT_EQ(woxinv_deinit(), WOXINV_NOT_INITIALIZED);
  metadata_query_fptrs_s half{TestHash, nullptr};
  EXPECT_EQ(woxinv_init(&half), WOXINV_INVALID_CALLBACK);
  EXPECT_EQ(woxinv_get_status(), WOXINV_NOT_INITIALIZED);
  metadata_input_s in = Input("/f", WOXINV_RESULT_SHA1);
  metadata_output_s out{};
  EXPECT_EQ(woxinv_query(&in, &out, nullptr), WOXINV_NOT_INITIALIZED);
  Init();
  EXPECT_EQ(woxinv_init(&helpers_), WOXINV_INITIALIZED);
  EXPECT_EQ(woxinv_get_status(), WOXINV_INITIALIZED);
  in.path = nullptr;
  in.queryFlags = WOXINV_RESULT_FILE_TYPE;
  EXPECT_EQ(woxinv_query(&in, &out, nullptr), WOXINV_INVALID_PARAMETER);
  in = Input("/f", 0);
  out.available = 77;
  EXPECT_EQ(woxinv_query(&in, &out, nullptr), 0u);
  EXPECT_EQ(out.available, 77u) << "nothing asked, nothing touched";
  EXPECT_EQ(woxinv_flush_cache(2), WOXINV_INVALID_PARAMETER);
  EXPECT_EQ(woxinv_set_cache_capacity(2, 5), WOXINV_INVALID_PARAMETER);
  EXPECT_EQ(woxinv_register_log_cb(nullptr), WOXINV_INVALID_PARAMETER);
  EXPECT_EQ(woxinv_db_init(nullptr), WOXINV_DB_NOT_SUPPORTED);
  EXPECT_EQ(woxinv_db_set_enable(true), WOXINV_DB_NOT_SUPPORTED);
  EXPECT_EQ(woxinv_db_get_enable(nullptr), WOXINV_DB_NOT_SUPPORTED);
  EXPECT_EQ(woxinv_db_get_status(nullptr), WOXINV_DB_NOT_SUPPORTED);
  EXPECT_EQ(woxinv_deinit(), 0u);
  EXPECT_EQ(woxinv_get_status(), WOXINV_NOT_INITIALIZED);
}

// Metrics copy the smaller of the given length and the record size: 8 copies only 8 bytes of the
// version text, 1000 copies the whole 192-byte record, and 0 is refused.
TEST_F(EngineTest, MetricsCopyAtMostTheRecord) {
  Init();
  woxinv_metrics_s m;
  memset(&m, 0x55, sizeof m);
  uint32_t copied = 0;
  EXPECT_EQ(woxinv_get_metrics(&m, 8, &copied), 0u);
  EXPECT_EQ(copied, 8u);
  EXPECT_EQ(memcmp(m.engineVersion, "1.1.1037", 8), 0);
  EXPECT_EQ(m.engineVersion[8], 0x55) << "only 8 bytes copied";
  EXPECT_EQ(woxinv_get_metrics(&m, 1000, &copied), 0u);
  EXPECT_EQ(copied, 192u);
  EXPECT_STREQ(m.engineVersion, "1.1.1037");
  EXPECT_EQ(woxinv_get_metrics(&m, 0, &copied), WOXINV_INVALID_PARAMETER);
}

// The first query stores SHA1. The second requests SHA1|SHA256, finds SHA1 in the cache and calls
// the helper only for SHA256, which counts as one partial hit. The third query is a full hit.
TEST_F(EngineTest, PartialHitCallsTheHelperForWhatIsMissing) {
  Init();
  metadata_input_s in = Input("/p", WOXINV_RESULT_SHA1);
  metadata_output_s out{};
  ASSERT_EQ(woxinv_query(&in, &out, nullptr), 0u);
  in.queryFlags = WOXINV_RESULT_SHA1 | WOXINV_RESULT_SHA256;
  out = metadata_output_s{};
  ASSERT_EQ(woxinv_query(&in, &out, nullptr), 0u);
  EXPECT_EQ(g_hash_calls, 2);
  woxinv_metrics_s m{};
  uint32_t copied;
  woxinv_get_metrics(&m, sizeof m, &copied);
  EXPECT_EQ(m.numOfCachePartialHit, 1);
  out = metadata_output_s{};
  ASSERT_EQ(woxinv_query(&in, &out, nullptr), 0u);
  EXPECT_EQ(g_hash_calls, 2) << "both now cached";
  EXPECT_EQ(out.available, 1u);
  EXPECT_EQ(out.sha256[0], 0x22);

  // Cache only: a miss answers 0 without the helper.
  metadata_input_s other = Input("/q", WOXINV_RESULT_SHA1, WOXINV_OP_CACHE_ONLY);
  out = metadata_output_s{};
  EXPECT_EQ(woxinv_query(&other, &out, nullptr), 0u);
  EXPECT_EQ(out.available, 0u);
  EXPECT_EQ(g_hash_calls, 2);

  // A helper failure is passed on and nothing is stored.
  g_helper_result = 1;
  other.invOperation = WOXINV_OP_KEEP_IN_CACHE;
  EXPECT_EQ(woxinv_query(&other, &out, nullptr), 1u);
  g_helper_result = 0;
  EXPECT_EQ(woxinv_query(&other, &out, nullptr), 0u);
  EXPECT_EQ(g_hash_calls, 4);

  // The file type comes from its own cache.
  metadata_input_s typed = Input("/t", WOXINV_RESULT_FILE_TYPE);
  out = metadata_output_s{};
  ASSERT_EQ(woxinv_query(&typed, &out, nullptr), 0u);
  EXPECT_EQ(out.trueType, 7);
  EXPECT_EQ(g_hash_calls, 4);
}

// The signer array returned by a query is a new allocation that the caller frees with delete[].
// Storing again with resultFlags 0 clears the stored signers.
TEST_F(EngineTest, SignersStoredByUpdateAreAnsweredAndReplaced) {
  Init();
  metadata_input_s in = Input("/s", WOXINV_RESULT_SIGNERS);
  metadata_output_s given{};
  char signers[2 * WOXINV_SIGNER_ENTRY_BYTES] = {};
  strcpy(signers, "First Signer");
  strcpy(signers + WOXINV_SIGNER_ENTRY_BYTES, "Second");
  given.signers = signers;
  given.signerCount = 2;
  given.resultFlags = WOXINV_RESULT_SIGNERS;
  EXPECT_EQ(woxinv_update_metadata(&in, &given), 0u);
  metadata_output_s out{};
  ASSERT_EQ(woxinv_query(&in, &out, nullptr), 0u);
  ASSERT_EQ(out.signerCount, 2u);
  EXPECT_STREQ(out.signers + WOXINV_SIGNER_ENTRY_BYTES, "Second");
  delete[] out.signers;
  given.resultFlags = 0;  // a store without signers drops them
  woxinv_update_metadata(&in, &given);
  out = metadata_output_s{};
  woxinv_query(&in, &out, nullptr);
  EXPECT_EQ(out.signerCount, 0u);
}

// A query that misses while another thread has just started computing the
// same path waits for that result instead of computing it again.
TEST_F(EngineTest, ASecondQueryWaitsForTheComputationInProgress) {
  Init();
  std::atomic<int> frees{0};
  std::thread::id second;
  std::atomic<bool> second_known{false};
  // The forced order is: b logs that it is free to compute, the hook holds b until a is inside the
  // helper, and only then does b continue and find the computation in progress.
  g_on_line = [&](const std::string& line) {
    if (line.find("Free to calculate file hash: /race") == std::string::npos) return;
    if (!second_known || std::this_thread::get_id() != second) return;
    if (frees++ != 0) return;
    // The second thread has passed its wait: let the first one start computing.
    WaitUntil([] { return g_in_helper.load(); });
  };
  // a stays in the helper until the test has seen b log its wait.
  g_block = true;
  g_in_helper = false;
  uint32_t rc1 = 9, rc2 = 9;
  metadata_output_s out1{}, out2{};
  std::thread b([&] {
    // The log hook must know this thread before its query logs anything.
    WaitUntil([&] { return second_known.load(); });
    metadata_input_s in = Input("/race", WOXINV_RESULT_SHA1);
    rc2 = woxinv_query(&in, &out2, nullptr);
  });
  // second is set before second_known, and b waits for second_known, so the hook never compares
  // against an unset thread id.
  second = b.get_id();
  second_known = true;
  std::thread a([&] {
    WaitUntil([&] { return frees.load() > 0; });
    metadata_input_s in = Input("/race", WOXINV_RESULT_SHA1);
    rc1 = woxinv_query(&in, &out1, nullptr);
  });
  // The helper is released only after b logs its wait; one helper call must then serve both
  // threads.
  ASSERT_TRUE(WaitUntil([] { return Logged("[CalHashSet] File hash is calculating, wait for signal: /race"); }));
  g_block = false;
  a.join();
  b.join();
  EXPECT_EQ(rc1, 0u);
  EXPECT_EQ(rc2, 0u);
  EXPECT_EQ(g_hash_calls, 1);
  EXPECT_EQ(out2.available, 1u);
  EXPECT_EQ(out2.sha1[0], 0x11);
  woxinv_metrics_s m{};
  uint32_t copied;
  woxinv_get_metrics(&m, sizeof m, &copied);
  EXPECT_EQ(m.numOfWaitInHashCalculation, 1);
}

// The wait bound in ms: 3,600,000.
uint32_t AnHour() { return 3600u * 1000u; }
// The host's bounded wait, as a small fake: slices of 10 ms, ends() asked
// without the lock between them.
int SlicedWait(void* hold, void* cond, uint32_t bound_ms, bool (*waiting)(void*), bool (*ends)(void*), void* arg) {
  // This fake treats hold as a held unique_lock and cond as its condition_variable.
  auto& lock = *static_cast<std::unique_lock<std::mutex>*>(hold);
  auto& signal = *static_cast<std::condition_variable*>(cond);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  // Past the bound it returns PAST_BOUND. ends() is asked with the lock released; if it ends the
  // wait, the result is ENDED while still waiting and DONE otherwise. If not, the thread sleeps up
  // to 10 ms or until signalled.
  while (waiting(arg)) {
    if (std::chrono::steady_clock::now() >= until) return WOXINV_WAIT_PAST_BOUND;
    lock.unlock();
    const bool ended = ends(arg);
    lock.lock();
    if (ended) return waiting(arg) ? WOXINV_WAIT_ENDED : WOXINV_WAIT_DONE;
    signal.wait_for(lock, std::chrono::milliseconds(10));
  }
  return WOXINV_WAIT_DONE;
}
std::atomic<bool> g_given_up{false};
// Reports the /held path as given up once the test sets the flag.
bool GivenUpPlace(const char* path) { return g_given_up.load() && strcmp(path, "/held") == 0; }

// A query waiting for a digest that another thread computes ends at once
// once the host says that thread was given up (held in a read that never
// returned), not at the bound (an hour here).
TEST_F(EngineTest, AWaitBehindAThreadGivenUpEndsAtOnce) {
  Init();
  // With an hour's bound, only the given-up check can end the waiter within the 10-second limit
  // used below.
  woxinv_set_hash_wait(AnHour, SlicedWait, nullptr);
  woxinv_set_hash_held(GivenUpPlace);
  g_given_up = false;
  g_block = true;
  g_in_helper = false;
  std::thread held([] {
    metadata_input_s in = Input("/held", WOXINV_RESULT_SHA1);
    metadata_output_s out{};
    woxinv_query(&in, &out, nullptr);
  });
  ASSERT_TRUE(WaitUntil([] { return g_in_helper.load(); }));
  std::atomic<bool> done{false};
  uint32_t rc = 0;
  metadata_output_s out{};
  std::thread waiter([&] {
    metadata_input_s in = Input("/held", WOXINV_RESULT_SHA1);
    rc = woxinv_query(&in, &out, nullptr);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([] { return Logged("[CalHashSet] File hash is calculating, wait for signal: /held"); }));
  // The flag is set only after the waiter logs its wait, so the end must come from ends() inside
  // SlicedWait.
  g_given_up = true;
  const bool ended = WaitUntil([&] { return done.load(); }, std::chrono::seconds(10));
  g_block = false;
  held.join();
  waiter.join();
  // The hooks are removed before the assertions, so a failing assertion does not leave them
  // installed for the next test.
  woxinv_set_hash_wait(nullptr, nullptr, nullptr);
  woxinv_set_hash_held(nullptr);
  ASSERT_TRUE(ended) << "the wait went on behind a thread given up";
  // The waiter gets the given-up status and no answer, with available 0.
  EXPECT_EQ(rc, static_cast<uint32_t>(WOXINV_HASH_WAIT_GIVEN_UP));
  EXPECT_EQ(out.available, 0u);
  EXPECT_TRUE(Logged("The thread calculating the file hash was given up"));
}

// Deinit returns only after a query stuck in the helper has left.
TEST_F(EngineTest, DeinitWaitsForAQueryInTheHelper) {
  Init();
  g_block = true;
  g_in_helper = false;
  std::thread query([] {
    metadata_input_s in = Input("/slow", WOXINV_RESULT_SHA1);
    metadata_output_s out{};
    woxinv_query(&in, &out, nullptr);
  });
  ASSERT_TRUE(WaitUntil([] { return g_in_helper.load(); }));
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    EXPECT_EQ(woxinv_deinit(), 0u);
    done = true;
  });
  // Deinit logs that one thread is still running after its retries, yet it does not return while
  // the helper holds the query.
  ASSERT_TRUE(WaitUntil([] { return Logged("Deinit LRUCache: Threads(1) still running after max retry"); }));
  EXPECT_FALSE(done.load());
  g_block = false;
  query.join();
  stopper.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(Logged("WOX Inventory Engine deinit successfully"));
}

// An answer kept for one state of one file (the client's full key: path,
// size, both times, device and inode) is given again only for that state: a
// query that differs in any of them is computed anew, digests and file type
// alike.
TEST_F(EngineTest, AnAnswerIsGivenOnlyForTheStateOfTheFileItWasKeptFor) {
  // Each row first stores an answer under the full six-field state, then changes one field and
  // asks again; only the unchanged row is a hit. Each row uses its own path, so rows never hit
  // each other's entries.
  Init();
  const struct {
    const char* change;
    void (*apply)(metadata_input_s&);
    bool answered;
  } rows[] = {
      {"nothing", [](metadata_input_s&) {}, true},
      {"size", [](metadata_input_s& in) { in.size++; }, false},
      {"modification time", [](metadata_input_s& in) { in.mtime++; }, false},
      {"change time (modification time put back)", [](metadata_input_s& in) { in.ctime++; }, false},
      {"device", [](metadata_input_s& in) { in.deviceID++; }, false},
      {"inode (another file renamed over the name)", [](metadata_input_s& in) { in.fileID++; }, false},
  };
  const struct {
    uint32_t asked;
    std::atomic<int>* calls;
  } kinds[] = {{WOXINV_RESULT_SHA1, &g_hash_calls}, {WOXINV_RESULT_FILE_TYPE, &g_type_calls}};
  for (const auto& kind : kinds) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.change) + (kind.asked == WOXINV_RESULT_SHA1 ? ", digest" : ", file type"));
      const std::string path = std::string("/state/") + row.change;
      metadata_input_s in = Input(path.c_str(), kind.asked);
      in.fileOperation = 0x3f;
      in.ctime = 30;
      in.deviceID = 40;
      in.fileID = 50;
      metadata_output_s out{};
      ASSERT_EQ(woxinv_query(&in, &out, nullptr), 0u);
      const int computed = *kind.calls;
      row.apply(in);
      out = metadata_output_s{};
      ASSERT_EQ(woxinv_query(&in, &out, nullptr), 0u);
      // answered means no new helper call; otherwise there is exactly one more.
      EXPECT_EQ(*kind.calls, row.answered ? computed : computed + 1);
      EXPECT_EQ(out.available, 1u);
    }
  }
}

// A query without a modification time cannot tell which state of the file
// an answer would be for: it is computed every time, for the digests and
// for the file type, and never kept.
TEST_F(EngineTest, AQueryWithoutAModificationTimeIsNeverAnsweredFromTheCache) {
  // With mtime 0, neither the entry stored for mtime 20 nor its own earlier answer is used, so
  // hash calls go 1, 2, 3.
  Init();
  metadata_input_s kept = Input("/zero", WOXINV_RESULT_SHA1);
  metadata_output_s out{};
  ASSERT_EQ(woxinv_query(&kept, &out, nullptr), 0u);
  ASSERT_EQ(g_hash_calls, 1);
  metadata_input_s zero = kept;
  zero.mtime = 0;
  for (int i = 0; i < 2; ++i) {
    out = metadata_output_s{};
    ASSERT_EQ(woxinv_query(&zero, &out, nullptr), 0u);
    EXPECT_EQ(out.available, 1u);
  }
  EXPECT_EQ(g_hash_calls, 3) << "neither the entry of another time nor its own answer";
  metadata_output_s given{};
  memset(given.sha1, 0x77, sizeof given.sha1);
  given.resultFlags = WOXINV_RESULT_SHA1;
  // An update with mtime 0 is not kept, so the cache-only query that follows finds nothing.
  woxinv_update_metadata(&zero, &given);
  zero.invOperation = WOXINV_OP_CACHE_ONLY;
  out = metadata_output_s{};
  ASSERT_EQ(woxinv_query(&zero, &out, nullptr), 0u);
  EXPECT_EQ(out.available, 0u) << "an update without a modification time is not kept";

  metadata_input_s typed = Input("/zero-type", WOXINV_RESULT_FILE_TYPE);
  typed.mtime = 0;
  for (int i = 0; i < 2; ++i) {
    out = metadata_output_s{};
    ASSERT_EQ(woxinv_query(&typed, &out, nullptr), 0u);
    EXPECT_EQ(out.trueType, 7);
  }
  woxinv_metrics_s m{};
  uint32_t copied;
  woxinv_get_metrics(&m, sizeof m, &copied);
  // The type helper is called twice and the type cache is never hit.
  EXPECT_EQ(m.numOfFileTypeHelpFuncCalled, 2);
  EXPECT_EQ(m.numOfFileTypeCacheHit, 0);
}

// With capacity 1, the second path evicts the first, giving one wipe-out.
TEST_F(EngineTest, CapacityOneKeepsOneNode) {
  Init();
  EXPECT_EQ(woxinv_set_cache_capacity(WOXINV_CACHE_HASH, 1), 0u);
  EXPECT_TRUE(Logged("Set max cache capacity to 1"));
  metadata_input_s a = Input("/a", WOXINV_RESULT_SHA1), b = Input("/b", WOXINV_RESULT_SHA1);
  metadata_output_s out{};
  woxinv_query(&a, &out, nullptr);
  woxinv_query(&b, &out, nullptr);
  woxinv_metrics_s m{};
  uint32_t copied;
  woxinv_get_metrics(&m, sizeof m, &copied);
  EXPECT_EQ(m.numOfCacheNodeWipeOut, 1);
  // Capacity 0 for the file type cache is applied as 4096, as the log line shows.
  EXPECT_EQ(woxinv_set_cache_capacity(WOXINV_CACHE_FILE_TYPE, 0), 0u);
  EXPECT_TRUE(Logged("Set max cache capacity to 4096"));
  // Puts the hash cache back to 4096 for the tests that follow.
  woxinv_set_cache_capacity(WOXINV_CACHE_HASH, 4096);
}

}  // namespace
