// The index is a text file of lines "<key>\t<copy name>\t<last time>", key
// being "<file sha1>:<path sha1>:<level>:<detection name hex>", and
// "\tpending" after the time while the copy is being made. A copy whose
// ".qtn" file is gone counts as missing. At most kMaxEntries are kept, the
// least recently used dropped first.
#include "pelldedupcache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zorb_file_replace.h"

namespace {

constexpr size_t kMaxEntries = 100000;
constexpr size_t kMaxIndexBytes = 64u << 20;
constexpr int kNameAttempts = 16;
// A copy in progress shows as its stem "<dir><name>", which the copier
// makes right after the miss and removes once the copy is committed or
// dropped; for this long after the miss an entry without its stem yet
// still counts as in progress (the copier of another process between the
// two steps). An owner that died leaves its stem until the store's sweep.
constexpr uint64_t kPendingGrace = 60;
constexpr char kPendingMark[] = "pending";
std::mutex g_mu;  // one query at a time in this process; flock across processes
std::atomic<uint32_t> g_sequence{0};

struct Entry {
  std::string key, name;
  uint64_t time = 0;
  bool pending = false;
};

bool IsHex40(const char* s) {
  if (!s || strlen(s) != 40) return false;
  for (const char* p = s; *p; ++p)
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

std::string Hex(const char* s) {
  std::string out;
  char b[3];
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    snprintf(b, sizeof b, "%02x", *p);
    out += b;
  }
  return out;
}

uint32_t RandomWord() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) r ^= static_cast<uint32_t>(clock());
  return r;
}

// True when no copy file uses name in base and no entry holds it.
bool NameFree(const std::string& base, const std::string& name, const std::vector<Entry>& entries) {
  for (const auto& e : entries)
    if (e.name == name) return false;
  struct stat st;
  for (const char* suffix : {"", ".qtn", ".inf", ".meta"})
    if (lstat((base + name + suffix).c_str(), &st) == 0 || errno != ENOENT) return false;
  return true;
}

// A new copy name: the SHA-1's start and the time for the reader, then
// this process, a sequence number and a random word, so two copies made in
// one second (in one process or in several, pid namespaces included) never
// share a name; a name in use is drawn again. Empty when none is free.
std::string NewCopyName(const std::string& base, const char* file_sha1, uint64_t now,
                        const std::vector<Entry>& entries) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char n[64];
    snprintf(n, sizeof n, "sub_%.16s_%llx_%x_%x_%08x", file_sha1, static_cast<unsigned long long>(now),
             static_cast<unsigned>(getpid()), static_cast<unsigned>(g_sequence++), RandomWord());
    std::string name = n;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (NameFree(base, name, entries)) return name;
  }
  return std::string();
}

bool Load(const std::string& path, std::vector<Entry>* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (static_cast<size_t>(st.st_size) > kMaxIndexBytes) return false;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;  // torn line: ignore
    const size_t t3 = line.find('\t', t2 + 1);
    Entry e{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), strtoull(line.c_str() + t2 + 1, nullptr, 10),
            t3 != std::string::npos && line.compare(t3 + 1, std::string::npos, kPendingMark) == 0};
    if (e.name.empty() || e.name.find('/') != std::string::npos) continue;
    out->push_back(std::move(e));
  }
  return !in.bad();
}

