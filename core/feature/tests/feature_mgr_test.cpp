/*
 * Tests FeatureMgr through its real file path. Each case writes plain XML, enciphers it with
 * ContentMgr into feature_set_mapping.cfg inside a scratch working directory, and loads it. It
 * then checks the maps, the collected module IDs and the captured log lines. The fixture clears
 * the singleton's maps and resets its platform before and after every test, because state would
 * otherwise carry over. Cases cover damaged input, platform filtering, refused module names, ID
 * parsing, settings-file argument lines, the built-in hook arguments and the shipped mapping.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "zorb_content.h"
#include "zorb_feature.h"
#include "zorb_log.h"
#include "zorb_prefix.h"

namespace fs = std::filesystem;

namespace {

// Prefix of every expected library path.
const std::string kLib = ZORBPrefix::GetInstance()->GetLibDir();

// Each test works in a scratch directory (where the mapping file is looked
// for) on emptied maps, with every log level on and its lines captured.
class FeatureMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(0, false); }
  void TearDown() override { Reset(0, false); }

  FeatureMgr* mgr() { return FeatureMgr::GetInstance(); }
  // Maps are cleared first because a load adds to them, and a module's first listing would
  // otherwise win.
  void Reset(uint32_t platform, bool rthook) {
    mgr()->ClearFeatureSetMap();
    mgr()->ClearModuleInfoMap();
    mgr()->Init(platform, rthook);
    log_.Clear();
  }
  // Writes the enciphered mapping file from plain bytes.
  void WriteMapping(const std::string& xml) {
    // plain.xml is the cipher's input; the output is FeatureCfg in the working directory, where
    // the load looks.
    std::ofstream(dir_ / "plain.xml", std::ios::binary) << xml;
    ASSERT_TRUE(ContentMgr::GetInstance()->EncryptFile((dir_ / "plain.xml").c_str(), FeatureMgr::FeatureCfg));
  }
  bool Logged(const std::string& needle) { return log_.Contains(needle); }
  // Shown when a log check fails, to tell what was logged instead.
  std::string LastLogged() {
    const std::vector<std::string> lines = log_.Lines();
    return lines.empty() ? "" : lines.back();
  }
  // Takes features by value because the lookup appends CORE and TEST to them.
  std::vector<uint32_t> Active(std::vector<std::string> features) {
    std::vector<uint32_t> ids;
    EXPECT_TRUE(mgr()->GetModuleIDByActiveFeatures(features, ids));
    return ids;
  }
  ZORBModuleInfo_t Info(uint32_t id) {
    ZORBModuleInfo_t info;
    EXPECT_TRUE(mgr()->GetModuleInfoByModuleID(id, info)) << std::hex << id;
    return info;
  }

  // Members are built in order: the scratch directory exists before the working directory moves
  // into it.
  ScratchDir scratch_{"zorb_feature_test."};
  ScopedCwd cwd_{scratch_.path()};
  const fs::path dir_ = scratch_.path();
  LogCapture log_;
};

const char* kGood =
    "<Mapping>"
    "<P platform=\"0\"><F name=\"CORE\"><M name=\"liba.so\" id=\"0x119000\" args=\"a=1\"/></F></P>"
    "</Mapping>";

TEST_F(FeatureMgrTest, DamagedOrForeignFilesAreRefused) {
  const std::string good = kGood;
  const struct {
    const char* what;
    std::string plain;
    bool encipher;
    const char* line;
  } cases[] = {
      {"empty", "", true, "Parse XML buffer failed: rc=13 | "},
      {"truncated", good.substr(0, good.size() / 2), true, "Parse XML buffer failed: rc="},
      {"cut before the last byte", good.substr(0, good.size() - 1), true, "Parse XML buffer failed: rc="},
      {"not XML", "just some words, no markup", true, "Parse XML buffer failed: rc="},
      {"root only", "<!-- nothing --><m/>", true, "No features found from the XML content"},
      {"binary", std::string("\x01\x02<\xff\x00\x7f>", 7), true, "Parse XML buffer failed: rc="},
      {"plain XML, not enciphered", good, false, "Parse XML buffer failed: rc="},
      {"no feature for this platform",
       "<m><p platform=\"2\"><f name=\"CORE\"><x name=\"l.so\" id=\"1\"/></f></p></m>", true,
       "No features found from the XML content"},
      {"feature without name", "<m><p><f><x name=\"l.so\" id=\"1\"/></f></p></m>", true,
       "product platform 0, can not find feature name"},
      {"module without id", "<m><p><f name=\"CORE\"><x name=\"l.so\"/></f></p></m>", true,
       "Invalid feature attributes"},
      {"module without name", "<m><p><f name=\"CORE\"><x id=\"1\"/></f></p></m>", true, "Invalid feature attributes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from empty maps and a cleared log.
    Reset(0, false);
    if (c.encipher)
      WriteMapping(c.plain);
    else
      std::ofstream(FeatureMgr::FeatureCfg, std::ios::binary) << c.plain;
    EXPECT_FALSE(mgr()->LoadFeatureSetMappingFile());
    EXPECT_TRUE(Logged(c.line)) << LastLogged();
  }
  Reset(0, false);
  // With no file at all, the open fails inside the decipher step and both failures are logged.
  fs::remove(FeatureMgr::FeatureCfg);
  EXPECT_FALSE(mgr()->LoadFeatureSetMappingFile());
  EXPECT_TRUE(Logged("Open input file feature_set_mapping.cfg failed"));
  EXPECT_TRUE(Logged("Decrypt file feature_set_mapping.cfg failed"));
}

TEST_F(FeatureMgrTest, ReadsPlatformsFeaturesAndModules) {
  WriteMapping(
      "<?xml version=\"1.0\"?>\n<Root>\n"
      " <Platform platform=\"0\">\n"
      "  <Feature name=\"CORE\"><Module name=\"libcore.so\" id=\"0x119000\" args=\"x=1\"/></Feature>\n"
      "  <Feature name=\"AM\"><Module name=\"libam.so\" id=\"47d000\"/>"
      "<Module name=\"libother.so\" id=\"0x119000\" args=\"y=2\"/></Feature>\n"
      " </Platform>\n"
      " <Platform platform=\"1\"><Feature name=\"AM\"><Module name=\"libp1.so\" id=\"0x500400\"/></Feature></Platform>\n"
      " <Platform><Feature name=\"TEST\"><Module name=\"libtest.so\" id=\"0x600400\"/></Feature></Platform>\n"
      "</Root>\n");
  ASSERT_TRUE(mgr()->LoadFeatureSetMappingFile());
  EXPECT_TRUE(Logged("Decrypt file feature_set_mapping.cfg successfully, xmlBufferLen="));

  std::vector<ZORBModuleInfo_t> list;
  ASSERT_TRUE(mgr()->GetModuleInfoList(list));
  ASSERT_EQ(list.size(), 3u);  // platform 1 is not read; 0x119000 is held once
  EXPECT_EQ(list[0].moduleID, 0x119000u);
  EXPECT_EQ(list[0].libraryPath, kLib + "libcore.so");  // the first listing holds
  EXPECT_EQ(list[0].arguments, "x=1");
  EXPECT_EQ(list[1].moduleID, 0x47d000u);
  EXPECT_EQ(list[1].arguments, "");
  EXPECT_EQ(list[2].moduleID, 0x600400u);  // second platform-0 element merged

  ZORBModuleInfo_t none;
  // Platform 1's module was never read.
  EXPECT_FALSE(mgr()->GetModuleInfoByModuleID(0x500400, none));

  std::vector<std::string> features;
  std::vector<uint32_t> ids;
  ASSERT_TRUE(mgr()->GetModuleIDByActiveFeatures(features, ids));
  // An empty feature list comes back holding CORE and TEST.
  EXPECT_EQ(features, (std::vector<std::string>{"CORE", "TEST"}));
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x119000, 0x600400}));
  // AM adds 0x47d000 and again 0x119000, kept once; NOPE is skipped; CORE and TEST add the rest,
  // and all are sorted.
  EXPECT_EQ(Active({"AM", "NOPE"}), (std::vector<uint32_t>{0x119000, 0x47d000, 0x600400}));

  // Dump names every feature and module.
  log_.Clear();
  mgr()->Dump();
  // Three features: CORE, AM and TEST.
  EXPECT_TRUE(Logged(">>> DumpFeatureSetMap(), m_featureSetMap.size()=3 | "));
  EXPECT_TRUE(Logged("  Feature AM contains modules: | "));
  // IDs are printed as eight hex digits, so 0x47d000 shows as 0x0047d000; an empty argument list
  // prints as nothing.
  EXPECT_TRUE(Logged("  Module ID=0x0047d000, Name=" + kLib + "libam.so, Args= | "));
}

TEST_F(FeatureMgrTest, ModuleNamesOutsideTheLibraryDirectoryAreRefused) {
  WriteMapping(
      "<m><p><f name=\"CORE\">"
      "<x name=\"../../tmp/evil.so\" id=\"0x100\"/><x name=\"/tmp/evil.so\" id=\"0x200\"/>"
      "<x name=\"..\" id=\"0x300\"/><x name=\"\" id=\"0x400\"/>"
      "<x name=\"libgood.so\" id=\"0x500\"/></f></p></m>");
  ASSERT_TRUE(mgr()->LoadFeatureSetMappingFile());
  std::vector<ZORBModuleInfo_t> list;
  ASSERT_TRUE(mgr()->GetModuleInfoList(list));
  // Only libgood.so survives: the relative climb, the absolute path, ".." and the empty name are
  // all refused.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].libraryPath, kLib + "libgood.so");
  EXPECT_EQ(Active({}), (std::vector<uint32_t>{0x500}));
  for (const char* name : {"../../tmp/evil.so", "/tmp/evil.so", ".."})
    EXPECT_TRUE(Logged(std::string("Invalid module name \"") + name + "\" of feature CORE refused")) << name;
}

TEST_F(FeatureMgrTest, SettingsFileThatIsNoRegularFileIsNotRead) {
  ASSERT_EQ(mkfifo("fifo.ini", 0600), 0);
  // Would block for ever before it returned.
  EXPECT_TRUE(mgr()->ParseArgumentFile("fifo.ini"));
  // A character device is refused the same way, instead of being read without end.
  EXPECT_TRUE(mgr()->ParseArgumentFile("/dev/zero"));
}

TEST_F(FeatureMgrTest, CovertModuleIDTable) {
  const struct {
    const char* text;
    uint32_t id;
    bool fails;
  } cases[] = {
      {"0x47d000", 0x47d000, false}, {"47d000", 0x47d000, false},  {"47d000x", 0x47d000, true},
      {"zz", 0, true},               {"0x1ffffffff", 0xffffffff, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log_.Clear();
    EXPECT_EQ(mgr()->CovertModuleID(c.text), c.id);
    // The trailing " | " keeps the failure line for "47d000x" from matching the needle for
    // "47d000".
    EXPECT_EQ(Logged(std::string("Covert plugin ID failed: moduleIDString=") + c.text + " | "), c.fails);
  }
}

TEST_F(FeatureMgrTest, ArgumentsFromSettingsLinesAndHooks) {
  const std::string mapping =
      "<m><p platform=\"1\"><f name=\"CORE\">"
      "<x name=\"libzorb_woxa_rtscan.so\" id=\"0x319000\" args=\"a=1\"/>"
      "<x name=\"libzorb_bmadapter.so\" id=\"0x564000\"/>"
      "<x name=\"libplain.so\" id=\"0x24b000\"/>"
      "</f></p></m>";
  // Platform 1 with the hook switch on, where the hook arguments apply.
  Reset(1, true);
  WriteMapping(mapping);
  ASSERT_TRUE(mgr()->LoadFeatureSetMappingFile());
  // rtscan had a=1, so its hook argument follows a comma; bmadapter had none, so the hook argument
  // is all of it; libplain.so is in no hook row.
  EXPECT_EQ(Info(0x319000).arguments, "a=1,rtscan_hook_enable=0");
  EXPECT_EQ(Info(0x564000).arguments, "bm_hook_enable=1");
  EXPECT_EQ(Info(0x24b000).arguments, "");

  // Reset cleared the maps, so this reload without the hook switch keeps only the mapping's args.
  Reset(1, false);
  ASSERT_TRUE(mgr()->LoadFeatureSetMappingFile());
  EXPECT_EQ(Info(0x319000).arguments, "a=1");

  // main names no module path; "=orphan" has an empty path; the blank line and the line without =
  // are malformed.
  std::ofstream("wox_am.ini") << "main=debug=7\n"
                              << kLib << "libplain.so=k=v\n"
                              << kLib << "libplain.so=k2=v2\n"
                              << kLib << "libplain.so=\n"
                              << "=orphan\n"
                              << "\n"
                              << "no equals sign\n";
  log_.Clear();
  EXPECT_TRUE(mgr()->ParseArgumentFile("wox_am.ini"));
  // Both libplain.so lines append in file order; its line with nothing after = is skipped.
  EXPECT_EQ(Info(0x24b000).arguments, "k=v,k2=v2");
  EXPECT_EQ(Info(0x319000).arguments, "a=1");
  EXPECT_TRUE(Logged("Parse argument line failed: \"" + kLib + "libplain.so=\""));
  EXPECT_TRUE(Logged("Parse argument line failed: \"\""));
  EXPECT_TRUE(Logged("Parse argument line failed: \"no equals sign\""));
  // "=orphan" has text after =, so it passes the format check and then matches no module.
  EXPECT_FALSE(Logged("Parse argument line failed: \"=orphan\""));
  // A missing settings file still returns true.
  EXPECT_TRUE(mgr()->ParseArgumentFile("missing.ini"));
}

// The daemon's start-up order: the mapping (with the built-in hook
// arguments), then the settings file's module lines; the module manager then
// asks for the modules of the active features.
TEST_F(FeatureMgrTest, ModuleListCombinesMappingSettingsLinesAndHooksInOrder) {
  Reset(1, true);
  // A capital 0X prefix parses too. The trailing space after 564000 is logged, but 0x564000 is
  // kept; likewise 0x600400junk gives 0x600400. The second platform-1 element merges with the
  // first.
  WriteMapping(
      "<m>"
      "<p platform=\"1\">"
      "<f name=\"CORE\">"
      "<x name=\"libzorb_woxa_rtscan.so\" id=\"0x319000\" args=\"a=1\"/>"
      "<x name=\"libzorb_nhadapter.so\" id=\"0X1A2B3C\"/>"
      "</f>"
      "<f name=\"AM\">"
      "<x name=\"libam.so\" id=\"47D000\"/>"
      "<x name=\"libzorb_bmadapter.so\" id=\"564000 \" args=\"m=1\"/>"
      "</f>"
      "<f name=\"IM\"><x name=\"libim.so\" id=\"0x700000\" args=\"im=1\"/></f>"
      "</p>"
      "<p platform=\"2\"><f name=\"AM\"><x name=\"libother.so\" id=\"0x800000\"/></f></p>"
      "<p platform=\"1\"><f name=\"TEST\"><x name=\"libtest.so\" id=\"0x600400junk\"/></f></p>"
      "</m>");
  ASSERT_TRUE(mgr()->LoadFeatureSetMappingFile());
  EXPECT_TRUE(Logged("Covert plugin ID failed: moduleIDString=564000  | "));
  EXPECT_TRUE(Logged("Covert plugin ID failed: moduleIDString=0x600400junk | "));

  const std::string longArgs = "k=" + std::string(1100, 'v');
  const std::string longNoEquals(1500, 'n');
  const std::string binaryNoEquals("\x01\xff\xfe binary", 10);
  // The name holds a NUL byte: libam.so must not take n=1 from it, since its expected args are
  // only x=1,y=2.
  const std::string nulInName = kLib + std::string("libam.so\0x=evil", 15) + "=n=1";
  // Settings lines append after the mapping and hook arguments, so rtscan ends with
  // a=1,rtscan_hook_enable=0,b=2.
  std::ofstream("wox_am.ini", std::ios::binary)
      << "main=debug=7\n"
      << kLib << "libzorb_woxa_rtscan.so=b=2\n"
      << kLib << "libam.so=x=1\n"
      << kLib << "libam.so=y=2\n"
      << kLib << "libzorb_bmadapter.so=z=3\n"
      << "libtest.so=bare=1\n"  // a file name alone is no module path
      << kLib << "libim.so=im2=1\n"
      << kLib << "libtest.so=" << longArgs << "\n"
      << longNoEquals << "\n"
      << binaryNoEquals << "\n"
      << nulInName << "\n"
      << kLib << "libzorb_nhadapter.so=hi=\xc3\xa9\x7f\n"
      << "\n";
  log_.Clear();
  ASSERT_TRUE(mgr()->ParseArgumentFile("wox_am.ini"));

  const struct {
    uint32_t id;
    const char* library;
    std::string arguments;
  } want[] = {
      {0x1a2b3c, "libzorb_nhadapter.so", "nh_hook_enable=-1,hi=\xc3\xa9\x7f"},
      {0x319000, "libzorb_woxa_rtscan.so", "a=1,rtscan_hook_enable=0,b=2"},
      {0x47d000, "libam.so", "x=1,y=2"},
      {0x564000, "libzorb_bmadapter.so", "m=1,bm_hook_enable=1,z=3"},
      {0x600400, "libtest.so", longArgs},
  };
  std::vector<std::string> features{"AM"};
  std::vector<uint32_t> ids;
  ASSERT_TRUE(mgr()->GetModuleIDByActiveFeatures(features, ids));
  ASSERT_EQ(ids.size(), std::size(want)) << "IM is not active, platform 2 is not read";
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(want[i].library);
    EXPECT_EQ(ids[i], want[i].id);
    const ZORBModuleInfo_t info = Info(ids[i]);
    EXPECT_EQ(info.libraryPath, kLib + want[i].library);
    EXPECT_EQ(info.arguments, want[i].arguments);
  }
  // The inactive module still took its line; it is only left out of the list.
  EXPECT_EQ(Info(0x700000).arguments, "im=1,im2=1");

  // Long and binary lines without = are logged whole and skipped.
  EXPECT_TRUE(Logged("Parse argument line failed: \"" + longNoEquals + "\""));
  EXPECT_TRUE(Logged("Parse argument line failed: \"" + binaryNoEquals + "\""));
  EXPECT_TRUE(Logged("Parse argument line failed: \"\""));
  EXPECT_TRUE(Logged("pluginName=" + kLib + "libtest.so, pluginArgs=" + longArgs + " | "))
      << "a long line is one line, not split into pieces";
}

TEST_F(FeatureMgrTest, ShippedMappingDeciphersToItsSource) {
  // ZORB_FEATURE_MAPPING_SOURCE is the plain text and ZORB_FEATURE_MAPPING_FILE its enciphered
  // form; they must agree byte for byte.
  const std::string source = ReadFile(ZORB_FEATURE_MAPPING_SOURCE);
  ASSERT_FALSE(source.empty());
  char* buffer = nullptr;
  int length = 0;
  ASSERT_TRUE(ContentMgr::GetInstance()->DecryptFileToBuffer(ZORB_FEATURE_MAPPING_FILE, buffer, length));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), source);
  free(buffer);

  const struct {
    uint32_t id;
    const char* library;
  } modules[] = {
      {0x119000, "libzorb_event_dispatcher.so"}, {0x132000, "libzorb_cmd_handler.so"},
      {0x232000, "libzorb_full_scan.so"},        {0x24b000, "libzorb_exception.so"},
      {0x319000, "libzorb_woxa_rtscan.so"},      {0x419000, "libzorb_metainv.so"},
      {0x44b000, "libzorb_plevo.so"},            {0x47d000, "libzorb_scanctrl.so"},
      {0x500400, "libzorb_amscan.so"},
  };
  // Both platforms must map each listed ID to its library.
  for (uint32_t platform : {0u, 1u}) {
    SCOPED_TRACE(platform);
    Reset(platform, false);
    // The shipped file is copied to where the load looks, over any earlier copy.
    fs::copy_file(ZORB_FEATURE_MAPPING_FILE, FeatureMgr::FeatureCfg, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(mgr()->LoadFeatureSetMappingFile());
    for (const auto& m : modules) EXPECT_EQ(Info(m.id).libraryPath, kLib + m.library);
    // Whatever CORE lists must be one of this system's modules.
    for (uint32_t id : Active({})) {
      bool known = false;
      for (const auto& m : modules) known = known || m.id == id;
      EXPECT_TRUE(known) << std::hex << id;
    }
  }
}

}  // namespace
