// Processes quarantining 1,000 files into one store are killed with SIGKILL
// at random moments (and started again on what is left): afterwards no
// original may be gone without a ".qtn" that decrypts to its bytes, and once
// the store starts again it holds only complete items, counted exactly. A
// process killed in the middle of a copy leaves the detected bytes under no
// name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "brenx.h"
#include "command_output.h"
#include "file_text.h"
#include "quarantine_openssl.h"
#include "scratch_dir.h"
#include "wait_until.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1000;
// Several processes at once, as scan threads quarantine side by side; each
// backup costs a key derivation, so this also keeps the test short.
constexpr int kWorkers = 4;

std::string Content(int i) {
  std::string s = "file " + std::to_string(i) + "\n";
  while (s.size() < static_cast<size_t>(1 + (i * 37) % 3000)) s += static_cast<char>('a' + (s.size() + i) % 26);
  return s;
}

int CountGone(const std::vector<std::string>& files) {
  int n = 0;
  for (const std::string& f : files) n += !fs::exists(f);
  return n;
}

pid_t StartWorker(const fs::path& work, std::vector<std::string>& files) {
  std::vector<char*> argv = {const_cast<char*>(ZORB_QUARANTINE_WORKER), const_cast<char*>(work.c_str())};
  for (std::string& f : files) argv.push_back(f.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, ZORB_QUARANTINE_WORKER, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Starts the store once more (a worker with no files) and checks it holds
// only whole items ("<id>.qtn", and "<id>.inf" beside its ".qtn") and that
// the usage it counted is their size.
void ExpectOnlyCompleteItems(const fs::path& work, const fs::path& store) {
  const CommandOutput out = RunCommand(ShellQuote(ZORB_QUARANTINE_WORKER) + " " + ShellQuote(work.string()));
  ASSERT_EQ(out.status, 0);
  const size_t at = out.out.rfind("usage ");
  ASSERT_NE(at, std::string::npos) << out.out;
  const long long usage = std::stoll(out.out.substr(at + 6));
  long long kb = 0;
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(store)) {
    const std::string name = e.path().filename().string();
    kb += (static_cast<long long>(fs::file_size(e.path())) + 4095) / 4096 * 4;
    const bool item = e.path().extension() == ".qtn" ||
                      (e.path().extension() == ".inf" && fs::exists(store / (e.path().stem().string() + ".qtn")));
    if (!item) leftovers.push_back(name);
  }
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " files that are no complete item, first "
                                 << (leftovers.empty() ? "" : leftovers[0]);
  EXPECT_EQ(usage, kb);
}

// The test is about process death, not power loss: a memory file system
// (when there is one) spares it the cost of every sync.
std::string Base() { return fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp"; }

TEST(QuarantineKill, NoOriginalIsLostWhenTheProcessDies) {
  ScratchDir scratch("zorb_qtnkill_", Base());
  const fs::path work = scratch.dir("work");
  const fs::path files_dir = scratch.dir("files");
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back((files_dir / ("f" + std::to_string(i))).string());
    std::ofstream(files.back(), std::ios::binary) << Content(i);
  }
  std::mt19937 gen(std::random_device{}());
  int kills = 0;
  for (;;) {
    std::vector<std::vector<std::string>> parts(kWorkers);
    int left = 0;
    for (int i = 0; i < kFiles; ++i)
      if (fs::exists(files[i])) parts[left++ % kWorkers].push_back(files[i]);
    if (left == 0) break;
    std::vector<pid_t> pids;
    for (auto& part : parts)
      if (!part.empty()) {
        pids.push_back(StartWorker(work, part));
        ASSERT_GT(pids.back(), 0);
      }
    // Kill once a random number of further originals is gone; each kill
    // lands at any point of the quarantines under way.
    const int target = CountGone(files) + 1 + static_cast<int>(gen() % 300);
    size_t exited = 0;
    std::vector<bool> done(pids.size());
    WaitUntil([&] {
      for (size_t k = 0; k < pids.size(); ++k) {
        int status = 0;
        if (!done[k] && waitpid(pids[k], &status, WNOHANG) == pids[k]) {
          done[k] = true;
          ++exited;
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
      }
      return exited == pids.size() || CountGone(files) >= target;
    });
    for (size_t k = 0; k < pids.size(); ++k) {
      if (done[k]) continue;
      kill(pids[k], SIGKILL);
      ASSERT_EQ(waitpid(pids[k], nullptr, 0), pids[k]);
      ++kills;
    }
  }
  EXPECT_GT(kills, 0);

  // Every original is gone now; each must be restorable from an item whose
  // ".inf" names it (a killed attempt may have left an ".inf" alone, and a
  // later run quarantined the file again).
  const fs::path store = scratch.path() / "guests" / "0000-0000-0000" / "quarantined";
  std::multimap<std::string, std::string> backups_of;
  for (const auto& e : fs::directory_iterator(store)) {
    if (e.path().extension() != ".inf") continue;
    const std::string text = ReadFile(e.path());
    backups_of.emplace(text.substr(0, text.find('\0')), (store / e.path().stem()).string() + ".qtn");
  }
  std::vector<std::string> lost;
  std::mutex lost_mutex;
  std::atomic<int> next{0};
  auto check = [&](int worker) {
    const std::string target = (scratch.path() / ("restored" + std::to_string(worker))).string();
    for (int i = next++; i < kFiles; i = next++) {
      bool restored = false;
      auto [begin, end] = backups_of.equal_range(files[i]);
      for (auto it = begin; it != end && !restored; ++it) {
        fs::remove(target);  // a restore never replaces a file
        restored = VSRestoreFile(it->second.c_str(), target.c_str()) == 0 && ReadFile(target) == Content(i);
      }
      if (!restored || fs::exists(files[i])) {
        std::lock_guard<std::mutex> lock(lost_mutex);
        lost.push_back(files[i]);
      }
    }
  };
  std::vector<std::thread> checkers;
  for (int k = 0; k < kWorkers; ++k) checkers.emplace_back(check, k);
  for (std::thread& t : checkers) t.join();
  EXPECT_TRUE(lost.empty()) << lost.size() << " originals gone without a backup of their bytes, first "
                            << (lost.empty() ? "" : lost[0]);

  // The command-line tool reads the same items.
  std::string sample;
  auto [begin, end] = backups_of.equal_range(files[kFiles / 2]);
  for (auto it = begin; it != end; ++it)
    if (fs::exists(it->second)) sample = it->second;
  ASSERT_FALSE(sample.empty());
  EXPECT_EQ(qtn_test::BackupBody(qtn_test::OpensslDecrypt(sample)), Content(kFiles / 2));

  // The store started again: only complete items, and its usage is their
  // size.
  ExpectOnlyCompleteItems(work, store);
}

// Killed while the plain copy of a detected file is being written: no file
// of the store holds its bytes at any time, and the next start leaves the
// store empty.
TEST(QuarantineKill, KilledDuringTheCopyLeavesNoPlainCopy) {
  ScratchDir scratch("zorb_qtnstall_", Base());
  const fs::path work = scratch.dir("work");
  const fs::path file = scratch.dir("files") / "detected.bin";
  std::string bytes;
  while (bytes.size() < 100000) bytes += "detected bytes " + std::to_string(bytes.size()) + "\n";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string marker = (scratch.path() / "stalled").string();
  std::vector<std::string> args = {"--stall-after", "20000", marker, file.string()};
  const pid_t pid = StartWorker(work, args);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(marker); })) << "the copy never got past its first blocks";
  const fs::path store = scratch.path() / "guests" / "0000-0000-0000" / "quarantined";
  for (const auto& e : fs::directory_iterator(store)) {
    if (!e.is_regular_file()) continue;
    const std::string content = ReadFile(e.path());
    EXPECT_EQ(content.find(bytes.substr(0, 64)), std::string::npos) << e.path() << " holds the detected bytes";
  }
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  ExpectOnlyCompleteItems(work, store);
  EXPECT_TRUE(fs::is_empty(store));
  EXPECT_EQ(ReadFile(file), bytes) << "the original is untouched";
}

}  // namespace
