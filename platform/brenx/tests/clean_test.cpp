// What a clean answers: 0 only for bytes that hold no detection under the
// judgement the scan used (families, lists, cloud, extraction and limits);
// anything it cannot find again, cannot cut safely or leaves detected is
// VS_RC_FAILED with the file as it was. Archives are made and read back by
// Python's tarfile and zipfile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

#include "brenx_test_util.h"
#include "file_text.h"
#include "scratch_dir.h"

using namespace brenx_test;

namespace {

// Cutting the signature out of "REG" + sig + "ROW-ME" joins "REGROW-ME" again.
const std::string kRegrow = "REGREGROW-MEROW-ME";

// Bytes the engine types as gzip, the test file in them.
std::string Gzip() { return std::string("\x1f\x8b\x08\x00", 4) + Eicar(); }

// A self-extracting script: ZIP readers find the archive behind it by its
// end record.
const std::string kScriptStub = "#!/bin/sh\nexec unzip -o \"$0\"\nexit 0\n";

// Python's view of an archive: "NAME=HEX" lines, or "unreadable".
std::string Members(const std::filesystem::path& archive) {
  std::string cmd = std::string("/usr/bin/python3 ") + BRENX_TEST_DIR + "/read_archive.py '" + archive.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "unreadable";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? out : "unreadable";
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

std::string HexLine(const std::string& name, const std::string& data) {
  static const char* digits = "0123456789abcdef";
  std::string out = name + "=";
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class CleanTest : public ::testing::Test {
 public:
  void SetUp() override {
    WritePattern(dir_.path(), "brx$vpn.", 100100, DefaultTypes(),
                 {"Eicar_test_file 0 3 clean " + Hex(Eicar()), "Not_cleanable 1 0 - " + Hex("NOCLEAN-MARKER-42"),
                  "Regrows 1 0 clean " + Hex("REGROW-ME")});
    WritePattern(dir_.path(), "nubra$oth.", 100100, DefaultTypes(),
                 {"Cloud_only 1 0 cloud " + Hex("CLOUD-CHECK-ME"), "Cloud_clean 1 0 clean,cloud " + Hex("CLOUD-CUT-ME")});
    Cloud::fail = 0;
  }
  std::filesystem::path Archive(const std::string& name, const std::string& entries) {
    auto p = dir_.path() / "made" / name;
    std::filesystem::create_directories(p.parent_path());
    MakeArchive(p, entries);
    return p;
  }
  // A tar holding a gzip stream (the engine never opens gzip) with the
  // test file inside, and an innocent member.
  std::filesystem::path GzipMemberTar() {
    auto g = dir_.path() / "z.gz";
    WriteFile(g, Gzip());
    return Archive("g.tar", "z.gz=@" + g.string() + " b.txt=text:keep");
  }
  // A stored ZIP of members behind stub, as a file of its own.
  std::filesystem::path StubbedZip(const std::string& stub, const std::string& members) {
    auto p = dir_.path() / "made" / "sfx.sh";
    WriteFile(p, stub + ReadFile(Archive("sfx.zip", "zip " + members)));
    return p;
  }
  ScratchDir dir_{"zorb_brenx_clean."};
};

// How the engine judges: what the scan of the same file would use.
struct Judgement {
  bool extract = false;
  int layers = 20;
  int size_limit = 2147483647;
  bool list = false;  // a list entry for the file's own digest
  int cloud = -1;     // the cloud's verdict byte; -1: no cloud handle; 2: the query fails
};

struct Row {
  const char* why;
  std::function<std::string(CleanTest*)> bytes;
  Judgement j;
  int rc;
  std::string after;        // plain files: the bytes after a clean that succeeded
  std::set<std::string> kept;  // archives: members (NAME=HEX) that must survive
};

// Cleans bytes already written at file: by its path, or (by_fd) through a
// nameless copy of them in dir; answers the clean's code and the bytes
// after it, the descriptor's written back to file.
void CleanOnce(VSCTYPE h, const std::filesystem::path& dir, const std::filesystem::path& file,
               const std::string& before, bool by_fd, int* rc, std::string* after) {
  if (!by_fd) {
    *rc = VSCleanVirus(h, file.c_str(), 0, 0, 0);
    *after = ReadFile(file);
    return;
  }
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
  *rc = VSCleanVirusFD(h, fd);
  after->resize(before.size() + 4096);
  const ssize_t n = pread(fd, after->data(), after->size(), 0);
  close(fd);
  ASSERT_GE(n, 0);
  after->resize(static_cast<size_t>(n));
  WriteFile(file, *after);
}

void Configure(VSCTYPE h, const Judgement& j, const std::string& data, VS_NUBRA_HANDLE* cloud) {
  ASSERT_EQ(VSSetExtractArchiveFlag(h, j.extract ? 1 : 0), 0);
  ASSERT_EQ(VSSetDecompressLayer(h, j.layers), 0);
  ASSERT_EQ(VSSetExtractFileSizeLimit(h, j.size_limit), 0);
  if (j.list) {
    std::string block = ListBlock(VS_SOURCE_UDF, data, "UDF_RULE");
    ASSERT_EQ(VSLoadWardlynList(h, static_cast<uint32_t>(block.size()), block.data()), 0);
    ASSERT_EQ(VSSetConfig(h, VSCFG_WARDLYN_FLAG, 1), 0);
  }
  if (j.cloud >= 0) {
    Cloud::verdict = j.cloud == 2 ? 1 : j.cloud;
    Cloud::fail = j.cloud == 2;
    ASSERT_EQ(VSSetConfigEx(h, VSCFG_NUBRA_HANDLE, cloud, 0), 0);
  }
}

TEST_F(CleanTest, EveryWayACleanEndsGivesItsTrueAnswer) {
  auto tar = [](const char* entries) {
    return [entries](CleanTest* t) { return ReadFile(t->Archive("a.tar", entries)); };
  };
  auto zip = [](const char* entries) {
    return [entries](CleanTest* t) { return ReadFile(t->Archive("a.zip", std::string("zip ") + entries)); };
  };
  auto plain = [](std::string data) { return [data](CleanTest*) { return data; }; };
  auto gzip_member = [](CleanTest* t) { return ReadFile(t->GzipMemberTar()); };
  auto made = [](const char* name, const char* kind, const char* entries) {
    return [=](CleanTest* t) { return ReadFile(t->Archive(name, std::string(kind) + " " + entries)); };
  };
  auto stubbed = [](std::string stub, const char* entries) {
    return [=](CleanTest* t) { return ReadFile(t->StubbedZip(stub, entries)); };
  };
  auto stubbed_member = [](CleanTest* t) {
    auto sfx = t->StubbedZip(kScriptStub, "e.com=eicar inner.txt=text:inner-keep");
    return ReadFile(t->Archive("s.tar", "sfx.sh=@" + sfx.string() + " b.txt=text:keep"));
  };
  // A stub longer than the head the data type is read from: typed as text.
  std::string long_stub = kScriptStub;
  while (long_stub.size() < 5000) long_stub += "# the archive follows this script\n";
  auto nested = [](CleanTest* t) {
    auto inner = t->Archive("in.zip", "zip e.com=eicar inner.txt=text:inner-keep");
    return ReadFile(t->Archive("n.tar", "in.zip=@" + inner.string() + " n.txt=text:outer-keep"));
  };
  const std::set<std::string> innocents = {HexLine("one.txt", "first"), HexLine("two.txt", "second")};
  const char* members = "one.txt=text:first e.com=eicar two.txt=text:second";
  const Judgement ext{true}, cloud_yes{false, 20, 2147483647, false, 1};
  Judgement over_limit = ext;
  over_limit.size_limit = 10;
  Judgement one_layer = ext;
  one_layer.layers = 1;
  Judgement list = {};
  list.list = true;
  Judgement cloud_no = cloud_yes, cloud_down = cloud_yes, cloud_ext = cloud_yes;
  cloud_no.cloud = 0;
  cloud_down.cloud = 2;
  cloud_ext.extract = true;
  const Row rows[] = {
      {"plain file", plain("head" + Eicar() + "tail"), {}, 0, "headtail", {}},
      {"signature that may not be cut", plain("x NOCLEAN-MARKER-42 x"), {}, VS_RC_FAILED, "", {}},
      {"nothing found again", plain("nothing"), {}, VS_RC_FAILED, "", {}},
      {"cut that joins the signature again", plain(kRegrow), {}, VS_RC_FAILED, "", {}},
      {"stored tar, extraction off", tar(members), {}, VS_RC_FAILED, "", {}},
      {"stored zip, extraction off", zip(members), {}, VS_RC_FAILED, "", {}},
      {"nested archive, extraction off", nested, {}, VS_RC_FAILED, "", {}},
      {"gzip, never opened", plain(Gzip()), {}, VS_RC_FAILED, "", {}},
      {"stored tar, extraction on", tar(members), ext, 0, "", innocents},
      {"stored zip, extraction on", zip(members), ext, 0, "", innocents},
      {"nested archive, extraction on", nested, ext, 0, "", {HexLine("n.txt", "outer-keep")}},
      {"nested archive past the layer limit", nested, one_layer, VS_RC_FAILED, "", {}},
      {"member over the size limit", tar(members), over_limit, VS_RC_FAILED, "", {}},
      {"member that may not be cut", tar("a.txt=text:NOCLEAN-MARKER-42 b.txt=text:keep"), ext, VS_RC_FAILED, "", {}},
      {"member whose cut joins the signature again", tar("a.txt=text:REGREGROW-MEROW-ME b.txt=text:keep"), ext,
       VS_RC_FAILED, "", {}},
      {"gzip member", gzip_member, ext, VS_RC_FAILED, "", {}},
      {"list-only detection", plain("harmless looking content"), list, VS_RC_FAILED, "", {}},
      {"cloud-confirmed, cleanable", plain("a CLOUD-CUT-ME b"), cloud_yes, 0, "a  b", {}},
      {"cloud-confirmed, not cleanable", plain("a CLOUD-CHECK-ME b"), cloud_yes, VS_RC_FAILED, "", {}},
      {"cloud clears it", plain("a CLOUD-CUT-ME b"), cloud_no, VS_RC_FAILED, "", {}},
      {"cloud query fails", plain("a CLOUD-CUT-ME b"), cloud_down, VS_RC_FAILED, "", {}},
      {"cloud-confirmed member", tar("c.txt=text:CLOUD-CUT-ME one.txt=text:first"), cloud_ext, 0, "",
       {HexLine("one.txt", "first")}},
      // Only plain content is cut: containers the engine does not open fail,
      // found however their readers find them.
      {"binary content of no known type", plain(std::string("\x01\x00\x02", 3) + Eicar()), {}, VS_RC_FAILED, "", {}},
      {"zip behind a script stub, extraction off", stubbed(kScriptStub, members), {}, VS_RC_FAILED, "", {}},
      {"zip behind a script stub, extraction on", stubbed(kScriptStub, members), ext, VS_RC_FAILED, "", {}},
      {"zip behind a script longer than the type head", stubbed(long_stub, members), ext, VS_RC_FAILED, "", {}},
      {"tar without the ustar magic, extraction off", made("v7.tar", "v7", members), {}, VS_RC_FAILED, "", {}},
      {"tar without the ustar magic, extraction on", made("v7.tar", "v7", members), ext, 0, "", innocents},
      {"ar archive of text members, extraction off", made("t.a", "ar", members), {}, VS_RC_FAILED, "", {}},
      {"ar archive of text members, extraction on", made("t.a", "ar", members), ext, VS_RC_FAILED, "", {}},
      {"tar holding a zip behind a script stub", stubbed_member, ext, VS_RC_FAILED, "", {}},
  };
  VS_NUBRA_HANDLE nh{48, 0, 0, Cloud::Query, Cloud::Free, Cloud::Lcrc, nullptr};
  const auto copies = dir_.dir("copies");
  for (const auto& row : rows) {
    const std::string before = row.bytes(this);
    for (bool by_fd : {false, true}) {
      SCOPED_TRACE(std::string(row.why) + (by_fd ? ", through a descriptor" : ", by path"));
      Recorder rec;
      Engine e(dir_.path(), &rec);
      ASSERT_EQ(VSReadVirusPattern(e.h(), 0, "nubra$oth.", nullptr), 0);
      Configure(e.h(), row.j, before, &nh);
      const auto file = dir_.path() / "target";
      WriteFile(file, before);
      int rc = -1;
      std::string after;
      ASSERT_NO_FATAL_FAILURE(CleanOnce(e.h(), copies, file, before, by_fd, &rc, &after));
      EXPECT_EQ(rc, row.rc);
      if (row.rc != 0) {
        EXPECT_EQ(after, before) << "a failed clean leaves the file as it was";
        continue;
      }
      EXPECT_NE(after, before);
      if (!row.after.empty()) {
        EXPECT_EQ(after, row.after);
      }
      // The answer 0 holds: the same judgement finds nothing in the result.
      rec.seen.clear();
      Cloud::fail = 0;
      ASSERT_EQ(e.ScanPath(file.string(), &rec), 0);
      EXPECT_TRUE(rec.Detections().empty());
      for (const auto& s : rec.seen) EXPECT_GE(s.status, 0) << s.path;
      if (!row.kept.empty()) {
        // Every member is still there (the infected one cleaned), the
        // innocent ones byte for byte.
        WriteFile(dir_.path() / "before", before);
        const std::set<std::string> now = Lines(Members(file));
        EXPECT_EQ(now.size(), Lines(Members(dir_.path() / "before")).size());
        for (const auto& m : row.kept) EXPECT_EQ(now.count(m), 1u) << "lost or changed: " << m;
      }
    }
  }
}

// With extraction on, a clean rewrites the members it cleans and keeps every
// byte no member holds (a second archive behind the first, what follows an
// archive, a ZIP's comment), or fails with the file as it was: bytes the
// listing does not cover are never dropped for an answer 0.
TEST_F(CleanTest, MemberByMemberCleanKeepsEveryByteOutsideTheMembers) {
  const char* members = "one.txt=text:first e.com=eicar two.txt=text:second";
  const std::set<std::string> innocents = {HexLine("one.txt", "first"), HexLine("two.txt", "second")};
  const std::string tar = ReadFile(Archive("a.tar", members));
  const std::string zip = ReadFile(Archive("a.zip", std::string("zip ") + members));
  const std::string second = ReadFile(Archive("second.tar", "three.txt=text:third-keep"));
  const std::string infected_second = ReadFile(Archive("bad.tar", "x.com=eicar"));
  const std::string text = "text that follows the archive\n";
  // A 65,000-byte archive comment: the end record's last field and the bytes after it.
  std::string comment;
  while (comment.size() < 65000) comment += "an archive comment line ";
  comment.resize(65000);
  std::string commented = zip;
  commented[commented.size() - 2] = static_cast<char>(65000 & 0xff);
  commented[commented.size() - 1] = static_cast<char>(65000 >> 8);
  commented += comment;
  // Two directory records for the infected member's local record: no
  // rewrite can keep the bytes of the record no entry names any more.
  std::string shared = zip;
  const size_t second_record = shared.find("PK\x01\x02", shared.find("PK\x01\x02") + 4);
  const size_t third_record = shared.find("PK\x01\x02", second_record + 4);
  ASSERT_NE(third_record, std::string::npos);
  memcpy(&shared[third_record + 42], &shared[second_record + 42], 4);
  struct Case {
    const char* why;
    std::string data;
    int rc;
    std::string kept_tail;  // rc 0: the bytes the cleaned file still ends with
  } cases[] = {
      {"zip whose entries share a local record", shared, VS_RC_FAILED, ""},
      {"two concatenated tars", tar + second, 0, second},
      {"tar followed by text", tar + text, 0, text},
      {"zip followed by text", zip + text, 0, text},
      {"zip with a 65,000-byte comment", commented, 0, comment},
      {"tar followed by the test file", tar + Eicar(), VS_RC_FAILED, ""},
      {"zip followed by the test file", zip + Eicar(), VS_RC_FAILED, ""},
      {"two tars, the test file in both", tar + infected_second, VS_RC_FAILED, ""},
  };
  const auto copies = dir_.dir("copies");
  for (const auto& c : cases) {
    for (bool by_fd : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (by_fd ? ", through a descriptor" : ", by path"));
      Engine e(dir_.path(), nullptr);
      ASSERT_EQ(VSSetExtractArchiveFlag(e.h(), 1), 0);
      const auto file = dir_.path() / "target";
      WriteFile(file, c.data);
      int rc = -1;
      std::string after;
      ASSERT_NO_FATAL_FAILURE(CleanOnce(e.h(), copies, file, c.data, by_fd, &rc, &after));
      EXPECT_EQ(rc, c.rc);
      if (c.rc != 0) {
        EXPECT_TRUE(after == c.data) << "a failed clean leaves the file as it was";
        continue;
      }
      EXPECT_TRUE(after.size() >= c.kept_tail.size() &&
                  after.compare(after.size() - c.kept_tail.size(), std::string::npos, c.kept_tail) == 0)
          << "the bytes after the members were dropped";
      const std::set<std::string> now = Lines(Members(file));
      for (const auto& m : innocents) EXPECT_EQ(now.count(m), 1u) << "lost or changed: " << m;
      Recorder rec;
      Engine scan(dir_.path(), &rec);
      ASSERT_EQ(VSSetExtractArchiveFlag(scan.h(), 1), 0);
      ASSERT_EQ(scan.ScanPath(file.string(), &rec), 0);
      EXPECT_TRUE(rec.Detections().empty());
      for (const auto& s : rec.seen) EXPECT_GE(s.status, 0) << s.path;
    }
  }
}

// A clean judges the file under the name its scan gave it: the extension
// tables choose by that name, through a descriptor as by path.
TEST_F(CleanTest, CleanJudgesUnderTheScansName) {
  Engine e(dir_.path(), nullptr);
  ASSERT_EQ(VSSetProcessAllFileFlag(e.h(), 0), 0);
  ASSERT_EQ(VSAddProcessExtName(e.h(), "com"), 0);
  const std::string data = "head" + Eicar() + "tail";
  const auto copies = dir_.dir("copies");
  for (const char* name : {"picked.com", "passed-over.txt"}) {
    const bool picked = std::string(name).ends_with(".com");
    SCOPED_TRACE(name);
    const auto file = dir_.path() / name;
    WriteFile(file, data);
    Recorder rec;
    Engine scan(dir_.path(), &rec);
    ASSERT_EQ(VSSetProcessAllFileFlag(scan.h(), 0), 0);
    ASSERT_EQ(VSAddProcessExtName(scan.h(), "com"), 0);
    ASSERT_EQ(scan.ScanPath(file.string(), &rec), 0);
    ASSERT_EQ(rec.Detections().size(), picked ? 1u : 0u);
    const int want = picked ? 0 : VS_RC_FAILED;  // nothing found under that name: nothing cleaned
    EXPECT_EQ(VSCleanVirus(e.h(), file.c_str(), 0, 0, 0), want);
    const int fd = open(copies.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(VSCleanVirusFDAs(e.h(), fd, file.c_str()), want);
    close(fd);
  }
}

// The clean the callback asks for during the scan: a member is cut only when
// the cut leaves it clean and is no container of its own; otherwise the
// action fails (time 2 status -1) and nothing is handed back.
TEST_F(CleanTest, CleanAskedDuringTheScanIsCheckedToo) {
  struct Case {
    const char* why;
    std::function<std::filesystem::path()> make;
    bool extract;
    std::string member;  // the detected object
    int status;          // at time 2
  } cases[] = {
      {"member", [&] { return Archive("s.tar", "e.com=eicar b.txt=text:keep"); }, true, "/e.com", 0},
      {"member whose cut joins the signature again",
       [&] { return Archive("s.tar", "r.txt=text:" + kRegrow + " b.txt=text:keep"); }, true, "/r.txt", VS_RC_FAILED},
      {"gzip member", [&] { return GzipMemberTar(); }, true, "/z.gz", VS_RC_FAILED},
      {"member that is a zip behind a script stub",
       [&] {
         auto sfx = StubbedZip(kScriptStub, "e.com=eicar inner.txt=text:inner-keep");
         return Archive("s.tar", "sfx.sh=@" + sfx.string() + " b.txt=text:keep");
       },
       true, "/sfx.sh", VS_RC_FAILED},
      {"the tar itself, extraction off", [&] { return Archive("s.tar", "e.com=eicar b.txt=text:keep"); }, false, "",
       VS_RC_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto p = c.make();
    Recorder rec;
    rec.ask_action = VS_ACTION_CLEAN;
    Engine e(dir_.path(), &rec);
    ASSERT_EQ(VSSetExtractArchiveFlag(e.h(), c.extract ? 1 : 0), 0);
    FilePlugin plug(p.string());
    ASSERT_EQ(ScanThroughPlugin(e.h(), &plug, &rec), 0);
    const Seen* done = rec.Find(plug.path + c.member, VS_TIME_ACTION1_DONE);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, c.status);
    if (c.status != 0) {
      EXPECT_TRUE(plug.replaced.empty()) << "nothing is handed back";
      continue;
    }
    WriteFile(dir_.path() / "out.tar", plug.replaced);
    EXPECT_EQ(Lines(Members(dir_.path() / "out.tar")).count(HexLine("b.txt", "keep")), 1u);
  }
}

// The clean the callback asks for during the scan rewrites the archive the
// same way: what follows the members comes back with it.
TEST_F(CleanTest, CleanAskedDuringTheScanKeepsTheBytesAfterTheMembers) {
  const std::string text = "text that follows the archive\n";
  for (const char* kind : {"tar", "zip"}) {
    SCOPED_TRACE(kind);
    const auto made = Archive(std::string("s.") + kind, std::string(kind) + " e.com=eicar b.txt=text:keep");
    const auto p = dir_.path() / (std::string("after.") + kind);
    WriteFile(p, ReadFile(made) + text);
    Recorder rec;
    rec.ask_action = VS_ACTION_CLEAN;
    Engine e(dir_.path(), &rec);
    ASSERT_EQ(VSSetExtractArchiveFlag(e.h(), 1), 0);
    FilePlugin plug(p.string());
    ASSERT_EQ(ScanThroughPlugin(e.h(), &plug, &rec), 0);
    const Seen* done = rec.Find(plug.path + "/e.com", VS_TIME_ACTION1_DONE);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, 0);
    ASSERT_GT(plug.replaced.size(), text.size());
    EXPECT_EQ(plug.replaced.substr(plug.replaced.size() - text.size()), text);
    WriteFile(dir_.path() / "out", plug.replaced);
    EXPECT_EQ(Lines(Members(dir_.path() / "out")).count(HexLine("b.txt", "keep")), 1u);
  }
}

}  // namespace
