#include "woxa_core/unzip.h"

#include "woxa_core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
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

// Makes dir and its parents below root; refuses symbolic links on the way.
bool MakeDirsBelow(const std::string& root, const std::string& relative) {
  std::string at = root;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start && relative.compare(start, end - start, ".") != 0) {
      at += "/" + relative.substr(start, end - start);
      struct stat st {};
      if (lstat(at.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
      } else if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

// limit is the size the entry states: libzip hands out whatever its data
// inflates to, so the checks made on the stated sizes hold only if we stop
// there.
bool Extract(zip_t* z, zip_uint64_t index, const std::string& target, uint64_t limit) {
  ZipFile in(zip_fopen_index(z, index, 0));
  if (!in) return false;
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  const std::string tmp = target + ".unzip-tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char buf[65536];
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    total += uint64_t(n);
    if (total > limit) {
      ok = false;
      break;
    }
    for (zip_int64_t off = 0; off < n && ok;) {
      ssize_t w = write(fd, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else off += w;
    }
    if (!ok) break;
  }
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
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
  const std::string dest = destination.utf8_string();
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_stat_t& st = entries[size_t(i)];
    std::string name = st.name;
    UnzipEntry entry{wxString::FromUTF8(name), (unsigned long)st.size, name.back() == '/'};
    const std::string target = dest + "/" + name;
    if (!callback || !callback(context, &entry, wxString::FromUTF8(target))) continue;
    if (entry.isDirectory) {
      if (!MakeDirsBelow(dest, name)) return false;
      continue;
    }
    size_t slash = name.rfind('/');
    if ((slash != std::string::npos && !MakeDirsBelow(dest, name.substr(0, slash))) ||
        !Extract(z.get(), zip_uint64_t(i), target, st.size)) {
      Log(LogLevel::Error, "Archive %s: unable to extract '%s'", path.c_str(), name.c_str());
      return false;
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
