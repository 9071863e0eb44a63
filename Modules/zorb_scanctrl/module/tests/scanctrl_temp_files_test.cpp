// Scan control's temporaries: a private copy has no name in its directory,
// and the sweep at start removes only the named leftovers of its own and of
// the engine, never through a link and never one a live process holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "file_text.h"
#include "scanctrl_temp_files.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

void Put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(ScanctrlTempFiles, PrivateCopyHasNoName) {
  ScratchDir scratch("zorb_sctrl_tmp_");
  const fs::path dir = scratch.dir("tmp");
  const int fd = sctrl_open_private_temp(dir.c_str());
  ASSERT_GE(fd, 0);
  const std::string bytes = "detected bytes of a copy";
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_TRUE(fs::is_empty(dir));
  std::string back(bytes.size(), '\0');
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, bytes);
  close(fd);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_LT(sctrl_open_private_temp(scratch.file("missing").c_str()), 0);
}

TEST(ScanctrlTempFiles, SweepRemovesOnlyOwnNamedLeftovers) {
  ScratchDir scratch("zorb_sctrl_sweep_");
  const fs::path dir = scratch.dir("tmp");
  const fs::path outside = scratch.dir("outside");
  Put(outside / "target", "not ours");
  struct Entry {
    const char* name;
    bool removed;
  } entries[] = {
      {"clean_virus.a1B2c3", true},   // a copy left by a killed clean
      {".brenx.Zz09yY", true},        // the engine's rewritten file
      {"clean_virus.a1B2", false},    // not a name we make
      {"clean_virus.a1B2c3d", false},
      {"clean_virus_a1B2c3", false},
      {"user.file", false},
      {"clean_virus.linked", false},  // a link with our name: not followed
      {"clean_virus.dir123", false},  // a directory
      {"clean_virus.held12", false},  // its maker is alive
  };
  for (const auto& e : entries) {
    const std::string name = e.name;
    if (name == "clean_virus.linked")
      fs::create_symlink(outside / "target", dir / name);
    else if (name == "clean_virus.dir123")
      fs::create_directory(dir / name);
    else
      Put(dir / name, "leftover " + name);
  }
  const int held = open((dir / "clean_virus.held12").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  sctrl_sweep_temporaries(dir.c_str());
  for (const auto& e : entries)
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), !e.removed) << e.name;
  EXPECT_EQ(ReadFile((outside / "target").string()), "not ours");
  close(held);
  sctrl_sweep_temporaries(dir.c_str());
  EXPECT_FALSE(fs::exists(dir / "clean_virus.held12")) << "removed once nobody holds it";
  sctrl_sweep_temporaries(scratch.file("missing").c_str());
}

}  // namespace
