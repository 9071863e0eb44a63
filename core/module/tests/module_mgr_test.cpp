// The module manager with real module libraries: copies of the test module.
#include <dlfcn.h>

#include "testmod_support.h"
#include "zorb_event.h"
#include "zorb_module.h"

namespace {

using testmod::ModuleLine;
using testmod::ReadLines;

class ModuleMgrTest : public testmod::ModuleTest {
 protected:
  // The singleton the tests drive; each test configures it again through the fixture.
  ModuleMgr* mgr = ModuleMgr::GetInstance();

  // Three test modules configured out of id order, plus one that no active
  // feature needs.
  void ConfigureThree(const std::string& extra132 = "") {
    // Every module gets the same LogArg(); extra132, for example ",start=fail", is appended only
    // to the 0x132000 module's arguments.
    std::string args = LogArg();
    // The last entry needs feature "AM", which no active feature supplies, so it is configured but
    // stays stopped.
    Configure({
        {0x47d000, TestModule(0x47d000), args},
        {0x119000, TestModule(0x119000), args},
        {0x132000, TestModule(0x132000), args + extra132},
        {0x500400, TestModule(0x500400), args, "AM"},
    });
  }
};

// Init and start run in ascending id order however the modules were configured; notify_stop, stop
// and destroy run in descending order.
TEST_F(ModuleMgrTest, LifecycleRunsAscendingThenDescending) {
  ConfigureThree();
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  // The dump lists the started modules by id, then the inactive one as stopped.
  EXPECT_EQ(ReadLines(ModuleMgr::ModuleDumpFile),
            (std::vector<std::string>{"[STARTED] MID=0x00119000", "[STARTED] MID=0x00132000",
                                      "[STARTED] MID=0x0047d000", "[STOPPED] MID=0x00500400"}));
  EXPECT_TRUE(mgr->ActiveModulesReady());
  mgr->StopAllModules();
  EXPECT_EQ(ReadLines(ModuleMgr::ModuleDumpFile),
            (std::vector<std::string>{"[STOPPED] MID=0x00119000", "[STOPPED] MID=0x00132000",
                                      "[STOPPED] MID=0x0047d000", "[STOPPED] MID=0x00500400"}));
  mgr->ReleaseAllModules();
  // Every module's notify_stop comes before any module's stop, and every stop comes before any
  // destroy.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "0x00119000 init", "0x00132000 init", "0x0047d000 init",
                         "0x00119000 start", "0x00132000 start", "0x0047d000 start",
                         // the disable-hook event goes to the dispatcher's id first
                         "0x00119000 receive 0x00119013", "0x00119000 received 0x00119013",
                         "0x0047d000 notify_stop", "0x00132000 notify_stop",
                         "0x00119000 notify_stop", "0x0047d000 stop", "0x00132000 stop",
                         "0x00119000 stop", "0x0047d000 destroy", "0x00132000 destroy",
                         "0x00119000 destroy"}));
}

// With start=fail on 0x132000, the walk stops at that module: 0x119000, started before it, stays
// started, and 0x47d000 is never started.
TEST_F(ModuleMgrTest, FailingStartStopsTheWalkWithoutDump) {
  testmod::LogCapture log;
  ConfigureThree(",start=fail");
  ASSERT_TRUE(mgr->InitAllModules());
  EXPECT_FALSE(mgr->StartAllModules());
  // A start walk that fails writes no dump file.
  EXPECT_FALSE(std::filesystem::exists(ModuleMgr::ModuleDumpFile));
  EXPECT_TRUE(mgr->IsModuleStarted(0x119000));
  EXPECT_FALSE(mgr->IsModuleStarted(0x132000));
  EXPECT_FALSE(mgr->IsModuleStarted(0x47d000));
  EXPECT_TRUE(log.Contains("[MODULE] Start module " + LibraryPath("libzorb_test_0x132000.so") +
                           " failed"));
  // The readiness check then logs the first module that is not ready.
  EXPECT_FALSE(mgr->ActiveModulesReady());
  EXPECT_TRUE(log.Contains("[MODULE] module " + LibraryPath("libzorb_test_0x47d000.so") +
                           " not ready"));
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x0047d000 start"), 0);
  // The failing module's start is reached once and logs start-failed instead of start.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "0x00132000 start-failed"), 1);
}

// The library reports its own id, which differs from the configured one; init fails at that
// module.
TEST_F(ModuleMgrTest, IdMismatchClosesTheLibraryAndStopsLoading) {
  testmod::LogCapture log;
  std::string wrong = TestModule(0x500400);  // reports 0x500400, configured as 0x132000
  Configure({{0x119000, TestModule(0x119000), LogArg()},
             {0x132000, wrong, LogArg()},
             {0x47d000, TestModule(0x47d000), LogArg()}});
  EXPECT_FALSE(mgr->InitAllModules());
  EXPECT_TRUE(log.Contains("[MODULE] Module ID of " + LibraryPath(wrong) +
                           " mismatched: 0x00132000, 0x00500400"));
  // The mismatched library is closed, the one loaded before it stays open, and the one after it is
  // never opened.
  EXPECT_FALSE(LibraryOpen(wrong));
  EXPECT_TRUE(LibraryOpen("libzorb_test_0x119000.so"));
  EXPECT_FALSE(LibraryOpen("libzorb_test_0x47d000.so"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"0x00119000 init"}));
}

