// The quarantine store over real files in a scratch tree: the working
// directory is <scratch>/work, so the store lives in <scratch>/guests.
// Backups are checked with the openssl tool and sha256sum; usage against
// find's sizes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <functional>

#include "brenx.h"
#include "command_output.h"
#include "file_text.h"
#include "log_capture.h"
#include "quarantine_openssl.h"
#include "quarantine_test_io.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_quarantine_files.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "zorb_ctx.h"
#include "zorb_log.h"

// Names mkstemp gives quarantine stems first (then names of its own), so a
// test can hand a new stem the name of an earlier item.
std::deque<std::string> forced_stem_names;

extern "C" int mkstemp(char* tmpl) {
  static const auto real = reinterpret_cast<int (*)(char*)>(dlsym(RTLD_NEXT, "mkstemp"));
  static constexpr char kStemTemplate[] = "/quarantined/XXXXXX";
  const size_t n = strlen(tmpl), tail = sizeof kStemTemplate - 1;
  const bool stem = n >= tail && strcmp(tmpl + n - tail, kStemTemplate) == 0;
  while (stem && !forced_stem_names.empty()) {
    memcpy(tmpl + n - 6, forced_stem_names.front().data(), 6);
    forced_stem_names.pop_front();
    const int fd = open(tmpl, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    memcpy(tmpl + n - 6, "XXXXXX", 6);
  }
  return real(tmpl);
}

// While set, fchown fails as a file system without owners, or a daemon
// without the right, makes it fail.
std::atomic<bool> fchown_refused{false};

extern "C" int fchown(int fd, uid_t uid, gid_t gid) {
  static const auto real = reinterpret_cast<int (*)(int, uid_t, gid_t)>(dlsym(RTLD_NEXT, "fchown"));
  if (fchown_refused.load()) {
    errno = EPERM;
    return -1;
  }
  return real(fd, uid, gid);
}

namespace {

namespace fs = std::filesystem;
using qtn_test::NewResult;
using qtn_test::OpensslDecrypt;
using qtn_test::PathIo;
using qtn_test::PathIoFaults;

constexpr char kHost[] = "0000-0000-0000";

std::string Sha1Hex(const std::string& bytes) {
  unsigned char d[20];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha1(), nullptr);
  char hex[41];
  for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

void WriteFile(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << bytes;
  chmod(p.c_str(), mode);
}

// Sum of the usage unit over every regular file in the quarantine
// directories, from find.
int64_t FindKb(const fs::path& guests) {
  const std::string out =
      RunCommand("find " + ShellQuote(guests.string()) + " -mindepth 3 -maxdepth 3 -path '*/quarantined/*' -type f -printf '%s\\n'")
          .out;
  int64_t kb = 0;
  std::istringstream in(out);
  for (int64_t size; in >> size;) kb += ((size + 4095) / 4096) * 4;
  return kb;
}

struct FailingFchown {
  FailingFchown() { fchown_refused.store(true); }
  ~FailingFchown() { fchown_refused.store(false); }
};

class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(get_zorb_ctx(), nullptr) << "full events need the event context";
    quarantine_init();
  }
  void TearDown() override { quarantine_init(); }

  // A file of the scratch tree with bytes.
  fs::path File(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(scratch_.path() / "files");
    const fs::path p = scratch_.path() / "files" / name;
    WriteFile(p, bytes, mode);
    return p;
  }
  static void Limits(int64_t file_b, int64_t space_mb, bool auto_purge = false) {
    zorb_global_config c{};
    c.max_quarantined_file_size_b = static_cast<uint32_t>(file_b);
    c.max_quarantined_space_mb = static_cast<uint32_t>(space_mb);
    c.auto_purge_quarantine = auto_purge;
    quarantine_set_config(&c);
  }
  // Quarantines path (qtype 0 from the host unless said otherwise); the
  // result stays for the caller to read and free.
  int Quarantine(const fs::path& path, zorb_scan_result** out = nullptr, const std::string& vm = kHost,
                 int qtype = 0, PathIoFaults faults = {}) {
    PathIo io(path.string(), faults);
    const std::string bytes = ReadFile(path);
    zorb_scan_result* r = NewResult(vm, path.string(), Sha1Hex(bytes), Sha1Hex(path.string()));
    const int rc = quarantine_file(io.plugin(), r, qtype);
    if (out != nullptr)
      *out = r;
    else
      zorb_event_free_scan_result(r);
    return rc;
  }
  // Quarantines path from the host; the item's id, empty on failure.
  std::string QuarantineId(const fs::path& path) {
    zorb_scan_result* r = nullptr;
    const int rc = Quarantine(path, &r);
    const std::string id = rc == 0 && r->qtn_file_id ? r->qtn_file_id : "";
    zorb_event_free_scan_result(r);
    return id;
  }
  fs::path Store(const std::string& vm = kHost) const { return scratch_.path() / "guests" / vm / "quarantined"; }

  // A quarantine from the host on a thread of its own, its read of the file
  // held from offset `held_at` until released; released and joined at the
  // latest when it goes, so a failed check leaves no thread behind.
  class HeldQuarantine {
   public:
    HeldQuarantine(QuarantineTest& test, const fs::path& path, int qtype, int64_t held_at) {
      faults_.stall_read_at = held_at;
      faults_.stall_marker = (test.scratch_.path() / "read_reached").string();
      faults_.stall_release = (test.scratch_.path() / "read_released").string();
      thread_ = std::thread([this, &test, path, qtype] { rc_ = test.Quarantine(path, nullptr, kHost, qtype, faults_); });
    }
    HeldQuarantine(const HeldQuarantine&) = delete;
    HeldQuarantine& operator=(const HeldQuarantine&) = delete;
    ~HeldQuarantine() { Finish(); }
    // Whether the copy reached its held read.
    bool Reached() const {
      return WaitUntil([&] { return fs::exists(faults_.stall_marker); });
    }
    void Release() const { WriteFile(faults_.stall_release, ""); }
    // Releases the read, waits for the quarantine and answers its code.
    int Finish() {
      Release();
      if (thread_.joinable()) thread_.join();
      return rc_;
    }

   private:
    PathIoFaults faults_;
    int rc_ = 1;
    std::thread thread_;
  };

  LogCapture quiet_{0};
  ScratchDir scratch_{"zorb_qtn_"};
  ScopedCwd cwd_{scratch_.dir("work")};
};

