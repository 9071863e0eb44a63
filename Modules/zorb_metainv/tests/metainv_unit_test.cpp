// The module's parts on their own: arguments, the hash size limit of a
// machine configuration, the digest pass and the credential cache.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "command_output.h"
#include "log_capture.h"
#include "metainv_core.h"
#include "metainv_helpers.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "zorb_ctx.h"

namespace {

// Each row gives the argument text and the debug, power and procfs_path expected after parse_arg.
// An out-of-range power (0 or 16) keeps 12 but parsing goes on, so "/x" still lands in the first
// row. An unknown key is passed over. In "debug=1,broken,procfs_path=/x" the valueless "broken"
// ends parsing: debug is 1 but procfs_path stays "/proc". The last row expects debug 0, so a
// leading "=1" ends parsing before "debug=1" is seen.
TEST(MetaInvArgumentsTest, ParsingStopsAtTheFirstItemWithoutAValue) {
  const struct {
    const char* text;
    uint32_t debug, power;
    const char* procfs;
  } cases[] = {
      {"debug=1,procinfo_table_hash_size_power=0,procfs_path=/x", 1, 12, "/x"},
      {"debug=1,broken,procfs_path=/x", 1, 12, "/proc"},
      {"procinfo_table_hash_size_power=15,unknown=3", 0, 15, "/proc"},
      {"procinfo_table_hash_size_power=16", 0, 12, "/proc"},
      {"=1,debug=1", 0, 12, "/proc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MetaInvArguments args;
    parse_arg(c.text, args);
    EXPECT_EQ(args.debug, c.debug);
    EXPECT_EQ(args.procinfo_table_hash_size_power, c.power);
    EXPECT_STREQ(args.procfs_path, c.procfs);
  }
  // A 2000-character value is expected to be cut to 500 characters, which is 512 less the 12
  // characters of "procfs_path=".
  MetaInvArguments args;
  parse_arg(("procfs_path=" + std::string(2000, 'p')).c_str(), args);
  EXPECT_EQ(strlen(args.procfs_path), 512u - strlen("procfs_path="));
}

// Owns a machine configuration whose profile i carries limits[i] MiB in bytes 4..7 of its
// bm_block; a negative entry leaves that profile null. Every real-time, manual and scheduled index
// starts at 0xff, so no index is valid until a test sets one.
struct VmConfig {
  explicit VmConfig(std::vector<int32_t> limits) : c(zorb_event_new_vm_config("vm", limits.size())) {
    for (size_t i = 0; i < limits.size(); ++i) {
      if (limits[i] < 0) continue;  // no profile at this index
      c->am_configs[i] = zorb_event_new_am_config();
      memcpy(c->am_configs[i]->bm_block + 4, &limits[i], sizeof limits[i]);
    }
    memset(c->assignment.rts_idx, 0xff, sizeof c->assignment.rts_idx);
    c->assignment.ms_idx = c->assignment.ss_idx = 0xff;
  }
  ~VmConfig() { zorb_event_free_vm_config(c); }
  zorb_vm_config* c;
};

// The real-time slots are looked at first, then ms_idx, then ss_idx, and the first index naming an
// existing profile gives its MiB shifted left by 20.
TEST(MetaInvHashLimitTest, RealTimeThenManualThenScheduledProfile) {
  {
    // rts_idx[7] = 9 names none of the three profiles and is skipped. rts_idx[8] = 1 then gives 20
    // MiB (20971520 bytes), even though ms_idx = 2 would give 30.
    VmConfig v({10, 20, 30});
    v.c->assignment.rts_idx[7] = 9;  // out of range: skipped
    v.c->assignment.rts_idx[8] = 1;
    v.c->assignment.ms_idx = 2;
    EXPECT_EQ(MetaInvHashLimitOf(v.c), 20u << 20);
  }
  {
    // With no real-time slot set, the manual index wins over the scheduled one: profile 2, 30 MiB.
    VmConfig v({10, 20, 30});
    v.c->assignment.ms_idx = 2;
    v.c->assignment.ss_idx = 0;
    EXPECT_EQ(MetaInvHashLimitOf(v.c), 30u << 20);
  }
  {
    VmConfig v({-1, 20});
    v.c->assignment.rts_idx[0] = 0;  // points at no profile: falls back
    v.c->assignment.ss_idx = 1;
    EXPECT_EQ(MetaInvHashLimitOf(v.c), 20u << 20);
  }
  {
    // All indices are still 0xff, so the default of 128 MiB (134217728 bytes) applies.
    VmConfig v({10});
    EXPECT_EQ(MetaInvHashLimitOf(v.c), 134217728u) << "no valid index";
  }
  {
    VmConfig v({0});
    v.c->assignment.ms_idx = 0;
    EXPECT_EQ(MetaInvHashLimitOf(v.c), 134217728u) << "0 MiB means the default";
  }
  {
    // 8192 << 20 is 8589934592, which only fits because the shift is done in 64 bits.
    VmConfig v({8192});
    v.c->assignment.ms_idx = 0;
    EXPECT_EQ(MetaInvHashLimitOf(v.c), uint64_t(8192) << 20) << "no 32-bit wrap";
  }
}

// Writes "abc" to a scratch file, opens the module's own plug-in over it and prepares a query for
// MD5, SHA-1 and SHA-256 with a key size of 3.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(file_) << "abc";
    plugin_ = CreateMetaInvIOPlugin(file_.c_str());
    ASSERT_NE(plugin_, nullptr);
    in_.path = file_.c_str();
    in_.size = 3;  // the key's size: digests count only over that many bytes
    in_.queryFlags = WOXINV_RESULT_MD5 | WOXINV_RESULT_SHA1 | WOXINV_RESULT_SHA256;
  }
  void TearDown() override {
    FreeMetaInvIOPlugin(plugin_);
    // zorb_fips_mode_on is a global, so it is reset here to keep one test's FIPS mode from leaking
    // into the next.
    zorb_fips_mode_on = 0;
  }
  // dir_ is declared before file_ and so is built first, which file_'s initializer needs.
  ScratchDir dir_{"zorb_metainv_unit."};
  std::string file_ = dir_.file("abc").string();
  VSIOPlugIn* plugin_ = nullptr;
  metadata_input_s in_{};
  metadata_output_s out_{};
};

