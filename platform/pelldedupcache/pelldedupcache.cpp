// The index is a text file of lines "<key>\t<copy name>\t<last time>", key
// being "<file sha1>:<path sha1>:<level>:<detection name hex>". A copy whose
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
std::mutex g_mu;  // one query at a time in this process; flock across processes
std::atomic<uint32_t> g_sequence{0};

struct Entry {
  std::string key, name;
  uint64_t time = 0;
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
    Entry e{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), strtoull(line.c_str() + t2 + 1, nullptr, 10)};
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
  for (const auto& e : entries) os << e.key << '\t' << e.name << '\t' << e.time << '\n';
  const std::string data = os.str();
  return zorb_replace_file(path, data.data(), data.size(), 0600, ZorbReplaceMode::kLessUmask) ==
         ZorbReplaceOutcome::kDone;
}

}  // namespace

extern "C" uint32_t query_copy_file(const char* dir, const char* file_sha1, const char* path_sha1, int level,
                                    const char* detection_name, uint64_t ttl, uint64_t* name_len, char* name) {
  if (!dir || !*dir || !IsHex40(file_sha1) || !IsHex40(path_sha1) || !detection_name || !name_len || !name ||
      strlen(detection_name) > 255)
    return PELL_DEDUP_BAD_ARGUMENT;
  std::string base(dir);
  if (base.back() != '/') base += '/';
  std::string key = std::string(file_sha1) + ":" + path_sha1 + ":" + std::to_string(level) + ":" + Hex(detection_name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });

  std::lock_guard<std::mutex> guard(g_mu);
  int lock = open((base + ".pelldedup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return PELL_DEDUP_IO_ERROR;
  if (flock(lock, LOCK_EX) != 0) {
    close(lock);
    return PELL_DEDUP_IO_ERROR;
  }
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }  // closing drops the flock
  } unlock{lock};

  std::string index = base + ".pelldedup.idx";
  std::vector<Entry> entries;
  if (!Load(index, &entries)) return PELL_DEDUP_IO_ERROR;
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  uint32_t status = PELL_DEDUP_MISS;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
  if (it != entries.end()) {
    struct stat st;
    if (stat((base + it->name + ".qtn").c_str(), &st) != 0) {
      entries.erase(it);  // the copy is gone: copy again
      it = entries.end();
    }
  }
  Entry chosen;
  if (it != entries.end()) {
    status = now - std::min(now, it->time) > ttl ? PELL_DEDUP_EXPIRED : PELL_DEDUP_HIT;
    chosen = *it;
    entries.erase(it);
  } else {
    chosen.key = key;
    chosen.name = NewCopyName(base, file_sha1, now, entries);
    if (chosen.name.empty()) return PELL_DEDUP_IO_ERROR;
  }
  if (chosen.name.size() + 1 > *name_len) return PELL_DEDUP_NAME_TOO_LONG;
  chosen.time = now;
  entries.push_back(chosen);  // newest last
  if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.begin() + (entries.size() - kMaxEntries));
  if (!Save(index, entries)) return PELL_DEDUP_IO_ERROR;
  memcpy(name, chosen.name.c_str(), chosen.name.size() + 1);
  *name_len = chosen.name.size();
  return status;
}