TEST_F(QuarantineTest, BackupDecryptsWithOpensslAndOriginalIsGone) {
  const std::string bytes = RandomBytes(5000, 1);
  const fs::path original = File("infected.bin", bytes, 0640);
  zorb_scan_result* r = nullptr;
  ASSERT_EQ(Quarantine(original, &r), 0);
  EXPECT_FALSE(fs::exists(original));
  ASSERT_NE(r->qtn_file_id, nullptr);
  EXPECT_EQ(strlen(r->qtn_file_id), 6u);
  EXPECT_EQ(r->qtn_type, 0);
  const fs::path qtn_file = Store() / (std::string(r->qtn_file_id) + ".qtn");
  ASSERT_TRUE(fs::is_regular_file(qtn_file));
  EXPECT_EQ(r->qtn_file_size, fs::file_size(qtn_file));
  ASSERT_NE(r->qtn_file_path, nullptr);
  EXPECT_EQ(fs::path(r->qtn_file_path), fs::canonical(qtn_file));
  // The plaintext: the header, an empty line, then the original bytes.
  const std::string plain = OpensslDecrypt(qtn_file);
  const size_t end = plain.find("\n\n");
  ASSERT_NE(end, std::string::npos);
  const std::string header = plain.substr(0, end + 1);
  EXPECT_EQ(header.rfind("BRENX-BACKUP 1\n", 0), 0u) << header;
  EXPECT_NE(header.find("\npath " + original.string() + "\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\nsize 5000\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\nmode 640\n"), std::string::npos) << header;
  EXPECT_EQ(plain.substr(end + 2), bytes);
  // qsha256 is sha256sum of the ".qtn".
  ASSERT_NE(r->qtn_file_sha256, nullptr);
  EXPECT_EQ(RunCommand("sha256sum " + ShellQuote(qtn_file.string()) + " | cut -c1-64").out,
            std::string(r->qtn_file_sha256) + "\n");
  // The ".inf" names the original with its NUL; the stem itself is gone.
  EXPECT_EQ(ReadFile(Store() / (std::string(r->qtn_file_id) + ".inf")), original.string() + std::string(1, '\0'));
  EXPECT_FALSE(fs::exists(Store() / r->qtn_file_id));
  EXPECT_EQ(quarantine_used_kb(), FindKb(scratch_.path() / "guests"));
  zorb_event_free_scan_result(r);
}

struct SizeCase {
  const char* what;
  int64_t bytes;         // real file size
  int64_t reported;      // what the plug-in reports (-1: the real size)
  bool only_32bit_slot;  // the plug-in has no 64-bit size slot
  int expected;
};

class QuarantineSizeTest : public QuarantineTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(QuarantineSizeTest, FileSizeLimit) {
  const SizeCase& c = GetParam();
  const fs::path original = File("sized.bin", std::string(static_cast<size_t>(c.bytes), 'x'));
  PathIoFaults faults;
  faults.reported_size = c.reported;
  faults.no_size_ex = c.only_32bit_slot;
  EXPECT_EQ(Quarantine(original, nullptr, kHost, 0, faults), c.expected) << c.what;
  EXPECT_EQ(fs::exists(original), c.expected != 0) << c.what;
  if (c.expected != 0) {
    EXPECT_FALSE(fs::exists(Store()) && !fs::is_empty(Store())) << "nothing written: " << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, QuarantineSizeTest,
    ::testing::Values(SizeCase{"at the default limit", 100000, -1, false, 0},
                      SizeCase{"one byte above", 100001, -1, false, QTN_ERR_NO_SPACE},
                      SizeCase{"2 GiB through the 64-bit slot", 10, int64_t(1) << 31, false, QTN_ERR_NO_SPACE},
                      SizeCase{"2 GiB wrapping negative in the 32-bit slot", 10, int64_t(1) << 31, true,
                               QTN_ERR_NO_SPACE},
                      SizeCase{"4 GiB + 10 wrapping to 10 is still taken by the 64-bit slot", 10,
                               (int64_t(1) << 32) + 10, false, QTN_ERR_NO_SPACE}));

TEST_F(QuarantineTest, UsageUnitIsWholeBlocks) {
  EXPECT_EQ(qtn::Kb(0), 0);
  EXPECT_EQ(qtn::Kb(1), 4);
  EXPECT_EQ(qtn::Kb(4096), 4);
  EXPECT_EQ(qtn::Kb(4097), 8);
}

TEST_F(QuarantineTest, CopyFailureLeavesNothingAndKeepsTheOriginal) {
  const fs::path original = File("short.bin", RandomBytes(40000, 2));
  const int64_t before = quarantine_used_kb();
  PathIoFaults faults;
  faults.fail_read_at = 20000;
  EXPECT_EQ(Quarantine(original, nullptr, kHost, 0, faults), QTN_ERR_COPY);
  EXPECT_TRUE(fs::exists(original));
  EXPECT_TRUE(fs::is_empty(Store())) << "stem removed, no .qtn, no .inf";
  EXPECT_EQ(quarantine_used_kb(), before);
}

// The scanned file's path is swapped for a link to another file after the
// scan: the backup still holds what was scanned, and the other file stays.
TEST_F(QuarantineTest, SwappedPathBacksUpWhatWasScanned) {
  const std::string scanned = RandomBytes(3000, 3);
  const fs::path original = File("swap.bin", scanned);
  const fs::path other = File("other.bin", "not the scanned file");
  PathIo io(original.string());
  ASSERT_TRUE(io.ok());
  fs::remove(original);
  fs::create_symlink(other, original);
  zorb_scan_result* r = NewResult(kHost, original.string(), Sha1Hex(scanned), Sha1Hex(original.string()));
  ASSERT_EQ(quarantine_file(io.plugin(), r, 0), 0);
  const std::string plain = OpensslDecrypt(Store() / (std::string(r->qtn_file_id) + ".qtn"));
  EXPECT_EQ(plain.substr(plain.find("\n\n") + 2), scanned);
  EXPECT_EQ(ReadFile(other), "not the scanned file");
  zorb_event_free_scan_result(r);
}

// A file of another machine goes through the helper thread: no ".inf", the
// original (read through the plug-in) removed through the plug-in.
TEST_F(QuarantineTest, OtherMachineFileIsEncryptedInTheHelper) {
  const std::string bytes = RandomBytes(7000, 4);
  const fs::path original = File("guest.bin", bytes);
  zorb_scan_result* r = nullptr;
  ASSERT_EQ(Quarantine(original, &r, "vm-guest-1"), 0);
  EXPECT_FALSE(fs::exists(original));
  const fs::path stem = Store("vm-guest-1") / r->qtn_file_id;
  EXPECT_FALSE(fs::exists(stem.string() + ".inf"));
  const std::string plain = OpensslDecrypt(stem.string() + ".qtn");
  EXPECT_EQ(plain.substr(plain.find("\n\n") + 2), bytes);
  EXPECT_EQ(quarantine_used_kb(), FindKb(scratch_.path() / "guests"));
  zorb_event_free_scan_result(r);
}

// The stems of finished items are removed, so mkstemp may give a new stem
// the name of a stored item: the new item must take another name, and the
// stored item's backup must stay.
TEST_F(QuarantineTest, StemNameOfAStoredItemIsNotReused) {
  for (const std::string vm : {kHost, "vm-guest-1"}) {
    zorb_scan_result* r = nullptr;
    forced_stem_names = {"clash1"};
    ASSERT_EQ(Quarantine(File("first.bin", "first bytes"), &r, vm), 0) << vm;
    ASSERT_STREQ(r->qtn_file_id, "clash1");
    zorb_event_free_scan_result(r);
    forced_stem_names = {"clash1"};
    const int rc = Quarantine(File("second.bin", "second bytes"), &r, vm);
    forced_stem_names.clear();
    EXPECT_EQ(rc, 0) << vm;
    EXPECT_TRUE(r->qtn_file_id != nullptr && strcmp(r->qtn_file_id, "clash1") != 0) << vm;
    zorb_event_free_scan_result(r);
    const std::string plain = OpensslDecrypt(Store(vm) / "clash1.qtn");
    EXPECT_EQ(plain.substr(plain.find("\n\n") + 2), "first bytes") << vm;
    EXPECT_EQ(quarantine_used_kb(), FindKb(scratch_.path() / "guests"));
  }
}

TEST_F(QuarantineTest, InvalidMachineIdIsRefusedBeforeAnyDirectory) {
  const fs::path original = File("a.bin", "abc");
  for (const char* vm : {"..", "../x", "", ".hidden"}) {
    EXPECT_EQ(Quarantine(original, nullptr, vm), QTN_ERR_NO_STEM) << vm;
    EXPECT_TRUE(fs::exists(original));
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "guests"));
}

