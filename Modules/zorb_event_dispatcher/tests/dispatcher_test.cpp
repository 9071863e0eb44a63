// The dispatcher loaded by the real module manager, with copies of the test
// module as listeners.
#include <string.h>

#include "dispatcher_test_support.h"
#include "testmod_support.h"
#include "zorb_dispatch.h"
#include "zorb_event.h"

namespace {

// Listener module IDs; Served reports each as a ten-character, zero-padded hex string, so kA
// appears as 0x00500400.
constexpr uint32_t kA = 0x500400, kB = 0x525800, kC = 0x596000, kD = 0x57d000;
constexpr uint32_t kCode = 0x119005;

// One listener module for Start: its ID and its test-module arguments, to which Start appends a
// comma and the call-log argument.
struct Listener {
  uint32_t id;
  std::string args;  // besides the call log
};

class DispatcherTest : public testmod::ModuleTest {
 protected:
  // Loads the dispatcher and the listed modules through the module manager, inits and starts them,
  // then deletes the call log so that Served sees only what the test itself triggers.
  void Start(const std::vector<Listener>& listeners) {
    std::vector<testmod::ModuleLine> lines = {{ZORB_EVENT_DISPATCHER_ID, Dispatcher(), ""}};
    for (const Listener& l : listeners)
      lines.push_back({l.id, TestModule(l.id), l.args + "," + LogArg()});
    Configure(lines);
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    std::filesystem::remove(CallLog());
  }

  // Builds the registration argument priority/mode/flag for one code, so Reg(kCode, 2, 2) gives
  // register=0x119005/2/2/0. Mode 0 is served on synchronous events only, 1 on asynchronous events
  // only and 2 on both.
  static std::string Reg(uint32_t code, int priority, int mode, int flag = 0) {
    char text[64];
    snprintf(text, sizeof text, "register=0x%x/%d/%d/%d", code, priority, mode, flag);
    return text;
  }

  // Modules that received code, in order.
  std::vector<std::string> Served(uint32_t code) {
    char suffix[32];
    // Call-log lines read as a ten-character module ID followed by this suffix. The text from
    // index 10 is compared whole and the first ten characters are kept; lines of ten characters or
    // fewer are skipped before substr.
    snprintf(suffix, sizeof suffix, " receive 0x%.08x", code);
    std::vector<std::string> ids;
    for (const std::string& line : Calls())
      if (line.size() > 10 && line.substr(10) == suffix) ids.push_back(line.substr(0, 10));
    return ids;
  }

