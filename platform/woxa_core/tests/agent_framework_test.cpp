// The agent host's share of the framework: settings document, agent events
// in SQLite, archives, pid files, commands, keys.
#include "woxa_core/agent_event.h"
#include "woxa_core/dom.h"
#include "woxa_core/hex.h"
#include "woxa_core/lua_interpreter.h"
#include "woxa_core/process_util.h"
#include "woxa_core/ssl_util.h"
#include "woxa_core/unzip.h"

#include <gtest/gtest.h>
#include <lua.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "replace_leftovers.h"
#include "scratch_dir.h"
#include "wait_until.h"

namespace {

using namespace WoxaCore;

std::string Shell(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

// Makes a zip archive with Python's zipfile: entries are (name, data), a
// data of "->target" makes a symbolic link entry. An entry named in modes
// stores that Unix mode, or no mode at all for 0.
void MakeZip(const std::filesystem::path& zip, const std::vector<std::pair<std::string, std::string>>& entries,
             bool deflate = false, const std::map<std::string, int>& modes = {}) {
  std::ostringstream py;
  py << "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w'" << (deflate ? ",zipfile.ZIP_DEFLATED" : "")
     << ")\n";
  for (auto& [name, data] : entries) {
    if (auto mode = modes.find(name); mode != modes.end()) {
      py << "i=zipfile.ZipInfo('" << name << "');i.create_system=" << (mode->second ? 3 : 0)
         << ";i.external_attr=(" << mode->second << "<<16)\nz.writestr(i,'" << data << "')\n";
    } else if (data.rfind("->", 0) == 0) {
      py << "i=zipfile.ZipInfo('" << name << "');i.create_system=3;i.external_attr=(0o120777<<16)\n"
         << "z.writestr(i,'" << data.substr(2) << "')\n";
    } else {
      py << "z.writestr('" << name << "','" << data << "')\n";
    }
  }
  py << "z.close()\n";
  std::filesystem::path script = zip.string() + ".py";
  std::ofstream(script) << py.str();
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + zip.string()).c_str()), 0);
}

struct Seen {
  std::vector<std::string> names;
  std::vector<std::string> targets;
  bool accept = true;
};

bool Collect(void* ctx, const UnzipEntry* entry, const wxString& target) {
  auto* seen = static_cast<Seen*>(ctx);
  seen->names.push_back(entry->name.utf8_string());
  seen->targets.push_back(target.utf8_string());
  return seen->accept;
}

// True while a flock request waits on the file at path: the kernel lists
// waiters in /proc/locks as "-> FLOCK ... <pid> <major>:<minor>:<inode> ...".
bool FlockWaiterOn(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  char id[64];
  snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev), (unsigned long)st.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(id) != std::string::npos) return true;
  return false;
}

// Runs work in a thread that a test holds up on purpose.
class HeldUp {
 public:
  explicit HeldUp(std::function<void()> work)
      : thread_([this, work] {
          work();
          done_ = true;
        }) {}
  ~HeldUp() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the work waits for an flock on path; false when it ended
  // without ever waiting.
  bool WaitsOn(const std::filesystem::path& path) {
    return WaitUntil([&] { return done_ || FlockWaiterOn(path); }) && !done_;
  }
  void Join() { thread_.join(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(Unzip, ExtractsAcceptedEntriesBelowTheDestination) {
  ScratchDir dir("woxa_unzip.");
  MakeZip(dir.file("a.zip"), {{"top.txt", "one"}, {"sub/deep/file.lua", "return 1"}});
  Seen seen;
  ASSERT_TRUE(Unzip(dir.file("a.zip").string(), dir.dir("out").string(), Collect, &seen));
  EXPECT_EQ(seen.names, (std::vector<std::string>{"top.txt", "sub/deep/file.lua"}));
  EXPECT_EQ(seen.targets[0], dir.file("out").string() + "/top.txt");
  EXPECT_EQ(ReadFile(dir.file("out/sub/deep/file.lua")), "return 1");
  Seen refuse{{}, {}, false};
  ASSERT_TRUE(Unzip(dir.file("a.zip").string(), dir.dir("none").string(), Collect, &refuse));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("none")));
  EXPECT_FALSE(Unzip(dir.file("missing.zip").string(), dir.path().string(), Collect, &seen));
}

TEST(Unzip, RefusesEscapingEntriesBeforeAnyCallback) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> archives = {
      {{"ok.txt", "x"}, {"../escape.txt", "x"}},
      {{"ok.txt", "x"}, {"a/../../escape.txt", "x"}},
      {{"ok.txt", "x"}, {"/tmp/escape.txt", "x"}},
      {{"ok.txt", "x"}, {"link", "->/etc"}},
      {{"ok.txt", "x"}, {"a\\\\..\\\\b", "x"}},
  };
  for (size_t i = 0; i < archives.size(); ++i) {
    ScratchDir dir("woxa_unzip.");
    MakeZip(dir.file("bad.zip"), archives[i]);
    Seen seen;
    EXPECT_FALSE(Unzip(dir.file("bad.zip").string(), dir.dir("out").string(), Collect, &seen)) << i;
    EXPECT_TRUE(seen.names.empty()) << i;
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out"))) << i;
    EXPECT_FALSE(std::filesystem::exists(dir.file("escape.txt"))) << i;
  }
}