// Bytes, owner, group and mode come back, set-user-ID and set-group-ID
// bits included (they are cleared by any change of owner, so the owner
// goes first both into the backup and at the restore).
class QuarantineRoundTripTest : public QuarantineTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(QuarantineRoundTripTest, RestoreBringsBackBytesOwnerAndMode) {
  const mode_t mode = GetParam();
  const std::string bytes = RandomBytes(9000, 5);
  const fs::path original = File("restore.bin", bytes, 0600);
  // Root may give the file to anyone; others only to their own groups.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    uid = 4242;
    gid = 4343;
  } else {
    gid_t groups[64];
    const int n = getgroups(64, groups);
    if (n > 1) gid = groups[n - 1];
  }
  ASSERT_EQ(chown(original.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(original.c_str(), mode), 0);
  zorb_scan_result* r = nullptr;
  ASSERT_EQ(Quarantine(original, &r), 0);
  const std::string id = r->qtn_file_id ? r->qtn_file_id : "";
  zorb_event_free_scan_result(r);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(fs::exists(original));
  char mode_line[32];
  snprintf(mode_line, sizeof mode_line, "\nmode %o\n", static_cast<unsigned>(mode));
  const std::string plain = OpensslDecrypt(Store() / (id + ".qtn"));
  EXPECT_NE(plain.substr(0, plain.find("\n\n") + 1).find(mode_line), std::string::npos) << plain.substr(0, 200);
  const int64_t used = quarantine_used_kb();
  EXPECT_GT(used, 0);
  EXPECT_EQ(restore_file(id.c_str()), 0);
  EXPECT_EQ(ReadFile(original), bytes);
  struct stat st;
  ASSERT_EQ(stat(original.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_TRUE(fs::is_empty(Store()));
  EXPECT_EQ(quarantine_used_kb(), 0);
  EXPECT_EQ(restore_file(id.c_str()), QTN_NOT_FOUND) << "restored items are gone";
}

INSTANTIATE_TEST_SUITE_P(Modes, QuarantineRoundTripTest, ::testing::Values(0751, 04755, 02755, 06750),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           char name[16];
                           snprintf(name, sizeof name, "Mode%04o", static_cast<unsigned>(info.param));
                           return std::string(name);
                         });

// Whatever is at the original path by now stays as it is: a link planted
// there (never followed), a file written since, an empty file. The check
// and the naming are one step, so nothing that appears in between is
// overwritten either; the item stays until the name is free.
TEST_F(QuarantineTest, RestoreNeverReplacesWhatIsAtTheTarget) {
  const fs::path victim = File("victim.bin", "victim", 0600);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a link", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"a file written since", [](const fs::path& p) { WriteFile(p, "new user data"); }},
      {"an empty file", [](const fs::path& p) { WriteFile(p, ""); }},
  };
  for (const Case& c : cases) {
    const fs::path original = File("again.bin", "infected bytes");
    const std::string id = QuarantineId(original);
    ASSERT_FALSE(id.empty()) << c.what;
    c.plant(original);
    const std::string before = fs::is_symlink(original) ? "link" : ReadFile(original);
    const int64_t used = quarantine_used_kb();
    EXPECT_EQ(restore_file(id.c_str()), QTN_ERR_TARGET_EXISTS) << c.what;
    EXPECT_EQ(fs::is_symlink(original) ? "link" : ReadFile(original), before) << c.what;
    EXPECT_EQ(ReadFile(victim), "victim") << c.what;
    EXPECT_TRUE(fs::exists(Store() / (id + ".qtn"))) << c.what;
    EXPECT_TRUE(fs::exists(Store() / (id + ".inf"))) << c.what;
    EXPECT_EQ(quarantine_used_kb(), used) << c.what;
    // Once the name is free again the item restores.
    fs::remove(original);
    EXPECT_EQ(restore_file(id.c_str()), 0) << c.what;
    EXPECT_EQ(ReadFile(original), "infected bytes") << c.what;
    fs::remove(original);
  }
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Two restores of one item at once: one restores it, the other finds it
// gone, or being restored (refused, busy); neither reports the other's file
// as its own.
TEST_F(QuarantineTest, TwoRestoresOfOneItem) {
  const fs::path original = File("twice.bin", "infected bytes");
  const std::string id = QuarantineId(original);
  ASSERT_FALSE(id.empty());
  int results[2] = {1, 1};
  std::thread a([&] { results[0] = restore_file(id.c_str()); });
  std::thread b([&] { results[1] = restore_file(id.c_str()); });
  a.join();
  b.join();
  EXPECT_EQ(std::max(results[0], results[1]), 0);
  EXPECT_TRUE(std::min(results[0], results[1]) == QTN_ERR_BUSY || std::max(results[0], results[1]) == QTN_NOT_FOUND)
      << results[0] << " " << results[1];
  EXPECT_EQ(ReadFile(original), "infected bytes");
  EXPECT_EQ(quarantine_used_kb(), FindKb(scratch_.path() / "guests"));
}

// A quarantine whose read of the file waits (a file on a mount that does
// not answer) holds none of the store's requests: status, limits, a purge,
// a restore, a recount and another quarantine answer meanwhile. The space
// it will take is held for it: a second file of its size finds no room.
TEST_F(QuarantineTest, AQuarantineWaitingOnItsReadHoldsNoOtherRequest) {
  Limits(1000000, 1);
  const std::string purged = QuarantineId(File("purged.bin", "purged bytes"));
  const fs::path restored = File("restored.bin", "restored bytes");
  const std::string restored_id = QuarantineId(restored);
  ASSERT_FALSE(purged.empty());
  ASSERT_FALSE(restored_id.empty());
  const std::string big = RandomBytes(600 * 1024, 7);
  HeldQuarantine held(*this, File("held.bin", big), 0, 16384);
  ASSERT_TRUE(held.Reached()) << "the copy reaches its held read";

  struct {
    int purge = 1, restore = 1, second = 1, small = 1;
  } answers;
  std::atomic<bool> answered{false};
  std::thread others([&] {
    quarantine_reset_status();
    Limits(1000000, 1);
    answers.purge = delete_file(("../guests/" + std::string(kHost) + "/quarantined/" + purged).c_str());
    answers.restore = restore_file(restored_id.c_str());
    answers.second = Quarantine(File("second.bin", big));
    answers.small = Quarantine(File("small.bin", "small bytes"));
    quarantine_check_usage(nullptr);
    answered = true;
  });
  // Each of these takes milliseconds; the bound only keeps a store that
  // waits on the read from hanging the test.
  EXPECT_TRUE(WaitUntil([&] { return answered.load(); }, std::chrono::seconds(15)))
      << "the store's requests answer while a quarantine's read waits";
  held.Release();
  others.join();
  EXPECT_EQ(answers.purge, 0);
  EXPECT_EQ(answers.restore, 0);
  EXPECT_EQ(ReadFile(restored), "restored bytes");
  EXPECT_EQ(answers.second, QTN_ERR_NO_SPACE) << "the held quarantine's space is taken";
  EXPECT_EQ(answers.small, 0);
  EXPECT_EQ(held.Finish(), 0);
  EXPECT_EQ(quarantine_used_kb(), FindKb(scratch_.path() / "guests"));
}

// The original's directory (or one above it) swapped by the user for a
// link to a directory only root may write in, or left writable by
// everybody: the restore writes nothing anywhere, answers an error, and the
// item stays.
struct RestoreDirCase {
  const char* what;
  const char* file;  // under files/, quarantined from there
  // Changes the tree under the scratch directory after the quarantine; the
  // directory that must stay as it was.
  fs::path (*change)(const fs::path& scratch);
  // Only root can make a directory the user may not write in.
  bool needs_root = false;
};

class QuarantineRestoreDirTest : public QuarantineTest, public ::testing::WithParamInterface<RestoreDirCase> {};

fs::path RootOnly(const fs::path& scratch) {
  const fs::path secret = scratch / "root-only";
  fs::create_directories(secret / "userdir");
  chmod(secret.c_str(), 0700);
  return secret;
}

// The user whose file is quarantined (not root when the test runs as root).
uid_t FileUser() { return geteuid() == 0 ? 4242 : geteuid(); }

// A link the user made.
void UsersLink(const fs::path& target, const fs::path& link) {
  fs::create_symlink(target, link);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(link.c_str(), FileUser(), FileUser()), 0);
  }
}

