#include "zumrelay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_text.h"
#include "scratch_dir.h"
#include "wait_until.h"

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A source repository with one product, a pattern and an engine.
void MakeSource(const ScratchDir& dir, const std::string& name) {
  auto root = dir.dir(name);
  std::filesystem::create_directories(root / "components");
  WriteFile(root / "catalog.ini",
            "[All_Product]\nP1=3,1,-1,-1,-1,-1,1,0,0,0\n"
            "[PATTERN]\nC1=P1,3,4,1,-1,-1,-1,1234567,0,0,0,tolvi_1234567.zip\n"
            "[ENGINE]\nC2=P1,2,0x48000132,-1,-1,-1,-1,12,5000,1003,0,engine_12.zip\n");
  WriteFile(root / "components/tolvi_1234567.zip", std::string(200000, 'p'));
  WriteFile(root / "components/engine_12.zip", "engine bytes");
}

struct Relay : ::testing::Test {
  Relay() { ZUMRELAY_Startup(0); }
  ~Relay() override { ZUMRELAY_Shutdown(); }
  ScratchDir dir{"zumrelay_test."};
};

struct Event {
  int number;
  std::string info;
  uint64_t total, finished;
};

int Record(int event, const ZUMRELAY_EventData* data, void* user) {
  std::string info;
  if (data->information)
    for (const wchar_t* w = data->information; *w; ++w) info.push_back(char(*w));
  static_cast<std::vector<Event>*>(user)->push_back({event, info, data->total, data->finished});
  return 0;
}

TEST(RelayStart, StartupShutdownStatuses) {
  EXPECT_EQ(ZUMRELAY_Startup(0), 1);
  EXPECT_EQ(ZUMRELAY_Startup(1), 2);
  EXPECT_EQ(ZUMRELAY_Shutdown(), 1);
  EXPECT_EQ(ZUMRELAY_Shutdown(), ZUMRELAY_E_NOT_STARTED);
  ZUMRELAY_Context* ctx = nullptr;
  EXPECT_EQ(ZUMRELAY_CreateContext(&ctx, L"/tmp"), ZUMRELAY_E_NOT_STARTED);
  wchar_t text[64];
  ASSERT_EQ(ZUMRELAY_GetStatusMessage(ZUMRELAY_E_NOT_STARTED, text, 64), 1);
  EXPECT_EQ(std::wstring(text), L"Relay not started");
  wchar_t tiny[4];
  ZUMRELAY_GetStatusMessage(1, tiny, 4);
  EXPECT_EQ(std::wstring(tiny), L"Suc");
  ZUM_Version v{};
  EXPECT_EQ(ZUMRELAY_GetVersion(&v), 1);
  EXPECT_EQ(v.major, 1u);
}