// Called under the index's lock: no other replacement of it is in flight,
// so a temporary of it still there is what a crash or kill left.
bool Save(const std::string& path, const std::vector<Entry>& entries) {
  zorb_remove_replace_temporaries(path);
  std::ostringstream os;
  for (const auto& e : entries) {
    os << e.key << '\t' << e.name << '\t' << e.time;
    if (e.pending) os << '\t' << kPendingMark;
    os << '\n';
  }
  const std::string data = os.str();
  return zorb_replace_file(path, data.data(), data.size(), 0600, ZorbReplaceMode::kLessUmask) ==
         ZorbReplaceOutcome::kDone;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Whether a copy is being made under the entry: its stem is there, or the
// miss is too recent for the stem to be made yet.
bool InProgress(const std::string& base, const Entry& e, uint64_t now) {
  return e.pending && (Exists(base + e.name) || now - std::min(now, e.time) < kPendingGrace);
}

// The index of one directory, loaded under its locks (this process's mutex
// and the flock across processes), held until destruction.
class LockedIndex {
 public:
  explicit LockedIndex(const char* dir) : base_(dir), hold_(g_mu) {
    if (base_.back() != '/') base_ += '/';
    lock_ = open((base_ + ".pelldedup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) return;
    loaded_ = Load(Path(), &entries);
  }
  ~LockedIndex() {
    if (lock_ >= 0) close(lock_);  // closing drops the flock
  }
  LockedIndex(const LockedIndex&) = delete;
  LockedIndex& operator=(const LockedIndex&) = delete;
  bool Loaded() const { return loaded_; }
  const std::string& Base() const { return base_; }
  bool Save() const { return ::Save(Path(), entries); }
  std::vector<Entry> entries;

 private:
  std::string Path() const { return base_ + ".pelldedup.idx"; }
  std::string base_;
  std::lock_guard<std::mutex> hold_;
  int lock_ = -1;
  bool loaded_ = false;
};

// Commits (keep) or drops the entry in progress named name.
uint32_t Settle(const char* dir, const char* name, bool keep) {
  if (!dir || !*dir || !name || !*name || strchr(name, '/')) return PELL_DEDUP_BAD_ARGUMENT;
  LockedIndex index(dir);
  if (!index.Loaded()) return PELL_DEDUP_IO_ERROR;
  auto it = std::find_if(index.entries.begin(), index.entries.end(),
                         [&](const Entry& e) { return e.pending && e.name == name; });
  if (it == index.entries.end()) return keep ? PELL_DEDUP_NOT_PENDING : PELL_DEDUP_SETTLED;
  if (keep) {
    it->pending = false;
    it->time = static_cast<uint64_t>(time(nullptr));
  } else {
    index.entries.erase(it);
  }
  return index.Save() ? PELL_DEDUP_SETTLED : PELL_DEDUP_IO_ERROR;
}

}  // namespace

extern "C" uint32_t commit_copy_file(const char* dir, const char* name) { return Settle(dir, name, true); }

extern "C" uint32_t drop_copy_file(const char* dir, const char* name) { return Settle(dir, name, false); }

extern "C" uint32_t query_copy_file(const char* dir, const char* file_sha1, const char* path_sha1, int level,
                                    const char* detection_name, uint64_t ttl, uint64_t* name_len, char* name) {
  if (!dir || !*dir || !IsHex40(file_sha1) || !IsHex40(path_sha1) || !detection_name || !name_len || !name ||
      strlen(detection_name) > 255)
    return PELL_DEDUP_BAD_ARGUMENT;
  std::string key = std::string(file_sha1) + ":" + path_sha1 + ":" + std::to_string(level) + ":" + Hex(detection_name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });

  LockedIndex index(dir);
  if (!index.Loaded()) return PELL_DEDUP_IO_ERROR;
  const std::string& base = index.Base();
  std::vector<Entry>& entries = index.entries;
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  uint32_t status = PELL_DEDUP_MISS;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
  if (it != entries.end() && it->pending && InProgress(base, *it, now)) {
    // One copy per key: the copy under way answers for this one too.
    if (it->name.size() + 1 > *name_len) return PELL_DEDUP_NAME_TOO_LONG;
    memcpy(name, it->name.c_str(), it->name.size() + 1);
    *name_len = it->name.size();
    return PELL_DEDUP_HIT;
  }
  if (it != entries.end() && it->pending && Exists(base + it->name + ".qtn")) {
    // Its maker died between the copy's coming into place (whole) and its
    // commit: the copy stands, and is reported, never having been.
    it->pending = false;
    it->time = 0;
  }
  if (it != entries.end() && (it->pending || !Exists(base + it->name + ".qtn"))) {
    entries.erase(it);  // the copy is gone, or its maker is: copy again
    it = entries.end();
  }
  Entry chosen;
  if (it != entries.end()) {
    status = now - std::min(now, it->time) > ttl ? PELL_DEDUP_EXPIRED : PELL_DEDUP_HIT;
    chosen = *it;
    entries.erase(it);
  } else {
    chosen.key = key;
    chosen.name = NewCopyName(base, file_sha1, now, entries);
    chosen.pending = true;
    if (chosen.name.empty()) return PELL_DEDUP_IO_ERROR;
  }
  if (chosen.name.size() + 1 > *name_len) return PELL_DEDUP_NAME_TOO_LONG;
  chosen.time = now;
  entries.push_back(chosen);  // newest last
  if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.begin() + (entries.size() - kMaxEntries));
  if (!index.Save()) return PELL_DEDUP_IO_ERROR;
  memcpy(name, chosen.name.c_str(), chosen.name.size() + 1);
  *name_len = chosen.name.size();
  return status;
}
