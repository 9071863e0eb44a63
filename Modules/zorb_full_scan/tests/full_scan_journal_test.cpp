// The journal of scans under way ("wox_am.scans" in the working directory):
// scans a worker's end left are told terminated at the next start; the
// module's own stop ends its scans terminated, never with a cancel's line;
// a damaged journal is refused with a log line; a journal that cannot be
// written (a full disk, a read-only file system, a directory in its place)
// is logged once and scanning goes on.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "empty_event.h"
#include "file_text.h"
#include "full_scan_test_support.h"
#include "log_capture.h"
#include "mount_namespace.h"

namespace full_scan_test {
namespace {

constexpr const char* kStarted = "0x00132001 0 0 1 0 0 0 ";
// Reason 14: the worker ended with the scan under way.
constexpr const char* kLost = "0x00132004 14 0 0 0 0 0 ";
// Reason 13, value 0: the module's stop, for no restart.
constexpr const char* kHalted = "0x00132004 13 0 0 0 0 0 ";
// The journal's bounds: scans, bytes.
constexpr size_t kJournalBound = 1024;
constexpr size_t kJournalBytes = 128 * 1024;
constexpr const char* kRefused = "the journal of scans under way wox_am.scans is refused";
constexpr const char* kUnwritten = "the journal of scans under way wox_am.scans cannot be written";

void Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
}

class FullScanJournalTest : public FullScanTest {
 protected:
  // One worker; state lines lead with their machine. lines: what the
  // command handler's stand-in makes of the end lines (told, untold, held).
  void LoadJournaled(const std::string& lines = "told") {
    Configure({{0x119000, Dispatcher(), ""},
               {kCmdHandler, TestModule(kCmdHandler), "state_log=" + StateLog() + ",state_uuid=1,lines=" + lines},
               {kFullScan, "libzorb_full_scan.so", "nr_worker=1"},
               {kRtscan, TestModule(kRtscan), "log=" + OdsLog() + ",answer=0,answer_size=24"},
               {kScanCtrl, TestModule(kScanCtrl), "answer=0,answer_size=88"}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
  }
  static std::string Line(const std::string& vm, const char* rest) { return vm + " " + rest; }
  // The next life of the module starts with empty logs of its stand-ins: a
  // walk the earlier life logged would read as one started unannounced, and
  // end every wait for states at once.
  void ForgetTheLogs() {
    fs::remove(StateLog());
    fs::remove(OdsLog());
  }
  static fs::path Journal() { return fs::current_path() / "wox_am.scans"; }
  // The machines the journal names, read here on its own: its header, then
  // "<profile> <scan type> <machine id in hexadecimal>" lines. One entry
  // "(not a journal)" for anything else.
  static std::vector<std::string> JournalIds() {
    const std::string text = ReadFile(Journal().string());
    const std::string header = "wox_am scans 1\n";
    if (text.compare(0, header.size(), header) != 0 || text.back() != '\n') return {"(not a journal)"};
    std::vector<std::string> ids;
    std::istringstream lines(text.substr(header.size()));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      unsigned profile = 0, scan_type = 0;
      std::string hex, id;
      if (!(fields >> profile >> scan_type >> hex) || hex.size() % 2 != 0) return {"(not a journal)"};
      for (size_t i = 0; i < hex.size(); i += 2) id.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      ids.push_back(id);
    }
    return ids;
  }
  // The lines of `vm` so far.
  std::vector<std::string> LinesOf(const std::string& vm) const {
    std::vector<std::string> out;
    for (const std::string& line : States())
      if (line.compare(0, vm.size() + 1, vm + " ") == 0) out.push_back(line);
    return out;
  }
  // A worker that ends without its stop (a crash) leaves the journal as it
  // stood while its scans ran: played by putting that file back after a
  // stop. `running`'s scan runs, "vm-queued"'s waits behind it.
  void LeaveOneRunningAndOneQueued(const std::string& running) {
    LoadJournaled();
    ASSERT_EQ(Start(running, 2, 2), 0);
    ASSERT_TRUE(WaitStates(1));
    ASSERT_EQ(Start("vm-queued", 3, 2), 0);
    const std::string left = ReadFile(Journal().string());
    ModuleMgr::GetInstance()->StopAllModules();
    Reset();
    {
      std::ofstream put_back(Journal(), std::ios::trunc | std::ios::binary);
      put_back << left;
    }
    ForgetTheLogs();
  }
  // The module keeps taking scans: one runs to its start line.
  void ExpectScanning(const std::string& vm) {
    ASSERT_EQ(Start(vm, 2, 2), 0);
    ASSERT_TRUE(WaitUntil([&] { return LinesOf(vm) == std::vector<std::string>{Line(vm, kStarted)}; }))
        << ::testing::PrintToString(States());
  }
};

// A worker that ends without its stop (a crash) leaves its scans in the
// journal. The next start tells both scans, the running and the queued one,
// terminated (reason 14), before any scan of its own; then the journal
// holds nothing and a further start tells nothing.
TEST_F(FullScanJournalTest, ScansAWorkerLeftAreToldTerminatedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(LeaveOneRunningAndOneQueued("vm-run"));
  LoadJournaled();
  ASSERT_TRUE(WaitStates(2));
  ExpectScanning("vm-new");
  EXPECT_EQ(States(), (std::vector<std::string>{Line("vm-run", kLost), Line("vm-queued", kLost),
                                                Line("vm-new", kStarted)}));
  // Told once: the journal now names only the new scan.
  ModuleMgr::GetInstance()->StopAllModules();
  Reset();
  ForgetTheLogs();
  LoadJournaled();
  ExpectScanning("vm-later");
  EXPECT_EQ(States(), std::vector<std::string>{Line("vm-later", kStarted)});
}

// A crash inside a rewrite leaves the new set in a temporary beside the
// journal, never renamed: the next start removes it and tells what the
// journal itself names, the set as it stood before that rewrite.
TEST_F(FullScanJournalTest, ATemporaryACrashLeftIsRemovedAndTheJournalTold) {
  const fs::path temporary = fs::current_path() / ".wox_am.scans.tmp.AbC123";
  Write(Journal(), "wox_am scans 1\n2 2 766d2d6f6c64\n");  // vm-old
  Write(temporary, "wox_am scans 1\n2 2 766d2d6e6577\n");  // vm-new
  LoadJournaled();
  ASSERT_TRUE(WaitStates(1));
  EXPECT_EQ(States(), std::vector<std::string>{Line("vm-old", kLost)});
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << "the crash's temporary is left";
}

// Every machine id the module takes is one the journal can name again: a
// scan accepted without a machine id (the host's own) is told at the next
// start with the others, and never makes the journal refused, which would
// leave the others untold.
TEST_F(FullScanJournalTest, AScanWithoutAMachineIdIsToldWithTheOthers) {
  ASSERT_NO_FATAL_FAILURE(LeaveOneRunningAndOneQueued(""));
  LogCapture log;
  LoadJournaled();
  // Queued on the serial pool, which the stand-in's own lines do not wait for.
  ASSERT_TRUE(WaitStates(2));
  ExpectScanning("vm-new");
  EXPECT_EQ(log.Matching(kRefused), std::vector<std::string>{});
  EXPECT_EQ(States(), (std::vector<std::string>{Line("", kLost), Line("vm-queued", kLost), Line("vm-new", kStarted)}));
}

// The module's stop (the daemon's, or a restart of its worker) ends every
// scan, running, queued, paused or parked behind its machine's other scan,
// with the terminated line (reason 13), never the cancel's (reason 1);
// the agent's own cancel stays a cancel.
TEST_F(FullScanJournalTest, TheModulesStopEndsScansTerminatedAndACancelStaysACancel) {
  LoadJournaled();
  ASSERT_EQ(Start("vm-run", 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  ASSERT_EQ(Start("vm-queued", 2, 2), 0);
  ASSERT_EQ(Start("vm-run", 2, 3), 0);  // parked behind the machine's running scan
  ASSERT_EQ(Start("vm-cancelled", 2, 2), 0);
  ASSERT_EQ(Stop("vm-cancelled", 2), 0);
  ASSERT_TRUE(WaitStates(2));
  ModuleMgr::GetInstance()->StopAllModules();
  std::vector<std::string> seen = States();
  std::sort(seen.begin() + 2, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{Line("vm-run", kStarted), Line("vm-cancelled", "0x00132004 1 0 0 0 0 0 "),
                                            Line("vm-queued", kHalted), Line("vm-run", kHalted),
                                            Line("vm-run", kHalted)}));
  EXPECT_EQ(JournalIds(), std::vector<std::string>{}) << "every scan was told";
}

// A scan whose machine moved away waits in the grace list for its end line
// (reason 6); the module's stop ends the grace time, and the line comes then,
// still saying the machine moved.
TEST_F(FullScanJournalTest, TheModulesStopEndsTheGraceTimeOfAMovedScanWithItsLine) {
  LoadJournaled();
  ASSERT_EQ(Start("vm-moved", 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  ASSERT_EQ(Finished("vm-moved", 6, 4), 0);
  ModuleMgr::GetInstance()->StopAllModules();
  EXPECT_EQ(States(), (std::vector<std::string>{Line("vm-moved", kStarted), Line("vm-moved", "0x00132004 6 0 0 4 0 0 ")}));
  EXPECT_EQ(JournalIds(), std::vector<std::string>{});
}

// The on-demand scan module reports a walk it stopped (reason 1) however it
// was stopped: its own module's stop (the daemon's stop, a reload) ends the
// scan terminated, with the counts as they stood; only after the agent's
// cancel is it a cancel.
TEST_F(FullScanJournalTest, AWalkStoppedUnderTheScanWithoutACancelEndsTerminated) {
  LoadJournaled();
  ASSERT_EQ(Start("vm-under", 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  ASSERT_EQ(Finished("vm-under", 1, 2), 0);
  ASSERT_TRUE(WaitStatesAs({Line("vm-under", kStarted), Line("vm-under", "0x00132004 13 0 0 2 0 0 ")}, 2));
  // Out of the journal once its line is sent.
  EXPECT_TRUE(WaitUntil([] { return JournalIds().empty(); })) << ::testing::PrintToString(JournalIds());
}

// The agent knows a machine's scan by the machine and its scan type. A scan
// of a machine asked for again while the earlier one's end line is still out
// (behind the agent's backlog), then a crash: the agent must not get two end
// lines for what it knows as one scan. The next start tells the machine
// once.
TEST_F(FullScanJournalTest, AMachineAskedAgainWhileItsEndLineIsOutIsToldOnceAfterACrash) {
  LoadJournaled("held");
  ASSERT_EQ(Start("vm-again", 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  ASSERT_EQ(Finished("vm-again", 0, 3), 0);
  ASSERT_TRUE(WaitStates(2));  // its end line, held
  ASSERT_EQ(Start("vm-again", 2, 2), 0);
  ASSERT_TRUE(WaitStates(3));
  const std::string left = ReadFile(Journal().string());
  ModuleMgr::GetInstance()->StopAllModules();
  Reset();
  Write(Journal(), left);  // the crash leaves the journal as it stood
  ForgetTheLogs();
  LoadJournaled("told");
  ASSERT_TRUE(WaitUntil([&] { return !LinesOf("vm-again").empty(); })) << ::testing::PrintToString(States());
  // Every line told is logged before its receipt empties the journal.
  ASSERT_TRUE(WaitUntil([] { return JournalIds().empty(); })) << ::testing::PrintToString(JournalIds());
  EXPECT_EQ(LinesOf("vm-again"), std::vector<std::string>{Line("vm-again", kLost)});
}

// A journal that names a machine's scan twice (one an earlier daemon left)
// has it told once, as the later scan; the others as ever.
TEST_F(FullScanJournalTest, AJournalNamingAMachineTwiceTellsItOnce) {
  Write(Journal(), "wox_am scans 1\n2 2 766d2d7477696365\n2 2 766d2d6f6e6365\n3 2 766d2d7477696365\n");
  LoadJournaled();
  ASSERT_TRUE(WaitStates(2));
  ExpectScanning("vm-after");
  EXPECT_TRUE(WaitUntil([] { return JournalIds() == std::vector<std::string>{"vm-after"}; }))
      << ::testing::PrintToString(JournalIds());
  EXPECT_EQ(LinesOf("vm-twice"), std::vector<std::string>{Line("vm-twice", kLost)});
  EXPECT_EQ(LinesOf("vm-once"), std::vector<std::string>{Line("vm-once", kLost)});
}

// A journal at its bound, every scan in it told and its line out (the agent
// back after a long absence): a scan asked for on one of those machines
// supersedes that machine's entry and is kept, so once the agent has taken
// the lines out the journal names the new scan, which a crash would leave
// untold otherwise.
TEST_F(FullScanJournalTest, AScanAskedForWhileTheFullJournalsLinesAreOutIsKept) {
  constexpr uint32_t kLinesWritten = 0x132f01;
  std::string text = "wox_am scans 1\n";
  auto id = [](size_t i) {
    char name[16];
    snprintf(name, sizeof name, "vm-%04zu", i);
    return std::string(name);
  };
  for (size_t i = 0; i < kJournalBound; ++i) {
    std::string hex;
    for (const unsigned char c : id(i)) {
      char two[3];
      snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    text += "2 2 " + hex + "\n";
  }
  Write(Journal(), text);
  LogCapture log;
  LoadJournaled("held,lines_written_on=" + std::to_string(kLinesWritten));
  ASSERT_TRUE(WaitStates(kJournalBound));  // every scan told, its line held
  ASSERT_EQ(Start(id(0), 2, 2), 0);
  SendEmptyEvent(kCmdHandler, kFullScan, kLinesWritten, true);
  // Each scan told leaves once the agent has its line.
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> ids = JournalIds();
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& named) { return named == id(0); });
  })) << JournalIds().size();
  EXPECT_EQ(JournalIds(), std::vector<std::string>{id(0)});
  EXPECT_EQ(log.Matching("is not kept"), std::vector<std::string>{});
  // Stopped as the daemon stops: the stand-in lets its held lines go first.
  ModuleMgr::GetInstance()->StopAllModules();
}

// The daemon's stop tells the scanners and the on-demand walk to stop
// before this module: the walk of the scan running ends under it, and the
// worker, free again, must not start (or resume) the scan waiting behind it
// on scanners that answer no file any more (a scan of failed files, reason
// 11). It ends terminated, as the module's stop ends the others.
struct WaitingCase {
  const char* name;
  bool paused;  // a scheduled scan the running manual one paused, or one queued behind it
};
void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }

class FullScanDaemonStopTest : public FullScanJournalTest, public ::testing::WithParamInterface<WaitingCase> {
 protected:
  // The daemon's stop under way (as its main loop begins it), until the row ends.
  struct DaemonStopping {
    DaemonStopping() { zorb_event_stop_waits(1); }
    ~DaemonStopping() { zorb_event_stop_waits(0); }
  };
};

TEST_P(FullScanDaemonStopTest, TheScanWaitingBehindAWalkItStoppedIsNotRunOnStoppedScanners) {
  const WaitingCase& c = GetParam();
  LoadJournaled();
  if (c.paused) {
    ASSERT_EQ(Start("vm-waiting", 3, 2), 0);  // scheduled: the manual scan pauses it
    ASSERT_TRUE(WaitStates(1));
    ASSERT_EQ(Start("vm-run", 2, 2), 0);
  } else {
    ASSERT_EQ(Start("vm-run", 2, 2), 0);
    ASSERT_TRUE(WaitStates(1));
    ASSERT_EQ(Start("vm-waiting", 2, 2), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return !LinesOf("vm-run").empty(); })) << ::testing::PrintToString(States());
  const size_t before = LinesOf("vm-waiting").size();  // its start and pause lines when paused
  {
    DaemonStopping stopping;
    ASSERT_EQ(Finished("vm-run", 1, 2), 0);  // the walk its own module's stop ended
    ASSERT_TRUE(WaitUntil([&] { return LinesOf("vm-waiting").size() > before; }))
        << ::testing::PrintToString(States());
    EXPECT_EQ(LinesOf("vm-waiting").back(), Line("vm-waiting", kHalted)) << ::testing::PrintToString(States());
    ModuleMgr::GetInstance()->StopAllModules();
  }
  EXPECT_EQ(LinesOf("vm-waiting").size(), before + 1) << ::testing::PrintToString(States());
  EXPECT_EQ(JournalIds(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Waiting, FullScanDaemonStopTest,
                         ::testing::Values(WaitingCase{"Queued", false}, WaitingCase{"Paused", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A scan whose end line the agent has not taken stays in the journal, so
// that after the worker's end (a crash, or a stop) the next start tells it,
// once, to an agent that takes it: its end line held in its place past its
// deadline (behind a backlog the agent stopped reading, counted not sent at
// the daemon's stop), counted not sent at once (no agent then), and the
// terminated line a start tells from the journal with no agent listening.
enum class Untold { kHeldPastItsDeadline, kCountedNotSent, kNoListenerAtTheStart };
struct UntoldCase {
  const char* name;
  Untold how;
  bool crash;  // the worker then crashes (the journal stays as it stood), or stops
};
void PrintTo(const UntoldCase& c, std::ostream* os) { *os << c.name; }

class FullScanUntoldEndTest : public FullScanJournalTest, public ::testing::WithParamInterface<UntoldCase> {
 protected:
  // Ends the scan of "vm-lost" as the case has it, with its end line not
  // taken, and leaves the journal as the module keeps it.
  void EndUntold() {
    const UntoldCase& c = GetParam();
    if (c.how == Untold::kNoListenerAtTheStart) {
      Write(Journal(), "wox_am scans 1\n2 2 766d2d6c6f7374\n");  // vm-lost
      LoadJournaled("untold");
      ASSERT_TRUE(WaitUntil([&] { return !LinesOf("vm-lost").empty(); }));
    } else {
      LoadJournaled(c.how == Untold::kHeldPastItsDeadline ? "held" : "untold");
      ASSERT_EQ(Start("vm-lost", 2, 2), 0);
      ASSERT_TRUE(WaitStates(1));
      ASSERT_EQ(Finished("vm-lost", 0, 3), 0);
    }
    // The one worker takes the next scan once it is done with vm-lost's end;
    // a start then answers once the journal is written as it stands.
    ASSERT_EQ(Start("vm-next", 2, 2), 0);
    ASSERT_TRUE(WaitUntil([&] { return LinesOf("vm-next") == std::vector<std::string>{Line("vm-next", kStarted)}; }))
        << ::testing::PrintToString(States());
    ASSERT_EQ(Start("vm-queued", 2, 2), 0);
  }
  // The worker's end: a crash leaves the journal as it stood.
  void EndTheWorker() {
    const std::string left = ReadFile(Journal().string());
    ModuleMgr::GetInstance()->StopAllModules();
    Reset();
    if (GetParam().crash) Write(Journal(), left);
    ForgetTheLogs();
  }
};

TEST_P(FullScanUntoldEndTest, IsToldOnceAfterTheRestartToAnAgentThatTakesIt) {
  ASSERT_NO_FATAL_FAILURE(EndUntold());
  const std::vector<std::string> kept = JournalIds();
  ASSERT_NE(std::count(kept.begin(), kept.end(), "vm-lost"), 0) << "left the journal untold";
  EndTheWorker();
  LoadJournaled("told");
  ASSERT_TRUE(WaitUntil([&] { return !LinesOf("vm-lost").empty(); })) << ::testing::PrintToString(States());
  ExpectScanning("vm-after");
  EXPECT_EQ(LinesOf("vm-lost"), std::vector<std::string>{Line("vm-lost", kLost)});
  EXPECT_TRUE(WaitUntil([] {
    const std::vector<std::string> ids = JournalIds();
    return std::count(ids.begin(), ids.end(), "vm-lost") == 0;
  })) << "out of the journal once the agent took its line";
  // Told once: a further start tells it no more.
  ModuleMgr::GetInstance()->StopAllModules();
  Reset();
  ForgetTheLogs();
  LoadJournaled("told");
  ExpectScanning("vm-later");
  EXPECT_EQ(LinesOf("vm-lost"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FullScanUntoldEndTest,
    ::testing::Values(UntoldCase{"HeldPastItsDeadlineThenACrash", Untold::kHeldPastItsDeadline, true},
                      UntoldCase{"HeldPastItsDeadlineThenAStop", Untold::kHeldPastItsDeadline, false},
                      UntoldCase{"CountedNotSentThenACrash", Untold::kCountedNotSent, true},
                      UntoldCase{"CountedNotSentThenAStop", Untold::kCountedNotSent, false},
                      UntoldCase{"NoListenerAtTheStartThenACrash", Untold::kNoListenerAtTheStart, true},
                      UntoldCase{"NoListenerAtTheStartThenAStop", Untold::kNoListenerAtTheStart, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What lies at the journal's name, each refused whole with its reason: no
// scan told from it, scanning goes on, and the file is replaced by the
// journal of the scan that runs. A link is never followed.
struct DamageCase {
  const char* name;
  void (*plant)(const fs::path& journal, const fs::path& outside);
  const char* why;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// "vm-x" in hexadecimal, as the journal names machines.
constexpr const char* kVmHex = "766d2d78";

class FullScanDamagedJournalTest : public FullScanJournalTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(FullScanDamagedJournalTest, IsRefusedWithALogLineAndScanningGoesOn) {
  const fs::path outside = dir_ / "outside";
  Write(outside, std::string("wox_am scans 1\n2 2 ") + kVmHex + "\n");
  const std::string kept = ReadFile(outside.string());
  GetParam().plant(Journal(), outside);
  LogCapture log;
  LoadJournaled();
  const std::vector<std::string> refused = log.Matching(kRefused);
  ASSERT_EQ(refused.size(), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_NE(refused[0].find(std::string("(") + GetParam().why + ")"), std::string::npos) << refused[0];
  ExpectScanning("vm-y");
  EXPECT_EQ(States(), std::vector<std::string>{Line("vm-y", kStarted)}) << "nothing told from a refused journal";
  EXPECT_EQ(ReadFile(outside.string()), kept) << "a link's target is left alone";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(Journal())));
  EXPECT_EQ(JournalIds(), std::vector<std::string>{"vm-y"});
}

INSTANTIATE_TEST_SUITE_P(
    Damages, FullScanDamagedJournalTest,
    ::testing::Values(
        DamageCase{"ForeignText", [](const fs::path& j, const fs::path&) { Write(j, "profile_type=2\n"); },
                   "no journal header"},
        DamageCase{"CutLastLine",
                   [](const fs::path& j, const fs::path&) { Write(j, std::string("wox_am scans 1\n2 2 ") + kVmHex); },
                   "its last line is cut"},
        DamageCase{"OddHex", [](const fs::path& j, const fs::path&) { Write(j, "wox_am scans 1\n2 2 766\n"); },
                   "line 2 is no scan"},
        DamageCase{"NulInTheId", [](const fs::path& j, const fs::path&) { Write(j, "wox_am scans 1\n2 2 7600\n"); },
                   "line 2 is no scan"},
        DamageCase{"IdPast47Bytes",
                   [](const fs::path& j, const fs::path&) {
                     Write(j, "wox_am scans 1\n2 2 " + std::string(96, '7') + "\n");
                   },
                   "line 2 is no scan"},
        DamageCase{"NumberPast32Bits",
                   [](const fs::path& j, const fs::path&) {
                     Write(j, std::string("wox_am scans 1\n4294967296 2 ") + kVmHex + "\n");
                   },
                   "line 2 is no scan"},
        DamageCase{"MoreScansThanItsBound",
                   [](const fs::path& j, const fs::path&) {
                     std::string text = "wox_am scans 1\n";
                     for (size_t i = 0; i <= kJournalBound; ++i) text += std::string("2 2 ") + kVmHex + "\n";
                     Write(j, text);
                   },
                   "more than 1024 scans"},
        DamageCase{"LargerThanItsBound",
                   [](const fs::path& j, const fs::path&) {
                     Write(j, "wox_am scans 1\n" + std::string(kJournalBytes, '\n'));
                   },
                   "larger than 131072 bytes"},
        DamageCase{"AFifo", [](const fs::path& j, const fs::path&) { ASSERT_EQ(mkfifo(j.c_str(), 0600), 0); },
                   "not a regular file"},
        DamageCase{"ALinkToAJournal",
                   [](const fs::path& j, const fs::path& outside) { fs::create_symlink(outside, j); },
                   "Too many levels of symbolic links"}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal that cannot be written is logged once, with its cause, and
// every scan runs and ends as ever; once it can be written again it is,
// and says so.
struct UnwritableCase {
  const char* name;
  // Makes the working directory (a fresh tmpfs) unwritable; undone by fix.
  void (*block)(const fs::path& work);
  void (*fix)(const fs::path& work);
  const char* cause;
};
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class FullScanUnwritableJournalTest : public FullScanJournalTest,
                                      public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(FullScanUnwritableJournalTest, IsLoggedOnceAndScanningGoesOn) {
  if (!RunsInPrivateMountNamespace()) return;
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  SmallTmpfs tmpfs(work);
  ASSERT_TRUE(tmpfs.Mounted());
  ScopedCwd in_work(work);
  GetParam().block(work);
  LogCapture log;
  LoadJournaled();
  ASSERT_EQ(Start("vm-a", 2, 2), 0);
  ASSERT_TRUE(WaitStates(1));
  ASSERT_EQ(Start("vm-b", 2, 2), 0);
  const std::vector<std::string> unwritten = log.Matching(kUnwritten);
  ASSERT_EQ(unwritten.size(), 1u) << "logged once, not at each change";
  EXPECT_NE(unwritten[0].find(GetParam().cause), std::string::npos) << unwritten[0];
  ASSERT_EQ(Finished("vm-a", 0, 3), 0);
  ASSERT_TRUE(WaitStatesAs({Line("vm-a", kStarted), Line("vm-a", "0x00132004 0 0 0 3 0 0 "), Line("vm-b", kStarted)},
                           3));
  GetParam().fix(work);
  ASSERT_EQ(Start("vm-c", 2, 2), 0);
  EXPECT_TRUE(log.Contains("the journal of scans under way wox_am.scans is written again"));
  // vm-a leaves the journal once its end line is sent.
  const std::vector<std::string> under_way = {"vm-b", "vm-c"};
  EXPECT_TRUE(WaitUntil([&] { return JournalIds() == under_way; })) << ::testing::PrintToString(JournalIds());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FullScanUnwritableJournalTest,
    ::testing::Values(
        UnwritableCase{"FullDisk",
                       [](const fs::path& work) { FillUp(work / "filler"); },
                       [](const fs::path& work) { fs::remove(work / "filler"); }, "No space left on device"},
        UnwritableCase{"ReadOnly",
                       [](const fs::path& work) {
                         ASSERT_EQ(mount(nullptr, work.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                             << strerror(errno);
                       },
                       [](const fs::path& work) {
                         ASSERT_EQ(mount(nullptr, work.c_str(), nullptr, MS_REMOUNT, "size=64k"), 0) << strerror(errno);
                       },
                       "Read-only file system"},
        UnwritableCase{"ADirectoryAtItsName",
                       [](const fs::path& work) { fs::create_directory(work / "wox_am.scans"); },
                       [](const fs::path& work) { fs::remove(work / "wox_am.scans"); }, "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace full_scan_test
