// Scanning files, archives and plug-ins through the real engine with real
// pattern files; archives are made by Python's tarfile and zipfile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "brenx_test_util.h"
#include "file_text.h"
#include "scratch_dir.h"
#include "zorb_file_replace.h"

using namespace brenx_test;

namespace {

// Signatures whose second half is the bytes that follow a member: a ZIP's
// next local header, a tar's next header (the next member's name).
std::string StraddleZip() { return std::string("STRADDLE-PK\x03\x04", 13); }
std::string StraddleTar() { return "STRADDLE-TAIL.txt"; }

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePattern(dir_.path(), "brx$vpn.", 100100, DefaultTypes(),
                 {"Eicar_test_file 0 3 clean " + Hex(Eicar()), "Not_cleanable 1 0 - " + Hex("NOCLEAN-MARKER-42"),
                  "Straddle_zip 0 3 clean " + Hex(StraddleZip()), "Straddle_tar 0 3 clean " + Hex(StraddleTar())});
  }
  std::string File(const std::string& name, const std::string& data) {
    auto p = dir_.file(name);
    WriteFile(p, data);
    return p.string();
  }
  ScratchDir dir_{"zorb_brenx."};
};

TEST_F(ScanTest, TestStringIsFoundAtAnyOffset) {
  // Offsets around the engine's read chunk (256 KiB) and Hyperscan's stream.
  for (size_t off : {0ul, 1ul, 4095ul, 262144ul - 10, 262144ul - 68, 262144ul, 1000000ul}) {
    Recorder rec;
    Engine e(dir_.path(), &rec);
    std::string f = File("f", std::string(off, 'x') + Eicar() + "tail");
    ASSERT_EQ(e.ScanPath(f, &rec), 0);
    auto d = rec.Detections();
    ASSERT_EQ(d.size(), 1u) << off;
    EXPECT_EQ(d[0].names, std::vector<std::string>{"Eicar_test_file"});
    EXPECT_EQ(d[0].sources, std::vector<int>{VS_SOURCE_PATTERN});
    EXPECT_EQ(d[0].level, 3);
  }
  Recorder rec;
  Engine e(dir_.path(), &rec);
  ASSERT_EQ(e.ScanPath(File("clean", Eicar().substr(0, 60)), &rec), 0);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].status, 0);
}

TEST_F(ScanTest, ArchivesAreOpenedMemberByMember) {
  auto p = dir_.path();
  MakeArchive(p / "s.zip", "a/e.com=eicar ok.txt=text:fine");
  MakeArchive(p / "d.zip", "zipd e.com=eicar@5000 big=zeros:100000");
  MakeArchive(p / "t.tar", "x/e.bin=eicar@7 y.txt=text:hello");
  MakeArchive(p / "zt.tar", "inner.zip=@" + (p / "d.zip").string() + " z=text:z");
  struct Case {
    const char* file;
    std::string detected;
    int layer;
  } cases[] = {
      {"s.zip", "s.zip/a/e.com", 1},
      {"d.zip", "d.zip/e.com", 1},
      {"t.tar", "t.tar/x/e.bin", 1},
      {"zt.tar", "zt.tar/inner.zip/e.com", 2},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Engine e(p, &rec);
    ASSERT_EQ(e.ScanPath((p / c.file).string(), &rec), 0);
    auto d = rec.Detections();
    ASSERT_EQ(d.size(), 1u) << c.file;
    EXPECT_EQ(d[0].path, (p / c.detected).string()) << c.file;
    EXPECT_EQ(d[0].layer, c.layer);
    // The archive itself is reported last, at layer 0 and clean.
    EXPECT_EQ(rec.seen.back().layer, 0);
    EXPECT_EQ(rec.seen.back().status, 0);
  }
}

TEST_F(ScanTest, DecompressLayerLimitIsRespected) {
  auto p = dir_.path();
  MakeArchive(p / "d.zip", "e.com=eicar");
  MakeArchive(p / "deflated.zip", "zipd e.com=eicar");
  MakeArchive(p / "zt.tar", "inner.zip=@" + (p / "d.zip").string());
  MakeArchive(p / "zdt.tar", "inner.zip=@" + (p / "deflated.zip").string());
  for (int layers : {1, 2}) {
    Recorder rec;
    Engine e(p, &rec);
    ASSERT_EQ(VSSetDecompressLayer(e.h(), layers), 0);
    ASSERT_EQ(e.ScanPath((p / "zdt.tar").string(), &rec), 0);
    if (layers == 1) {
      EXPECT_TRUE(rec.Detections().empty());
      const Seen* inner = rec.Find((p / "zdt.tar").string() + "/inner.zip");
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->status, VS_RC_LAYER_LIMIT);
    } else {
      EXPECT_EQ(rec.Detections().size(), 1u);
    }
    // A zip past the limit is not opened, yet its own bytes are scanned as
    // any object's: the stored test file in them is found.
    rec.seen.clear();
    ASSERT_EQ(e.ScanPath((p / "zt.tar").string(), &rec), 0);
    ASSERT_EQ(rec.Detections().size(), 1u);
    EXPECT_EQ(rec.Detections()[0].path,
              (p / "zt.tar").string() + (layers == 1 ? "/inner.zip" : "/inner.zip/e.com"));
  }
  Recorder rec;
  Engine e(p, &rec);
  EXPECT_EQ(VSSetDecompressLayer(e.h(), 0), VS_RC_OUT_OF_RANGE);
  EXPECT_EQ(VSSetDecompressLayer(e.h(), 21), VS_RC_OUT_OF_RANGE);
  ASSERT_EQ(VSSetExtractArchiveFlag(e.h(), 0), 0);
  ASSERT_EQ(e.ScanPath((p / "d.zip").string(), &rec), 0);  // stored as is: the raw bytes are scanned
  ASSERT_EQ(rec.seen.size(), 1u);
}