// Each case starts from Reset() with a new capture; the log must hold prefix, library path and
// expected suffix in that order.
TEST_F(ModuleMgrTest, LoadFailuresAreLoggedAndLeaveNothingOpen) {
  struct Case {
    const char* name;
    std::string args;
    std::string file;
    std::string prefix;    // before the library path
    std::string expected;  // after it
  };
  // A plain text file named like a library, so opening it as a shared object fails.
  std::filesystem::path garbage = dir_ / "libzorb_garbage.so";
  std::ofstream(garbage) << "not a library";
  // A copy of the no-op library whose name carries an id, but which lacks the get_zorb_operations
  // entry point.
  std::filesystem::copy_file(ZORB_NOOPS_PATH, dir_ / "libzorb_noops_0x132000.so");
  std::vector<Case> cases = {
      {"init fails", "init=fail", TestModule(0x132000), "[MODULE] Load module ", " failed"},
      {"not a library", "", "libzorb_garbage.so", "[MODULE] Open shared object ", " failed: "},
      {"missing", "", "libzorb_missing.so", "[MODULE] Open shared object ", " failed: "},
      {"no entry point", "", "libzorb_noops_0x132000.so", "[MODULE] Get module ",
       " operations failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    testmod::LogCapture log;
    Configure({{0x132000, c.file, c.args}});
    EXPECT_FALSE(mgr->InitAllModules());
    EXPECT_TRUE(log.Contains(c.prefix + LibraryPath(c.file) + c.expected));
    // Whatever step failed, the library is not left open and the module is not started.
    EXPECT_FALSE(LibraryOpen(c.file));
    EXPECT_FALSE(mgr->IsModuleStarted(0x132000));
  }
}

// When the file name holds no id, the id is taken from the id= argument, and the parsed settings
// are kept under the library path.
TEST_F(ModuleMgrTest, IdFromSettingsWhenTheFileNameHasNone) {
  std::string plain = TestModuleNamed("libzorb_plain.so");
  Configure({{0x600400, plain, "id=0x600400," + LogArg()}});
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  std::string id;
  EXPECT_TRUE(mgr->GetConfigIni(LibraryPath(plain), "id", id));
  EXPECT_EQ(id, "0x600400");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"0x00600400 init", "0x00600400 start"}));
}

// A module whose code must outlive its unload marks its own library
// RTLD_NODELETE; the manager then says the library stays mapped.
TEST_F(ModuleMgrTest, ALibraryKeptLoadedIsLoggedAsStillMapped) {
  testmod::LogCapture log;
  const std::string library = TestModule(0x132000);
  Configure({{0x132000, library, ""}});
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  // What such a module does from its stop, with the address of its entry.
  void* handle = dlopen(LibraryPath(library).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  void* entry = dlsym(handle, "get_zorb_operations");
  dlclose(handle);
  ASSERT_NE(entry, nullptr);
  // A second call succeeds as well; after the release the library is still open, and the "stays
  // mapped" line is logged once.
  EXPECT_EQ(zorb_module_keep_loaded(entry), 0);
  EXPECT_EQ(zorb_module_keep_loaded(entry), 0);  // again: harmless
  mgr->ReleaseAllModules();
  EXPECT_TRUE(LibraryOpen(library));
  EXPECT_EQ(log.Matching("stays mapped: code of it still runs").size(), 1u);
}

// A stack address and null belong to no library: each call returns -1 and logs once.
TEST_F(ModuleMgrTest, KeepingLoadedAnAddressOfNoLibraryFails) {
  testmod::LogCapture log;
  int on_stack = 0;
  EXPECT_EQ(zorb_module_keep_loaded(&on_stack), -1);
  EXPECT_EQ(zorb_module_keep_loaded(nullptr), -1);
  EXPECT_EQ(log.Matching("cannot keep the library of").size(), 2u);
}

// False for an unknown id, for a configured module not yet loaded, and for a loaded one not yet
// started; true only between start and stop.
TEST_F(ModuleMgrTest, IsModuleStartedFollowsTheModule) {
  Configure({{0x132000, TestModule(0x132000), ""}});
  EXPECT_FALSE(mgr->IsModuleStarted(0x999000));
  EXPECT_FALSE(mgr->IsModuleStarted(0x132000));
  ASSERT_TRUE(mgr->InitAllModules());
  EXPECT_FALSE(mgr->IsModuleStarted(0x132000));
  ASSERT_TRUE(mgr->StartAllModules());
  EXPECT_TRUE(mgr->IsModuleStarted(0x132000));
  mgr->StopAllModules();
  EXPECT_FALSE(mgr->IsModuleStarted(0x132000));
}

TEST_F(ModuleMgrTest, ReloadRunsStopThenStart) {
  testmod::LogCapture log;
  ConfigureThree();
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());
  // Cleared first, so only the reload's calls and any dump it writes are seen.
  std::filesystem::remove(CallLog());
  std::filesystem::remove(ModuleMgr::ModuleDumpFile);
  EXPECT_TRUE(mgr->ReloadModule(0x132000));
  // The reload touches only the module asked for, runs its full stop and start sequence, and
  // writes no dump.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"0x00132000 notify_stop", "0x00132000 stop",
                                               "0x00132000 destroy", "0x00132000 init",
                                               "0x00132000 start"}));
  EXPECT_TRUE(mgr->IsModuleStarted(0x132000));
  EXPECT_FALSE(std::filesystem::exists(ModuleMgr::ModuleDumpFile));
  // An inactive module is reloaded too.
  EXPECT_TRUE(mgr->ReloadModule(0x500400));
  EXPECT_TRUE(mgr->IsModuleStarted(0x500400));
  // An unknown id is refused and logged.
  EXPECT_FALSE(mgr->ReloadModule(0x999000));
  EXPECT_TRUE(log.Contains("[MODULE] Invalid module ID (0x00999000) requested"));
}