// Rewrites the uncompressed size an archive states for one entry, in its
// local header and in the central directory, as a damaged or hostile
// archive would carry it.
void StateSize(const std::filesystem::path& zip, const std::string& name, uint64_t size) {
  std::ostringstream py;
  py << "import struct,sys,zipfile\np=sys.argv[1]\nb=bytearray(open(p,'rb').read())\n"
     << "i=zipfile.ZipFile(p).getinfo('" << name << "')\n"
     << "struct.pack_into('<I',b,i.header_offset+22," << size << ")\n"
     << "c=b.find(b'PK\\x01\\x02')\n"
     << "while struct.unpack_from('<I',b,c+42)[0]!=i.header_offset: c=b.find(b'PK\\x01\\x02',c+4)\n"
     << "struct.pack_into('<I',b,c+24," << size << ")\nopen(p,'wb').write(b)\n";
  std::filesystem::path script = zip.string() + ".size.py";
  std::ofstream(script) << py.str();
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + zip.string()).c_str()), 0);
}

// An archive that states more than we would write is refused whole before
// anything is written; one whose data inflates past what it states (libzip
// hands it all out) fails without leaving the entry behind.
TEST(Unzip, RefusesOversizedArchivesBeforeAnyCallback) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::pair<std::string, uint64_t>> stated;
  };
  const std::vector<Case> oversized = {
      {{{"ok.txt", "x"}, {"big.bin", "y"}}, {{"big.bin", kMaxUnzipEntryBytes + 1}}},
      {{{"ok.txt", "x"}, {"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}},
       {{"a", kMaxUnzipEntryBytes}, {"b", kMaxUnzipEntryBytes}, {"c", kMaxUnzipEntryBytes},
        {"d", kMaxUnzipEntryBytes}, {"e", kMaxUnzipTotalBytes - 4 * kMaxUnzipEntryBytes + 1}}},
  };
  for (size_t i = 0; i < oversized.size(); ++i) {
    ScratchDir dir("woxa_unzip.");
    MakeZip(dir.file("big.zip"), oversized[i].entries);
    for (auto& [name, size] : oversized[i].stated) StateSize(dir.file("big.zip"), name, size);
    Seen seen;
    EXPECT_FALSE(Unzip(dir.file("big.zip").string(), dir.dir("out").string(), Collect, &seen)) << i;
    EXPECT_TRUE(seen.names.empty()) << i;
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out"))) << i;
  }

  ScratchDir dir("woxa_unzip.");
  MakeZip(dir.file("long.zip"), {{"long.txt", std::string(100000, 'z')}}, true);
  StateSize(dir.file("long.zip"), "long.txt", 10);
  Seen seen;
  EXPECT_FALSE(Unzip(dir.file("long.zip").string(), dir.dir("out").string(), Collect, &seen));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Changes stored data bytes so the entry no longer matches its CRC.
void DamageData(const std::filesystem::path& zip, const std::string& data) {
  std::string bytes = ReadFile(zip);
  const size_t at = bytes.find(data);
  ASSERT_NE(at, std::string::npos);
  bytes[at + data.size() - 1] ^= 0x20;
  WriteFile(zip, bytes);
}

// One archive goes in whole or not at all: whatever fails (a bad CRC in a
// later entry, a linked directory on the way, a directory where a file
// goes), every old file stays as it was and nothing new or staged is left.
TEST(Unzip, LeavesEveryOldFileWhenAnyEntryCannotBePlaced) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    bool damageLast;
  };
  const std::vector<Case> cases = {
      {"bad CRC in the second entry", {{"first.txt", "new1"}, {"second.txt", "SECOND-DATA"}}, true},
      {"linked directory", {{"first.txt", "new1"}, {"plugdir/keep.txt", "overwritten"}}, false},
      {"linked directory, made by a directory entry", {{"first.txt", "new1"}, {"plugdir/", ""}}, false},
      {"directory where a file goes", {{"first.txt", "new1"}, {"busy", "file"}}, false},
      {"a file and a file below it", {{"first.txt", "new1"}, {"x", "file"}, {"x/y", "below"}}, false},
      {"a file below a file", {{"first.txt", "new1"}, {"x/y", "below"}, {"x", "file"}}, false},
      {"a file and a directory entry of its name", {{"first.txt", "new1"}, {"x", "file"}, {"./x/", ""}}, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir("woxa_unzip.");
    MakeZip(dir.file("p.zip"), c.entries);
    if (c.damageLast) DamageData(dir.file("p.zip"), c.entries.back().second);
    const auto out = dir.dir("out");
    WriteFile(out / "first.txt", "old1");
    WriteFile(out / "second.txt", "old2");
    std::filesystem::create_directories(out / "busy/inside");
    const auto outside = dir.dir("outside");
    WriteFile(outside / "keep.txt", "keep me");
    std::filesystem::create_directory_symlink(outside, out / "plugdir");
    Seen seen;
    EXPECT_FALSE(Unzip(dir.file("p.zip").string(), out.string(), Collect, &seen)) << c.what;
    EXPECT_EQ(seen.names.size(), c.entries.size()) << c.what;
    EXPECT_EQ(ReadFile(out / "first.txt"), "old1") << c.what;
    EXPECT_EQ(ReadFile(out / "second.txt"), "old2") << c.what;
    EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep me") << c.what;
    EXPECT_TRUE(std::filesystem::is_directory(out / "busy/inside")) << c.what;
    // first, second, busy, plugdir: nothing staged stays
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out),
                            std::filesystem::directory_iterator()), 4)
        << c.what;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside),
                            std::filesystem::directory_iterator()), 1)
        << c.what;
  }
}