// With extraction on, the archive's own bytes are scanned as they are with it
// off, and the members besides: the test file after an archive, in a second
// archive behind the first or in an archive that cannot be listed is found
// either way, as an object of its own beside any detected member.
TEST_F(ScanTest, ExtractionScansTheArchivesOwnBytesToo) {
  auto p = dir_.path();
  MakeArchive(p / "t.tar", "a.txt=text:alpha b.txt=text:bravo");
  MakeArchive(p / "v7.tar", "v7 a.txt=text:alpha b.txt=text:bravo");
  MakeArchive(p / "s.zip", "zip a.txt=text:alpha b.txt=text:bravo");
  MakeArchive(p / "d.zip", "zipd a.txt=text:alpha b.txt=text:bravo");
  MakeArchive(p / "e.tar", "e.com=eicar b.txt=text:bravo");
  MakeArchive(p / "e.zip", "zip e.com=eicar b.txt=text:bravo");
  MakeArchive(p / "second.tar", "c.txt=text:charlie x.com=eicar");
  // A member holds the signature whole; another one ends with its first
  // half, and the bytes after that member hold the rest.
  WriteFile(p / "whole_zip", "x " + StraddleZip() + " x");
  WriteFile(p / "half", std::string(512 - 9, 'y') + "STRADDLE-");
  WriteFile(p / "whole_tar", "x " + StraddleTar() + " x");
  MakeArchive(p / "straddle.zip", "zip w.bin=@" + (p / "whole_zip").string() + " h.bin=@" + (p / "half").string() +
                                      " n.txt=text:next");
  MakeArchive(p / "straddle.tar", "w.bin=@" + (p / "whole_tar").string() + " h.bin=@" + (p / "half").string() +
                                      " TAIL.txt=text:next");
  // A member that holds the signature whole and also ends with its first
  // half: the copy across its own end is the archive's, not the member's.
  WriteFile(p / "own_zip", "x " + StraddleZip() + std::string(512 - 9 - 2 - 13, 'y') + "STRADDLE-");
  WriteFile(p / "own_tar", "x " + StraddleTar() + std::string(512 - 9 - 2 - 17, 'y') + "STRADDLE-");
  MakeArchive(p / "straddle_own.zip", "zip h.bin=@" + (p / "own_zip").string() + " n.txt=text:next");
  MakeArchive(p / "straddle_own.tar", "h.bin=@" + (p / "own_tar").string() + " TAIL.txt=text:next");
  std::string text;
  while (text.size() < 76 * 1000) text += "a line of text that follows the archive\n";
  const std::string top = "", member = "/e.com";
  struct Case {
    const char* why;
    std::string data;
    std::set<std::string> on;  // detected objects with extraction on ("" the file itself)
  } cases[] = {
      {"ustar tar followed by the test file", ReadFile(p / "t.tar") + Eicar(), {top}},
      {"v7 tar followed by the test file", ReadFile(p / "v7.tar") + Eicar(), {top}},
      {"stored zip followed by the test file", ReadFile(p / "s.zip") + Eicar(), {top}},
      {"deflated zip followed by the test file", ReadFile(p / "d.zip") + Eicar(), {top}},
      {"tar holding the test file and followed by it", ReadFile(p / "e.tar") + Eicar(), {member, top}},
      {"zip holding the test file and followed by it", ReadFile(p / "e.zip") + Eicar(), {member, top}},
      {"two tars, the test file in the second", ReadFile(p / "t.tar") + ReadFile(p / "second.tar"), {top}},
      {"stored zip with its end record over 64 KiB from the end", ReadFile(p / "e.zip") + text, {top}},
      {"tar holding the test file, a copy past the search's first megabyte step",
       ReadFile(p / "e.tar") + std::string((1u << 20) + 4096, 'z') + Eicar(), {member, top}},
      {"zip cut short by 120 bytes", ReadFile(p / "e.zip").substr(0, ReadFile(p / "e.zip").size() - 120), {top}},
      {"zip: a copy across a member's end and the next header, another member holding one",
       ReadFile(p / "straddle.zip"), {"/w.bin", top}},
      {"tar: a copy across a member's end and the next header, another member holding one",
       ReadFile(p / "straddle.tar"), {"/w.bin", top}},
      {"zip: a copy across the end of a member that holds one itself", ReadFile(p / "straddle_own.zip"),
       {"/h.bin", top}},
      {"tar: a copy across the end of a member that holds one itself", ReadFile(p / "straddle_own.tar"),
       {"/h.bin", top}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string f = File("object", c.data);
    for (int extract : {0, 1}) {
      Recorder rec;
      Engine e(p, &rec);
      ASSERT_EQ(VSSetExtractArchiveFlag(e.h(), extract), 0);
      ASSERT_EQ(e.ScanPath(f, &rec), 0);
      std::set<std::string> found;
      for (const auto& d : rec.Detections()) found.insert(d.path.substr(f.size()));
      EXPECT_EQ(found, extract ? c.on : std::set<std::string>{top}) << "extraction " << extract;
      const Seen* own = rec.Find(f);
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(own->status, 1) << "extraction " << extract;
    }
  }
}

// The search outside the members reads the archive in steps of up to a
// megabyte; each step reads a match's reach past its end and the next one
// starts that far back, so a copy lying across any step's end is found
// whole. The copy is moved a few bytes at a time across the first step's
// end: every place must be found.
TEST_F(ScanTest, ACopyAcrossTheOutsideSearchsStepEndIsFound) {
  auto p = dir_.path();
  MakeArchive(p / "e.tar", "e.com=eicar b.txt=text:bravo");
  const std::string tar = ReadFile(p / "e.tar");
  const size_t step = 1u << 20;
  std::vector<size_t> missed;
  for (size_t at = step - 64; at <= step + 320; at += 4) {
    const std::string f = File("object", tar + std::string(at - tar.size(), 'z') + Eicar() + std::string(4096, 'z'));
    Recorder rec;
    Engine e(p, &rec);
    ASSERT_EQ(VSSetExtractArchiveFlag(e.h(), 1), 0);
    ASSERT_EQ(e.ScanPath(f, &rec), 0);
    std::set<std::string> found;
    for (const auto& d : rec.Detections()) found.insert(d.path.substr(f.size()));
    if (found != std::set<std::string>{"/e.com", ""}) missed.push_back(at);
  }
  EXPECT_TRUE(missed.empty()) << "copies at " << ::testing::PrintToString(missed) << " not found";
}

// Over a generated corpus the files with a detection are exactly those
// `grep -l -F -f` finds with the same literals.
TEST_F(ScanTest, CorpusAgreesWithGrep) {
  ScratchDir corpus("zorb_brenx_corpus.");
  std::mt19937 rnd(1212);
  std::vector<std::string> literals;
  for (int i = 0; i < 200; ++i) {
    std::string w = "sig";
    for (int k = 0; k < 6 + static_cast<int>(rnd() % 6); ++k) w += static_cast<char>('a' + rnd() % 26);
    literals.push_back(w);
  }
  std::vector<std::string> sigs;
  std::string lit_file;
  for (size_t i = 0; i < literals.size(); ++i) {
    sigs.push_back("Lit_" + std::to_string(i) + " 1 0 - " + Hex(literals[i]));
    lit_file += literals[i] + "\n";
  }
  WritePattern(corpus.path(), "brx$vpn.", 100200, DefaultTypes(), sigs);
  WriteFile(corpus.file("literals.txt"), lit_file);
  auto files = corpus.dir("files");
  for (int i = 0; i < 300; ++i) {
    std::string data;
    size_t n = 200 + rnd() % 20000;
    for (size_t k = 0; k < n; ++k) data += static_cast<char>(rnd() % 4 == 0 ? '\n' : 'a' + rnd() % 26);
    if (rnd() % 3 == 0) data.insert(rnd() % data.size(), literals[rnd() % literals.size()]);
    WriteFile(files / ("f" + std::to_string(i)), data);
  }
  Recorder rec;
  Engine e(corpus.path(), &rec);
  std::set<std::string> ours, theirs;
  for (const auto& ent : std::filesystem::directory_iterator(files)) {
    size_t before = rec.Detections().size();
    ASSERT_EQ(e.ScanPath(ent.path().string(), &rec), 0);
    if (rec.Detections().size() > before) ours.insert(ent.path().string());
  }
  std::string cmd = "grep -l -F -f '" + corpus.file("literals.txt").string() + "' -r '" + files.string() + "'";
  FILE* g = popen(cmd.c_str(), "r");
  ASSERT_NE(g, nullptr);
  char line[4096];
  while (fgets(line, sizeof line, g)) {
    std::string s(line);
    s.pop_back();
    theirs.insert(s);
  }
  pclose(g);
  EXPECT_GT(theirs.size(), 50u);
  EXPECT_EQ(ours, theirs);
}

TEST_F(ScanTest, CleaningCutsTheSignatureOrFails) {
  Engine e(dir_.path(), nullptr);
  std::string f = File("c", "head" + Eicar() + "tail");
  ASSERT_EQ(chmod(f.c_str(), 02754), 0);
  ASSERT_EQ(VSCleanVirus(e.h(), f.c_str(), 0, 0, 0), 0);
  EXPECT_EQ(ReadFile(f), "headtail");
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02754u) << "the mode, set-ID bit included, is kept";
  std::string g = File("n", "head NOCLEAN-MARKER-42 tail");
  EXPECT_EQ(VSCleanVirus(e.h(), g.c_str(), 0, 0, 0), VS_RC_FAILED);
  EXPECT_EQ(ReadFile(g), "head NOCLEAN-MARKER-42 tail");
  std::string both = File("b", Eicar() + " NOCLEAN-MARKER-42");
  EXPECT_EQ(VSCleanVirus(e.h(), both.c_str(), 0, 0, 0), VS_RC_FAILED);
  EXPECT_EQ(ReadFile(both), Eicar() + " NOCLEAN-MARKER-42");
  // Nothing found is nothing cleaned: the clean fails and the file stays.
  EXPECT_EQ(VSCleanVirus(e.h(), File("ok", "nothing").c_str(), 0, 0, 0), VS_RC_FAILED);
  EXPECT_EQ(VSCleanVirus(e.h(), (dir_.path() / "missing").c_str(), 0, 0, 0), VS_RC_FAILED);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name.rfind(".brenx.", 0), 0u) << "left beside the file: " << entry.path();
    EXPECT_FALSE(zorb_replace_temporary_of(name, nullptr)) << "left beside the file: " << entry.path();
  }
}

