// Delete, quarantine and clean of a scanned file whose name is swapped, or
// which is written in place or given another hard link, right before the
// file is removed or replaced: through the on-demand scan module's plug-in
// (with and without the walk's directory) and the on-access module's
// plug-in. The swap runs at the plug-in's replace callback, the point where
// the action acts on the name (for a quarantine: after the copy, before the
// removal), so it always lands in the window under test.
#include <fcntl.h>
#include <time.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "brenx.h"
#include "file_text.h"
#include "log_capture.h"
#include "quarantine_openssl.h"
#include "quarantine_test_io.h"
#include "rtscan_internal.h"
#include "scanctrl_quarantine.h"
#include "scratch_dir.h"
#include "zorb_status_record.h"

namespace {

namespace fs = std::filesystem;

enum class Action { kDelete, kQuarantine, kClean };
enum class Swap {
  kRenamedOver,
  kUnlinkedAndRecreated,
  kLinkSwappedIn,
  kParentSwappedForLink,
  kWrittenInPlace,
  kOverwrittenSameSize,
  kOverwrittenTimeSetBack,
  kHardLinked,
};
// kOnDemandUnread: a walked file whose scan asked the file's status (what
// its digests are held to) and then never read it, as for a file the engine
// judges without its bytes: every action's first look is then its own.
enum class Plugin { kOnDemandWalked, kOnDemandPath, kOnAccess, kOnDemandUnread };

const char* Name(Action a) {
  return a == Action::kDelete ? "Delete" : a == Action::kQuarantine ? "Quarantine" : "Clean";
}
const char* Name(Swap s) {
  switch (s) {
    case Swap::kRenamedOver: return "RenamedOver";
    case Swap::kUnlinkedAndRecreated: return "UnlinkedAndRecreated";
    case Swap::kLinkSwappedIn: return "LinkSwappedIn";
    case Swap::kParentSwappedForLink: return "ParentSwappedForLink";
    case Swap::kWrittenInPlace: return "WrittenInPlace";
    case Swap::kOverwrittenSameSize: return "OverwrittenSameSize";
    case Swap::kOverwrittenTimeSetBack: return "OverwrittenTimeSetBack";
    default: return "HardLinked";
  }
}
const char* Name(Plugin p) {
  return p == Plugin::kOnDemandWalked ? "OnDemandWalked"
         : p == Plugin::kOnDemandPath   ? "OnDemandPath"
         : p == Plugin::kOnAccess       ? "OnAccess"
                                        : "OnDemandUnread";
}

constexpr char kScanned[] = "EVIL scanned bytes";
constexpr char kReplacement[] = "a new version written since";
constexpr char kAppended[] = "\na line appended since the scan\n";
constexpr char kSameSize[] = "GOOD written bytes";
static_assert(sizeof kSameSize == sizeof kScanned);

void Write(const fs::path& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

ino_t Inode(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void Append(const fs::path& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// File times come from a clock that ticks every few milliseconds: waits
// until it has passed the file's change time, so that a write now gives the
// file times it never had (what a writer some ticks later always gets).
void WaitForTheNextTimeTick(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  for (;;) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      return;
    usleep(500);
  }
}

// The file's bytes replaced by as many others, within the second it was
// last changed in where the clock allows (a check of whole seconds cannot
// see such a write); with time_set_back its modification time is then put
// back as it was, to the nanosecond, which only the change time shows.
void OverwriteSameSize(const fs::path& path, bool time_set_back) {
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  WaitForTheNextTimeTick(path);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, kSameSize, sizeof kSameSize - 1, 0), static_cast<ssize_t>(sizeof kSameSize - 1));
  if (time_set_back) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
  }
  close(fd);
}

// The write kinds of the rows below that change a file's bytes in place.
enum class InPlace { kAppended, kOverwrittenSameSize, kOverwrittenTimeSetBack };
const char* Name(InPlace w) {
  return w == InPlace::kAppended ? "Appended" : w == InPlace::kOverwrittenSameSize ? "OverwrittenSameSize"
                                                                                : "OverwrittenTimeSetBack";
}
constexpr InPlace kWrites[] = {InPlace::kAppended, InPlace::kOverwrittenSameSize, InPlace::kOverwrittenTimeSetBack};