// A file keeps the execute bits its entry stores (never a set-ID or sticky
// bit); an entry that stores no mode keeps the mode of the file it
// replaces, or is 0644 when it replaces none.
TEST(Unzip, FilesTakeTheirStoredExecuteBitsOrKeepTheOldMode) {
  struct Case {
    const char* name;
    int stored;  // 0: no mode stored
    int old;     // -1: no old file
    mode_t installed;
  };
  const std::vector<Case> cases = {
      {"program", 0100755, -1, 0755},        {"program_over_program", 0100755, 0755, 0755},
      {"plain_over_program", 0100644, 0755, 0644}, {"owner_only", 0100744, -1, 0744},
      {"set_id", 0106755, -1, 0755},         {"sticky_group", 0101710, -1, 0754},
      {"no_mode_over_program", 0, 0750, 0750}, {"no_mode_over_set_id", 0, 04755, 0755},
      {"no_mode", 0, -1, 0644},
  };
  ScratchDir dir("woxa_unzip.");
  const auto out = dir.dir("out");
  std::vector<std::pair<std::string, std::string>> entries;
  std::map<std::string, int> modes;
  for (const auto& c : cases) {
    entries.emplace_back(c.name, "new");
    modes[c.name] = c.stored;
    if (c.old < 0) continue;
    WriteFile(out / c.name, "old");
    ASSERT_EQ(chmod((out / c.name).c_str(), mode_t(c.old)), 0);
  }
  MakeZip(dir.file("p.zip"), entries, false, modes);
  const mode_t umaskWas = umask(022);
  Seen seen;
  const bool unpacked = Unzip(dir.file("p.zip").string(), out.string(), Collect, &seen);
  umask(umaskWas);
  ASSERT_TRUE(unpacked);
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat((out / c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.installed) << c.name;
    EXPECT_EQ(ReadFile(out / c.name), "new") << c.name;
  }
}

