// Parts of the scan control module tested on their own: list splitting,
// exclusions, the MIME matcher, the data-type table, arguments, the Wardlyn
// list loader and the version text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "log_capture.h"
#include "scanctrl_datatype.h"
#include "scanctrl_exclude.h"
#include "scanctrl_internal.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "zorb_feedback_metadata.h"

namespace {

std::vector<std::string> Split(const char* text, bool blank) {
  std::vector<std::string> out;
  const char** array = am_config_strsplit(text, blank);
  if (array == nullptr) return out;
  for (const char** p = array; *p; ++p) out.push_back(*p);
  g_free(array);
  return out;
}

using Items = std::vector<std::string>;

TEST(ScanctrlListSplit, CommaRules) {
  struct Case {
    const char* text;
    bool blank;
    Items want;
  } cases[] = {
      {"exe,com", false, {"exe", "com"}},
      {"exe,,com", false, {"exe", "com"}},
      {"a,,,b", false, {"a,b"}},
      {"a,", false, {"a"}},
      {"a,", true, {"a", ""}},
      {"a,,", true, {"a", ""}},
      {"", false, {}},
      {"", true, {}},
      {",a", false, {"a"}},
      {",a", true, {"", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text, c.blank), c.want) << c.text << " blank=" << c.blank;
  EXPECT_TRUE(Split(nullptr, true).empty());
}

// An entry of any length a path can have is held; one above the entry
// bound is dropped alone, with a line naming it, and never takes the other
// entries of its list with it.
TEST(ScanctrlListSplit, LongEntriesNeverDropTheList) {
  const std::string long_entry = "/t/" + std::string(1100, 'l') + "/*";
  const std::string deep_entry = "/t/" + std::string(6000, 'd');
  const std::string huge_entry = "/h" + std::string(64 * 1024, 'h');
  struct Case {
    std::string text;
    Items want;
    std::string dropped;  // the line naming a dropped entry begins so
  } cases[] = {
      {"/t/excl/*," + long_entry + ",/t/excl2/*", {"/t/excl/*", long_entry, "/t/excl2/*"}, ""},
      {deep_entry + ",exe", {deep_entry, "exe"}, ""},
      {long_entry, {long_entry}, ""},
      {"/t/excl/*," + huge_entry + ",/t/excl2/*", {"/t/excl/*", "/t/excl2/*"}, "list entry 2 dropped: 65538 characters"},
      // A literal comma stays inside the dropped entry.
      {huge_entry + ",,,x,exe", {"exe"}, "list entry 1 dropped: 65540 characters"},
      {huge_entry, {}, "list entry 1 dropped: 65538 characters"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(Split(c.text.c_str(), false), c.want) << c.text.substr(0, 40);
    const std::vector<std::string> lines = log.Matching("list entry ");
    if (!c.dropped.empty()) {
      ASSERT_EQ(lines.size(), 1u) << c.text.substr(0, 40);
      EXPECT_NE(lines[0].find(c.dropped), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("(begins \"/hhhh"), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

// A profile info built from list texts.
struct Profile {
  explicit Profile(void (*fill)(zorb_am_config*), uint32_t match_flags = 0) {
    zorb_am_config* c = zorb_event_new_am_config();
    fill(c);
    c->engine_option = static_cast<int32_t>(match_flags);
    info = am_config_info_new(c);
  }
  ~Profile() { am_config_info_delete(info); }
  _scanctrl_am_config_info* info;
};

int Decide(const _scanctrl_am_config_info* info, const char* path, uint16_t scan_type = 0,
           uint16_t profile = 2, uint8_t location = 0) {
  ExcludeTarget t;
  t.path = path;
  t.scan_type = scan_type;
  t.profile_type = profile;
  t.location_kind = location;
  return scanctrl_exclude_decide(&t, info);
}

TEST(ScanctrlExclusions, OutcomeCodes) {
  Profile p([](zorb_am_config* c) {
    c->scan_dir_list = strdup("/opt/app,/srv/data/");
    c->exception_dir_list = strdup("/opt/app/skip,/opt/app/tmp*");
    c->exception_file_list = strdup("/opt/app/secret.bin,*.log");
    c->extlist_ProcessExclude = strdup("EXE");
    c->extlist_ProcessBlock = strdup("scr");
    c->extlist_Process = strdup("txt,doc,exe,scr,log,bin");
  });
  struct Case {
    const char* path;
    int want;
  } cases[] = {
      {"/opt/app/x.txt", 0},
      {"/opt/application/x.txt", 6},  // prefix must end at a separator
      {"/opt/app", 6},                // the directory itself is not inside it
      {"/srv/data/y.doc", 0},
      {"/etc/passwd", 6},
      {"/opt/app/v.exe", 5},          // excluded extension, compared without case
      {"/opt/app/s.SCR", 9},          // blocked
      {"/opt/app/tmp1/a.txt", 6},     // wildcard directory
      {"/opt/app/w.log", 7},          // wildcard file name
      {"/opt/app/secret.bin", 7},     // exact file
      {"/opt/app/skip/a.txt", 6},     // exact directory prefix
      {"/opt/app/a.pdf", 5},          // not an extension to scan
      {"/opt/app/a.b/c", 5},          // no extension after the last separator
      {"/opt/app/a.txt:stream.exe", 5},  // no streams under '/': the extension is "exe"
  };
  for (const Case& c : cases) EXPECT_EQ(Decide(p.info, c.path), c.want) << c.path;
  // A real-time request scanned by a manual profile ignores the scan list.
  EXPECT_EQ(Decide(p.info, "/etc/x.txt", 1, 2), 0);
  EXPECT_EQ(Decide(p.info, "/etc/x.txt", 1, 1), 6);
  EXPECT_EQ(Decide(nullptr, "/opt/app/x.txt"), 0);
}

// Every list of a profile keeps its short entries beside an entry over
// 1,023 characters, and exclusions hold for files at paths over 1,024 and
// over 4,096 bytes, PATH_MAX, as for any other.
TEST(ScanctrlExclusions, HoldForEntriesAndPathsOfAnyLength) {
  static const std::string long_entry = "/t/" + std::string(1100, 'e');
  // Components of 200 characters, as a deep tree has them.
  auto deep = [](const std::string& top, size_t at_least) {
    std::string path = top;
    while (path.size() < at_least) path += "/" + std::string(200, 'd');
    return path;
  };
  static const std::string deep_exact = deep("/t/exact", 4200);
  Profile p([](zorb_am_config* c) {
    c->exception_dir_list = strdup(("/t/excl/*," + long_entry + ",/t/excl2/*,/t/prefix").c_str());
    c->exception_file_list = strdup(("*.skip," + long_entry + "," + deep_exact + "/f.com").c_str());
    c->extlist_ProcessExclude = strdup(("exe," + std::string(1100, 'x') + ",scr").c_str());
    c->extlist_Process = strdup(("com," + std::string(1100, 'y') + ",txt,exe,scr,skip").c_str());
  });
  struct Case {
    std::string path;
    int want;
  } cases[] = {
      {"/t/excl/a.com", 6},
      {"/t/excl2/a.com", 6},
      {"/t/prefix/a.com", 6},
      {"/t/other/a.txt", 0},
      {"/t/other/a.skip", 7},
      {"/t/other/a.exe", 5},
      {"/t/other/a.scr", 5},
      {"/t/other/a.doc", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(Decide(p.info, c.path.c_str()), c.want) << c.path;
  for (size_t length : {size_t{1039}, size_t{1100}, size_t{4200}, size_t{6000}}) {
    const struct {
      std::string path;
      int want;
    } long_cases[] = {
        {deep("/t/excl", length) + "/a.com", 6},
        {deep("/t/excl2", length) + "/a.com", 6},
        {deep("/t/prefix", length) + "/a.com", 6},
        {deep("/t/other", length) + "/a.skip", 7},
        {deep("/t/other", length) + "/a.exe", 5},
        {deep("/t/other", length) + "/a.com", 0},
        {deep("/t/other", length) + "/a.doc", 5},
    };
    for (const auto& c : long_cases) {
      ASSERT_GT(c.path.size(), length);
      EXPECT_EQ(Decide(p.info, c.path.c_str()), c.want) << c.path.size() << " bytes: " << c.path.substr(0, 12);
    }
  }
  EXPECT_EQ(Decide(p.info, (deep_exact + "/f.com").c_str()), 7) << "an exact file entry over 4,096 bytes";
  EXPECT_EQ(Decide(p.info, (deep_exact + "/g.com").c_str()), 0);
}

TEST(ScanctrlExclusions, ExtensionWildcardsAndSplit) {
  Profile plain([](zorb_am_config* c) { c->extlist_ProcessExclude = strdup("ex?"); });
  Profile wild([](zorb_am_config* c) { c->extlist_ProcessExclude = strdup("ex?"); }, 0x2);
  EXPECT_EQ(Decide(plain.info, "/x/v.exe"), 0);
  EXPECT_EQ(Decide(wild.info, "/x/v.exe"), 5);
  EXPECT_EQ(Decide(wild.info, "/x/v.EXE"), 0) << "wildcard entries keep their case";
  ExcludeTarget t;
  t.path = "/x.exe";
  Profile none([](zorb_am_config*) {});
  EXPECT_EQ(scanctrl_exclude_decide(&t, none.info), 0);
  EXPECT_EQ(t.extension, "exe");
  t.path = "/tmp/a.b/c";
  scanctrl_exclude_decide(&t, none.info);
  EXPECT_EQ(t.extension, "");
  int32_t sep = -1, dot = -1, colon = -1;
  scanctrl_get_fname_offset("/a/b.c", &sep, &dot, &colon);
  EXPECT_EQ(sep, 3);
  EXPECT_EQ(dot, 5);
  EXPECT_EQ(colon, -1);
}

// A ':' in a directory name is part of that name: directory exclusions hold
// under such directories, as the direct parent and above a '*' segment, and
// the file's extension is read as for any other path. A stream name is
// looked for only in the last component of a path not beginning with '/'.
TEST(ScanctrlExclusions, ColonInADirectoryNameIsPartOfThatName) {
  Profile p([](zorb_am_config* c) {
    c->exception_dir_list = strdup("/t/w:3/*,/t/*/deep/*");
    c->extlist_ProcessExclude = strdup("exe");
    c->extlist_Process = strdup("com,txt");
  });
  struct Case {
    const char* path;
    int want;
    const char* extension;
  } cases[] = {
      {"/t/w:3/a.com", 6, "com"},            // excluded parent holding ':'
      {"/t/t:2/deep/a.com", 6, "com"},       // ':' above an excluded '*' segment
      {"/t/w:3/sub/a.com", 6, "com"},        // deeper under the excluded parent
      {"/t/w:4/a.com", 0, "com"},            // the neighbours are scanned
      {"/t/t:2/a.com", 0, "com"},
      {"/t/t:2/shallow/a.com", 0, "com"},
      {"/t/a:b/v.exe", 5, "exe"},            // excluded extension under a ':' directory
      {"/t/a:b/v.doc", 5, "doc"},            // not an extension to scan
      {"/t/a:b/v", 5, ""},
      {"/t/a.b:c/v", 5, ""},                 // a dot in a directory is no extension
      {"/t/v.txt:s.exe", 5, "exe"},          // no streams under '/'
      {"C:\\t\\a:b\\v.exe", 5, "exe"},     // ':' in a directory is no stream elsewhere either
      {"C:\\t\\a:b\\v.com", 0, "com"},
      {"C:\\t\\a.txt:s.exe", 0, "txt"},      // a stream in the last component skips the extension tests
      {"C:v.exe", 5, "exe"},                 // a drive letter, not a stream
  };
  for (const Case& c : cases) {
    ExcludeTarget t;
    t.path = c.path;
    t.profile_type = 2;
    EXPECT_EQ(scanctrl_exclude_decide(&t, p.info), c.want) << c.path;
    EXPECT_EQ(t.extension, c.extension) << c.path;
  }
}

// An extension entry names the same files with or without its leading dot
// and in any case, in every list and in wildcard form too: the on-demand
// walk selects files by the same reading (zorb_ext_list.h).
TEST(ScanctrlExclusions, DottedAndBareEntriesNameTheSameFiles) {
  Profile dotted([](zorb_am_config* c) {
    c->extlist_ProcessExclude = strdup(".LOG");
    c->extlist_ProcessBlock = strdup(".scr");
    c->extlist_Process = strdup(".com,sh,.log,.scr");
  });
  Profile bare([](zorb_am_config* c) {
    c->extlist_ProcessExclude = strdup("log");
    c->extlist_ProcessBlock = strdup("SCR");
    c->extlist_Process = strdup("com,.SH,log,scr");
  });
  Profile wild([](zorb_am_config* c) { c->extlist_Process = strdup(".c?m"); }, 0x2);
  struct Case {
    const char* path;
    int want;
  } cases[] = {
      {"/x/a.com", 0}, {"/x/a.COM", 0}, {"/x/e.SH", 0}, {"/x/e.sh", 0}, {"/x/r.Log", 5},
      {"/x/s.scr", 9}, {"/x/d.doc", 5}, {"/x/com", 5},  {"/x/.sh", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(dotted.info, c.path), c.want) << "dotted " << c.path;
    EXPECT_EQ(Decide(bare.info, c.path), c.want) << "bare " << c.path;
  }
  EXPECT_EQ(Decide(wild.info, "/x/a.com"), 0);
  EXPECT_EQ(Decide(wild.info, "/x/a.doc"), 5);
}

TEST(ScanctrlMime, WildcardTable) {
  const char* list[] = {"application/x-*", "text/plain", nullptr};
  struct Case {
    const char* mime;
    int want;
  } cases[] = {{"application/x-tar", 1}, {"text/plain", 1}, {"text/html", 0}, {"application/pdf", 0}};
  for (const Case& c : cases) EXPECT_EQ(scanctrl_mime_type_matching(c.mime, list), c.want) << c.mime;
  EXPECT_EQ(scanctrl_mime_type_matching("text/plain", nullptr), 0);
  EXPECT_EQ(scanctrl_mime_type_matching(nullptr, list), 0);
}

class ScanctrlDataTypes : public ::testing::Test {
 protected:
  void TearDown() override { ResetDataTypeTable(); }
  void Write(const std::string& text) { std::ofstream(scratch_.file("dt.ini")) << text; }
  std::string Path() const { return scratch_.file("dt.ini").string(); }
  ScratchDir scratch_{"scanctrl_dt_"};
};

TEST_F(ScanctrlDataTypes, BuiltInTable) {
  ResetDataTypeTable();
  EXPECT_EQ(DataTypeRowCount(), 221u);
  const DataTypeRow* row = FindDataTypeRow(4045, 2);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->extensions, ";xlsx;xltx;xlsm;xltm;xlam;xlsb;");
  EXPECT_STREQ(FindDataTypeRow(4045, 9)->mime, "application/octet-stream");
  EXPECT_STREQ(FindDataTypeRow(28, 7)->mime, "text/plain");
  EXPECT_EQ(FindDataTypeRow(99999, 0), nullptr);
}

TEST_F(ScanctrlDataTypes, FileReplacesAndAppends) {
  Write("4045\t1\tbefore/section\t;a;\t;a;\n"
        "[DataTypeTable]\r\n"
        "\n"
        "4045\t1\tx/y\t;DOCX;\t;docx;\r\n"
        "7000\t-1\tapp/new\t;NEW;\t;new;\n"
        "[TolviObjectTypeTable]\n"
        "6015\t-1\tignored/x\t;x;\t;x;\n");
  InitDataTypeTable(Path().c_str());
  EXPECT_EQ(DataTypeRowCount(), 222u);
  const DataTypeRow* row = FindDataTypeRow(4045, 1);
  EXPECT_STREQ(row->mime, "x/y");
  EXPECT_STREQ(row->extensions, ";docx;");
  EXPECT_STREQ(row->accepted_extensions, ";docx;");
  const DataTypeRow* added = FindDataTypeRow(7000, 3);
  ASSERT_NE(added, nullptr);
  EXPECT_STREQ(added->extensions, ";new;");
  EXPECT_EQ(added->accepted_extensions, nullptr);
  EXPECT_STREQ(FindDataTypeRow(6015, -1)->mime, "application/pdf");
  const std::string dump = scratch_.file("dump").string();
  DumpDataTypeTable(dump.c_str());
  const std::string text = ReadFile(dump);
  EXPECT_EQ(text.rfind("[DataTypeTable]\r\n", 0), 0u);
  EXPECT_NE(text.find("7000\t-1\tapp/new\t;new;\t\r\n"), std::string::npos);
}

// The extensions each row accepts follow the table loaded, and the built-in
// table's again once it is reset.
TEST_F(ScanctrlDataTypes, AcceptedExtensionsFollowTheTable) {
  const auto pairs = [](const char* ext) {
    std::vector<std::pair<int32_t, int32_t>> out;
    if (const std::vector<DataTypePair>* rows = RowsAcceptingExtension(ext))
      for (const DataTypePair& p : *rows) out.emplace_back(p.type, p.subtype);
    return out;
  };
  using Pairs = std::vector<std::pair<int32_t, int32_t>>;
  ResetDataTypeTable();
  EXPECT_EQ(pairs("exe"), (Pairs{{7, -1}}));
  EXPECT_EQ(pairs("com"), (Pairs{{5, -1}, {-1, 11}, {7, -1}}));
  EXPECT_TRUE(pairs("zzz").empty());
  EXPECT_TRUE(pairs("*").empty());
  Write("[DataTypeTable]\n"
        "7\t-1\tapplication/octet-stream\t*\t;zzz;\n"
        "7000\t-1\tapp/new\t;zzz;\t;zzz;\n");
  InitDataTypeTable(Path().c_str());
  EXPECT_TRUE(pairs("exe").empty());
  // Rows appended from the file accept nothing.
  EXPECT_EQ(pairs("zzz"), (Pairs{{7, -1}}));
  ResetDataTypeTable();
  EXPECT_EQ(pairs("exe"), (Pairs{{7, -1}}));
  EXPECT_TRUE(pairs("zzz").empty());
}

// A reload that keeps the old copy for a scan still inside it inits the new
// copy in the same library: the scan, back later, still reads the table it
// had, whichever table the new copy loads; the last copy's destroy frees both.
TEST_F(ScanctrlDataTypes, TableOfAKeptCopyOutlivesTheNextInit) {
  Write("[DataTypeTable]\n7000\t-1\tapp/old\t;old;\t;old;\n7\t-1\tapplication/x-old\t*\t;old;\n");
  InitDataTypeTable(Path().c_str());
  const DataTypeRow* held = FindDataTypeRow(7000, 1);
  const std::vector<DataTypePair>* accepting = RowsAcceptingExtension("old");
  ASSERT_NE(held, nullptr);
  ASSERT_NE(accepting, nullptr);
  for (const char* next : {"new.ini", "missing.ini", "new.ini"}) {
    std::ofstream(scratch_.file("new.ini")) << "[DataTypeTable]\n7000\t-1\tapp/new\t;new;\t;new;\n";
    InitDataTypeTable(scratch_.file(next).string().c_str());
    EXPECT_STREQ(held->mime, "app/old") << next;
    EXPECT_STREQ(held->extensions, ";old;") << next;
    ASSERT_EQ(accepting->size(), 1u) << next;
    EXPECT_EQ((*accepting)[0].type, 7) << next;
  }
  EXPECT_STREQ(FindDataTypeRow(7000, 1)->mime, "app/new");
  EXPECT_EQ(RowsAcceptingExtension("old"), nullptr);
}

// The next copy's load of "./dt.ini" may wait on the file (a pipe here, a
// slow disk in the field): meanwhile the table in force serves whole, rows
// and count of one table, and the new one serves once read.
TEST_F(ScanctrlDataTypes, ALoadThatWaitsOnItsFileLeavesTheTableInForceServing) {
  Write("[DataTypeTable]\n7000\t-1\tapp/old\t;old;\t;old;\n7\t-1\tapplication/x-old\t*\t;old;\n");
  InitDataTypeTable(Path().c_str());
  const std::string pipe = scratch_.file("pipe.ini").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::thread load([&] { InitDataTypeTable(pipe.c_str()); });
  // The load holds the pipe open for reading once a writer can open it.
  int writer = -1;
  ASSERT_TRUE(WaitUntil([&] { return (writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
  const DataTypeRow* row = FindDataTypeRow(7000, 1);
  const unsigned long count = DataTypeRowCount();
  const std::vector<DataTypePair>* accepting = RowsAcceptingExtension("old");
  const std::string text = "[DataTypeTable]\n7001\t-1\tapp/new\t;new;\t;new;\n7002\t-1\tapp/more\t;more;\t;more;\n";
  EXPECT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(writer);
  load.join();
  ASSERT_NE(row, nullptr) << "the table in force was set aside while the next one loaded";
  EXPECT_STREQ(row->mime, "app/old");
  EXPECT_EQ(count, 222u);
  ASSERT_NE(accepting, nullptr);
  EXPECT_EQ((*accepting)[0].type, 7);
  EXPECT_EQ(FindDataTypeRow(7000, 1), nullptr);
  EXPECT_EQ(RowsAcceptingExtension("old"), nullptr);
  EXPECT_STREQ(FindDataTypeRow(7002, 1)->mime, "app/more");
  EXPECT_EQ(DataTypeRowCount(), 223u);
}

TEST_F(ScanctrlDataTypes, ShortLineStopsLoading) {
  Write("[datatypetable]\n6015\t-1\tfirst/x\t;a;\t;a;\n6005\t-1\tfour/fields\t;b;\n6008\t-1\tlater/x\t;c;\t;c;\n");
  InitDataTypeTable(Path().c_str());
  EXPECT_STREQ(FindDataTypeRow(6015, -1)->mime, "first/x");
  EXPECT_STREQ(FindDataTypeRow(6005, -1)->mime, "image/gif");
  EXPECT_STREQ(FindDataTypeRow(6008, -1)->mime, "application/rtf");
  InitDataTypeTable(scratch_.file("missing.ini").string().c_str());
  EXPECT_EQ(DataTypeRowCount(), 221u);
}

TEST(ScanctrlArguments, Table) {
  struct Case {
    std::string args;
    int32_t max_objs;
    int32_t ipresolve;
  } cases[] = {
      {"max_objs=3", 3, 0},
      {"max_objs=0", 8, 0},
      {"max_objs=9", 8, 0},
      {"nubra_ipresolve_mode=2,max_objs=1", 1, 2},
      {"nubra_ipresolve_mode=5", 8, 0},
      {"unknown=1,max_objs=2", 2, 0},
      {"audit_performance=1,lonely,max_objs=3", 8, 0},  // parsing stops at an item without "="
      {std::string(500, 'x') + "=1,max_objs=3", 8, 0},  // the item past 511 characters is cut
      {std::string(490, 'x') + "=1,max_objs=3", 3, 0},
  };
  for (const Case& c : cases) {
    sctrl_apply_options(c.args.c_str());
    EXPECT_EQ(sctrl_max_objs, c.max_objs) << c.args.substr(0, 40);
    EXPECT_EQ(sctrl_nubra_ipresolve_mode, c.ipresolve) << c.args.substr(0, 40);
  }
  sctrl_apply_options(nullptr);
  EXPECT_EQ(sctrl_max_objs, 8);
  EXPECT_EQ(sctrl_virus_info_count, 2147483647);
}

TEST(ScanctrlEngineVersion, MinorScaling) {
  struct Case {
    uint32_t minor;
    const char* want;
  } cases[] = {{5, "9.500.1019"}, {95, "9.950.1019"}, {100, "9.100.1019"}, {0, "9.000.1019"}, {1234, "9.1234.1019"}};
  for (const Case& c : cases) {
    char text[64];
    am_engine_version_text(9, c.minor, 1019, text, sizeof text);
    EXPECT_STREQ(text, c.want);
  }
}

void PutBe(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

TEST(ScanctrlWardlyn, ShortFileAndHugeCount) {
  ScratchDir scratch("scanctrl_wl_");
  VSCTYPE h = 0;
  ASSERT_EQ(VSInit(0, "ZRB", 0, &h), 0);
  EXPECT_EQ(load_duzizi_vezozoz_list(h, scratch.file("none.dat").c_str(), 1), 0);
  std::string one;
  PutBe(one, 2);  // count 2, one complete entry
  std::string entry(64, '\0');
  entry[3] = 0x11;
  entry[11] = 2;
  for (int i = 0; i < 20; ++i) entry[24 + i] = static_cast<char>(i + 1);
  memcpy(&entry[44], "Bad_Thing", 9);
  one += entry;
  std::ofstream(scratch.file("cdf.dat"), std::ios::binary) << one;
  EXPECT_EQ(load_duzizi_vezozoz_list(h, scratch.file("cdf.dat").c_str(), 1), 0);
  std::string huge;
  PutBe(huge, 0xffffffffu);  // 12 + 48 x count would wrap in 32 bits
  std::ofstream(scratch.file("udf.dat"), std::ios::binary) << huge << entry;
  EXPECT_EQ(load_duzizi_vezozoz_list(h, scratch.file("udf.dat").c_str(), 2), -1);
  std::string cut("\x00\x00", 2);
  std::ofstream(scratch.file("cut.dat"), std::ios::binary) << cut;
  EXPECT_LT(load_duzizi_vezozoz_list(h, scratch.file("cut.dat").c_str(), 2), 0);
  VSQuit(h);
}

}  // namespace

namespace {

TEST(ScanctrlSuspicious, NotSupportedHere) {
  zorb_scan_result result{};
  EXPECT_EQ(sctrl_process_suspicious_event(&result), 0);
  EXPECT_EQ(sctrl_process_suspicious_event(nullptr), -1);
  EXPECT_EQ(sctrl_convert_scan_result_to_feedback_metadata(nullptr), nullptr);
  zorb_feedback_metadata* metadata = sctrl_convert_scan_result_to_feedback_metadata(&result);
  ASSERT_NE(metadata, nullptr);
  zorb_event_free_feedback_metadata(metadata);
}

TEST(ScanctrlMaxScanSize, SetterAnswersThePrevious) {
  sctrl_set_max_file_scan_size(0);
  EXPECT_EQ(sctrl_set_max_file_scan_size(64), 0u);
  EXPECT_EQ(sctrl_get_max_file_scan_size(), 64u);
  EXPECT_EQ(sctrl_set_max_file_scan_size(0), 64u);
}

// A profile's archive limit that the engine refuses leaves the engine's
// default in force, never what the handle held from before; 0 is handed on
// as it is (the engine reads it as no limit).
TEST(ScanctrlEngineLimits, ARefusedValueLeavesTheDefault) {
  struct Case {
    const char* what;
    int32_t zorb_am_config::*field;
    int (*set)(VSCTYPE, int);
    int (*get)(VSCTYPE, int*);
    int32_t profile;
    int want;
  } cases[] = {
      {"size -1 MiB", &zorb_am_config::extract_file_size, VSSetExtractFileSizeLimit, VSGetExtractFileSizeLimit,
       -1048576, 2147483647},
      {"size 0", &zorb_am_config::extract_file_size, VSSetExtractFileSizeLimit, VSGetExtractFileSizeLimit, 0, 0},
      {"size 1 MiB", &zorb_am_config::extract_file_size, VSSetExtractFileSizeLimit, VSGetExtractFileSizeLimit,
       1048576, 1048576},
      {"count -5", &zorb_am_config::extract_file_count, VSSetExtractFileCountLimit, VSGetExtractFileCountLimit, -5,
       0},
      {"ratio -5", &zorb_am_config::extract_file_ratio, VSSetExtractFileRatioLimit, VSGetExtractFileRatioLimit, -5,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p([](zorb_am_config*) {});
    p.info->am_config->*c.field = c.profile;
    scanctrl_am_engine_t engine{};
    ASSERT_EQ(VSInit(0, "ZRB", 0, &engine.handle), 0);
    engine.info = p.info;
    // What an earlier profile left on the handle.
    ASSERT_EQ(c.set(engine.handle, 1), 0);
    am_engine_set_config(p.info, &engine);
    int value = -2;
    ASSERT_EQ(c.get(engine.handle, &value), 0);
    EXPECT_EQ(value, c.want);
    VSQuit(engine.handle);
  }
}

}  // namespace