TEST_F(Relay, ContextMakesItsRepositoryAndKnowsItsOptions) {
  ZUMRELAY_Context* ctx = nullptr;
  const std::string repo = (dir.path() / "local").string();
  ASSERT_EQ(ZUMRELAY_CreateContext(&ctx, W(repo).c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(repo));
  for (int id : {0, 9, 10, 11, 12, 15, 19}) EXPECT_EQ(ZUMRELAY_SetOption(ctx, id, 1), 1) << id;
  EXPECT_EQ(ZUMRELAY_SetOption(ctx, 3, 1), ZUMRELAY_E_OPTION);
  EXPECT_EQ(ZUMRELAY_SubscribeEvent(ctx, 6, Record, nullptr), ZUMRELAY_E_ARGUMENT);
  EXPECT_EQ(ZUMRELAY_DestroyContext(ctx), 1);
}

TEST_F(Relay, InformationOfASourceAndOfTheRepository) {
  MakeSource(dir, "src");
  ZUMRELAY_Context* ctx = nullptr;
  ASSERT_EQ(ZUMRELAY_CreateContext(&ctx, W((dir.path() / "local").string()).c_str()), 1);
  ZUMRELAY_Information* info = nullptr;
  EXPECT_EQ(ZUMRELAY_GetInformation(ctx, nullptr, 0, nullptr, 0, &info), ZUMRELAY_E_REPOSITORY);
  std::wstring url = W("file://" + (dir.path() / "src").string());
  ZUMRELAY_Source source{url.data(), 0, 0, nullptr};
  ZUMRELAY_Product want{};
  want.entity = {3, 1, -1, -1, -1, -1, 0, 0, 0, 0};
  ASSERT_EQ(ZUMRELAY_GetInformation(ctx, &want, 1, &source, 1, &info), 1);
  ASSERT_EQ(info->count, 1u);
  EXPECT_EQ(info->products[0].count, 2u);
  EXPECT_EQ(info->products[0].components[0].major, 1234567u);
  ZUMRELAY_DestroyData(info);
  want.entity.type = 99;
  ASSERT_EQ(ZUMRELAY_GetInformation(ctx, &want, 1, &source, 1, &info), 1);
  EXPECT_EQ(info->count, 0u);
  ZUMRELAY_DestroyData(info);
  std::wstring http = L"http://127.0.0.1/";
  ZUMRELAY_Source remote{http.data(), 0, 0, nullptr};
  EXPECT_EQ(ZUMRELAY_GetInformation(ctx, nullptr, 0, &remote, 1, &info), ZUMRELAY_E_SOURCE);
  ZUMRELAY_DestroyContext(ctx);
}

TEST_F(Relay, DuplicateCopiesPackagesWithEventsAndExportsThem) {
  MakeSource(dir, "src");
  const std::string local = (dir.path() / "local").string();
  ZUMRELAY_Context* ctx = nullptr;
  ASSERT_EQ(ZUMRELAY_CreateContext(&ctx, W(local).c_str()), 1);
  std::vector<Event> events;
  for (int e = 0; e < ZUMRELAY_EVENT_COUNT; ++e) ZUMRELAY_SubscribeEvent(ctx, e, Record, &events);
  std::wstring url = W((dir.path() / "src").string());
  ZUMRELAY_Source source{url.data(), 0, 0, nullptr};
  ZUMRELAY_EntityItem onlyPattern{3, 4, -1, -1, -1, -1, 0, 0, 0, 0};
  ZUMRELAY_Product want{{3, 1, -1, -1, -1, -1, 0, 0, 0, 0}, &onlyPattern, 1};
  ZUMRELAY_Information* info = nullptr;
  ASSERT_EQ(ZUMRELAY_Duplicate(ctx, &want, 1, &source, 1, &info), 1);
  ASSERT_EQ(info->count, 1u);
  EXPECT_EQ(info->products[0].count, 1u);
  ZUMRELAY_DestroyData(info);
  EXPECT_EQ(ReadFile(local + "/components/tolvi_1234567.zip"), std::string(200000, 'p'));
  EXPECT_FALSE(std::filesystem::exists(local + "/components/engine_12.zip"));
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().number, ZUMRELAY_EVENT_DOWNLOADBEGIN);
  EXPECT_EQ(events.front().info, "tolvi_1234567.zip");
  EXPECT_EQ(events[events.size() - 2].number, ZUMRELAY_EVENT_DOWNLOAD);
  EXPECT_EQ(events[events.size() - 2].finished, 200000u);
  EXPECT_EQ(events.back().number, ZUMRELAY_EVENT_DOWNLOADEND);
  EXPECT_EQ(events.back().total, 1u);

  // The local repository now answers on its own and exports the package.
  ASSERT_EQ(ZUMRELAY_GetInformation(ctx, nullptr, 0, nullptr, 0, &info), 1);
  EXPECT_EQ(info->count, 1u);
  ZUMRELAY_DestroyData(info);
  const std::string out = (dir.path() / "out").string();
  EXPECT_EQ(ZUMRELAY_ExportComponent(ctx, &onlyPattern, W(out).c_str()), 1);
  EXPECT_EQ(ReadFile(out + "/tolvi_1234567.zip"), std::string(200000, 'p'));
  ZUMRELAY_EntityItem engine{2, 0x48000132, -1, -1, -1, -1, 0, 0, 0, 0};
  EXPECT_EQ(ZUMRELAY_ExportComponent(ctx, &engine, W(out).c_str()), ZUMRELAY_E_NO_COMPONENT);

  // A newer package of the same component replaces the old one.
  WriteFile(dir.path() / "src/catalog.ini",
            "[All_Product]\nP1=3,1,-1,-1,-1,-1,1,0,0,0\n"
            "[PATTERN]\nC1=P1,3,4,1,-1,-1,-1,1234568,0,0,0,tolvi_1234568.zip\n");
  WriteFile(dir.path() / "src/components/tolvi_1234568.zip", "new");
  events.clear();
  ASSERT_EQ(ZUMRELAY_Duplicate(ctx, nullptr, 0, &source, 1, &info), 1);
  EXPECT_EQ(info->count, 0u);  // no products: nothing copied
  ZUMRELAY_DestroyData(info);
  ZUMRELAY_Product all{{3, 1, -1, -1, -1, -1, 0, 0, 0, 0}, nullptr, 0};
  ASSERT_EQ(ZUMRELAY_Duplicate(ctx, &all, 1, &source, 1, &info), 1);
  ZUMRELAY_DestroyData(info);
  EXPECT_FALSE(std::filesystem::exists(local + "/components/tolvi_1234567.zip"));
  EXPECT_EQ(ReadFile(local + "/components/tolvi_1234568.zip"), "new");
  bool removed = false;
  for (auto& e : events) removed |= e.number == ZUMRELAY_EVENT_REMOVEBEGIN && e.info == "tolvi_1234567.zip";
  EXPECT_TRUE(removed);
  EXPECT_EQ(ZUMRELAY_Duplicate(ctx, nullptr, 0, nullptr, 0, &info), ZUMRELAY_E_NO_SOURCE);
  ZUMRELAY_DestroyContext(ctx);
}

