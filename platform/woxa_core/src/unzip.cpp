#include "woxa_core/unzip.h"

#include "flock_guard.h"
#include "woxa_core/log.h"
#include "woxa_core/path_below.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace WoxaCore {
namespace {

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Zip = std::unique_ptr<zip_t, ZipClose>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

Zip OpenZip(const std::string& path) {
  int err = 0;
  return Zip(zip_open(path.c_str(), ZIP_RDONLY, &err));
}

bool SafeName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

bool IsSymlink(zip_t* z, zip_uint64_t i) {
  zip_uint8_t os = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &os, &attr) != 0) return false;
  return os == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// The mode a file entry is made with when the archive stores a Unix mode
// for it: 0644 with the entry's execute bits, never a set-ID or sticky bit.
bool StoredMode(zip_t* z, zip_uint64_t i, mode_t& mode) {
  zip_uint8_t os = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &os, &attr) != 0 || os != ZIP_OPSYS_UNIX) return false;
  const mode_t stored = mode_t(attr >> 16);
  if ((stored & 0777) == 0 || ((stored & S_IFMT) != 0 && (stored & S_IFMT) != S_IFREG)) return false;
  mode = 0644 | (stored & 0111);
  return true;
}

// Writes one entry to name inside the staging directory. limit is the size
// the entry states: libzip hands out whatever its data inflates to, so the
// checks made on the stated sizes hold only if we stop there. A bad CRC
// shows as a read error at the entry's end.
bool Extract(zip_t* z, zip_uint64_t index, int stagingFd, const std::string& name, uint64_t limit,
             mode_t mode) {
  ZipFile in(zip_fopen_index(z, index, 0));
  if (!in) return false;
  UniqueFd fd(openat(stagingFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode));
  if (!fd) return false;
  char buf[65536];
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    total += uint64_t(n);
    if (total > limit) return false;
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = write(fd.get(), buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += w;
    }
  }
  return close(fd.release()) == 0;
}

constexpr char kStagingPrefix[] = ".unzip-staging-";

// Names mkdtemp gives our staging directories, and nothing else.
bool IsStagingName(const char* name) {
  const size_t prefix = sizeof kStagingPrefix - 1;
  if (strncmp(name, kStagingPrefix, prefix) != 0 || strlen(name) != prefix + 6) return false;
  for (const char* c = name + prefix; *c; ++c)
    if (!isalnum(static_cast<unsigned char>(*c))) return false;
  return true;
}