// Applies w to the file at path; the bytes it then holds.
std::string WriteInPlace(InPlace w, const fs::path& path) {
  if (w == InPlace::kAppended) {
    Append(path, kAppended);
    return std::string(kScanned) + kAppended;
  }
  OverwriteSameSize(path, w == InPlace::kOverwrittenTimeSetBack);
  return kSameSize;
}

// The callback point: the record is the module's own with its replace slot
// wrapped so the swap runs first, once.
std::function<void()> swap_now;
int32_t (*inner_replace)(void*, void*) = nullptr;

int32_t SwapThenReplace(void* context, void* resource) {
  if (swap_now) {
    swap_now();
    swap_now = nullptr;
  }
  return inner_replace(context, resource);
}

// The quarantine's copy point: the first read after write_now is set runs
// it, once.
std::function<void()> write_now;
int32_t (*inner_read)(void*, char*, uint32_t, uint32_t*) = nullptr;

int32_t WriteThenRead(void* context, char* buf, uint32_t len, uint32_t* got) {
  if (write_now) {
    write_now();
    write_now = nullptr;
  }
  return inner_read(context, buf, len, got);
}

// The removal's check: the first attribute read once a backup is in the
// store (after the copy, before the removal) runs it, once.
std::function<void()> check_now;
std::function<bool()> backup_stored;
int32_t (*inner_getattr)(void*, uint64_t, void*, int32_t*) = nullptr;

int32_t WriteThenGetAttr(void* context, uint64_t mask, void* buf, int32_t* size) {
  if (check_now && backup_stored()) {
    check_now();
    check_now = nullptr;
  }
  return inner_getattr(context, mask, buf, size);
}

// A removal that cuts the file and then reports failure, as a plug-in
// whose delete fails part-way could.
std::string cut_path;
int32_t CutThenFail(void*, void*) {
  return truncate(cut_path.c_str(), 0) == 0 ? -1 : -2;
}
int32_t FailSetSize(void*, int32_t) { return -1; }

constexpr Plugin kPlugins[] = {Plugin::kOnDemandWalked, Plugin::kOnDemandPath, Plugin::kOnAccess,
                               Plugin::kOnDemandUnread};
constexpr Action kActions[] = {Action::kDelete, Action::kQuarantine, Action::kClean};

using Case = std::tuple<Action, Swap, Plugin>;

class FileRaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    quarantine_init();
    zorb_global_config c{};
    c.max_quarantined_file_size_b = 1 << 20;
    c.max_quarantined_space_mb = 1 << 10;
    quarantine_set_config(&c);
  }
  void TearDown() override {
    swap_now = nullptr;
    write_now = nullptr;
    check_now = nullptr;
    backup_stored = nullptr;
    quarantine_init();
  }

  // The record of the scanned file, opened as the module opens it for the
  // scan; its replace slot goes through SwapThenReplace.
  void OpenScanned(Plugin kind) {
    const fs::path path = dir_ / "infected";
    if (kind == Plugin::kOnAccess) {
      access_ = CreateAmscanIOPlugin(path.c_str(), "/usr/bin/writer", 0, 0, -1, nullptr);
      ASSERT_NE(access_, nullptr);
      record_ = *access_;
    } else {
      int fd = -1;
      const bool walked = kind != Plugin::kOnDemandPath;
      struct stat opened {};
      if (walked) {
        walk_dir_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fd = woxa_open_regular(walk_dir_, "infected", &opened);
        ASSERT_GE(fd, 0);
      }
      priv_ = woxa_scan_priv_new(path.c_str(), walked ? "infected" : nullptr, walk_dir_, fd);
      ASSERT_NE(priv_, nullptr);
      record_ = woxa_rtscan_local_ioplugin;
      record_.context = priv_;
      if (kind == Plugin::kOnDemandUnread) {
        priv_->st = opened;  // as the walk keeps its open's attributes
        priv_->st_valid = true;
        struct stat told {};
        ASSERT_EQ(ZorbPluginStatus(&record_, &told), 0) << "the scan's own status question";
      } else {
        char byte;
        uint32_t got = 0;
        ASSERT_EQ(record_.cf_Read(priv_, &byte, 1, &got), 0) << "the scan reads the file";
      }
    }
    inner_replace = record_.cf_Replace;
    record_.cf_Replace = SwapThenReplace;
  }
  ~FileRaceFixture() override { CloseScanned(); }

  void CloseScanned() {
    if (access_ != nullptr) FreeAmscanIOPlugin(access_);
    woxa_scan_priv_free(priv_);
    if (walk_dir_ >= 0) close(walk_dir_);
    access_ = nullptr;
    priv_ = nullptr;
    walk_dir_ = -1;
  }

  // The quarantine's stored items (".qtn" files).
  std::vector<fs::path> StoredItems() const {
    std::vector<fs::path> items;
    const fs::path store = scratch_.path() / "guests" / "0000-0000-0000" / "quarantined";
    if (!fs::exists(store)) return items;
    for (const auto& e : fs::directory_iterator(store))
      if (e.path().extension() == ".qtn") items.push_back(e.path());
    return items;
  }

  // Every name in the quarantine store.
  std::set<std::string> StoreNames() const {
    std::set<std::string> names;
    const fs::path store = scratch_.path() / "guests" / "0000-0000-0000" / "quarantined";
    if (!fs::exists(store)) return names;
    for (const auto& e : fs::directory_iterator(store)) names.insert(e.path().filename().string());
    return names;
  }

  // Puts something else where the scanned file was, or changes the file;
  // *kept is what must stay untouched, holding kept_bytes_.
  void DoSwap(Swap swap, fs::path* kept) {
    const fs::path name = dir_ / "infected";
    kept_bytes_ = kReplacement;
    switch (swap) {
      case Swap::kRenamedOver:
        Write(dir_ / "incoming", kReplacement);
        fs::rename(dir_ / "incoming", name);
        *kept = name;
        break;
      case Swap::kUnlinkedAndRecreated:
        fs::remove(name);
        Write(name, kReplacement);
        *kept = name;
        break;
      case Swap::kLinkSwappedIn:
        fs::remove(name);
        Write(outside_ / "infected", kReplacement);
        fs::create_symlink(outside_ / "infected", name);
        *kept = outside_ / "infected";
        break;
      case Swap::kParentSwappedForLink:
        fs::rename(dir_, dir_.string() + ".moved");
        Write(outside_ / "infected", kReplacement);
        fs::create_symlink(outside_, dir_);
        *kept = outside_ / "infected";
        break;
      case Swap::kWrittenInPlace:
        kept_bytes_ = WriteInPlace(InPlace::kAppended, name);
        *kept = name;
        break;
      case Swap::kOverwrittenSameSize:
        kept_bytes_ = WriteInPlace(InPlace::kOverwrittenSameSize, name);
        *kept = name;
        break;
      case Swap::kOverwrittenTimeSetBack:
        kept_bytes_ = WriteInPlace(InPlace::kOverwrittenTimeSetBack, name);
        *kept = name;
        break;
      case Swap::kHardLinked:
        fs::create_hard_link(name, outside_ / "other-name");
        *kept = name;
        kept_bytes_ = kScanned;
        break;
    }
    kept_inode_ = Inode(*kept);
  }

  int32_t Act(Action action) {
    switch (action) {
      case Action::kDelete: {
        const int32_t rc = record_.cf_Replace(record_.context, nullptr);
        // The scan path's rule for the delete action's answer.
        return (rc & 0xffff) != 0 ? rc : 0;
      }
      case Action::kQuarantine: {
        const fs::path path = dir_ / "infected";
        zorb_scan_result* r =
            qtn_test::NewResult("0000-0000-0000", path.string(), std::string(40, 'a'), std::string(40, 'b'));
        const int32_t rc = quarantine_file(&record_, r, 0);
        zorb_event_free_scan_result(r);
        return rc;
      }
      case Action::kClean: {
        Write(scratch_.path() / "cleaned", "cleaned bytes");
        VSResource* res = nullptr;
        EXPECT_EQ(VSOpenResource((void*)(scratch_.path() / "cleaned").c_str(), VS_RT_FILE, VS_MODE_READ, 0, 0, &res),
                  0);
        const int32_t rc = record_.cf_Replace(record_.context, res);
        VSCloseResource(res);
        return rc;
      }
    }
    return 0;
  }

  LogCapture quiet_{0};
  ScratchDir scratch_{"zorb_file_race_"};
  const fs::path dir_ = scratch_.dir("files");
  const fs::path outside_ = scratch_.dir("outside");
  ScopedCwd cwd_{scratch_.dir("work")};
  zorb_ioplugin* access_ = nullptr;
  woxa_scan_priv* priv_ = nullptr;
  int walk_dir_ = -1;
  zorb_ioplugin record_{};
  ino_t kept_inode_ = 0;
  std::string kept_bytes_;
};

