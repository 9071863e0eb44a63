// A new file named only when complete, through the real file system: both
// ways of naming it, on both roads, and what each leaves in the directory.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file_text.h"
#include "scratch_dir.h"
#include "zorb_new_file.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const fs::path& dir) { return SortedNames(dir); }

// A failed ASSERT here returns from this helper only, so the calling test carries on.
void Put(const fs::path& p, const std::string& text) { ASSERT_TRUE(WriteText(p, text)) << p; }

// The static counter hands out .new.1, .new.2 and so on, distinct across every case and both
// kinds, and it never reports failure.
bool DrawTemp(std::string* name) {
  static int n = 0;
  *name = ".new." + std::to_string(++n);
  return true;
}

// Each placement is tried with both kinds in a fresh scratch directory; the placed flag and the
// target's content are checked against what LinkAs or ReplaceAs returned and what the directory
// holds once the file is gone.
TEST(NewFile, NamedOnlyWhenCompleteAndLinkedNeverOverAnything) {
  enum class Place { kLinkFree, kLinkTaken, kReplaceTaken, kDropped };
  struct Case {
    const char* why;
    Place place;
    bool placed;
    const char* after;  // the target's content, nullptr: no target
  } cases[] = {
      {"linked under a free name", Place::kLinkFree, true, "new"},
      {"a taken name is never replaced by a link", Place::kLinkTaken, false, "old"},
      {"renamed over a taken name", Place::kReplaceTaken, true, "new"},
      {"dropped unplaced leaves nothing", Place::kDropped, false, nullptr},
  };
  for (const ZorbNewFile::Kind kind : {ZorbNewFile::Kind::kNamed, ZorbNewFile::Kind::kUnnamed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (kind == ZorbNewFile::Kind::kNamed ? ", named" : ", unnamed"));
      ScratchDir dir("zorb_new_file.");
      const fs::path target = dir.file("target");
      if (c.place == Place::kLinkTaken || c.place == Place::kReplaceTaken) {
        Put(target, "old");
      }
      const int dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dir_fd, 0);
      {
        ZorbNewFile file(dir_fd, kind, O_RDWR, 0600, DrawTemp);
        ASSERT_TRUE(file.ok()) << strerror(file.error());
        EXPECT_EQ(file.unnamed(), kind == ZorbNewFile::Kind::kUnnamed);
        const bool taken = fs::exists(target);
        // Before placement a named file counts one entry and an unnamed one none, plus the target
        // when the case put one there.
        EXPECT_EQ(Names(dir.path()).size(), (kind == ZorbNewFile::Kind::kNamed ? 1u : 0u) + (taken ? 1u : 0u))
            << "only a named file has a name before it is placed";
        ASSERT_EQ(write(file.fd(), "new", 3), 3);
        bool placed = false;
        int error = 0;
        if (c.place == Place::kLinkFree || c.place == Place::kLinkTaken) {
          placed = file.LinkAs("target");
          // errno is taken straight after LinkAs so that later calls cannot change it; only the
          // taken-name case checks it, expecting EEXIST.
          error = errno;
        } else if (c.place == Place::kReplaceTaken) {
          placed = file.ReplaceAs("target");
        }
        EXPECT_EQ(placed, c.placed);
        if (c.place == Place::kLinkTaken) {
          EXPECT_EQ(error, EEXIST);
        }
      }
      close(dir_fd);
      if (c.after) {
        EXPECT_EQ(ReadFile(target), c.after);
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"}) << "a temporary was left";
      } else {
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
      }
    }
  }
}

}  // namespace