// The same through a descriptor of a file without a name, as a private
// copy is cleaned: rewritten in place and cut to its new length, or left as
// it was. Nothing gets a name in the directory meanwhile.
TEST_F(ScanTest, CleaningThroughADescriptorRewritesTheUnnamedFileInPlace) {
  Engine e(dir_.path(), nullptr);
  const auto copies = dir_.dir("copies");
  struct Case {
    std::string data;
    int rc;
    std::string after;
  } cases[] = {
      {"head" + Eicar() + "tail", 0, "headtail"},
      {"head NOCLEAN-MARKER-42 tail", VS_RC_FAILED, "head NOCLEAN-MARKER-42 tail"},
      {Eicar() + " NOCLEAN-MARKER-42", VS_RC_FAILED, Eicar() + " NOCLEAN-MARKER-42"},
      {"nothing", VS_RC_FAILED, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const int fd = open(copies.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, c.data.data(), c.data.size(), 0), static_cast<ssize_t>(c.data.size()));
    EXPECT_EQ(VSCleanVirusFD(e.h(), fd), c.rc);
    std::string after(c.data.size() + 8, '\0');
    const ssize_t n = pread(fd, after.data(), after.size(), 0);
    ASSERT_GE(n, 0);
    after.resize(static_cast<size_t>(n));
    EXPECT_EQ(after, c.after);
    close(fd);
    EXPECT_TRUE(std::filesystem::is_empty(copies));
  }
  EXPECT_EQ(VSCleanVirusFD(e.h(), -1), VS_RC_BAD_ARGUMENT);
  EXPECT_EQ(VSCleanVirusFD(0, 0), VS_RC_BAD_HANDLE);
}