class FileRaceTest : public FileRaceFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(FileRaceTest, ReplacementStaysAndTheActionFails) {
  const auto [action, swap, plugin] = GetParam();
  Write(dir_ / "infected", kScanned);
  OpenScanned(plugin);
  fs::path kept;
  swap_now = [&] { DoSwap(swap, &kept); };
  const int64_t used_kb = quarantine_used_kb();
  const int32_t rc = Act(action);
  ASSERT_TRUE(swap_now == nullptr) << "the action never reached the name";
  EXPECT_EQ(ReadFile(kept.string()), kept_bytes_);
  EXPECT_EQ(Inode(kept), kept_inode_) << "not replaced by another file";
  if (swap == Swap::kHardLinked) {
    EXPECT_EQ(ReadFile((outside_ / "other-name").string()), kScanned);
  }
  if (swap == Swap::kLinkSwappedIn) {
    EXPECT_TRUE(fs::is_symlink(dir_ / "infected")) << "the planted link stays";
  }
  if (swap == Swap::kParentSwappedForLink && (plugin == Plugin::kOnDemandWalked || plugin == Plugin::kOnDemandUnread)) {
    // The walk's directory descriptor still leads to the scanned file,
    // which is what is acted on.
    EXPECT_EQ(rc, 0);
    return;
  }
  EXPECT_NE(rc, 0) << "the action must not report success";
  if (swap == Swap::kWrittenInPlace || swap == Swap::kOverwrittenSameSize || swap == Swap::kOverwrittenTimeSetBack ||
      swap == Swap::kHardLinked) {
    EXPECT_EQ(rc, -95);
  }
  if (action == Action::kQuarantine) {
    // The copy written before the removal failed goes with the failure.
    EXPECT_EQ(StoreNames(), std::set<std::string>{});
    EXPECT_EQ(quarantine_used_kb(), used_kb);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileRaceTest,
    ::testing::Combine(::testing::Values(Action::kDelete, Action::kQuarantine, Action::kClean),
                       ::testing::Values(Swap::kRenamedOver, Swap::kUnlinkedAndRecreated, Swap::kLinkSwappedIn,
                                         Swap::kParentSwappedForLink, Swap::kWrittenInPlace,
                                         Swap::kOverwrittenSameSize, Swap::kOverwrittenTimeSetBack,
                                         Swap::kHardLinked),
                       ::testing::Values(Plugin::kOnDemandWalked, Plugin::kOnDemandPath, Plugin::kOnAccess,
                                         Plugin::kOnDemandUnread)),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(Name(std::get<0>(info.param))) + "_" + Name(std::get<1>(info.param)) + "_" +
             Name(std::get<2>(info.param));
    });

// Without a swap each action still does its work through the same records.
TEST_F(FileRaceFixture, WithoutASwapEveryActionWorks) {
  for (const Plugin plugin : kPlugins) {
    for (const Action action : kActions) {
      Write(dir_ / "infected", kScanned);
      CloseScanned();
      OpenScanned(plugin);
      EXPECT_EQ(Act(action), 0) << Name(action) << " " << Name(plugin);
      if (action == Action::kClean)
        EXPECT_EQ(ReadFile((dir_ / "infected").string()), "cleaned bytes") << Name(plugin);
      else
        EXPECT_FALSE(fs::exists(dir_ / "infected")) << Name(action) << " " << Name(plugin);
    }
  }
}