// A source whose catalogue names a pattern package and, second, an engine
// package of the given bytes (none: the file is missing).
void WriteVersion(const std::filesystem::path& root, int version, const std::string* engine) {
  const std::string v = std::to_string(version);
  std::filesystem::create_directories(root / "components");
  WriteFile(root / "catalog.ini",
            "[All_Product]\nP1=3,1,-1,-1,-1,-1,1,0,0,0\n"
            "[PATTERN]\nC1=P1,3,4,1,-1,-1,-1," + v + ",0,0,0,tolvi_" + v + ".zip\n"
            "[ENGINE]\nC2=P1,2,0x48000132,-1,-1,-1,-1," + v + ",0,0,0,engine_" + v + ".zip\n");
  WriteFile(root / ("components/tolvi_" + v + ".zip"), "pattern " + v);
  if (engine) WriteFile(root / ("components/engine_" + v + ".zip"), *engine);
}

// Everything a repository holds: each file's path and bytes.
std::string Snapshot(const std::filesystem::path& repo) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo))
    if (!e.is_directory()) files[std::filesystem::relative(e.path(), repo).string()] = ReadFile(e.path());
  std::ostringstream out;
  for (const auto& [name, bytes] : files) out << name << ": " << bytes.size() << " bytes, " << std::hash<std::string>()(bytes) << "\n";
  return out.str();
}

// Every package the repository's catalogue names exists.
std::string MissingPackages(const std::filesystem::path& repo) {
  std::string missing;
  std::istringstream catalog(ReadFile(repo / "catalog.ini"));
  for (std::string line; std::getline(catalog, line);) {
    if (line.rfind("Component.", 0) != 0) continue;
    const std::string name = line.substr(line.rfind(',') + 1);
    if (!std::filesystem::exists(repo / "components" / name)) missing += name + " ";
  }
  return missing;
}

int Duplicate(const std::string& repo, const std::string& source, bool all,
              ZUMRELAY_EventCallback progress = nullptr) {
  ZUMRELAY_Context* ctx = nullptr;
  if (ZUMRELAY_CreateContext(&ctx, W(repo).c_str()) != 1) return 0;
  if (progress) ZUMRELAY_SubscribeEvent(ctx, ZUMRELAY_EVENT_PROGRESS, progress, nullptr);
  std::wstring url = W(source);
  ZUMRELAY_Source src{url.data(), 0, 0, nullptr};
  ZUMRELAY_Product product{{3, 1, -1, -1, -1, -1, 0, 0, 0, 0}, nullptr, 0};
  ZUMRELAY_Information* info = nullptr;
  const int rc = ZUMRELAY_Duplicate(ctx, all ? &product : nullptr, all ? 1 : 0, &src, 1, &info);
  if (info) ZUMRELAY_DestroyData(info);
  ZUMRELAY_DestroyContext(ctx);
  return rc;
}

// Killed while it copies the engine package, after the pattern package.
int KillInEngineCopy(int, const ZUMRELAY_EventData* data, void*) {
  if (data->information && std::wstring(data->information) == L"engine_2.zip") raise(SIGKILL);
  return 0;
}