// A staging directory that a killed unpack left behind is swept by the next
// unpack into the same place. One that a live unpack holds stays, and so do
// links and names that are not ours, and whatever they lead to.
TEST(Unzip, SweepsStagingThatAKilledUnpackLeft) {
  ScratchDir dir("woxa_unzip.");
  MakeZip(dir.file("p.zip"), {{"new.txt", "new"}});
  const auto out = dir.dir("out");
  const auto outside = dir.dir("outside");
  WriteFile(outside / "0", "keep me");
  const std::vector<std::string> stale = {".unzip-staging-Ab12Cd", ".unzip-staging-000000"};
  const std::vector<std::string> notOurs = {".unzip-staging-x", "unzip-staging-Ab12Cd", ".unzip-staging-Ab12Cd7",
                                            ".unzip-staging-Ab-2Cd"};
  for (const auto& name : stale) {
    std::filesystem::create_directory(out / name);
    WriteFile(out / name / "0", std::string(4096, 's'));
    WriteFile(out / name / "1", "s");
  }
  for (const auto& name : notOurs) {
    std::filesystem::create_directory(out / name);
    WriteFile(out / name / "0", "theirs");
  }
  std::filesystem::create_directory_symlink(outside, out / ".unzip-staging-Link01");
  const auto live = out / ".unzip-staging-Live01";
  std::filesystem::create_directory(live);
  WriteFile(live / "0", "in use");
  const int held = open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

  Seen seen;
  ASSERT_TRUE(Unzip(dir.file("p.zip").string(), out.string(), Collect, &seen));
  EXPECT_EQ(ReadFile(out / "new.txt"), "new");
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(out / name)) << name;
  for (const auto& name : notOurs) EXPECT_EQ(ReadFile(out / name / "0"), "theirs") << name;
  EXPECT_TRUE(std::filesystem::is_symlink(out / ".unzip-staging-Link01"));
  EXPECT_EQ(ReadFile(outside / "0"), "keep me");
  EXPECT_EQ(ReadFile(live / "0"), "in use");

  // Once its unpack is gone, it is stale like the others.
  close(held);
  ASSERT_TRUE(Unzip(dir.file("p.zip").string(), out.string(), Collect, &seen));
  EXPECT_FALSE(std::filesystem::exists(live));
  EXPECT_EQ(ReadFile(outside / "0"), "keep me");
}