// The cleaned bytes come through a plug-in whose every read first lists
// the scanned file's directory: while the replacement is written, nothing
// but the scanned file has a name there (a process killed then leaves
// nothing beside the user's file).
struct ListingSource {
  std::string bytes;
  size_t pos = 0;
  fs::path dir;
  std::vector<std::string> seen;  // names other than the scanned file's
};

int32_t SeekSource(void* context, int32_t offset, int32_t* pos, int32_t whence) {
  auto* src = static_cast<ListingSource*>(context);
  const int64_t at = (whence == 2 ? static_cast<int64_t>(src->bytes.size()) : 0) + offset;
  if (at < 0 || at > static_cast<int64_t>(src->bytes.size())) return -1;
  src->pos = static_cast<size_t>(at);
  *pos = static_cast<int32_t>(at);
  return 0;
}

int32_t ListThenRead(void* context, char* buf, uint32_t len, uint32_t* got) {
  auto* src = static_cast<ListingSource*>(context);
  for (const auto& e : fs::directory_iterator(src->dir))
    if (e.path().filename() != "infected") src->seen.push_back(e.path().filename().string());
  const size_t n = std::min<size_t>(len, src->bytes.size() - src->pos);
  memcpy(buf, src->bytes.data() + src->pos, n);
  src->pos += n;
  *got = static_cast<uint32_t>(n);
  return 0;
}

