// The quarantine store with its neighbours: the quarantine-full event at a
// test module playing the command handler, and restore, delete, usage and
// status events through the real scan control module under the real module
// manager. The working directory is <scratch>/work, so the store lives in
// <scratch>/guests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "dispatcher_test_support.h"
#include "held_lookup_mount.h"
#include "zorb_hung_watch.h"
#include "quarantine_test_io.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_quarantine_files.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_dispatch.h"
#include "zorb_scan_records.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kScanctrl = 0x47d000;
constexpr uint32_t kCmdHandler = 0x132000;
constexpr uint32_t kMarker = 0x132fff;
constexpr char kHost[] = "0000-0000-0000";

class QuarantineModuleTest : public testmod::ModuleTest {
 protected:
  void TearDown() override {
    ModuleTest::TearDown();
    quarantine_init();
  }

  fs::path File(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Quarantines path from the host through this process's store, recorded
  // under its own path or the one given; the id.
  std::string Quarantine(const fs::path& path, int* rc = nullptr, const std::string& recorded = "") {
    qtn_test::PathIo io(path.string());
    zorb_scan_result* r = qtn_test::NewResult(kHost, recorded.empty() ? path.string() : recorded,
                                              std::string(40, '1'), std::string(40, '2'));
    const int got = quarantine_file(io.plugin(), r, 0);
    if (rc != nullptr) *rc = got;
    const std::string id = r->qtn_file_id ? r->qtn_file_id : "";
    zorb_event_free_scan_result(r);
    return id;
  }

  int Received(uint32_t code) {
    char line[64];
    snprintf(line, sizeof line, "0x%.08x received 0x%.08x", kCmdHandler, code);
    int n = 0;
    for (const std::string& l : Calls()) n += l == line;
    return n;
  }

  // Events of the serial pool arrive in order: once a marker sent after
  // them has arrived, every earlier one has too.
  void Drain() {
    ++markers_;
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kCmdHandler;
    e->from = kScanctrl;
    e->type = kMarker;
    e->flags = 0x4;
    send_zorb_event_async(e);
    zorb_event_release(e);
    ASSERT_TRUE(WaitUntil([&] { return Received(kMarker) >= markers_; }));
  }
  int markers_ = 0;  // sent in this test, whose call log is its own

  // A synchronous event to the module with a text payload; its integer
  // answer, or nullopt without one.
  static std::optional<int32_t> Ask(uint32_t code, const std::string& text, bool with_payload = true) {
    std::string payload = text;
    _zorb_event* e = zorb_event_alloc(0);
    e->to = kScanctrl;
    e->from = kCmdHandler;
    e->type = code;
    if (with_payload) {
      e->data = payload.data();
      e->data_size = payload.size() + 1;
    }
    send_zorb_event_sync(e);
    e->data = nullptr;
    e->data_size = 0;
    std::optional<int32_t> answer;
    if (e->result != nullptr && e->result_size == 4) answer = *static_cast<int32_t*>(e->result);
    zorb_event_release(e);
    return answer;
  }

  void LoadScanctrl() {
    fs::copy_file(ZORB_SCANCTRL_PATH, dir_ / "libzorb_scanctrl.so");
    for (const auto& e : fs::directory_iterator(ZORB_BRENX_PATTERNS))
      fs::copy_file(e.path(), work_ / e.path().filename());
    Configure({{0x119000, Dispatcher(), ""}, {kScanctrl, "libzorb_scanctrl.so", ""}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    GlobalConfig(100000, 10);
  }

  // The agent's global configuration with the store's limits, through the
  // dispatcher.
  static void GlobalConfig(uint32_t max_file_b, uint32_t max_space_mb) {
    zorb_global_config* g = zorb_event_new_global_config(0);
    g->conf_from_agent = 1;
    g->max_file_scan_size_mb = 64;
    g->max_quarantined_file_size_b = max_file_b;
    g->max_quarantined_space_mb = max_space_mb;
    zorb_event_release(SendToDispatcher(0x11900d, true, g, sizeof *g));
    zorb_event_free_global_config(g);
  }

  const fs::path work_ = [this] {
    fs::create_directories(dir_ / "work");
    return dir_ / "work";
  }();
  ScopedCwd work_cwd_{work_};
  const fs::path store_ = dir_ / "guests" / kHost / "quarantined";
};

// The full event is sent once, and again only after two status resets.
TEST_F(QuarantineModuleTest, FullEventOnceUntilTwoResets) {
  Configure({{kCmdHandler, TestModule(kCmdHandler), LogArg()}});
  ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
  ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  quarantine_init();
  {
    std::lock_guard<std::mutex> lock(qtn_info_lock);
    qtn_info.used_kb = 10236;
  }
  const fs::path f = File("full.bin", std::string(4096, 'f'));
  int rc = 0;
  Quarantine(f, &rc);
  EXPECT_EQ(rc, QTN_ERR_NO_SPACE);
  Drain();
  EXPECT_EQ(Received(0x13200a), 1);
  Quarantine(f, &rc);
  EXPECT_EQ(rc, QTN_ERR_NO_SPACE);
  quarantine_reset_status();
  Quarantine(f, &rc);
  EXPECT_EQ(rc, QTN_ERR_NO_SPACE);
  Drain();
  EXPECT_EQ(Received(0x13200a), 1) << "one reset is not enough";
  quarantine_reset_status();
  Quarantine(f, &rc);
  EXPECT_EQ(rc, QTN_ERR_NO_SPACE);
  Drain();
  EXPECT_EQ(Received(0x13200a), 2);
  EXPECT_TRUE(fs::exists(f));
}

TEST_F(QuarantineModuleTest, RestoreDeleteAndUsageEvents) {
  LoadScanctrl();
  const std::string bytes = "restored through the module";
  const fs::path a = File("a.bin", bytes);
  const std::string id_a = Quarantine(a);
  ASSERT_FALSE(id_a.empty());
  const fs::path b = File("b.bin", std::string(9000, 'b'));
  const std::string id_b = Quarantine(b);
  ASSERT_FALSE(id_b.empty());

  LogCapture log(0xff);
  EXPECT_EQ(Ask(0x47d009, id_a), std::optional<int32_t>(0));
  EXPECT_EQ(ReadFile(a), bytes);
  EXPECT_FALSE(fs::exists(store_ / (id_a + ".qtn")));
  EXPECT_EQ(Ask(0x47d009, id_a), std::optional<int32_t>(404)) << "missing entry";
  EXPECT_EQ(Ask(0x47d009, "../" + id_b), std::optional<int32_t>(QTN_ERR_BAD_NAME));
  EXPECT_EQ(Ask(0x47d009, "", false), std::optional<int32_t>(-1)) << "no payload";
  EXPECT_TRUE(log.Contains("NULL == qid"));
  EXPECT_TRUE(fs::exists(store_ / (id_b + ".qtn"))) << "a refused id touches nothing";

  // Usage recount: the module counts what the store holds.
  EXPECT_EQ(Ask(0x47d012, "", false), std::nullopt);
  EXPECT_TRUE(log.Contains("quarantine usage: " + std::to_string(qtn::Kb(fs::file_size(store_ / (id_b + ".qtn"))) +
                                                                  qtn::Kb(fs::file_size(store_ / (id_b + ".inf")))) +
                           " kB"));

  const std::string stem_b = std::string("../guests/") + kHost + "/quarantined/" + id_b;
  EXPECT_EQ(Ask(0x47d011, stem_b + "/../x"), std::optional<int32_t>(QTN_ERR_BAD_NAME));
  EXPECT_EQ(Ask(0x47d011, stem_b), std::optional<int32_t>(0));
  EXPECT_TRUE(fs::is_empty(store_));
  EXPECT_EQ(Ask(0x47d011, stem_b), std::optional<int32_t>(404));
  EXPECT_EQ(Ask(0x47d011, "", false), std::optional<int32_t>(-1));
  EXPECT_TRUE(log.Contains("NULL == file_path"));

  // The machine query resets the quarantine status.
  zorb_event_release(SendToDispatcher(0x119009, true, nullptr, 0));
  EXPECT_TRUE(log.Contains("quarantine status 0 -> 0"));
}

// A restore while the daemon's given-up threads are at their cap never
// starts: it answers the refusal's own code, the scan's at the cap, and the
// item stays, to be restored once a slot is free.
TEST_F(QuarantineModuleTest, RestoreAtTheCapIsRefusedWithItsOwnCodeAndTheItemStays) {
  LoadScanctrl();
  const fs::path victim = File("capped.bin", "capped bytes");
  const std::string id = Quarantine(victim);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(fs::exists(victim));
  const int saved_cap = zorb_hung_watch_cap();
  zorb_hung_watch_set_cap(1);
  // One other job given up: the cap of one is reached.
  std::shared_ptr<ZorbHungJob> held = ZorbHungJob::Register(nullptr, {[](const ZorbHungCall&) {}, nullptr});
  ASSERT_NE(held, nullptr);
  struct Restore {
    std::shared_ptr<ZorbHungJob>& held;
    int cap;
    ~Restore() {
      held->Finish();
      zorb_hung_watch_set_cap(cap);
    }
  } restore{held, saved_cap};
  ASSERT_TRUE(held->GiveUp());
  ASSERT_NE(zorb_hung_watch_full(), 0);
  EXPECT_EQ(Ask(0x47d009, id), std::optional<int32_t>(ZORB_ODS_REFUSED_HELD));
  EXPECT_TRUE(fs::exists(store_ / (id + ".qtn"))) << "the item stays";
  EXPECT_FALSE(fs::exists(victim)) << "nothing was written";
  held->Finish();
  EXPECT_EQ(Ask(0x47d009, id), std::optional<int32_t>(0)) << "restored once a slot is free";
  EXPECT_TRUE(fs::exists(victim));
}

// A restore onto a place a given-up call is still held on answers at once,
// as a restore given up, without a thread of its own: no thread more is
// given up, nothing is written and the item stays; once the held call has
// come back the same restore works.
TEST_F(QuarantineModuleTest, RestoreOntoAHeldPlaceAnswersAtOnceWithoutAThread) {
  LoadScanctrl();
  const fs::path victim = File("held_place.bin", "held place bytes");
  const std::string id = Quarantine(victim);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(fs::exists(victim));
  std::shared_ptr<ZorbHungJob> held = ZorbHungJob::Register(nullptr, {[](const ZorbHungCall&) {}, nullptr});
  ASSERT_NE(held, nullptr);
  struct Back {
    std::shared_ptr<ZorbHungJob>& held;
    ~Back() { held->Finish(); }
  } back{held};
  held->Label(victim.parent_path().string());
  ASSERT_TRUE(held->GiveUp());
  ASSERT_NE(zorb_hung_watch_place_held(victim.c_str()), 0);
  const int given_up = zorb_hung_watch_given_up();
  EXPECT_EQ(Ask(0x47d009, id), std::optional<int32_t>(QTN_ERR_NO_ANSWER));
  EXPECT_EQ(zorb_hung_watch_given_up(), given_up) << "no thread was given up for it";
  EXPECT_TRUE(fs::exists(store_ / (id + ".qtn"))) << "the item stays";
  EXPECT_FALSE(fs::exists(victim)) << "nothing was written";
  held->Finish();
  EXPECT_EQ(Ask(0x47d009, id), std::optional<int32_t>(0)) << "restored once the place answers again";
  EXPECT_TRUE(fs::exists(victim));
}

// A restore whose target lies on a mount whose server stopped answering
// (its lookup of the target's directory never answers): while the restore
// waits there, the store's other requests answer (status, a purge of
// another item, a global configuration, a usage recount); the item in
// restore is neither purged nor restored twice (refused, busy); the restore
// answers a failure once the daemon's bound has passed, the item staying
// claimed by its held write until the mount answers; then the item stays
// and can be asked for again.
TEST_F(QuarantineModuleTest, RestoreOntoAMountThatDoesNotAnswerHoldsNoOtherRequest) {
  if (const std::string why = FuseMountUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const int saved_bound = zorb_hung_watch_bound_seconds();
  zorb_hung_watch_set_bound_seconds(3);
  struct Bound {
    int saved;
    ~Bound() { zorb_hung_watch_set_bound_seconds(saved); }
  } bound{saved_bound};
  LoadScanctrl();
  const fs::path mount = dir_ / "share_mnt";
  const std::string held_id = Quarantine(File("victim.bin", "held bytes"), nullptr, (mount / "share" / "victim.bin").string());
  const std::string other_id = Quarantine(File("other.bin", "other bytes"));
  ASSERT_FALSE(held_id.empty());
  ASSERT_FALSE(other_id.empty());
  const std::string held_stem = std::string("../guests/") + kHost + "/quarantined/" + held_id;
  const std::string other_stem = std::string("../guests/") + kHost + "/quarantined/" + other_id;
  HeldLookupMount share(mount, "share");
  ASSERT_TRUE(share.mounted()) << share.why();

  // Threads that may wait on the mount end only after it answers.
  struct Waiters {
    const HeldLookupMount& share;
    std::vector<std::thread> threads;
    ~Waiters() {
      share.Release();
      for (std::thread& t : threads) t.join();
    }
  } waiters{share, {}};
  std::optional<int32_t> restored;
  std::atomic<bool> restore_answered{false};
  waiters.threads.emplace_back([&] {
    restored = Ask(0x47d009, held_id);
    restore_answered = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return share.HeldLookups() > 0; })) << "the restore reaches the mount";

  struct Answers {
    std::optional<int32_t> purge_other, purge_held, restore_again;
  } answers;
  std::atomic<bool> answered{false};
  waiters.threads.emplace_back([&] {
    zorb_event_release(SendToDispatcher(0x119009, true, nullptr, 0));  // status
    answers.purge_other = Ask(0x47d011, other_stem);
    answers.purge_held = Ask(0x47d011, held_stem);
    answers.restore_again = Ask(0x47d009, held_id);
    GlobalConfig(200000, 20);
    Ask(0x47d012, "", false);  // usage recount
    answered = true;
  });
  // Each of these takes milliseconds; the bound only keeps a store that
  // waits on the mount from hanging the test.
  EXPECT_TRUE(WaitUntil([&] { return answered.load(); }, std::chrono::seconds(15)))
      << "the store's requests answer while a restore waits on the mount";
  ASSERT_TRUE(WaitUntil([&] { return restore_answered.load(); }, std::chrono::seconds(20)))
      << "the restore answers once the bound (3 s) has passed";
  EXPECT_EQ(restored, std::optional<int32_t>(QTN_ERR_NO_ANSWER));
  EXPECT_EQ(Ask(0x47d009, held_id), std::optional<int32_t>(QTN_ERR_BUSY)) << "its write still holds the item";
  ASSERT_TRUE(answered.load());
  EXPECT_EQ(answers.purge_other, std::optional<int32_t>(0));
  EXPECT_EQ(answers.purge_held, std::optional<int32_t>(QTN_ERR_BUSY)) << "the item in restore is not purged";
  EXPECT_EQ(answers.restore_again, std::optional<int32_t>(QTN_ERR_BUSY)) << "nor restored twice";
  share.Release();
  // The held write comes back (the directory is not there) and lets the
  // item go; asked again, the restore answers the mount's own failure.
  std::optional<int32_t> again;
  EXPECT_TRUE(WaitUntil([&] { return (again = Ask(0x47d009, held_id)) != std::optional<int32_t>(QTN_ERR_BUSY); }));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, 0);
  EXPECT_NE(*again, QTN_ERR_NO_ANSWER);
  EXPECT_TRUE(fs::exists(store_ / (held_id + ".qtn"))) << "the item stays";
  EXPECT_FALSE(fs::exists(store_ / (other_id + ".qtn")));
}

}  // namespace