// The member is cut from the archive and the archive is handed back through
// the plug-in's replace; Python reads the result.
TEST_F(ScanTest, CleanedMemberIsGoneFromTheRewrittenArchive) {
  auto p = dir_.path();
  MakeArchive(p / "in.zip", "zipd bad.com=eicar good.txt=text:keep-me");
  MakeArchive(p / "a.tar", "in.zip=@" + (p / "in.zip").string() + " n.txt=text:plain");
  for (int action : {VS_ACTION_CLEAN, VS_ACTION_DELETE}) {
    Recorder rec;
    rec.ask_action = action;
    Engine e(p, &rec);
    FilePlugin plug((p / "a.tar").string());
    ASSERT_EQ(ScanThroughPlugin(e.h(), &plug, &rec), 0);
    const Seen* done = nullptr;
    for (const auto& s : rec.seen)
      if (s.time == VS_TIME_ACTION1_DONE) done = &s;
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, 0);
    EXPECT_EQ(done->action, action);
    ASSERT_FALSE(plug.replaced.empty());
    WriteFile(p / "out.tar", plug.replaced);
    std::string py = "/usr/bin/python3 -c \"import tarfile,zipfile,sys; t=tarfile.open(sys.argv[1]); "
                     "z=zipfile.ZipFile(t.extractfile('in.zip')); assert z.testzip() is None; "
                     "print(sorted((n, z.read(n).decode()) for n in z.namelist()), t.extractfile('n.txt').read().decode())\" '" +
                     (p / "out.tar").string() + "' > '" + (p / "py.out").string() + "'";
    ASSERT_EQ(system(py.c_str()), 0);
    std::string want = action == VS_ACTION_CLEAN ? "[('bad.com', ''), ('good.txt', 'keep-me')] plain\n"
                                                 : "[('good.txt', 'keep-me')] plain\n";
    EXPECT_EQ(ReadFile(p / "py.out"), want);
  }
}

// A failed clean at time 2: the callback asks for delete (return 1), which
// is carried out and reported at time 3.
TEST_F(ScanTest, FailedCleanThenDeleteOnRequest) {
  auto p = dir_.path();
  std::ofstream(p / "nc.txt") << "x NOCLEAN-MARKER-42 x";
  MakeArchive(p / "a.zip", "nc.txt=@" + (p / "nc.txt").string() + " ok=text:ok");
  Recorder rec;
  rec.ask_action = VS_ACTION_CLEAN;
  rec.time2_return = 1;
  Engine e(p, &rec);
  FilePlugin plug((p / "a.zip").string());
  ASSERT_EQ(ScanThroughPlugin(e.h(), &plug, &rec), 0);
  std::string member = plug.path + "/nc.txt";
  const Seen* t2 = rec.Find(member, VS_TIME_ACTION1_DONE);
  const Seen* t3 = rec.Find(member, VS_TIME_ACTION2_DONE);
  ASSERT_NE(t2, nullptr);
  ASSERT_NE(t3, nullptr);
  EXPECT_EQ(t2->status, VS_RC_FAILED);
  EXPECT_EQ(t3->action, VS_ACTION_DELETE);
  EXPECT_EQ(t3->status, 0);
  WriteFile(p / "out.zip", plug.replaced);
  std::string py = "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                   "sys.exit(0 if z.namelist()==['ok'] else 1)\" '" + (p / "out.zip").string() + "'";
  EXPECT_EQ(system(py.c_str()), 0);
}

// Entries written with data descriptors (as streaming writers do) keep them
// when the archive is rewritten around a dropped member.
TEST_F(ScanTest, RewriteKeepsDataDescriptors) {
  auto p = dir_.path();
  // Written to a pipe, which cannot seek back: the writer uses descriptors.
  std::string py = "/usr/bin/python3 -c \"import zipfile,sys\n"
                   "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                   "  for n, d in (('keep1', b'one' * 100), ('bad', sys.argv[1].encode()), ('keep2', b'two')):\n"
                   "    with z.open(n, 'w', force_zip64=False) as f: f.write(d)\n\" '" +
                   Eicar() + "' | cat > '" + (p / "s.zip").string() + "'";
  ASSERT_EQ(system(py.c_str()), 0);
  ASSERT_NE(ReadFile(p / "s.zip").find("PK\x07\x08"), std::string::npos);
  Recorder rec;
  rec.ask_action = VS_ACTION_DELETE;
  Engine e(p, &rec);
  FilePlugin plug((p / "s.zip").string());
  ASSERT_EQ(ScanThroughPlugin(e.h(), &plug, &rec), 0);
  WriteFile(p / "out.zip", plug.replaced);
  std::string check = "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                      "assert z.testzip() is None; assert z.namelist()==['keep1','keep2']; "
                      "assert z.read('keep2')==b'two'\" '" + (p / "out.zip").string() + "'";
  EXPECT_EQ(system(check.c_str()), 0);
}