TEST_F(DigestTest, AFailedDigestContextIsReportedAndLeavesNoResult) {
  // A library context without any provider has no digests at all.
  OSSL_LIB_CTX* empty = OSSL_LIB_CTX_new();
  // Explicitly loading only OpenSSL's "null" provider stops the default provider from being loaded
  // into this context, so every digest fetch in it fails.
  OSSL_PROVIDER* null = OSSL_PROVIDER_load(empty, "null");
  LogCapture log;
  // The SIZE bit is preset so the test can check that the failure leaves earlier result bits as
  // they were.
  out_.resultFlags = WOXINV_RESULT_SIZE;
  EXPECT_EQ(ComputeFileDigests(plugin_, &in_, &out_, in_.queryFlags, empty), METAINV_HELPER_NO_MEMORY);
  EXPECT_EQ(out_.resultFlags, WOXINV_RESULT_SIZE);
  EXPECT_TRUE(log.Contains("[HashValues] EVP_MD_CTX_new(md5) failed: unable to allocate memory"));
  OSSL_PROVIDER_unload(null);
  OSSL_LIB_CTX_free(empty);
}

// With FIPS mode on, MD5 is dropped from the request, while SHA-1 and SHA-256 are still computed.
// 41 bytes hold the 40 hex digits and the terminator.
TEST_F(DigestTest, FipsModeLeavesMd5Out) {
  zorb_fips_mode_on = 1;
  EXPECT_EQ(ComputeFileDigests(plugin_, &in_, &out_, in_.queryFlags, nullptr), 0);
  EXPECT_EQ(out_.resultFlags, WOXINV_RESULT_SHA1 | WOXINV_RESULT_SHA256);
  char text[41];
  DigestToUpperHex(out_.sha1, text, 20);
  EXPECT_STREQ(text, "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// With no plug-in in the user data, HashHelper opens the path itself. A query asking only for SIZE
// returns 0 and sets no digest bit.
TEST_F(DigestTest, HelperWithoutPluginOpensThePathAndRefusesAMissingFile) {
  MetaUtilUserData_t user{nullptr, nullptr};
  in_.queryFlags = WOXINV_RESULT_SIZE;
  EXPECT_EQ(HashHelper(&in_, &out_, &user), 0) << "nothing to compute";
  EXPECT_EQ(out_.resultFlags, 0u);
  in_.queryFlags = WOXINV_RESULT_MD5;
  EXPECT_EQ(HashHelper(&in_, &out_, &user), 0);
  char text[33];
  DigestToUpperHex(out_.md5, text, 16);
  EXPECT_STREQ(text, "900150983CD24FB0D6963F7D28E17F72");
  LogCapture log;
  const std::string missing = dir_.file("missing").string();
  in_.path = missing.c_str();
  out_ = metadata_output_s{};
  // The missing file fails at open() and is logged.
  EXPECT_EQ(HashHelper(&in_, &out_, &user), METAINV_HELPER_INVALID);
  EXPECT_TRUE(log.Contains("open(" + missing + ") failed"));
  // A null user-data pointer on the same missing path is expected to give INVALID as well.
  EXPECT_EQ(HashHelper(&in_, &out_, nullptr), METAINV_HELPER_INVALID);
}

// The module's own plug-in with its reads watched: the first read at or
// past half the file runs the fault's step first.
struct WatchedPlugin {
  // midway runs once, before the first read that starts at or past half. That puts its change
  // between the two halves of the pass. The position advances only by the count of successful
  // reads.
  static int32_t Read(void* context, char* buffer, uint32_t length, uint32_t* count) {
    auto* w = static_cast<WatchedPlugin*>(context);
    if (!w->fired && w->position >= w->half) {
      w->fired = true;
      if (w->midway) w->midway();
    }
    const int32_t rc = w->inner->cf_Read(w->inner->context, buffer, length, count);
    if (rc == 0) w->position += *count;
    return rc;
  }
  static int32_t Seek(void* context, int32_t offset, int32_t* position, int32_t whence) {
    auto* w = static_cast<WatchedPlugin*>(context);
    w->position = static_cast<uint64_t>(offset);
    return w->inner->cf_Seek(w->inner->context, offset, position, whence);
  }
  // Forwards the status request to the inner plug-in. Dropping this entry from the outer plug-in
  // is how the kNoStatus row is built.
  static int32_t Status(void* context, uint64_t mask, void* buffer, int32_t* size) {
    auto* w = static_cast<WatchedPlugin*>(context);
    return w->inner->cf_GetAttrEx(w->inner->context, mask, buffer, size);
  }
  VSIOPlugIn* inner;
  uint64_t half;
  std::function<void()> midway;
  bool fired = false;
  uint64_t position = 0;
};

// Digests are of one state of the file: a same-size rewrite in place that
// lands in the middle of the pass drops them, so does a plug-in that cannot
// tell its file's status; a file left alone gets its own.
TEST(DigestStateTest, DigestsAreOfOneStateOfTheFile) {
  ScratchDir dir("zorb_metainv_unit.");
  const std::string file = dir.file("data").string();
  constexpr size_t kSize = size_t(4) << 20;
  enum class Fault { kNone, kRewrite, kNoStatus };
  const struct {
    const char* name;
    Fault fault;
    const char* log;  // nullptr: answered
  } cases[] = {
      {"left alone", Fault::kNone, nullptr},
      {"rewritten in place", Fault::kRewrite, "[HASH] Digests dropped: the file changed while it was read, file="},
      {"no status record", Fault::kNoStatus, "[HASH] Digests dropped: the file's status cannot be read, file="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row truncates and rewrites 4 MiB of 'o', so a previous row's rewrite does not carry
    // over.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(kSize, 'o');
    VSIOPlugIn* own = CreateMetaInvIOPlugin(file.c_str());
    ASSERT_NE(own, nullptr);
    WatchedPlugin watched{own, kSize / 2, nullptr};
    if (c.fault == Fault::kRewrite) {
      // The rewrite keeps the file's 4 MiB size, so a size check alone cannot notice it.
      watched.midway = [&] {
        const int w = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string fresh(size_t(1) << 20, 'n');
        for (size_t at = 0; at < kSize; at += fresh.size())
          EXPECT_EQ(pwrite(w, fresh.data(), fresh.size(), static_cast<off_t>(at)), ssize_t(fresh.size()));
        close(w);
      };
    }
    VSIOPlugIn plugin{};
    plugin.header = 72;
    plugin.context = &watched;
    plugin.cf_Read = WatchedPlugin::Read;
    plugin.cf_Seek = WatchedPlugin::Seek;
    // plugin{} value-initializes every member, so for kNoStatus cf_GetAttrEx stays null.
    if (c.fault != Fault::kNoStatus) plugin.cf_GetAttrEx = WatchedPlugin::Status;
    metadata_input_s in{};
    in.path = file.c_str();
    in.size = kSize;
    in.queryFlags = WOXINV_RESULT_SHA1 | WOXINV_RESULT_SHA256;
    metadata_output_s out{};
    LogCapture log;
    const int32_t rc = ComputeFileDigests(&plugin, &in, &out, in.queryFlags, nullptr);
    // own can be freed once ComputeFileDigests returns, because nothing later reads through
    // watched.
    FreeMetaInvIOPlugin(own);
    if (c.log != nullptr) {
      EXPECT_EQ(rc, METAINV_HELPER_IO_FAILED);
      EXPECT_EQ(out.resultFlags, 0u);
      EXPECT_TRUE(log.Contains(c.log + file));
      continue;
    }
    ASSERT_EQ(rc, METAINV_HELPER_OK);
    char text[65];
    DigestToUpperHex(out.sha1, text, 20);
    // sha1sum prints the lower-case hex first. It is upper-cased and its first 40 characters are
    // compared with DigestToUpperHex; SHA-256 uses the first 64.
    std::string tool = RunCommand("sha1sum " + ShellQuote(file)).out;
    for (char& ch : tool) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(tool.substr(0, 40), text);
    DigestToUpperHex(out.sha256, text, 32);
    tool = RunCommand("openssl dgst -sha256 -r " + ShellQuote(file)).out;
    for (char& ch : tool) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(tool.substr(0, 64), text);
  }
}

// A fake clock in seconds that CredentialCache reads through its Now hook.
int64_t g_now = 1000000;
int64_t FakeNow() { return g_now; }

TEST(CredentialCacheTest, NamesExpireAfterTenMinutesAndAreRefreshed) {
  CredentialCache::Now = FakeNow;
  CredentialCache cache;
  // Init reports success as 1. The first query returns "" because the lookup runs in the
  // background, so the name appears only later under WaitUntil.
  ASSERT_EQ(cache.Init(), 1);
  const int32_t uid = static_cast<int32_t>(getuid());
  EXPECT_EQ(cache.QueryCredentialByType(CredentialCache::kUser, uid), "");
  std::string name;
  ASSERT_TRUE(WaitUntil([&] { return !(name = cache.QueryCredentialByType(CredentialCache::kUser, uid)).empty(); }));
  // 601 is one second past ten minutes, so the entry has expired, yet the cached name is still
  // returned while it is refreshed.
  g_now += 601;
  EXPECT_EQ(cache.QueryCredentialByType(CredentialCache::kUser, uid), name) << "the old name while refreshing";
  cache.FlushCache();
  EXPECT_EQ(cache.QueryCredentialByType(CredentialCache::kUser, uid), "");
  // An id without a password entry stays unknown.
  EXPECT_EQ(cache.QueryCredentialByType(CredentialCache::kUser, 0x7ffffff0), "");
  EXPECT_FALSE(cache.QueryCredential(nullptr));
  cache.Deinit();
  // Puts the wall clock back so later tests do not see the fake time.
  CredentialCache::Now = [] { return static_cast<int64_t>(time(nullptr)); };
}

// Runs body in a child process that sees `line` appended to the database
// file (/etc/group or /etc/passwd) through a bind mount in a private mount
// namespace, so the lookup goes through the real C library and its files
// module. The child's exit status is body's answer; 77 means the namespace
// could not be made (not root, no unshare).
int InPrivateDatabase(const char* database, const std::string& line, const std::function<bool()>& body,
                      const std::filesystem::path& scratch) {
  // The copy holds the whole database followed by the extra line.
  const std::filesystem::path copy = scratch / "database";
  {
    std::ifstream in(database, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf() << line << "\n";
  }
  const pid_t child = fork();
  if (child == 0) {
    // Making / recursively private keeps the bind mount inside the child's namespace. Any step
    // failing exits with 77.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(copy.c_str(), database, nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    // _exit leaves the child without running the test binary's exit handlers.
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait, or a child ended by a signal.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Entries larger than the first lookup buffer (16 KiB) still get a name.
TEST(CredentialCacheTest, LargeEntriesGetTheirNames) {
  constexpr int32_t kId = 2000000123;
  std::string members;
  // The member list grows past 30000 characters, nearly twice the 16 KiB first buffer, so the
  // lookup has to retry with a larger one.
  for (int i = 0; members.size() < 30000; ++i) members += (i ? ",member" : "member") + std::to_string(i);
  const struct {
    const char* database;
    int type;
    std::string line, name;
  } cases[] = {
      {"/etc/group", CredentialCache::kGroup, "biggroup:x:" + std::to_string(kId) + ":" + members, "biggroup"},
      {"/etc/passwd", CredentialCache::kUser,
       "biguser:x:" + std::to_string(kId) + ":" + std::to_string(kId) + ":" + std::string(30000, 'g') +
           ":/nonexistent:/usr/sbin/nologin",
       "biguser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database);
    ScratchDir dir("metainv_cred.");
    const int rc = InPrivateDatabase(
        c.database, c.line,
        [&] {
          CredentialCache cache;
          if (cache.Init() != 1) return false;
          const bool named =
              WaitUntil([&] { return cache.QueryCredentialByType(c.type, kId) == c.name; });
          cache.Deinit();
          return named;
        },
        dir.path());
    // 77 is the child's sign that the private namespace could not be made, so the row is skipped
    // rather than failed.
    if (rc == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