TEST_F(FileRaceFixture, CleanedCopyHasNoNameWhileItIsWritten) {
  for (const Plugin plugin : kPlugins) {
    SCOPED_TRACE(Name(plugin));
    Write(dir_ / "infected", kScanned);
    CloseScanned();
    OpenScanned(plugin);
    ListingSource src;
    src.bytes = std::string(5000, 'c');  // several reads of the copy
    src.dir = dir_;
    VSIOPlugIn io{};
    io.header = 72;
    io.context = &src;
    io.cf_Seek = SeekSource;
    io.cf_Read = ListThenRead;
    VSResource* res = nullptr;
    ASSERT_EQ(VSOpenResource(&io, VS_RT_IOPLUGIN, VS_MODE_READ, 0, 0, &res), 0);
    EXPECT_EQ(record_.cf_Replace(record_.context, res), 0);
    VSCloseResource(res);
    EXPECT_TRUE(ReadFile((dir_ / "infected").string()) == src.bytes) << "replaced by the cleaned bytes";
    EXPECT_TRUE(src.seen.empty()) << src.seen.front();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
}

// A file another name reaches is never deleted, replaced or quarantined:
// its bytes would stay under the other name. Nothing is stored or removed.
TEST_F(FileRaceFixture, FileWithAnotherHardLinkIsLeftWhole) {
  const fs::path other = outside_ / "other-name";
  for (const Plugin plugin : kPlugins) {
    for (const Action action : kActions) {
      Write(dir_ / "infected", kScanned);
      fs::remove(other);
      fs::create_hard_link(dir_ / "infected", other);
      CloseScanned();
      OpenScanned(plugin);
      EXPECT_EQ(Act(action), -95) << Name(action) << " " << Name(plugin);
      EXPECT_EQ(ReadFile((dir_ / "infected").string()), kScanned) << Name(action) << " " << Name(plugin);
      EXPECT_EQ(ReadFile(other.string()), kScanned) << Name(action) << " " << Name(plugin);
    }
  }
  EXPECT_TRUE(StoredItems().empty()) << "refused before the copy";
}

// Bytes written while the quarantine copies the file, appended or in place
// (same size, even with the modification time set back): the torn copy is
// not stored and the file is not removed. Scan control's own check of the
// file, not the plug-in's, is what sees these writes.
TEST_F(FileRaceFixture, FileWrittenDuringTheQuarantineCopyIsNeitherStoredNorRemoved) {
  for (const InPlace how : kWrites) {
    for (const Plugin plugin : kPlugins) {
      SCOPED_TRACE(std::string(Name(how)) + " " + Name(plugin));
      Write(dir_ / "infected", kScanned);
      CloseScanned();
      OpenScanned(plugin);
      inner_read = record_.cf_Read;
      record_.cf_Read = WriteThenRead;
      std::string now;
      write_now = [&] { now = WriteInPlace(how, dir_ / "infected"); };
      EXPECT_EQ(Act(Action::kQuarantine), -95);
      EXPECT_TRUE(write_now == nullptr) << "the copy never read the file";
      EXPECT_EQ(ReadFile((dir_ / "infected").string()), now);
      EXPECT_TRUE(StoredItems().empty());
    }
  }
}

// Bytes written after the scan, before the quarantine: the file, no longer
// what was scanned, is not removed, and the copy of it the quarantine made
// (the user's new bytes) is not kept.
TEST_F(FileRaceFixture, FileWrittenAfterTheScanIsKeptAndNotStored) {
  const std::string now = std::string(kScanned) + kAppended;
  for (const Plugin plugin : kPlugins) {
    Write(dir_ / "infected", kScanned);
    CloseScanned();
    OpenScanned(plugin);
    Append(dir_ / "infected", kAppended);
    EXPECT_EQ(Act(Action::kQuarantine), -95) << Name(plugin);
    EXPECT_EQ(ReadFile((dir_ / "infected").string()), now) << Name(plugin);
  }
  EXPECT_EQ(StoreNames(), std::set<std::string>{});
  EXPECT_EQ(quarantine_used_kb(), 0);
}

// Bytes written once the backup is in the store, before the removal: the
// quarantine fails, the user's file stays whole, and the store and its
// usage are as they were, an earlier item of the store with them.
TEST_F(FileRaceFixture, FileWrittenAfterTheBackupIsKeptAndTheBackupGoes) {
  Write(dir_ / "infected", kScanned);
  OpenScanned(Plugin::kOnDemandPath);
  ASSERT_EQ(Act(Action::kQuarantine), 0) << "an earlier item";
  const std::set<std::string> stored = StoreNames();
  ASSERT_EQ(StoredItems().size(), 1u);
  const int64_t used_kb = quarantine_used_kb();
  ASSERT_GT(used_kb, 0);
  backup_stored = [&] { return StoredItems().size() > 1; };
  for (const InPlace how : kWrites) {
    for (const Plugin plugin : kPlugins) {
      SCOPED_TRACE(std::string(Name(how)) + " " + Name(plugin));
      Write(dir_ / "infected", kScanned);
      CloseScanned();
      OpenScanned(plugin);
      inner_getattr = record_.cf_GetAttrEx;
      record_.cf_GetAttrEx = WriteThenGetAttr;
      std::string now;
      check_now = [&] { now = WriteInPlace(how, dir_ / "infected"); };
      EXPECT_EQ(Act(Action::kQuarantine), -95);
      EXPECT_TRUE(check_now == nullptr) << "no backup was stored";
      EXPECT_EQ(ReadFile((dir_ / "infected").string()), now);
      EXPECT_EQ(StoreNames(), stored);
      EXPECT_EQ(quarantine_used_kb(), used_kb);
    }
  }
}

// A removal that failed after it had cut the file: the copy in the store is
// the only whole one left, so it stays.
TEST_F(FileRaceFixture, CopyStaysWhenTheRemovalFailedPartWay) {
  Write(dir_ / "infected", kScanned);
  OpenScanned(Plugin::kOnDemandPath);
  cut_path = (dir_ / "infected").string();
  record_.cf_Replace = CutThenFail;
  record_.cf_SetSize = FailSetSize;
  EXPECT_NE(Act(Action::kQuarantine), 0);
  EXPECT_EQ(ReadFile((dir_ / "infected").string()), "");
  EXPECT_EQ(StoredItems().size(), 1u) << "the copy is the file's only whole bytes";
}

}  // namespace