TEST_F(ScanTest, StopFromTheCallbackEndsTheScanUntouched) {
  auto p = dir_.path();
  MakeArchive(p / "a.zip", "1=eicar 2=eicar 3=eicar");
  Recorder rec;
  rec.stop_after = 0;
  rec.ask_action = VS_ACTION_DELETE;
  Engine e(p, &rec);
  std::string before = ReadFile(p / "a.zip");
  EXPECT_EQ(e.ScanPath((p / "a.zip").string(), &rec), VS_RC_STOP_SCAN);
  EXPECT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(ReadFile(p / "a.zip"), before);
}

TEST_F(ScanTest, PluginSlotsAreHonouredAndNotTrusted) {
  std::string f = File("pf", std::string(100000, 'q') + Eicar());
  struct Case {
    const char* what;
    void (*breakit)(FilePlugin*);
    int want_rc;
    size_t want_detections;
  } cases[] = {
      {"sound", [](FilePlugin*) {}, 0, 1},
      {"size lies", [](FilePlugin* fp) { fp->lie_size = 3; }, 0, 1},
      {"read claims more than asked", [](FilePlugin* fp) { fp->over_count = true; }, VS_RC_READ_ERROR, 0},
      {"seek fails", [](FilePlugin* fp) { fp->fail_seek = true; }, VS_RC_READ_ERROR, 0},
      {"record too short for read", [](FilePlugin* fp) { fp->rec.header = 32; }, VS_RC_BAD_ARGUMENT, 0},
      {"read slot empty", [](FilePlugin* fp) { fp->rec.cf_Read = nullptr; }, VS_RC_BAD_ARGUMENT, 0},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Engine e(dir_.path(), &rec);
    FilePlugin plug(f);
    c.breakit(&plug);
    EXPECT_EQ(ScanThroughPlugin(e.h(), &plug, &rec), c.want_rc) << c.what;
    EXPECT_EQ(rec.Detections().size(), c.want_detections) << c.what;
  }
  // Slots beyond a 72-byte record are never called, even when set.
  FilePlugin plug(f);
  plug.rec.GetSizeEx = [](void*, uint64_t*) -> int32_t { abort(); };
  VSResource* res = nullptr;
  ASSERT_EQ(VSOpenResource(&plug.rec, VS_RT_IOPLUGIN, VS_MODE_READ, 0, 0, &res), 0);
  EXPECT_EQ(VSLseekResource(res, 0, 2), 100000 + static_cast<int>(Eicar().size()));
  VSCloseResource(res);
}

TEST_F(ScanTest, ArchiveLimitsAndBrokenMembers) {
  auto p = dir_.path();
  // Deflated: the member left out is in none of the archive's own bytes.
  MakeArchive(p / "many.zip", "zipd 1=text:a 2=text:b 3=text:c 4=eicar");
  MakeArchive(p / "bomb.zip", "zipd z=zeros:5000000");
  // Corrupt a stored member's bytes so its CRC no longer fits.
  MakeArchive(p / "crc.zip", "m=text:abcdefgh");
  std::string crc = ReadFile(p / "crc.zip");
  crc[crc.find("abcdefgh")] = 'X';
  WriteFile(p / "crc.zip", crc);
  // The same damage next to the test string: the detection still counts.
  WriteFile(p / "m.bin", Eicar() + "abcdefgh");
  MakeArchive(p / "crcvirus.zip", "m=@" + (p / "m.bin").string());
  std::string cv = ReadFile(p / "crcvirus.zip");
  cv[cv.find("abcdefgh")] = 'X';
  WriteFile(p / "crcvirus.zip", cv);
  // An encrypted member: flag bit 0 set in both headers.
  std::string enc = ReadFile(p / "many.zip");
  for (size_t at = 0; (at = enc.find("PK\x03\x04", at)) != std::string::npos; at += 4) enc[at + 6] |= 1;
  for (size_t at = 0; (at = enc.find("PK\x01\x02", at)) != std::string::npos; at += 4) enc[at + 8] |= 1;
  WriteFile(p / "enc.zip", enc);
  struct Case {
    const char* file;
    void (*setup)(VSCTYPE);
    int status;  // of some object
  } cases[] = {
      {"many.zip", [](VSCTYPE h) { VSSetExtractFileCountLimit(h, 2); }, VS_RC_COUNT_LIMIT},
      {"bomb.zip", [](VSCTYPE h) { VSSetExtractFileSizeLimit(h, 1000000); }, VS_RC_SIZE_LIMIT},
      {"bomb.zip", [](VSCTYPE h) { VSSetExtractFileRatioLimit(h, 100); }, VS_RC_RATIO_LIMIT},
      {"crc.zip", [](VSCTYPE) {}, VS_RC_ZIP_CRC},
      {"crcvirus.zip", [](VSCTYPE) {}, 1},
      {"enc.zip", [](VSCTYPE h) { VSSetConfig(h, VSCFG_AFI_EVENT_ENABLE, 25); }, VS_RC_PASSWORD},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Engine e(p, &rec);
    c.setup(e.h());
    ASSERT_EQ(e.ScanPath((p / c.file).string(), &rec), 0) << c.file;
    bool found = false;
    for (const auto& s : rec.seen) found = found || s.status == c.status;
    EXPECT_TRUE(found) << c.file << " " << c.status;
    if (c.status == VS_RC_PASSWORD) {
      EXPECT_FALSE(rec.adv_ids.empty());
    }
  }
  int v = 0;
  Recorder rec;
  Engine e(p, &rec);
  ASSERT_EQ(VSSetExtractFileRatioLimit(e.h(), 7), 0);
  ASSERT_EQ(VSGetExtractFileRatioLimit(e.h(), &v), 0);
  EXPECT_EQ(v, 7);
}