// Sweeping and the making of staging directories take turns on the
// destination: an unpack waits while another one sweeps, so a sweep never
// finds a staging directory made but not yet locked, and the waiting one
// then sweeps what was left meanwhile.
TEST(Unzip, WaitsForASweepInTheSameDestination) {
  ScratchDir dir("woxa_unzip.");
  MakeZip(dir.file("p.zip"), {{"new.txt", "new"}});
  const auto out = dir.dir("out");
  const int sweeping = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sweeping, 0);
  ASSERT_EQ(flock(sweeping, LOCK_EX), 0);
  bool unpacked = false;
  Seen seen;
  HeldUp unpack([&] { unpacked = Unzip(dir.file("p.zip").string(), out.string(), Collect, &seen); });
  const bool waited = unpack.WaitsOn(out);
  EXPECT_TRUE(std::filesystem::is_empty(out)) << "staged while another unpack sweeps";
  std::filesystem::create_directory(out / ".unzip-staging-Left01");
  WriteFile(out / ".unzip-staging-Left01" / "0", "left");
  close(sweeping);
  unpack.Join();
  ASSERT_TRUE(waited) << "the unpack did not wait for the sweep";
  EXPECT_TRUE(unpacked);
  EXPECT_EQ(ReadFile(out / "new.txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(out / ".unzip-staging-Left01"));
}

TEST(Dom, StoresTypedValuesAndPluginPaths) {
  ScratchDir dir("woxa_dom.");
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.name", "wox_agent");
  dom->Set("app.background", true);
  dom->Set("app.startTime", int64_t(1234567890123));
  EXPECT_EQ(dom->Get("app.name"), "wox_agent");
  EXPECT_EQ(dom->Get("app.startTime"), "1234567890123");
  EXPECT_EQ(dom->Get("missing"), "");
  bool b = false;
  EXPECT_TRUE(dom->Get("app.background", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(dom->Get("missing", b));
  dom->Set("app.path.work", dir.path().string());
  EXPECT_EQ(dom->GetPluginFile("diag", "x.mdmp").utf8_string(), dir.path().string() + "/diag/x.mdmp");
  struct stat st {};
  ASSERT_EQ(stat(dir.file("diag").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AgentEvents, AreReadableWithSqlite3AndSettingsAreFound) {
  ScratchDir dir("woxa_events.");
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", dir.path().string());
  std::string v;
  EXPECT_FALSE(dom->SettingRetrieve("woxa_version_new", v));
  EXPECT_FALSE(std::filesystem::exists(dir.file("woxa_core/wox_agent.db")));
  CAgentEvent ev;
  ev.text = "Core|Agent-Core-1|/x/Agent-Core-1.woxp";
  ev.eventNumber = 5101;
  ev.severity = CAgentEvent::ToSeverity(5);
  ev.timeMillis = 1700000000123;
  ev.timeSeconds = ev.timeMillis / 1000;
  ev.SetAttributeNull(&ev.text, false);
  ev.SetAttributeNull(&ev.eventNumber, false);
  ASSERT_TRUE(dom->AgentEventWrite(ev));
  const std::string db = dir.file("woxa_core/wox_agent.db").string();
  EXPECT_EQ(Shell("sqlite3 " + db + " 'SELECT event_number, severity, text, time_seconds FROM agent_events'"),
            "5101|0|Core|Agent-Core-1|/x/Agent-Core-1.woxp|1700000000\n");
  ASSERT_EQ(std::system(("sqlite3 " + db + " \"INSERT INTO settings VALUES('woxa_version_new','2.0')\"").c_str()), 0);
  EXPECT_TRUE(dom->SettingRetrieve("woxa_version_new", v));
  EXPECT_EQ(v, "2.0");
  EXPECT_EQ(CAgentEvent::ToSeverity(2), 3);
}

// Writes event `number` (one object for all, as the plug-in installer does).
bool WriteNumbered(CDom& dom, int number) {
  static CAgentEvent ev;
  ev.text = "Core|Agent-Core-1|/x/Agent-Core-1.woxp";
  ev.eventNumber = number;
  ev.SetAttributeNull(&ev.text, false);
  ev.SetAttributeNull(&ev.eventNumber, false);
  return dom.AgentEventWrite(ev);
}

// Events that the database cannot take (damaged, or no database can be made
// where it belongs) are kept and stored, in order, by the next write that
// succeeds; beyond the bound the oldest are dropped and counted.
TEST(AgentEvents, UndeliveredEventsAreKeptForTheNextWrite) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> breakIt;
  };
  const std::vector<Case> cases = {
      {"damaged", [](const std::filesystem::path& db) { WriteFile(db, std::string(8192, 'D')); }},
      {"a directory in its place", [](const std::filesystem::path& db) { std::filesystem::create_directories(db / "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("woxa_events.");
    std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
    dom->Set("app.path.work", dir.path().string());
    const std::filesystem::path db = dir.dir("woxa_core") / "wox_agent.db";
    c.breakIt(db);
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(WriteNumbered(*dom, n));
    EXPECT_EQ(dom->UndeliveredAgentEvents(), 3u);
    std::filesystem::remove_all(db);
    EXPECT_TRUE(WriteNumbered(*dom, 4));
    EXPECT_EQ(dom->UndeliveredAgentEvents(), 0u);
    EXPECT_EQ(Shell("sqlite3 " + db.string() + " 'SELECT event_number FROM agent_events ORDER BY id'"),
              "1\n2\n3\n4\n");
    EXPECT_EQ(dom->DroppedAgentEvents(), 0u);
  }

  ScratchDir dir("woxa_events.");
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", dir.path().string());
  const std::filesystem::path db = dir.dir("woxa_core") / "wox_agent.db";
  WriteFile(db, std::string(8192, 'D'));
  const int total = int(CDom::kMaxUndeliveredEvents) + 5;
  for (int n = 1; n <= total; ++n) WriteNumbered(*dom, n);
  EXPECT_EQ(dom->UndeliveredAgentEvents(), CDom::kMaxUndeliveredEvents);
  EXPECT_EQ(dom->DroppedAgentEvents(), 5u);
  std::filesystem::remove(db);
  EXPECT_TRUE(WriteNumbered(*dom, total + 1));
  EXPECT_EQ(Shell("sqlite3 " + db.string() + " 'SELECT count(*), min(event_number), max(event_number) FROM agent_events'"),
            std::to_string(CDom::kMaxUndeliveredEvents + 1) + "|6|" + std::to_string(total + 1) + "\n");
}

// Kept events outlive the document that kept them (a process ends without
// storing them): the next one delivers them once the database is good and
// removes their file. Where no file can take them they are dropped at the
// end, counted, not silently lost.
TEST(AgentEvents, KeptEventsOutliveTheDocument) {
  ScratchDir dir("woxa_events.");
  const std::filesystem::path core = dir.dir("woxa_core");
  const std::filesystem::path db = core / "wox_agent.db";
  const std::filesystem::path kept = core / "wox_agent.events.kept";
  auto newDom = [&] {
    std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
    dom->Set("app.path.work", dir.path().string());
    return dom;
  };
  WriteFile(db, std::string(8192, 'D'));
  {
    auto dom = newDom();
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(WriteNumbered(*dom, n));
  }
  struct stat st {};
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(newDom()->DeliverKeptAgentEvents()) << "the database is still damaged";
  std::ofstream(kept, std::ios::app) << "not an event\n";
  std::filesystem::remove(db);
  auto dom = newDom();
  EXPECT_EQ(dom->UndeliveredAgentEvents(), 3u);
  EXPECT_TRUE(dom->DeliverKeptAgentEvents());
  EXPECT_EQ(Shell("sqlite3 " + db.string() + " 'SELECT event_number FROM agent_events ORDER BY id'"), "1\n2\n3\n");
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(dom->DroppedAgentEvents(), 1u) << "the line that held no event";

  // No file can be made in its place: kept in memory, dropped at the end.
  std::filesystem::create_directories(kept / "in-the-way");
  WriteFile(db, std::string(8192, 'D'));
  dom = newDom();
  EXPECT_FALSE(WriteNumbered(*dom, 4));
  EXPECT_FALSE(WriteNumbered(*dom, 5));
  EXPECT_EQ(dom->UndeliveredAgentEvents(), 2u);
  dom->KeepAgentEventsAtExit();
  EXPECT_EQ(dom->UndeliveredAgentEvents(), 0u);
  EXPECT_EQ(dom->DroppedAgentEvents(), 2u);
}

// Processes sharing the database keep events in one file in turns: one
// that finds the file locked waits, then keeps its events after those the
// other one kept, instead of replacing them.
TEST(AgentEvents, KeepingWaitsForAnotherProcessKeeping) {
  ScratchDir dir("woxa_events.");
  const std::filesystem::path core = dir.dir("woxa_core");
  const std::filesystem::path db = core / "wox_agent.db";
  WriteFile(db, std::string(8192, 'D'));
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", dir.path().string());
  // The other process, in the middle of keeping its event 99.
  const int other = open(core.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  bool stored = true;
  HeldUp write([&] { stored = WriteNumbered(*dom, 1); });
  const bool waited = write.WaitsOn(core);
  WriteFile(core / "wox_agent.events.kept",
            "woxa kept agent events 1\n99 0 1 1000 " + toHexString(std::string("other")).utf8_string() + " " +
                toHexString(std::string("<AgentEvent/>")).utf8_string() + "\n");
  close(other);
  write.Join();
  ASSERT_TRUE(waited) << "the write did not wait for the other process";
  EXPECT_FALSE(stored);
  std::filesystem::remove(db);
  EXPECT_TRUE(dom->DeliverKeptAgentEvents());
  EXPECT_EQ(Shell("sqlite3 " + db.string() + " 'SELECT event_number, text FROM agent_events ORDER BY id'"),
            "99|other\n1|Core|Agent-Core-1|/x/Agent-Core-1.woxp\n");
}

// Scripts pass file names, which need not be UTF-8: a strict decode would
// store the event with an empty text and still report it stored.
TEST(AgentEvents, KeepTextThatIsNotUtf8) {
  ScratchDir dir("woxa_events.");
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", dir.path().string());
  CLuaInterpreter lua(false, "test.lua", true);
  dom->PushLua(lua.L());
  lua_setglobal(lua.L(), "dom");
  std::istringstream code(
      "return dom:agentEventWrite(7001, 3, '/q/caf\\233.exe') and"
      " dom:agentEventWrite(7002, 3, 'C:\\\\dir \\195\\169')");
  std::ostringstream out;
  ASSERT_EQ(lua.RunScript(code, 0, 1, "t", out), 0) << lua.GetErrorInfo().utf8_string();
  EXPECT_TRUE(lua_toboolean(lua.L(), -1));
  const std::string db = dir.file("woxa_core/wox_agent.db").string();
  EXPECT_EQ(Shell("sqlite3 " + db + " 'SELECT event_number, text FROM agent_events ORDER BY id'"),
            "7001|/q/caf\\351.exe\n7002|C:\\dir \xc3\xa9\n");
}

// A script's text may hold what XML cannot carry (an escape sequence, a
// control byte, an encoded surrogate, U+FFFE, a NUL): the event is stored
// whole, its text column and its XML form hold the same escaped text (read
// here by Python's own SQLite and XML readers), and the escapes read back
// to the script's bytes.
TEST(AgentEvents, TextsXmlCannotCarryAreStoredWholeAndEscaped) {
  ScratchDir dir("woxa_events.");
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.path.work", dir.path().string());
  CLuaInterpreter lua(false, "test.lua", true);
  dom->PushLua(lua.L());
  lua_setglobal(lua.L(), "dom");
  struct Case {
    const char* lua;      // the text as a Lua literal
    std::string stored;   // as the text column and the XML form hold it
  } cases[] = {
      {"'a\\27[31mred'", "a\\033[31mred"},
      {"'a\\1b'", "a\\001b"},
      {"'s\\237\\160\\128'", "s\\355\\240\\200"},
      {"'x\\239\\191\\190'", "x\\357\\277\\276"},
      {"'before\\0after'", "before\\000after"},
  };
  std::string script = "return true";
  for (size_t i = 0; i < std::size(cases); ++i)
    script += " and dom:agentEventWrite(" + std::to_string(7101 + i) + ", 5, " + cases[i].lua + ")";
  std::istringstream code(script);
  std::ostringstream out;
  ASSERT_EQ(lua.RunScript(code, 0, 1, "t", out), 0) << lua.GetErrorInfo().utf8_string();
  EXPECT_TRUE(lua_toboolean(lua.L(), -1));
  const std::string db = dir.file("woxa_core/wox_agent.db").string();
  const std::string rows = Shell(
      "python3 -c 'import sqlite3, sys, xml.etree.ElementTree as E\n"
      "for n, t, x in sqlite3.connect(sys.argv[1]).execute(\"SELECT event_number, text, xml FROM agent_events"
      " ORDER BY id\"):\n"
      "    print(n, t.encode().hex() or \"-\", x.encode().hex() or \"-\", E.fromstring(x).get(\"text\") == t if x else \"empty\")' " +
      db + " 2>&1");
  std::istringstream lines(rows);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].lua);
    std::string number, text, xml, same;
    ASSERT_TRUE(lines >> number >> text >> xml >> same) << rows;
    EXPECT_EQ(number, std::to_string(7101 + i));
    EXPECT_EQ(text, toHexBytes(cases[i].stored));
    EXPECT_EQ(same, "True") << rows;
    // The XML form reads back through this library too.
    std::string document;
    ASSERT_TRUE(fromHexBytes(xml.data(), xml.size(), document));
    CAgentEvent back;
    ASSERT_EQ(back.FromXML(document.data(), document.size()), 0) << document;
    EXPECT_EQ(back.text.utf8_string(), cases[i].stored);
  }
}

TEST(LuaLoader, FindsModulesInTheListedArchivesInOrder) {
  ScratchDir dir("woxa_loader.");
  MakeZip(dir.file("one.woxe"), {{"app.lua", "return {from=\"one\"}"}});
  MakeZip(dir.file("two.woxe"), {{"app.lua", "return {from=\"two\"}"}, {"pkg/init.lua", "return \"pkg\""}});
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.lua.zippath", dir.file("one.woxe").string() + ";" + dir.file("two.woxe").string());
  CLuaInterpreter lua(false, "test.lua", true);
  dom->RegisterLoader(lua.L());
  dom->PushLua(lua.L());
  lua_setglobal(lua.L(), "dom");
  std::istringstream code("return require('app').from .. ',' .. require('pkg') .. ',' .. dom:get('app.lua.zippath'):sub(-8)");
  std::ostringstream out;
  ASSERT_EQ(lua.RunScript(code, 0, 1, "t", out), 0) << lua.GetErrorInfo().utf8_string();
  EXPECT_STREQ(lua_tostring(lua.L(), -1), "one,pkg,two.woxe");
  std::istringstream missing("return require('nothere')");
  EXPECT_NE(lua.RunScript(missing, 0, 1, "t", out), 0);
  EXPECT_NE(lua.GetErrorInfo().Find("no entry 'nothere.lua' in archive"), wxNOT_FOUND);
}

// Lua raises errors with longjmp, which skips C++ destructors: a broken
// module or a wrong argument must not leave the strings and the event
// object of the call behind (the sanitizer build's leak check sees them).
TEST(LuaLoader, ErrorsLeaveNoObjectsBehind) {
  ScratchDir dir("woxa_loader.");
  MakeZip(dir.file("bad.woxe"), {{"broken.lua", "return {"}});
  std::unique_ptr<CDom> dom(CDom::New(nullptr, nullptr, nullptr, false));
  dom->Set("app.lua.zippath", dir.file("bad.woxe").string());
  dom->Set("app.path.work", dir.path().string());
  CLuaInterpreter lua(false, "test.lua", true);
  dom->RegisterLoader(lua.L());
  dom->PushLua(lua.L());
  lua_setglobal(lua.L(), "dom");
  std::istringstream code(
      "local ok1, e1 = pcall(require, 'broken')\n"
      "local ok2 = pcall(dom.agentEventWrite, dom, 7001, 'x', 'text')\n"
      "local ok3 = pcall(dom.pluginFile, dom, 'plugin', {})\n"
      "return not (ok1 or ok2 or ok3) and e1");
  std::ostringstream out;
  ASSERT_EQ(lua.RunScript(code, 0, 1, "t", out), 0) << lua.GetErrorInfo().utf8_string();
  ASSERT_TRUE(lua_isstring(lua.L(), -1));
  EXPECT_NE(std::string(lua_tostring(lua.L(), -1)).find("error loading module 'broken' from archive"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("woxa_core/wox_agent.db")));
}

TEST(PidFiles, RoundTripAndRefuseGarbage) {
  ScratchDir dir("woxa_pid.");
  const wxString path = dir.file("x.pid").string();
  EXPECT_EQ(ReadPidFile(path), 0);
  const PlantedLeftovers planted(dir.path(), "x.pid");
  ASSERT_TRUE(WritePidFile(path));
  EXPECT_EQ(ReadPidFile(path), getpid());
  // What a killed earlier owner left of its write is gone, nothing else.
  EXPECT_EQ(planted.LeftoversStill(), std::vector<std::string>{});
  EXPECT_EQ(planted.BystandersGone(), std::vector<std::string>{});
  for (const char* bad : {"", "abc", "-5", "0"}) {
    std::ofstream(dir.file("x.pid")) << bad;
    EXPECT_EQ(ReadPidFile(path), 0) << bad;
  }
}

TEST(Execute, ReportsOutputAndFailures) {
  wxString out, err;
  int code = -1;
  EXPECT_TRUE(Execute("/bin/echo", {"stopmod"}, out, code, err));
  EXPECT_EQ(out, "stopmod\n");
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Execute("/bin/sh", {"-c", "exit 4"}, out, code, err));
  EXPECT_EQ(code, 4);
  EXPECT_NE(err.Find("exited with status 4"), wxNOT_FOUND);
  EXPECT_FALSE(Execute("/nonexistent/tool", {}, out, code, err));
  EXPECT_NE(err.Find("No such file"), wxNOT_FOUND);
}

// A script that leaves a process behind with our pipe as its output (a
// daemon it started) must not hold the caller until that process ends.
TEST(Execute, ReturnsWhenTheCommandEndsThoughItsChildKeepsTheOutput) {
  ScratchDir dir("woxa_execute.");
  const std::string pidFile = dir.file("bg.pid").string(), marker = dir.file("bg.done").string();
  wxString out, err;
  int code = -1;
  ASSERT_TRUE(Execute("/bin/sh",
                      {"-c", "echo started; (sleep 20; touch " + marker + ") & echo $! > " + pidFile},
                      out, code, err))
      << err.utf8_string();
  EXPECT_EQ(out, "started\n");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "Execute waited for the background process";
  const pid_t background = ReadPidFile(pidFile);
  if (background > 0) kill(background, SIGKILL);
}

TEST(SecureFileOrDirectory, LeavesOnlyTheOwner) {
  ScratchDir dir("woxa_secure.");
  auto d = dir.dir("d");
  std::ofstream(d / "f") << "x";
  chmod(d.c_str(), 0777);
  chmod((d / "f").c_str(), 0666);
  ASSERT_TRUE(SecureFileOrDirectory(d.string(), true));
  struct stat st {};
  stat(d.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  stat((d / "f").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EvpPkey, PublicPemMatchesTheOpensslTool) {
  ScratchDir dir("woxa_pkey.");
  const std::string key = dir.file("k.pem").string();
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key + " 2>/dev/null").c_str()), 0);
  FILE* f = fopen(key.c_str(), "r");
  ASSERT_TRUE(f);
  EVP_PKEY* raw = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  std::unique_ptr<CEvpPkey> wrapped(CEvpPkey::FromEVP_PKEY(raw, false));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->PublicPem(), Shell("openssl pkey -in " + key + " -pubout"));
  EXPECT_EQ(CEvpPkey::FromEVP_PKEY(nullptr, false), nullptr);
}

TEST(TimeNowMillis, FollowsTheWallClock) {
  const int64_t before = int64_t(time(nullptr)) * 1000;
  const int64_t now = TimeNowMillis();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 3600 * 1000);
}

}  // namespace
