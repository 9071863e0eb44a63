// The quarantine store with its neighbours: the quarantine-full event at a
// test module playing the command handler, and restore, delete, usage and
// status events through the real scan control module under the real module
// manager. The working directory is <scratch>/work, so the store lives in
// <scratch>/guests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "dispatcher_test_support.h"
#include "quarantine_test_io.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_quarantine_files.h"
#include "testmod_support.h"
#include "wait_until.h"
#include "zorb_dispatch.h"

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

  // Quarantines path from the host through this process's store; the id.
  std::string Quarantine(const fs::path& path, int* rc = nullptr) {
    qtn_test::PathIo io(path.string());
    zorb_scan_result* r = qtn_test::NewResult(kHost, path.string(), std::string(40, '1'), std::string(40, '2'));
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
    zorb_global_config* g = zorb_event_new_global_config(0);
    g->conf_from_agent = 1;
    g->max_file_scan_size_mb = 64;
    g->max_quarantined_file_size_b = 100000;
    g->max_quarantined_space_mb = 10;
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

}  // namespace