// A size limit of 0 is none, as for the count and ratio limits: a deflated
// member is opened and its detection reported; a limit the member passes
// leaves it unscanned with -74, in a ZIP and in a tar alike.
TEST_F(ScanTest, SizeLimitZeroIsNoLimit) {
  auto p = dir_.path();
  MakeArchive(p / "a.zip", "zipd inner/x.com=eicar note.txt=text:nothing-to-see");
  MakeArchive(p / "a.tar", "inner/x.com=eicar@600 note.txt=text:nothing-to-see");
  struct Case {
    const char* file;
    int limit;
    int member_status;  // of inner/x.com
  } cases[] = {
      {"a.zip", 0, 1},           {"a.zip", 1, VS_RC_SIZE_LIMIT}, {"a.zip", 68, 1},
      {"a.zip", 67, VS_RC_SIZE_LIMIT}, {"a.zip", 2147483647, 1}, {"a.tar", 0, 1},
      {"a.tar", 1, VS_RC_SIZE_LIMIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " limit " + std::to_string(c.limit));
    Recorder rec;
    Engine e(p, &rec);
    ASSERT_EQ(VSSetExtractFileSizeLimit(e.h(), c.limit), 0);
    ASSERT_EQ(e.ScanPath((p / c.file).string(), &rec), 0);
    const Seen* member = rec.Find((p / c.file).string() + "/inner/x.com");
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->status, c.member_status);
    // The innocent member is opened whenever the limit lets it through.
    const Seen* note = rec.Find((p / c.file).string() + "/note.txt");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->status, c.limit == 0 || c.limit > 14 ? 0 : VS_RC_SIZE_LIMIT);
  }
}

TEST_F(ScanTest, DeepNestingStopsAtTheLayerLimit) {
  auto p = dir_.path();
  // Deflated: the test file is in no enclosing archive's own bytes.
  MakeArchive(p / "l0.zip", "zipd e.com=eicar");
  for (int i = 1; i <= 21; ++i)
    MakeArchive(p / ("l" + std::to_string(i) + ".zip"),
                "in.zip=@" + (p / ("l" + std::to_string(i - 1) + ".zip")).string());
  struct Case {
    const char* file;
    size_t detections;
    bool limited;
  } cases[] = {{"l16.zip", 1, false}, {"l17.zip", 0, true}, {"l21.zip", 0, true}};
  for (const auto& c : cases) {
    Recorder rec;
    Engine e(p, &rec);
    ASSERT_EQ(e.ScanPath((p / c.file).string(), &rec), 0);
    EXPECT_EQ(rec.Detections().size(), c.detections) << c.file;
    bool limited = false;
    for (const auto& s : rec.seen) limited = limited || s.status == VS_RC_LAYER_LIMIT;
    EXPECT_EQ(limited, c.limited) << c.file;
  }
}