  // Sends code to the dispatcher; the event is returned for inspection.
  _zorb_event* Dispatch(uint32_t code, bool sync, void* result = nullptr,
                        unsigned long result_size = 0) {
    return SendToDispatcher(code, sync, nullptr, 0, result, result_size);
  }
};

TEST_F(DispatcherTest, ListenersAreServedByPriorityThenRegistrationOrder) {
  // Expected order is B(1), A(2), C(2), D(3): lower priority is served first, and A comes ahead of
  // C because a new entry goes before the first entry of greater priority only, so it lands after
  // its equals.
  Start({{kA, Reg(kCode, 2, 2)}, {kB, Reg(kCode, 1, 2)}, {kC, Reg(kCode, 2, 2)}, {kD, Reg(kCode, 3, 2)}});
  zorb_event_release(Dispatch(kCode, true));
  EXPECT_EQ(Served(kCode), (std::vector<std::string>{"0x00525800", "0x00500400", "0x00596000",
                                                     "0x0057d000"}));

  // A new priority for A keeps its place.
  std::filesystem::remove(CallLog());
  // A is already listed, so its new priority 5 replaces 2 in place instead of moving A behind D,
  // and the order below is unchanged.
  ASSERT_EQ(EventDispatchRegister(kA, kCode, 5, 2, 0), 0);
  _zorb_event* e = Dispatch(kCode, true);
  EXPECT_EQ(Served(kCode), (std::vector<std::string>{"0x00525800", "0x00500400", "0x00596000",
                                                     "0x0057d000"}));
  EXPECT_EQ(e->to, kD) << "re-addressed to the last listener served";
  EXPECT_EQ(e->from, ZORB_EVENT_DISPATCHER_ID);
  zorb_event_release(e);
}

TEST_F(DispatcherTest, ModeSelectsSyncAsyncOrBoth) {
  Start({{kA, Reg(kCode, 1, 0)}, {kB, Reg(kCode, 2, 1)}, {kC, Reg(kCode, 3, 2)}});
  zorb_event_release(Dispatch(kCode, true));
  EXPECT_EQ(Served(kCode), (std::vector<std::string>{"0x00500400", "0x00596000"}));
  std::filesystem::remove(CallLog());
  zorb_event_release(Dispatch(kCode, false));
  EXPECT_EQ(Served(kCode), (std::vector<std::string>{"0x00525800", "0x00596000"}));
}

TEST_F(DispatcherTest, VerdictsBecomeFlagsAndThreeEndsTheDispatch) {
  Start({{kA, Reg(kCode, 1, 2) + ",verdict=1"},
         {kB, Reg(kCode, 2, 2) + ",verdict=2"},
         {kC, Reg(kCode, 3, 2) + ",verdict=4"},
         {kD, Reg(kCode, 4, 2) + ",verdict=3"},
         {0x419000, Reg(kCode, 5, 2) + ",verdict=1"}});
  // A result of exactly sizeof(EventDispatchResult) bytes makes SendToDispatcher set result_free.
  // Verdicts 1, 2, 4 and 3 give the bits 0x1, 0x2, 0x8 and 0x4, and verdict 3 from D stops the
  // walk before module 0x419000 is served.
  _zorb_event* e = Dispatch(kCode, true, EventDispatchResultCreate(0), sizeof(EventDispatchResult));
  EXPECT_EQ(e->dispatch_flags, 0x1u | 0x2u | 0x8u | 0x4u);
  EXPECT_EQ(Served(kCode).size(), 4u) << "the listener after verdict 3 is not served";
  EXPECT_EQ(e->to, kD);
  zorb_event_release(e);
}

TEST_F(DispatcherTest, EachVerdictHasItsBit) {
  // Expected bit for each verdict from 0 to 6: verdicts 0, 5 and 6 set none, and only verdict 3
  // keeps B from being served.
  const uint32_t bits[] = {0, 0x1, 0x2, 0x4, 0x8, 0, 0};
  for (uint32_t verdict = 0; verdict < 7; ++verdict) {
    SCOPED_TRACE(verdict);
    // Each verdict needs freshly configured modules, since A's verdict is fixed by its start
    // arguments.
    Reset();
    Start({{kA, Reg(kCode, 1, 2) + ",verdict=" + std::to_string(verdict)}, {kB, Reg(kCode, 2, 2)}});
    _zorb_event* e = Dispatch(kCode, true, EventDispatchResultCreate(0), sizeof(EventDispatchResult));
    EXPECT_EQ(e->dispatch_flags, bits[verdict]);
    EXPECT_EQ(Served(kCode).size(), verdict == 3 ? 1u : 2u);
    zorb_event_release(e);
  }
}

TEST_F(DispatcherTest, ShortResultGivesNoVerdict) {
  Start({{kA, Reg(kCode, 1, 2)}, {kB, Reg(kCode, 2, 2)}});
  // Two bytes that would read as verdict 3 if the word were read past them.
  auto* shorty = static_cast<uint8_t*>(malloc(2));
  shorty[0] = 3;
  shorty[1] = 0;
  // Passed as a two-byte result: both listeners are served and no flag is set.
  _zorb_event* e = SendToDispatcher(kCode, true, nullptr, 0, shorty, 2);
  EXPECT_EQ(e->dispatch_flags, 0u);
  EXPECT_EQ(Served(kCode).size(), 2u);
  zorb_event_release(e);
}

TEST_F(DispatcherTest, MalformedRegistrationsAreRefused) {
  Start({{kA, ""}});
  testmod::LogCapture log;
  // A well-formed extended registration of one row for kA, copied into a larger buffer so that
  // each shortened or padded size below still has bytes to read.
  zorb_dispatch_row row{static_cast<int32_t>(kCode), 1, 2, 0};
  zorb_dispatch_register_data data{kA, 1, &row};
  uint8_t buffer[32] = {};
  memcpy(buffer, &data, sizeof data);
  // Sizes 15 and 17 lie on each side of the 16-byte extended payload, and 0 sends no data; each is
  // refused with the same log line, and no row reaches the table.
  for (unsigned long size : {0ul, 15ul, 17ul}) {
    SCOPED_TRACE(size);
    zorb_event_release(
        SendToDispatcher(ZORB_EVENT_DISPATCHER_REGISTER_EX, true, size ? buffer : nullptr, size));
  }
  EXPECT_EQ(log.Matching("[EVTDISPATCHER] Register failed: invalid event format").size(), 3u);
  zorb_event_release(Dispatch(kCode, true));
  EXPECT_TRUE(Served(kCode).empty());
}

TEST_F(DispatcherTest, UnregisterAllRemovesEmptyCodesAndNotifies) {
  const uint32_t kOther = 0x119006;
  // A listens on kCode (mode 0, flag 1) and on 0x119006 (mode 1, flag 3), B listens on kCode (mode
  // 1, flag 3), and C listens on the notify event so that its items are logged.
  Start({{kA, Reg(kCode, 1, 0, 1) + ";0x119006/1/1/3"},
         {kB, Reg(kCode, 2, 1, 3)},
         {kC, Reg(ZORB_EVENT_DISPATCHER_NOTIFY_EVENT, 1, 2)}});
  // Code 0 removes A from every code; 0x119006 is left empty and dropped, and this extended
  // unregister sends the notify event.
  ASSERT_EQ(ZORBDispatchEventUnregister(kA, 0, nullptr), 0);
  std::vector<std::string> calls = Calls();
  // The notify event after the unregistration: kCode now has only B (mode 1,
  // flag 3), kOther is gone.
  std::vector<std::string> items;
  for (const std::string& line : calls)
    if (line.find(" notify ") != std::string::npos) items.push_back(line);
  // One item per remaining code in ascending order: kCode, then the notify code that C listens on.
  EXPECT_EQ(items, (std::vector<std::string>{"0x00596000 notify 6 1 0x00119005",
                                             "0x00596000 notify 3 0 0x00119012"}));
  (void)kOther;
  zorb_event_release(Dispatch(kCode, false));
  EXPECT_EQ(Served(kCode), (std::vector<std::string>{"0x00525800"}));
}

// The older single-row forms: neither sends the notify event.
TEST_F(DispatcherTest, SingleRowRegisterAndUnregisterWithoutNotify) {
  Start({{kA, ""}, {kB, Reg(kCode, 1, 2)}, {kC, Reg(ZORB_EVENT_DISPATCHER_NOTIFY_EVENT, 1, 2)}});
  // Priority 0 puts A before B's priority 1.
  ASSERT_EQ(EventDispatchRegister(kA, kCode, 0, 2, 0), 0);
  zorb_event_release(Dispatch(kCode, true));
  EXPECT_EQ(Served(kCode), (std::vector<std::string>{"0x00500400", "0x00525800"}));

  std::filesystem::remove(CallLog());
  ASSERT_EQ(EventDispatchUnregister(kA), 0);  // code 0x119002
  zorb_event_release(Dispatch(kCode, true));
  EXPECT_EQ(Served(kCode), (std::vector<std::string>{"0x00525800"}));
  EXPECT_TRUE(Served(ZORB_EVENT_DISPATCHER_NOTIFY_EVENT).empty());

  testmod::LogCapture log;
  uint32_t module = kB;
  uint8_t buffer[8] = {};
  memcpy(buffer, &module, sizeof module);
  // The old unregister carries a four-byte module ID; sizes 0, 3 and 5 are each refused, and B
  // stays registered.
  for (unsigned long size : {0ul, 3ul, 5ul}) {
    SCOPED_TRACE(size);
    zorb_event_release(SendToDispatcher(0x119002, true, size ? buffer : nullptr, size));
  }
  EXPECT_EQ(log.Matching("[EVTDISPATCHER] Unregister failed: invalid event format").size(), 3u);
  zorb_event_release(Dispatch(kCode, true));
  // B appears twice because the log was last cleared before the dispatch above, which also served
  // it.
  EXPECT_EQ(Served(kCode), (std::vector<std::string>{"0x00525800", "0x00525800"}));
}

// Code 0x119015 sends the notify event with the table as it stands.
TEST_F(DispatcherTest, SendNotifyCodeSendsTheCurrentTable) {
  // A's only entry on kCode has the same mode 1 and flag 3 as B's entry in the earlier test, so
  // the notify items match that test's items.
  Start({{kA, Reg(kCode, 1, 1, 3)}, {kC, Reg(ZORB_EVENT_DISPATCHER_NOTIFY_EVENT, 1, 2)}});
  zorb_event_release(Dispatch(0x119015, true));
  std::vector<std::string> items;
  for (const std::string& line : Calls())
    if (line.find(" notify ") != std::string::npos) items.push_back(line);
  EXPECT_EQ(items, (std::vector<std::string>{"0x00596000 notify 6 1 0x00119005",
                                             "0x00596000 notify 3 0 0x00119012"}));
}

TEST_F(DispatcherTest, DumpLogsEveryListener) {
  Start({{kA, Reg(kCode, 1, 0, 1)}, {kB, Reg(kCode, 2, 2)}});
  testmod::LogCapture log;
  zorb_event_release(Dispatch(ZORB_EVENT_DISPATCHER_DUMP, true));
  // The dump writes one line per listener giving its code, module, priority, mode and flag, plus
  // the DumpEventListenerMap marker line.
  EXPECT_TRUE(log.Contains("[EVTDISPATCHER] Event 0x00119005: moduleID=0x00500400, priority=1, mode=0, flag=1"));
  EXPECT_TRUE(log.Contains("[EVTDISPATCHER] Event 0x00119005: moduleID=0x00525800, priority=2, mode=2, flag=0"));
  EXPECT_TRUE(log.Contains("[EVTDISPATCHER] >>> DumpEventListenerMap()"));
}

}  // namespace