TEST_F(ModuleMgrTest, OutResultReachesTheSender) {
  Configure({{0x132000, TestModule(0x132000), "answer=42"}});
  ASSERT_TRUE(mgr->InitAllModules());

  // The same event is sent twice, before and after the start.
  _zorb_event* event = zorb_event_alloc(0);
  event->to = 0x132000;
  event->from = 0x100400;
  event->type = 0x132001;
  send_zorb_event_sync(event);
  // HandleEvent returns 0 for a module that is not started without calling its receive_event, so
  // no result is set.
  EXPECT_EQ(event->result, nullptr) << "loaded but not started: no answer";

  ASSERT_TRUE(mgr->StartAllModules());
  send_zorb_event_sync(event);
  ASSERT_NE(event->result, nullptr);
  EXPECT_EQ(event->result_size, sizeof(int32_t));
  // "answer=42" makes the test module answer with this int32_t value.
  EXPECT_EQ(*static_cast<int32_t*>(event->result), 42);
  zorb_event_release(event);
}

TEST_F(ModuleMgrTest, EventsToUnknownIdsAreLoggedAndDropped) {
  testmod::LogCapture log;
  Configure({{0x132000, TestModule(0x132000), ""}});
  void* result = nullptr;
  unsigned long size = 0;
  _zorb_event event{};
  event.to = 0x777000;
  // An id missing from the module map is dropped with -1 and logged.
  EXPECT_EQ(mgr->HandleEvent(&event, &result, &size), -1);
  EXPECT_TRUE(log.Contains("Event to module ID 0x00777000 is not found, skipped"));
  event.to = 0x132000;
  // A configured module that is not started yields 0 and is never called.
  EXPECT_EQ(mgr->HandleEvent(&event, &result, &size), 0);  // configured, not loaded
}

TEST_F(ModuleMgrTest, FeatureChangeUnloadsAndStartsModules) {
  testmod::LogCapture log;
  ConfigureThree();
  ASSERT_TRUE(mgr->InitAllModules());
  ASSERT_TRUE(mgr->StartAllModules());

  // Turning AM on loads and starts 0x500400 and appends it to the dump.
  EXPECT_TRUE(mgr->ReactToActiveFeatures({"AM"}));
  EXPECT_TRUE(mgr->IsModuleStarted(0x500400));
  EXPECT_TRUE(log.Contains("[MODULE] Load and start module " +
                           LibraryPath("libzorb_test_0x500400.so") + " due to feature is on"));
  // The logged list also holds CORE and TEST besides the AM that was asked for.
  EXPECT_TRUE(log.Contains("Active features: AM CORE TEST "));
  EXPECT_TRUE(log.Contains("Enable modules: 0x00119000 0x00132000 0x0047d000 0x00500400 "));
  EXPECT_EQ(ReadLines(ModuleMgr::ModuleDumpFile).back(), "[STARTED] MID=0x00500400");

  // An empty feature list unloads the AM module only; the others stay started, and its destroy is
  // the last call logged.
  EXPECT_TRUE(mgr->ReactToActiveFeatures({}));
  EXPECT_FALSE(mgr->IsModuleStarted(0x500400));
  EXPECT_TRUE(log.Contains("[MODULE] Unload module " + LibraryPath("libzorb_test_0x500400.so") +
                           " due to feature is off"));
  EXPECT_TRUE(mgr->IsModuleStarted(0x132000));
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(calls.back(), "0x00500400 destroy");
}

}  // namespace