// A tar header may claim any size: the member is refused or reported cut
// short, never read past the archive.
TEST_F(ScanTest, TarSizesThatLie) {
  auto p = dir_.path();
  MakeArchive(p / "t.tar", "m=eicar n=text:after");
  std::string tar = ReadFile(p / "t.tar");
  auto patch = [&](const char* size_field) {
    std::string t = tar;
    memcpy(&t[124], size_field, 12);
    memset(&t[148], ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(t[i]);
    snprintf(&t[148], 8, "%06o", sum);
    return t;
  };
  struct Case {
    const char* size_field;
    int status;
  } cases[] = {
      {"77777777777", VS_RC_SIZE_LIMIT},  // 8 GiB: above the size limit
      {"00000177777", VS_RC_CORRUPTED},   // 64 KiB: past the end of the archive
  };
  for (const auto& c : cases) {
    WriteFile(p / "bad.tar", patch(c.size_field));
    Recorder rec;
    Engine e(p, &rec);
    ASSERT_EQ(e.ScanPath((p / "bad.tar").string(), &rec), 0);
    bool found = false;
    for (const auto& s : rec.seen) found = found || s.status == c.status;
    EXPECT_TRUE(found) << c.size_field;
    // The test file is still found in the tar's own bytes, as it is with
    // extraction off; no member is reported detected.
    ASSERT_EQ(rec.Detections().size(), 1u);
    EXPECT_EQ(rec.Detections()[0].layer, 0);
  }
}

// Member names are reported, never used as paths: "../" names create nothing.
TEST_F(ScanTest, DotDotNamesStayNames) {
  auto p = dir_.path();
  auto sub = dir_.dir("sub");
  MakeArchive(sub / "a.tar", "../../escape.txt=eicar");
  Recorder rec;
  rec.ask_action = VS_ACTION_CLEAN;
  Engine e(p, &rec);
  ASSERT_EQ(e.ScanPath((sub / "a.tar").string(), &rec), 0);
  EXPECT_FALSE(std::filesystem::exists(p.parent_path() / "escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(p / "escape.txt"));
  ASSERT_EQ(rec.Detections().size(), 1u);
  EXPECT_EQ(rec.Detections()[0].path, (sub / "a.tar").string() + "/../../escape.txt");
}

// The post-extract callback sees each member with its name and data type
// before the member is scanned; the pre-extract one each archive.
struct ExtractLog {
  static inline std::vector<std::string> seen;
  static int Pre(void*, const char* path, const char* arch, void*) {
    seen.push_back(std::string("pre ") + path + " " + arch);
    return 0;
  }
  static int Post(VSCTYPE, VSResource* res, void*) {
    char name[256];
    VSDataType dt{};
    VSGetResourceName(res, name, sizeof name);
    int rc = VSGetResourceDataType(res, &dt);
    seen.push_back(std::string("post ") + name + " " + std::to_string(rc) + " " + std::to_string(dt.type));
    return 0;
  }
};

TEST_F(ScanTest, ExtractCallbacksSeeEachMember) {
  auto p = dir_.path();
  WriteFile(p / "h.htm", "<html>x</html>");
  MakeArchive(p / "in.zip", "h.htm=@" + (p / "h.htm").string());
  MakeArchive(p / "a.tar", "in.zip=@" + (p / "in.zip").string() + " b.bin=zeros:10");
  Recorder rec;
  Engine e(p, &rec);
  ASSERT_EQ(VSSetPreExtractArchFunc(e.h(), ExtractLog::Pre), 0);
  ASSERT_EQ(VSSetPostExtractArchFunc(e.h(), ExtractLog::Post), 0);
  ExtractLog::seen.clear();
  std::string a = (p / "a.tar").string();
  ASSERT_EQ(e.ScanPath(a, &rec), 0);
  EXPECT_EQ(ExtractLog::seen, (std::vector<std::string>{"pre " + a + " " + a, "post in.zip 0 4003", "pre " + a + " in.zip",
                                                         "post h.htm 0 28", "post b.bin -2 -2"}));
}

// 512 bytes whose checksum field holds, in base-256, the sum a tar header's
// checksum would be compared with.
std::string Base256ChecksumBlock() {
  std::string b(512, 'a');
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  const char field[8] = {'\x80', 0, 0, 0, 0, 0, static_cast<char>(sum >> 8), static_cast<char>(sum & 0xff)};
  memcpy(&b[148], field, 8);
  return b;
}

TEST_F(ScanTest, DataTypesByContent) {
  auto p = dir_.path();
  MakeArchive(p / "a.zip", "x=text:x");
  MakeArchive(p / "a.tar", "x=text:x");
  MakeArchive(p / "a.jar", "META-INF/MANIFEST.MF=text:x");
  struct Case {
    std::string file;
    int type;
  } cases[] = {
      {(p / "a.zip").string(), 4003},
      {(p / "a.tar").string(), 20},
      {(p / "a.jar").string(), 4049},
      {File("t.txt", "plain words\n"), 18},
      {File("h.htm", "<html><body>x</body></html>"), 28},
      {File("g.gif", "GIF89a....."), 6005},
      {File("p.pdf", "%PDF-1.4\n"), 6015},
      {File("e.exe", std::string("MZ\x90\0\x03", 5)), 7},
      {File("u.bin", std::string("\x01\x02\x03\0\xfe", 5)), -2},
      {File("b.bmp", std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18) + std::string(50, '\0')), 2001},
      {File("bmw.txt", "BMW and other cars\n"), 18},
      // A tar checksum is octal: a base-256 field that would hold the sum
      // does not make a tar.
      {File("b256.bin", Base256ChecksumBlock()), -2},
  };
  Engine e(p, nullptr);
  for (const auto& c : cases) {
    FilePlugin plug(c.file);
    VSDataType dt{};
    int rc = VSResourceDataType(e.h(), &plug.rec, VS_RT_IOPLUGIN, 0, 0, &dt);
    EXPECT_EQ(dt.type, c.type) << c.file;
    EXPECT_EQ(rc, c.type == -2 ? VS_RC_NOT_FOUND : 0) << c.file;
    VSResource* res = nullptr;
    ASSERT_EQ(VSOpenResource(const_cast<char*>(c.file.c_str()), VS_RT_FILE, VS_MODE_READ, 0, 0, &res), 0);
    VSDataType dt2{};
    VSDataTypeFD(e.h(), res, &dt2);
    EXPECT_EQ(dt2.type, c.type);
    VSCloseResource(res);
  }
}

// Reads through a file plug-in, counted.
int g_plugin_reads = 0;
int32_t (*g_plugin_read)(void*, char*, uint32_t, uint32_t*) = nullptr;
int32_t CountedRead(void* c, char* buf, uint32_t len, uint32_t* got) {
  ++g_plugin_reads;
  return g_plugin_read(c, buf, len, got);
}

// The data type the process-file callback sees for the scanned file.
int OwnDataType(void* user, VSCallbackRecord* rec, int time, int*) {
  VSDataType dt{-9, -9};
  if (time == VS_TIME_SCANNED && rec->layer == 0) {
    VSGetResourceDataType(rec->resource, &dt);
    *static_cast<VSDataType*>(user) = dt;
  }
  return 0;
}

// A caller that asks for the data type before the scan, on the resource the
// scan then reads: the scan takes that type (the same one a fresh detection
// gives, for every type) and reads the file's head no second time.
TEST_F(ScanTest, DataTypeAskedBeforeTheScanIsDetectedOnce) {
  auto p = dir_.path();
  MakeArchive(p / "a.zip", "x=text:x");
  MakeArchive(p / "a.tar", "x=text:x");
  MakeArchive(p / "a.jar", "META-INF/MANIFEST.MF=text:x");
  MakeArchive(p / "a.docx", "word/document.xml=text:x");
  const std::string files[] = {
      (p / "a.zip").string(),
      (p / "a.tar").string(),
      (p / "a.jar").string(),
      (p / "a.docx").string(),
      File("t.txt", "plain words\n"),
      File("h.htm", "<!DOCTYPE HTML><p>x</p>"),
      File("x.xml", "<?xml version=\"1.0\"?><a/>"),
      File("g.gif", "GIF87a....."),
      File("p.pdf", "%PDF-1.4\n"),
      File("e.exe", std::string("MZ\x90\0\x03", 5)),
      File("l.elf", std::string("\x7f" "ELF\x02\x01", 6)),
      File("i.png", std::string("\x89PNG\r\n\x1a\n\0", 9)),
      File("u.bin", std::string("\x01\x02\x03\0\xfe", 5)),
      File("b.bmp", std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18) + std::string(50, '\0')),
      File("big.txt", std::string(300000, 'a')),
      File("empty", ""),
  };
  Engine e(p, nullptr);
  ASSERT_EQ(VSSetProcessFileCallBackFunc(e.h(), OwnDataType), 0);
  for (const std::string& file : files) {
    VSDataType fresh{-9, -9};
    {
      FilePlugin plug(file);
      VSResourceDataType(e.h(), &plug.rec, VS_RT_IOPLUGIN, 0, 0, &fresh);
    }
    // The scan alone: its own detection.
    FilePlugin alone(file);
    g_plugin_read = alone.rec.cf_Read;
    alone.rec.cf_Read = CountedRead;
    g_plugin_reads = 0;
    VSResource* res = nullptr;
    ASSERT_EQ(VSOpenResource(&alone.rec, VS_RT_IOPLUGIN, VS_MODE_READ, 0, 0, &res), 0);
    VSDataType seen_alone{-9, -9};
    VSScanTarget target{file.c_str(), file.c_str(), res, VS_RT_IOPLUGIN};
    EXPECT_EQ(VSScanResource(e.h(), &target, &seen_alone), 0) << file;
    VSCloseResource(res);
    const int reads_alone = g_plugin_reads;
    // Asked first, on the scan's resource.
    FilePlugin asked(file);
    asked.rec.cf_Read = CountedRead;
    g_plugin_reads = 0;
    ASSERT_EQ(VSOpenResource(&asked.rec, VS_RT_IOPLUGIN, VS_MODE_READ, 0, 0, &res), 0);
    VSDataType queried{-9, -9};
    const int rc = VSResourceDataType(e.h(), res, 0, 0, 0, &queried);
    EXPECT_EQ(rc, fresh.type == -2 ? VS_RC_NOT_FOUND : 0) << file;
    VSDataType seen{-9, -9};
    target.resource = res;
    EXPECT_EQ(VSScanResource(e.h(), &target, &seen), 0) << file;
    VSCloseResource(res);
    EXPECT_EQ(queried.type, fresh.type) << file;
    EXPECT_EQ(queried.subtype, fresh.subtype) << file;
    EXPECT_EQ(seen.type, fresh.type) << file;
    EXPECT_EQ(seen.subtype, fresh.subtype) << file;
    EXPECT_EQ(seen_alone.type, fresh.type) << file;
    EXPECT_EQ(seen_alone.subtype, fresh.subtype) << file;
    EXPECT_EQ(g_plugin_reads, reads_alone) << file << ": the type query and the scan read the head twice";
  }
}

}  // namespace