namespace {

// The shipped mapping starts the staged CORE modules: the dispatcher, the
// command handler, the full-scan and on-demand scan modules, the metadata
// inventory, scan control, the on-access scan module and the process
// exception module.
TEST_F(DispatcherTest, ShippedMappingStartsTheDispatcher) {
  // The shipped mapping is copied to the path FeatureMgr reads its configuration from before it is
  // loaded; the module manager then starts whatever the mapping enables.
  std::filesystem::copy_file(ZORB_FEATURE_MAPPING_FILE, FeatureMgr::FeatureCfg);
  FeatureMgr::GetInstance()->Init(0, false);
  ASSERT_TRUE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
  ModuleMgr* mgr = ModuleMgr::GetInstance();
  ASSERT_TRUE(mgr->Init());
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  std::vector<std::string> dump = testmod::ReadLines(ModuleMgr::ModuleDumpFile);
  ASSERT_FALSE(dump.empty());
  // Every line of the module dump must start with [STARTED] (nine characters) for the eight core
  // IDs, and with [STOPPED] for any other module.
  for (const std::string& line : dump) {
    bool core = line.ends_with("MID=0x00119000") || line.ends_with("MID=0x00132000") ||
                line.ends_with("MID=0x00232000") || line.ends_with("MID=0x00319000") ||
                line.ends_with("MID=0x00419000") || line.ends_with("MID=0x0047d000") ||
                line.ends_with("MID=0x00500400") || line.ends_with("MID=0x0024b000");
    EXPECT_EQ(line.substr(0, 9), core ? "[STARTED]" : "[STOPPED]") << line;
  }
  EXPECT_TRUE(mgr->ActiveModulesReady());
}

}  // namespace