// Names of the entries of the directory dirFd ("." and ".." left out).
std::vector<std::string> ListEntries(int dirFd) {
  std::vector<std::string> names;
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return names;
  }
  while (const dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Removes staging directories that no live unpack holds (one that was
// killed left its own behind, files and all). Only our own names, never
// through a link, only files inside; the caller holds the destination's lock.
void SweepStaleStaging(int destFd, const std::string& dest) {
  for (const std::string& name : ListEntries(destFd)) {
    if (!IsStagingName(name.c_str())) continue;
    UniqueFd dir(openat(destFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a link, or in use
    for (const std::string& file : ListEntries(dir.get())) unlinkat(dir.get(), file.c_str(), 0);
    if (unlinkat(destFd, name.c_str(), AT_REMOVEDIR) == 0)
      Log(LogLevel::Info, "Removed the stale staging directory %s/%s", dest.c_str(), name.c_str());
    else
      LogSysError("Unable to remove the stale staging directory %s/%s", dest.c_str(), name.c_str());
  }
}

// The entries of one archive unpacked into a private directory beside
// their destination (the same file system, so moving them is a rename).
// Whatever is still staged when it goes is removed with it. The directory
// is flock'ed while it lives, which tells a sweep it is in use.
class Staging {
 public:
  explicit Staging(const std::string& dest) : dest_(dest) {}
  ~Staging() {
    if (dir_.empty()) return;
    for (const auto& name : staged_) unlinkat(fd_.get(), name.c_str(), 0);
    rmdir(dir_.c_str());  // still locked: no sweep takes it meanwhile
  }
  bool Open(const UniqueFd& destFd) {
    // Sweeps and the making of staging directories take turns, so a sweep
    // never sees one between its making and its own lock.
    FlockGuard making(destFd.get(), LOCK_EX);
    if (!making.held()) return false;
    SweepStaleStaging(destFd.get(), dest_);
    std::string templ = dest_ + "/" + kStagingPrefix + "XXXXXX";
    if (!mkdtemp(templ.data())) return false;
    dir_ = templ;
    fd_ = OpenDirBelow(destFd.get(), templ.substr(dest_.size() + 1), false);
    return fd_ && flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
  }
  int fd() const { return fd_.get(); }
  std::string Add() {
    staged_.push_back(std::to_string(staged_.size()));
    return staged_.back();
  }

 private:
  std::string dest_, dir_;
  UniqueFd fd_;
  std::vector<std::string> staged_;  // moved ones are simply not found
};

// The path of an entry as parts: empty and "." parts say nothing.
std::vector<std::string> PathParts(const std::string& name) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// A file entry whose place another entry needs as a directory ("x" beside
// "x/y" or "x/"): found from the names alone, before any place is made.
const std::string* FileInTheWayOfADirectory(const std::vector<std::pair<std::string, bool>>& entries) {
  std::set<std::string> dirs;
  std::vector<std::pair<std::string, const std::string*>> files;  // path, entry name
  for (const auto& [name, isFile] : entries) {
    std::string path;
    const auto parts = PathParts(name);
    for (size_t i = 0; i < parts.size(); ++i) {
      path += (i ? "/" : "") + parts[i];
      if (i + 1 < parts.size() || !isFile) dirs.insert(path);
    }
    if (isFile) files.emplace_back(path, &name);
  }
  for (const auto& [path, name] : files)
    if (dirs.count(path)) return name;
  return nullptr;
}

}  // namespace

bool Unzip(const wxString& archive, const wxString& destination, UnzipCallback callback,
           void* context) {
  return Unzip(archive.utf8_string(), destination, callback, context);
}

bool Unzip(const std::string& path, const wxString& destination, UnzipCallback callback,
           void* context) {
  Zip z = OpenZip(path);
  if (!z) {
    Log(LogLevel::Error, "Unable to open archive %s", path.c_str());
    return false;
  }
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0 || uint64_t(count) > kMaxUnzipEntries) {
    Log(LogLevel::Error, "Archive %s has too many entries", path.c_str());
    return false;
  }
  std::vector<zip_stat_t> entries;
  entries.resize(size_t(count));
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_init(&entries[size_t(i)]);
    if (zip_stat_index(z.get(), zip_uint64_t(i), 0, &entries[size_t(i)]) != 0 ||
        !(entries[size_t(i)].valid & ZIP_STAT_NAME)) {
      Log(LogLevel::Error, "Archive %s: entry %lld unreadable", path.c_str(), (long long)i);
      return false;
    }
    const std::string name = entries[size_t(i)].name;
    if (!SafeName(name) || IsSymlink(z.get(), zip_uint64_t(i))) {
      Log(LogLevel::Error, "Archive %s: refusing entry '%s'", path.c_str(), name.c_str());
      return false;
    }
    const uint64_t size = entries[size_t(i)].size;
    if (!(entries[size_t(i)].valid & ZIP_STAT_SIZE) || size > kMaxUnzipEntryBytes ||
        size > kMaxUnzipTotalBytes - total) {
      Log(LogLevel::Error, "Archive %s: entry '%s' is too large", path.c_str(), name.c_str());
      return false;
    }
    total += size;
  }
  // All or nothing: every accepted entry is unpacked into a staging
  // directory first; only when all of them are good do they move into place.
  const std::string dest = destination.utf8_string();
  UniqueFd destFd(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destFd) {
    LogSysError("Unable to open %s", dest.c_str());
    return false;
  }
  struct Accepted {
    zip_int64_t index;
    std::string staged;  // empty for a directory
    bool modeStored;
  };
  std::vector<Accepted> accepted;
  Staging staging(dest);
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_stat_t& st = entries[size_t(i)];
    std::string name = st.name;
    UnzipEntry entry{wxString::FromUTF8(name), (unsigned long)st.size, name.back() == '/'};
    const std::string target = dest + "/" + name;
    if (!callback || !callback(context, &entry, wxString::FromUTF8(target))) continue;
    if (entry.isDirectory) {
      accepted.push_back({i, std::string(), false});
      continue;
    }
    if (staging.fd() < 0 && !staging.Open(destFd)) {
      LogSysError("Unable to stage archive %s in %s", path.c_str(), dest.c_str());
      return false;
    }
    const std::string staged = staging.Add();
    mode_t mode = 0644;
    const bool modeStored = StoredMode(z.get(), zip_uint64_t(i), mode);
    if (!Extract(z.get(), zip_uint64_t(i), staging.fd(), staged, st.size, mode)) {
      Log(LogLevel::Error, "Archive %s: unable to extract '%s'", path.c_str(), name.c_str());
      return false;
    }
    accepted.push_back({i, staged, modeStored});
  }
  std::vector<std::pair<std::string, bool>> places;
  for (const auto& a : accepted) places.emplace_back(entries[size_t(a.index)].name, !a.staged.empty());
  if (const std::string* name = FileInTheWayOfADirectory(places)) {
    Log(LogLevel::Error, "Archive %s: '%s' is both a file and a directory", path.c_str(), name->c_str());
    return false;
  }
  // Two passes: the first makes and checks every place (no link on the way,
  // no directory where a file goes) and moves nothing, so a bad place
  // fails the archive while the old files are all still there. A file whose
  // entry stores no mode takes the mode of the file it replaces.
  for (const bool move : {false, true}) {
    for (const auto& a : accepted) {
      const std::string name = entries[size_t(a.index)].name;
      std::string parent = name, leaf;
      if (!a.staged.empty()) SplitParent(name, parent, leaf);
      UniqueFd dir = OpenDirBelow(destFd.get(), parent, true);
      bool ok = bool(dir);
      if (ok && !a.staged.empty()) {
        struct stat st {};
        if (!move) {
          const bool old = fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
          ok = !old || !S_ISDIR(st.st_mode);
          if (ok && old && S_ISREG(st.st_mode) && !a.modeStored)
            ok = fchmodat(staging.fd(), a.staged.c_str(), st.st_mode & 0777, 0) == 0;
        } else {  // rename replaces a link at the leaf itself, never what it names
          ok = renameat(staging.fd(), a.staged.c_str(), dir.get(), leaf.c_str()) == 0;
        }
      }
      if (!ok) {
        Log(LogLevel::Error, "Archive %s: unable to extract '%s'", path.c_str(), name.c_str());
        return false;
      }
    }
  }
  return true;
}

bool ReadZipEntry(const std::string& archive, const std::string& name, size_t maxBytes,
                  std::string& out) {
  Zip z = OpenZip(archive);
  if (!z) return false;
  zip_int64_t index = zip_name_locate(z.get(), name.c_str(), 0);
  if (index < 0) return false;
  ZipFile f(zip_fopen_index(z.get(), zip_uint64_t(index), 0));
  if (!f) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + size_t(n) > maxBytes) return false;
    out.append(buf, size_t(n));
  }
}

}  // namespace WoxaCore