namespace {

// A ustar header for a regular member of the given size.
std::string TarHeader(const std::string& name, uint64_t size) {
  std::string h(512, '\0');
  memcpy(h.data(), name.data(), name.size());
  snprintf(h.data() + 100, 8, "%07o", 0644);
  snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  h[156] = '0';
  memcpy(h.data() + 257, "ustar\0" "00", 8);
  memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

}  // namespace

// A plug-in is addressed with 32 bits: a tar member past 2 GiB cannot be
// reached through it, so the archive cannot be listed. It is never reported
// clean: its own bytes are streamed from the start without a seek, as with
// extraction off, and the test file past 2 GiB is found in them.
TEST_F(ScanTest, ArchivePastThePluginsReachIsNeverReportedClean) {
  const std::string f = (dir_.path() / "big.tar").string();
  const uint64_t first = (uint64_t{5} << 29);  // 2.5 GiB of holes
  const off_t second = static_cast<off_t>(512 + first);
  int fd = open(f.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  std::string h1 = TarHeader("a", first), h2 = TarHeader("b.com", Eicar().size());
  ASSERT_EQ(pwrite(fd, h1.data(), h1.size(), 0), 512);
  ASSERT_EQ(pwrite(fd, h2.data(), h2.size(), second), 512);
  ASSERT_EQ(pwrite(fd, Eicar().data(), Eicar().size(), second + 512), static_cast<ssize_t>(Eicar().size()));
  ASSERT_EQ(ftruncate(fd, second + 512 + 512 + 1024), 0);
  close(fd);

  Recorder rec;
  Engine e(dir_.path(), &rec);
  FilePlugin plug(f);
  ASSERT_EQ(ScanThroughPlugin(e.h(), &plug, &rec), 0);
  for (const auto& s : rec.seen)
    EXPECT_FALSE(s.time == VS_TIME_SCANNED && s.status == 0) << "reported clean: " << s.path;
  ASSERT_EQ(rec.Detections().size(), 1u);
  EXPECT_EQ(rec.Detections()[0].layer, 0);
}