TEST_P(QuarantineRestoreDirTest, WritesNothingOutside) {
  const RestoreDirCase& c = GetParam();
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path original = scratch_.path() / "files" / c.file;
  fs::create_directories(original.parent_path());
  WriteFile(original, "#!/bin/sh\nevil\n", 0755);
  // The user's own directory and file, as a user would have them.
  const uid_t user = FileUser();
  if (geteuid() == 0) {
    for (fs::path p = original; p != scratch_.path() / "files"; p = p.parent_path())
      ASSERT_EQ(chown(p.c_str(), user, user), 0) << p;
  }
  const std::string id = QuarantineId(original);
  ASSERT_FALSE(id.empty());
  const fs::path guarded = c.change(scratch_.path());
  std::set<fs::path> before;
  for (const auto& e : fs::recursive_directory_iterator(guarded)) before.insert(e.path());
  EXPECT_EQ(restore_file(id.c_str()), QTN_ERR_TARGET_UNSAFE) << c.what;
  std::set<fs::path> after;
  for (const auto& e : fs::recursive_directory_iterator(guarded)) after.insert(e.path());
  EXPECT_EQ(after, before) << c.what;
  EXPECT_FALSE(fs::exists(original)) << c.what;
  EXPECT_TRUE(fs::exists(Store() / (id + ".qtn"))) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuarantineRestoreDirTest,
    ::testing::Values(
        RestoreDirCase{"link at parent", "userdir/evil.sh",
                       [](const fs::path& s) {
                         const fs::path secret = RootOnly(s);
                         fs::rename(s / "files" / "userdir", s / "files" / "x");
                         UsersLink(secret, s / "files" / "userdir");
                         return secret;
                       },
                       true},
        RestoreDirCase{"link at grandparent", "home/userdir/evil.sh",
                       [](const fs::path& s) {
                         const fs::path secret = RootOnly(s);
                         fs::rename(s / "files" / "home", s / "files" / "x");
                         UsersLink(secret, s / "files" / "home");
                         return secret;
                       },
                       true},
        RestoreDirCase{"parent writable by others", "userdir/evil.sh",
                       [](const fs::path& s) {
                         chmod((s / "files" / "userdir").c_str(), 0777);
                         return s / "files" / "userdir";
                       }},
        RestoreDirCase{"parent of another user", "userdir/evil.sh",
                       [](const fs::path& s) {
                         if (geteuid() == 0) {
                           chown((s / "files" / "userdir").c_str(), 5555, 5555);
                         } else {
                           // Without root a directory of another user cannot be
                           // made: a group-writable one stands in for it.
                           chmod((s / "files" / "userdir").c_str(), 0775);
                         }
                         return s / "files" / "userdir";
                       }}),
    [](const ::testing::TestParamInfo<RestoreDirCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(QuarantineTest, RestoreWithoutInfUsesTheNameInTheBackup) {
  const fs::path original = File("noinf.bin", "content kept");
  const std::string id = QuarantineId(original);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(fs::remove(Store() / (id + ".inf")));
  EXPECT_EQ(restore_file(id.c_str()), 0);
  EXPECT_EQ(ReadFile(original), "content kept");
}

// A restore believes the item's backup, not its side files: where the
// ".qtn"'s own owner or group, or the ".inf", disagrees with what the
// backup records, it is refused with a line naming the item; nothing is
// written at either path and both items stay. The recorded owner is never
// replaced by root, so a set-user-ID file never comes back set-user-ID root.
struct SideFileCase {
  const char* what;
  // Changes the side files of items a and b (stems in the store).
  void (*change)(const fs::path& a, const fs::path& b);
};

class QuarantineSideFileTest : public QuarantineTest, public ::testing::WithParamInterface<SideFileCase> {};

TEST_P(QuarantineSideFileTest, RestoreRefusesWhatDisagreesWithTheItem) {
  const SideFileCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root: files of another user";
  const fs::path a = File("a.bin", "#!/bin/sh\nbytes of a\n"), b = File("b.bin", "#!/bin/sh\nbytes of b\n");
  for (const fs::path& p : {a, b}) {
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(p.c_str(), 04755), 0);
  }
  const std::string id_a = QuarantineId(a), id_b = QuarantineId(b);
  ASSERT_FALSE(id_a.empty());
  ASSERT_FALSE(id_b.empty());
  struct stat st;
  ASSERT_EQ(stat((Store() / (id_a + ".qtn")).c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 65534u) << "the store gives the .qtn the recorded owner";
  c.change(Store() / id_a, Store() / id_b);
  const int64_t used = quarantine_used_kb();
  LogCapture log;
  EXPECT_EQ(restore_file(id_a.c_str()), QTN_ERR_ITEM_MISMATCH) << c.what;
  EXPECT_EQ(log.Matching("restore of " + id_a + " refused").size(), 1u) << c.what;
  for (const fs::path& p : {a, b}) {
    if (lstat(p.c_str(), &st) == 0) {
      ADD_FAILURE() << c.what << ": written at " << p << " owner " << st.st_uid << " mode " << std::oct
                    << (st.st_mode & 07777);
      EXPECT_FALSE(st.st_uid == 0 && (st.st_mode & S_ISUID)) << c.what << ": set-user-ID root";
      fs::remove(p);
    }
  }
  for (const std::string& id : {id_a, id_b})
    EXPECT_TRUE(fs::exists(Store() / (id + ".qtn"))) << c.what << ": item " << id << " kept";
  EXPECT_EQ(quarantine_used_kb(), used) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuarantineSideFileTest,
    ::testing::Values(
        SideFileCase{".qtn owned by root",
                     [](const fs::path& a, const fs::path&) { ASSERT_EQ(chown((a.string() + ".qtn").c_str(), 0, 0), 0); }},
        SideFileCase{".qtn of another group",
                     [](const fs::path& a, const fs::path&) {
                       ASSERT_EQ(chown((a.string() + ".qtn").c_str(), 65534, 0), 0);
                     }},
        SideFileCase{".inf files of two items swapped",
                     [](const fs::path& a, const fs::path& b) {
                       const fs::path tmp = a.string() + ".swap";
                       fs::rename(a.string() + ".inf", tmp);
                       fs::rename(b.string() + ".inf", a.string() + ".inf");
                       fs::rename(tmp, b.string() + ".inf");
                     }},
        SideFileCase{".inf that cannot be read",
                     [](const fs::path& a, const fs::path&) {
                       fs::remove(a.string() + ".inf");
                       fs::create_directory(a.string() + ".inf");
                     }}),
    [](const ::testing::TestParamInfo<SideFileCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// Where the side files agree, the file comes back with the recorded owner,
// group and mode, set-user-ID for that owner only.
TEST_F(QuarantineTest, RestoreGivesTheRecordedOwnerWithItsSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: files of another user";
  const fs::path a = File("suid.bin", "#!/bin/sh\nset-uid bytes\n");
  ASSERT_EQ(chown(a.c_str(), 65534, 65533), 0);
  ASSERT_EQ(chmod(a.c_str(), 04755), 0);
  const std::string id = QuarantineId(a);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(restore_file(id.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

// A copy that cannot be given the file's owner (the file system or the
// daemon's rights refuse it) keeps its own, and the item never records
// set-ID bits for it: the restored file is never set-user-ID root.
TEST_F(QuarantineTest, CopyWithoutTheFilesOwnerNeverRecordsSetIdBitsForAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: files of another user";
  const fs::path a = File("noown.bin", "#!/bin/sh\nbytes\n");
  ASSERT_EQ(chown(a.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(a.c_str(), 06755), 0);
  std::string id;
  {
    FailingFchown refuse;
    id = QuarantineId(a);
  }
  ASSERT_FALSE(id.empty());
  const int rc = restore_file(id.c_str());
  struct stat st;
  if (rc == 0) {
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << "owner " << st.st_uid << " mode " << std::oct
                                                    << (st.st_mode & 07777);
  } else {
    EXPECT_NE(lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(fs::exists(Store() / (id + ".qtn")));
  }
}

TEST_F(QuarantineTest, RestoreAndDeleteTakeOnlyNamesTheStoreMakes) {
  // A ".qtn" reachable with "../" from the host's directory must stay.
  const fs::path outside = scratch_.path() / "guests" / "x.qtn";
  fs::create_directories(Store());
  WriteFile(outside, "keep");
  for (const char* id : {"../x", "../../guests/x", "a/b", "", ".qtn", "abc.qtn"})
    EXPECT_EQ(restore_file(id), QTN_ERR_BAD_NAME) << id;
  EXPECT_EQ(restore_file(nullptr), QTN_ERR_BAD_NAME);
  for (const char* path : {"../guests/0000-0000-0000/quarantined/../x", "../guests/../guests/x/quarantined/abc",
                           "/etc/passwd", "../guests/0000-0000-0000/quarantined/", "guests/a/quarantined/abc",
                           "../guests/0000-0000-0000/other/abc"})
    EXPECT_EQ(delete_file(path), QTN_ERR_BAD_NAME) << path;
  EXPECT_EQ(ReadFile(outside), "keep");
  EXPECT_EQ(restore_file("abcdef"), QTN_NOT_FOUND);
  EXPECT_EQ(delete_file("../guests/0000-0000-0000/quarantined/abcdef"), QTN_NOT_FOUND);
}

// Usage follows every change and equals the store's real size, counted by
// find, without a recount.
TEST_F(QuarantineTest, UsageEqualsTheRealSizeAfterManyOperations) {
  Limits(1 << 20, 1000);
  std::vector<std::string> ids;
  std::mt19937 gen(7);
  for (int i = 0; i < 24; ++i) {
    const fs::path f = File("u" + std::to_string(i), RandomBytes(1 + gen() % 20000, 100 + i));
    zorb_scan_result* r = nullptr;
    ASSERT_EQ(Quarantine(f, &r, i % 6 == 5 ? "vm-guest-2" : kHost), 0);
    if (i % 6 != 5) ids.push_back(r->qtn_file_id);
    zorb_event_free_scan_result(r);
  }
  // A submission copy adds the dedup cache's own files too.
  const fs::path sub = File("submission.bin", RandomBytes(5000, 99));
  ASSERT_EQ(Quarantine(sub, nullptr, kHost, 1), 0);
  ASSERT_EQ(quarantine_used_kb(), FindKb(scratch_.path() / "guests"));
  for (size_t i = 0; i < ids.size(); i += 3) ASSERT_EQ(restore_file(ids[i].c_str()), 0);
  for (size_t i = 1; i < ids.size(); i += 3)
    ASSERT_EQ(delete_file(("../guests/0000-0000-0000/quarantined/" + ids[i]).c_str()), 0);
  WriteFile(Store() / (ids[2] + ".meta"), "agent notes");
  ASSERT_EQ(delete_file(("../guests/0000-0000-0000/quarantined/" + ids[2]).c_str()), 0) << "with its .meta";
  // The .meta was written behind the store's back, so only compare after
  // its removal.
  EXPECT_EQ(quarantine_used_kb(), FindKb(scratch_.path() / "guests"));
  const int64_t kept = quarantine_used_kb();
  quarantine_check_usage(nullptr);
  EXPECT_EQ(quarantine_used_kb(), kept);
}

// What attempts cut short by a crash left (a stem with the plain copy, an
// ".inf" without its ".qtn", the engine's temporary files, its backup's
// temporary of an item, a submission copy's stem) is removed when the
// store starts, in every machine's directory; complete items and names the
// store does not make stay, and the usage counts only what stays, never a
// backup's temporary.
TEST_F(QuarantineTest, StartSweepsWhatACrashLeft) {
  const std::string kept = QuarantineId(File("kept.bin", RandomBytes(5000, 11)));
  ASSERT_FALSE(kept.empty());
  zorb_scan_result* r = nullptr;
  ASSERT_EQ(Quarantine(File("guest.bin", RandomBytes(3000, 12)), &r, "vm-guest-3"), 0);
  const std::string guest = r->qtn_file_id;
  zorb_event_free_scan_result(r);
  WriteFile(Store() / "aB3xY9", RandomBytes(20000, 13));
  WriteFile(Store() / "Zz9Qq1.inf", std::string("/files/lost.bin") + '\0', 0600);
  WriteFile(Store() / ".brenx.Ab12Cd", RandomBytes(9000, 14), 0600);
  WriteFile(Store() / ".Zz9Yy8.qtn.tmp.abc123", RandomBytes(9000, 17), 0600);
  WriteFile(Store("vm-guest-3") / ".Qq1Ww2.qtn.tmp.Z9y8X7", RandomBytes(6000, 18), 0600);
  WriteFile(Store() / ".notes.txt.tmp.abc123", "a temporary of no item");
  WriteFile(Store("vm-guest-3") / "sub_0123456789abcdef_5f00_1_2_0badcafe", RandomBytes(7000, 15));
  WriteFile(Store("vm-guest-3") / (guest + "x"), RandomBytes(100, 16));
  WriteFile(Store() / (kept + ".meta"), "agent notes");
  WriteFile(Store() / "notes.txt", "not a name of the store");
  quarantine_init();
  std::set<std::string> host, other;
  for (const auto& e : fs::directory_iterator(Store())) host.insert(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(Store("vm-guest-3"))) other.insert(e.path().filename().string());
  EXPECT_EQ(host, (std::set<std::string>{kept + ".qtn", kept + ".inf", kept + ".meta", "notes.txt",
                                          ".notes.txt.tmp.abc123"}));
  EXPECT_EQ(other, (std::set<std::string>{guest + ".qtn"}));
  EXPECT_EQ(quarantine_used_kb(), FindKb(scratch_.path() / "guests"));
  // A backup under way: its temporary is no item yet.
  const int64_t items = quarantine_used_kb();
  WriteFile(Store() / ("." + kept + ".qtn.tmp.Live00"), RandomBytes(30000, 19), 0600);
  quarantine_check_usage(nullptr);
  EXPECT_EQ(quarantine_used_kb(), items);
}

TEST_F(QuarantineTest, SpaceLimitRefusesAndAutoPurgeSkipsTheCheck) {
  const fs::path f = File("space.bin", std::string(4096, 's'));
  {
    std::lock_guard<std::mutex> lock(qtn_info_lock);
    qtn_info.used_kb = 10236;
  }
  EXPECT_EQ(Quarantine(f), QTN_ERR_NO_SPACE) << "10236 + 4 is not below 10240";
  EXPECT_TRUE(fs::exists(f));
  {
    std::lock_guard<std::mutex> lock(qtn_info_lock);
    qtn_info.used_kb = 10235;
  }
  const fs::path g = File("space2.bin", std::string(4096, 't'));
  Limits(100000, 10, true);
  {
    std::lock_guard<std::mutex> lock(qtn_info_lock);
    qtn_info.used_kb = 1 << 30;
  }
  EXPECT_EQ(Quarantine(g), 0) << "auto-purge: no space check";
}

TEST(QuarantineFullEvent, Payload) {
  zorb_qtn_full_t* p = qtn::NewQtnFullPayload(std::string(60, 'v'), 10236, 10, 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->vm_id), std::string(47, 'v'));
  EXPECT_EQ(p->vm_flag, 0u);
  EXPECT_EQ(p->used_kb, 10236);
  EXPECT_EQ(p->max_quarantined_space_mb, 10);
  EXPECT_EQ(p->file_size, 4096);
  free(p);
}

TEST_F(QuarantineTest, StatusResetsTwiceBeforeTheNextFullEvent) {
  {
    std::lock_guard<std::mutex> lock(qtn_info_lock);
    qtn_info.status = 1;
  }
  quarantine_reset_status();
  EXPECT_EQ(qtn_info.status, 2);
  quarantine_reset_status();
  EXPECT_EQ(qtn_info.status, 0);
  quarantine_reset_status();
  EXPECT_EQ(qtn_info.status, 0);
}

// The dedup stand-in's three answers for submission copies.
TEST_F(QuarantineTest, SubmissionCopyMissHitAndExpired) {
  const std::string bytes = RandomBytes(6000, 8);
  const fs::path f = File("suspicious.bin", bytes);
  zorb_scan_result* r = nullptr;
  ASSERT_EQ(Quarantine(f, &r, kHost, 1), 0);
  EXPECT_TRUE(fs::exists(f)) << "a submission copy keeps the file";
  ASSERT_NE(r->qtn_file_id, nullptr);
  const std::string id = r->qtn_file_id;
  EXPECT_EQ(id.rfind("sub_", 0), 0u) << id;
  EXPECT_EQ(r->qtn_type, 1);
  const fs::path copy = Store() / (id + ".qtn");
  EXPECT_EQ(r->qtn_file_size, fs::file_size(copy));
  const std::string plain = OpensslDecrypt(copy);
  EXPECT_EQ(plain.substr(plain.find("\n\n") + 2), bytes);
  EXPECT_FALSE(fs::exists(Store() / id)) << "its stem is removed";
  zorb_event_free_scan_result(r);

  // Hit: nothing copied, no context.
  ASSERT_EQ(Quarantine(f, &r, kHost, 1), 0);
  EXPECT_EQ(r->qtn_file_id, nullptr);
  EXPECT_EQ(r->qtn_file_size, 0u);
  zorb_event_free_scan_result(r);

  // Expired: the entry is made older than the time-to-live (by its time
  // field, "<key>\t<copy name>\t<last time>"), and the existing copy is
  // reported again.
  const fs::path index = Store() / ".pelldedup.idx";
  std::string line = ReadFile(index);
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  line = line.substr(0, line.rfind('\t') + 1) + std::to_string(time(nullptr) - 43201) + "\n";
  WriteFile(index, line);
  const int64_t counted = quarantine_used_kb();
  ASSERT_EQ(Quarantine(f, &r, kHost, 1), 0);
  ASSERT_NE(r->qtn_file_id, nullptr);
  EXPECT_EQ(std::string(r->qtn_file_id), id);
  EXPECT_EQ(r->qtn_file_size, fs::file_size(copy));
  ASSERT_NE(r->qtn_file_sha256, nullptr);
  zorb_event_free_scan_result(r);
  int copies = 0;
  for (const auto& e : fs::directory_iterator(Store())) copies += e.path().extension() == ".qtn";
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(quarantine_used_kb(), counted);

  // Without a detection there is no key to ask with.
  PathIo io(f.string());
  zorb_scan_result* bare = NewResult(kHost, f.string(), Sha1Hex(bytes), Sha1Hex(f.string()), nullptr);
  EXPECT_EQ(quarantine_file(io.plugin(), bare, 1), QTN_ERR_NO_DETECTION);
  zorb_event_free_scan_result(bare);
}

// While a submission copy is made (its read held), its dedup entry answers
// for it: another submission of the file makes no copy of its own. An
// entry lost meanwhile (here its name changed in the index) leaves the copy with
// nothing to answer for it: the copy goes and the usage counts what the
// store holds.
TEST_F(QuarantineTest, SubmissionCopyInProgressAnswersAndOneWithoutItsEntryGoes) {
  const std::string bytes = RandomBytes(40000, 9);
  const fs::path f = File("suspicious.bin", bytes);
  HeldQuarantine held(*this, f, 1, 0);
  ASSERT_TRUE(held.Reached()) << "the copy reaches its held read";
  zorb_scan_result* r = nullptr;
  EXPECT_EQ(Quarantine(f, &r, kHost, 1), 0);
  EXPECT_EQ(r->qtn_file_id, nullptr) << "the copy in progress answers for the key";
  zorb_event_free_scan_result(r);
  const fs::path index = Store() / ".pelldedup.idx";
  std::string line = ReadFile(index);
  EXPECT_NE(line.find("\tpending\n"), std::string::npos) << line;
  const size_t name_end = line.find('\t', line.find('\t') + 1) - 1;
  line[name_end] = line[name_end] == '0' ? '1' : '0';
  WriteFile(index, line);
  EXPECT_EQ(held.Finish(), QTN_ERR_NO_STEM);
  for (const auto& e : fs::directory_iterator(Store()))
    EXPECT_NE(e.path().extension(), ".qtn") << "a copy stays without its entry: " << e.path();
  EXPECT_EQ(quarantine_used_kb(), FindKb(scratch_.path() / "guests"));
}

// A submission that its dedup entry answers (its copy made, or being made
// by another scan of the file) needs no space: it is answered as such
// rather than refused for want of space (which would run the second
// action and tell of a full store), however little the store has left.
TEST_F(QuarantineTest, SubmissionAnsweredByItsCopyNeedsNoSpace) {
  const std::string bytes = RandomBytes(40000, 21);  // 40 kB in the usage unit
  const fs::path f = File("suspicious.bin", bytes);
  {
    std::lock_guard<std::mutex> lock(qtn_info_lock);
    qtn_info.used_kb = 10240 - 40 - 20;  // room for this one copy and the index, not for two
  }
  HeldQuarantine held(*this, f, 1, 0);
  ASSERT_TRUE(held.Reached()) << "the copy reaches its held read";
  EXPECT_EQ(Quarantine(f, nullptr, kHost, 1), 0) << "the copy in progress answers, its space already held";
  ASSERT_EQ(held.Finish(), 0);
  EXPECT_EQ(Quarantine(f, nullptr, kHost, 1), 0) << "the copy made answers, the store full";
  EXPECT_EQ(qtn_info.status, 0) << "no full store was met";
  EXPECT_EQ(Quarantine(File("other.bin", RandomBytes(40000, 22)), nullptr, kHost, 1), QTN_ERR_NO_SPACE)
      << "a new copy still meets the limit";
}

// An original the plug-in fails to remove is truncated instead; one whose
// removal the plug-in refuses (not the scanned file any more) stays whole.
TEST_F(QuarantineTest, OriginalThatCannotBeRemovedIsTruncatedUnlessRefused) {
  struct Case {
    bool fail;
    int32_t refusal;
    int expected;
    uintmax_t size_left;
  };
  for (const Case& c : {Case{true, 0, 0, 0}, Case{false, -95, -95, 7}}) {
    const fs::path f = File("keep.bin", "payload");
    PathIoFaults faults;
    faults.fail_replace = c.fail;
    faults.refuse_replace = c.refusal;
    EXPECT_EQ(Quarantine(f, nullptr, kHost, 0, faults), c.expected) << c.refusal;
    EXPECT_TRUE(fs::exists(f));
    EXPECT_EQ(fs::file_size(f), c.size_left) << c.refusal;
  }
}

TEST_F(QuarantineTest, ContextUpdateAndClear) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  quarantine_context_update(r, nullptr, 5, 0, nullptr);
  EXPECT_EQ(r->qtn_file_id, nullptr);
  quarantine_context_update(r, "abc", -1, 0, nullptr);
  EXPECT_EQ(r->qtn_file_id, nullptr) << "a negative size changes nothing";
  quarantine_context_update(r, "abc", 12, 1, "/nonexistent/x.qtn");
  EXPECT_STREQ(r->qtn_file_id, "abc");
  EXPECT_EQ(r->qtn_file_path, nullptr) << "realpath failed";
  quarantine_context_clear(r);
  EXPECT_EQ(r->qtn_file_id, nullptr);
  EXPECT_EQ(r->qtn_type, 0);
  quarantine_context_clear(nullptr);
  zorb_event_free_scan_result(r);
  EXPECT_EQ(get_file_sha256("/nonexistent"), nullptr);
}

TEST(QuarantineNames, Table) {
  struct Case {
    const char* text;
    bool id;
    bool vm;
  };
  const Case cases[] = {{"aB3xY9", true, true},  {"sub_0123456789abcdef_5f00_42", true, true},
                        {"", false, false},      {"..", false, false},
                        {"a.b", false, true},    {"a-b", false, true},
                        {"../a", false, false},  {"a/b", false, false},
                        {".a", false, false},    {"-a", false, false},
                        {"a b", false, false},   {"0000-0000-0000", false, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(quarantine_valid_id(c.text, 64), c.id) << c.text;
    EXPECT_EQ(quarantine_valid_vm_id(c.text, 48), c.vm) << c.text;
  }
  EXPECT_FALSE(quarantine_valid_id(std::string(64, 'a').c_str(), 100));
  EXPECT_FALSE(quarantine_valid_vm_id(std::string(48, 'a').c_str(), 100));
  std::string vm, id;
  EXPECT_TRUE(quarantine_parse_stem_path("../guests/vm-1/quarantined/abc123", 1024, &vm, &id));
  EXPECT_EQ(vm, "vm-1");
  EXPECT_EQ(id, "abc123");
  EXPECT_EQ(quarantine_inf_target("/a/b\0junk", 9), "/a/b");
  EXPECT_EQ(quarantine_inf_target(std::string(2000, 'p').data(), 2000).size(), 1023u);
}

}  // namespace