// A copy whose second package fails keeps every package the catalogue
// names: the catalogue is saved only once all packages are in place, and
// the packages it no longer names go only after that. What the failed copy
// added (its packages, a killed copy's temporaries) is gone by the end of the
// same call, or of the next one after a kill.
TEST_F(Relay, ACopyWhoseSecondPackageFailsKeepsTheRepositoryAsItWas) {
  struct Case {
    const char* what;
    std::optional<std::string> engine;
    bool diskFull, killed;
  };
  const std::vector<Case> cases = {
      {"missing from the source", std::nullopt, false, false},
      {"disk full", std::string(300 * 1024, 'e'), true, false},
      {"killed during the copy", std::string(300 * 1024, 'e'), false, true},
  };
  for (const auto& c : cases) {
    ScratchDir scratch("zumrelay_fail.");
    const auto local = scratch.dir("local"), src = scratch.dir("src");
    // In a child: the full disk is a 256 KiB file system mounted in its own
    // mount namespace, and a killed copy is its own child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.diskFull && (unshare(CLONE_NEWNS) != 0 ||
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         mount("tmpfs", local.c_str(), "tmpfs", 0, "size=256k") != 0))
        _exit(77);
      const std::string engine1 = "engine 1";
      WriteVersion(src, 1, &engine1);
      if (Duplicate(local, src, true) != 1) _exit(2);
      WriteFile(scratch.file("before"), Snapshot(local));
      WriteVersion(src, 2, c.engine ? &*c.engine : nullptr);
      int rc = 0;
      if (c.killed) {
        const pid_t copier = fork();
        if (copier == 0) _exit(Duplicate(local, src, true, KillInEngineCopy) == 1 ? 0 : 1);
        int status = 0;
        waitpid(copier, &status, 0);
        rc = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? ZUMRELAY_E_IO : 1;
      } else {
        rc = Duplicate(local, src, true);
      }
      WriteFile(scratch.file("missing"), MissingPackages(local));
      WriteFile(scratch.file("after"), Snapshot(local));
      Duplicate(local, src, false);  // a later run that copies nothing
      WriteFile(scratch.file("later"), Snapshot(local));
      _exit(rc == ZUMRELAY_E_IO ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace (needs root)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << c.what << ": the copy did not fail as planned";
    const std::string before = ReadFile(scratch.file("before"));
    EXPECT_NE(before.find("components/engine_1.zip"), std::string::npos) << before;
    EXPECT_EQ(ReadFile(scratch.file("missing")), "") << c.what;
    if (!c.killed) {
      EXPECT_EQ(ReadFile(scratch.file("after")), before) << c.what;
    }
    EXPECT_EQ(ReadFile(scratch.file("later")), before) << c.what;
  }
}

// Stops the caller inside the relay call, where it holds the repository's
// lock: tells the test through the pipe and waits to be killed.
int HoldInsideTheCall(int, const ZUMRELAY_EventData*, void* user) {
  const char byte = 'h';
  if (write(*static_cast<int*>(user), &byte, 1) != 1) _exit(4);
  for (;;) pause();
}

// A copier or exporter killed while it holds the repository's lock (stopped
// on purpose in its first event, inside the call) leaves nothing taken: the
// next copy goes ahead instead of waiting for the dead holder. The next copy
// runs in a child of its own, so one stuck behind a dead holder (the lock
// waits 120 s) fails the test long before that wait would end.
TEST_F(Relay, AHolderKilledInsideTheCallDoesNotDelayTheNextCopy) {
  struct Case {
    const char* what;
    bool exporting;
  };
  for (const Case& c : {Case{"killed while it copies", false}, Case{"killed while it exports", true}}) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch("zumrelay_kill.");
    MakeSource(scratch, "src");
    const std::string local = scratch.dir("local").string(), src = scratch.dir("src").string();
    if (c.exporting) {
      ASSERT_EQ(Duplicate(local, src, true), 1);
    }
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      close(ready[0]);
      ZUMRELAY_Context* ctx = nullptr;
      if (ZUMRELAY_CreateContext(&ctx, W(local).c_str()) != 1) _exit(2);
      ZUMRELAY_SubscribeEvent(ctx, ZUMRELAY_EVENT_DOWNLOADBEGIN, HoldInsideTheCall, &ready[1]);
      if (c.exporting) {
        ZUMRELAY_EntityItem pattern{3, 4, -1, -1, -1, -1, 0, 0, 0, 0};
        ZUMRELAY_ExportComponent(ctx, &pattern, W(scratch.dir("out").string()).c_str());
      } else {
        std::wstring url = W(src);
        ZUMRELAY_Source source{url.data(), 0, 0, nullptr};
        ZUMRELAY_Product product{{3, 1, -1, -1, -1, -1, 0, 0, 0, 0}, nullptr, 0};
        ZUMRELAY_Information* info = nullptr;
        ZUMRELAY_Duplicate(ctx, &product, 1, &source, 1, &info);
      }
      _exit(3);  // the event never returns
    }
    close(ready[1]);
    pollfd waiting{ready[0], POLLIN, 0};
    char byte = 0;
    const bool inside = poll(&waiting, 1, 60000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!inside) kill(holder, SIGKILL);
    ASSERT_TRUE(inside) << "the holder never reached its event";
    // At this moment the repository's lock is taken (probed by a lock of our own).
    const int probe = open((local + "/relay.lock").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(probe, 0) << "no lock file in the repository";
    if (probe >= 0) {
      EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "the holder does not hold the lock";
      close(probe);
    }
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const pid_t next = fork();
    ASSERT_GE(next, 0);
    if (next == 0) _exit(Duplicate(local, src, true) == 1 ? 0 : 1);
    const bool ended =
        WaitUntil([&] { return waitpid(next, &status, WNOHANG) == next; }, std::chrono::seconds(30));
    if (!ended) {
      kill(next, SIGKILL);
      waitpid(next, &status, 0);
    }
    ASSERT_TRUE(ended) << "the next copy waits for the killed holder's lock";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next copy failed";
    EXPECT_EQ(ReadFile(local + "/components/tolvi_1234567.zip"), std::string(200000, 'p'));
    EXPECT_EQ(ReadFile(local + "/components/engine_12.zip"), "engine bytes");
  }
}

