// MetaInvUtil against the real metadata inventory module.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "meta_inv_util.h"
#include "meta_process_chain.h"
#include "testmod_support.h"
#include "woxinv.h"
#include "zorb_ctx.h"

namespace {

namespace fs = std::filesystem;

// Each test runs against the real module. SetUp copies the module's library into the test
// directory, registers it for ZORB_EVENT_METAINV, starts all modules and writes the three-byte
// file that the queries hash.
class MetaInvUtilTest : public testmod::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    fs::copy_file(ZORB_METAINV_PATH, dir_ / "libzorb_metainv.so");
    Configure({{ZORB_EVENT_METAINV, "libzorb_metainv.so", ""}});
    ASSERT_TRUE(ModuleMgr::GetInstance()->InitAllModules());
    ASSERT_TRUE(ModuleMgr::GetInstance()->StartAllModules());
    std::ofstream(file_) << "abc";
  }
  void TearDown() override {
    // FIPS mode is a global, so it is reset here to keep one test's setting out of the next.
    zorb_fips_mode_on = 0;
    ModuleTest::TearDown();
  }

  // Queries the test file with its real size of 3 and a fixed mtime of 42, passing no user data.
  void Ask(MetaInvUtil& meta, uint32_t queryFlags) {
    MetaUtilQueryOption_t option{};
    option.queryFlags = queryFlags;
    option.invOperation = 3;
    option.path = path_.c_str();
    option.size = 3;
    option.mtime = 42;
    meta.SetQueryOption(option);
    meta.SetPrivateUserData(MetaUtilUserData_t{nullptr, nullptr});
    ASSERT_EQ(meta.QueryMeta(), 0u);
  }

  // Members of the derived class are initialised after the base class, so dir_ is already set
  // here.
  fs::path file_ = dir_ / "abc";
  std::string path_ = file_.string();
};