// A source of 1,500 packages (small ZIPs made by Python's zipfile): the copy
// keeps every package pending until all are written, through one descriptor
// of the components directory, so a process allowed 256 open files copies
// them all and each one extracts.
TEST_F(Relay, ManyPackagesCopyUnderALowOpenFileLimit) {
  constexpr int kPackages = 1500;
  const auto src = dir.dir("src"), local = dir.dir("local");
  std::filesystem::create_directories(src / "components");
  std::string catalog = "[All_Product]\nP1=3,1,-1,-1,-1,-1,1,0,0,0\n[PATTERN]\n";
  for (int i = 1; i <= kPackages; ++i)
    catalog += "C" + std::to_string(i) + "=P1,3," + std::to_string(i) + ",-1,-1,-1,-1,1,0,0,0,p_" +
               std::to_string(i) + ".zip\n";
  WriteFile(src / "catalog.ini", catalog);
  const std::string make =
      "import sys, zipfile\n"
      "for i in range(1, int(sys.argv[2]) + 1):\n"
      "    with zipfile.ZipFile('%s/components/p_%d.zip' % (sys.argv[1], i), 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "        z.writestr('content.txt', 'package %d\\n' % i)\n";
  WriteFile(dir.file("make.py"), make);
  ASSERT_EQ(std::system(("/usr/bin/python3 " + dir.file("make.py").string() + " " + src.string() + " " +
                         std::to_string(kPackages)).c_str()),
            0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each package's temporary is synced; on a file system of its own in a
    // private mount namespace (where one can be had) that costs nothing.
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
      mount("tmpfs", local.c_str(), "tmpfs", 0, "size=64m");
    const rlimit low{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(90);
    const int rc = Duplicate(local, src, true);
    if (rc != 1) _exit(100 - rc);
    // Checked inside the namespace, where the copy is.
    const std::string check =
        "import sys, zipfile\n"
        "bad = []\n"
        "for i in range(1, int(sys.argv[2]) + 1):\n"
        "    try:\n"
        "        with zipfile.ZipFile('%s/components/p_%d.zip' % (sys.argv[1], i)) as z:\n"
        "            ok = z.testzip() is None and z.read('content.txt') == b'package %d\\n' % i\n"
        "    except Exception:\n"
        "        ok = False\n"
        "    if not ok:\n"
        "        bad.append(i)\n"
        "print(len(bad), bad[:10])\n"
        "sys.exit(1 if bad else 0)\n";
    WriteFile(dir.file("check.py"), check);
    const int st = std::system(("/usr/bin/python3 " + dir.file("check.py").string() + " " + local.string() + " " +
                                std::to_string(kPackages) + " >" + dir.file("check.out").string())
                                   .c_str());
    _exit(WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 90) << "the open-file limit could not be lowered";
  EXPECT_NE(WEXITSTATUS(status), 91) << "packages that do not extract: " << ReadFile(dir.file("check.out"));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy answered " << 100 - WEXITSTATUS(status);
}

}  // namespace