TEST_F(MetaInvUtilTest, GettersCheckTheirBuffers) {
  MetaInvUtil meta;
  // The value 7 sets all three input bits, so every digest is requested.
  Ask(meta, MetaInvUtil::AMHashFlagToMetaInvHashFlag(7));
  EXPECT_EQ(MetaInvUtil::AMHashFlagToMetaInvHashFlag(7), 0x2Eu);
  EXPECT_EQ(MetaInvUtil::AMHashFlagToMetaInvHashFlag(0xf8), 0u);
  char text[65];
  // 64 bytes is one short of 64 hex digits plus a NUL.
  EXPECT_EQ(meta.GetFileSHA256String(text, 64), METAINV_UTIL_BUFFER_SMALL);
  ASSERT_EQ(meta.GetFileSHA256String(text, 65), 0u);
  EXPECT_STREQ(text, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_EQ(meta.GetFileMD5String(text, 33), 0u);
  EXPECT_STREQ(text, "900150983CD24FB0D6963F7D28E17F72");
  uint8_t sha1[20];
  EXPECT_EQ(meta.GetFileSHA1(sha1, 19), METAINV_UTIL_BUFFER_SMALL);
  EXPECT_EQ(meta.GetFileSHA1(nullptr, 20), METAINV_UTIL_BUFFER_SMALL);
  ASSERT_EQ(meta.GetFileSHA1(sha1, 20), 0u);
  EXPECT_EQ(sha1[0], 0xA9);
  // 41 bytes is 40 hex digits plus a NUL for the path SHA1.
  EXPECT_EQ(meta.GetFilePathSHA1String(text, 41), 0u);
  int32_t type, sub;
  // No file type was requested, so its result bit is unset.
  EXPECT_EQ(meta.GetFileType(type, sub), METAINV_UTIL_NOT_PRESENT);
  std::list<std::string> signers;
  EXPECT_EQ(meta.GetFileSignerList(signers), METAINV_UTIL_NOT_PRESENT) << "the helper computes no signers";
  EXPECT_EQ(meta.GetCacheExistence(), METAINV_UTIL_IN_CACHE);

  // On a fresh object with FIPS on, the MD5 text is empty and OK without any query, while SHA1
  // still reports its missing bit.
  zorb_fips_mode_on = 1;
  MetaInvUtil fresh;
  EXPECT_EQ(fresh.GetFileMD5String(text, sizeof text), 0u);
  EXPECT_STREQ(text, "") << "FIPS mode: empty even without an answer";
  EXPECT_EQ(fresh.GetFileSHA1String(text, sizeof text), METAINV_UTIL_NOT_PRESENT);
  EXPECT_EQ(fresh.GetCacheExistence(), METAINV_UTIL_NOT_PRESENT);
}

// Stores two signer entries for the file through the engine's update call, then reads them back
// through the module. The second entry fills its full width with no NUL, so it must come back as
// the whole width of 'b's.
TEST_F(MetaInvUtilTest, SignerListOfTheAnswerIsOwnedByTheObject) {
  metadata_input_s in{};
  in.path = path_.c_str();
  in.size = 3;
  in.mtime = 42;
  in.fileOperation = WOXINV_KEY_PATH | WOXINV_KEY_SIZE | WOXINV_KEY_MTIME;
  metadata_output_s given{};
  char entries[2 * WOXINV_SIGNER_ENTRY_BYTES] = {};
  strcpy(entries, "Alpha Signing");
  memset(entries + WOXINV_SIGNER_ENTRY_BYTES, 'b', WOXINV_SIGNER_ENTRY_BYTES);  // no NUL inside
  given.signers = entries;
  given.signerCount = 2;
  given.resultFlags = WOXINV_RESULT_SIGNERS;
  woxinv_update_metadata(&in, &given);
  {
    MetaInvUtil meta;
    Ask(meta, WOXINV_RESULT_SIGNERS);
    std::list<std::string> signers;
    ASSERT_EQ(meta.GetFileSignerList(signers), 0u);
    ASSERT_EQ(signers.size(), 2u);
    EXPECT_EQ(signers.front(), "Alpha Signing");
    EXPECT_EQ(signers.back(), std::string(WOXINV_SIGNER_ENTRY_BYTES, 'b'));
  }  // frees the array once (checked by the sanitizer build)
}

// A callback that ends the walk right after the first appended level.
int32_t StopAtOnce(int32_t, const MetaUtilProcessData_t&, void*) { return -1; }

TEST_F(MetaInvUtilTest, ProcessDataBecomesALevelObject) {
  MetaUtilProcessData_t data;
  InitMetaUtilProcessData(&data);
  data.pid = 1234;
  data.name = "abc";
  data.launchTimeNs = 5000000000ull;
  data.image.path = path_;
  data.image.size = 3;
  data.image.mtime = 42;
  cJSON* object = ProcessDataToJSON(data, 1);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(object, "level")->valueint, 1);
  EXPECT_EQ(cJSON_GetObjectItem(object, "process_launch_time")->valuedouble, 5000.0);
  EXPECT_EQ(cJSON_GetObjectItem(object, "process_file_size")->valueint, 3);
  EXPECT_STREQ(cJSON_GetObjectItem(object, "process_file_hash_sha1")->valuestring,
               "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_STREQ(cJSON_GetObjectItem(object, "process_file_hash_md5")->valuestring,
               "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItem(object, "process_signer")));
  cJSON_Delete(object);

  // With FIPS on and a path that does not exist, level 0 drops the level key and the failed stat
  // drops the size key.
  zorb_fips_mode_on = 1;
  data.image.path = (dir_ / "gone").string();
  object = ProcessDataToJSON(data, 0);
  EXPECT_EQ(cJSON_GetObjectItem(object, "level"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(object, "process_file_size"), nullptr) << "stat() failed";
  cJSON_Delete(object);

  // An empty array means neither lookup in WalkChain found this process: a found process is
  // appended before the callback ends the walk.
  cJSON* chain = GetProcessChain(getpid(), 1, 2, StopAtOnce, nullptr);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(chain, "process_chain_info")), 0);
  cJSON_Delete(chain);
}

}  // namespace
