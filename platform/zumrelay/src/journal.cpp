#include "journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "zorb_file_replace.h"

namespace zumrelay {
namespace {

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

// The temporaries a killed replacement of the journal or the catalogue left.
bool RemoveReplaceLeftovers(const std::string& repository) {
  const int dir = open(repository.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT;
  zorb_remove_replace_temporaries(dir, kJournalFile);
  zorb_remove_replace_temporaries(dir, kCatalogFile);
  close(dir);
  return true;
}

// The packages of a killed copy that never reached their names: the
// temporaries of the journaled names, in one pass over the directory.
bool RemoveCopyTemporaries(const std::string& packages, const std::set<std::string>& journaled) {
  DIR* dir = opendir(packages.c_str());
  if (dir == nullptr) return errno == ENOENT;
  bool ok = true;
  std::string target;
  while (dirent* e = readdir(dir))
    if (zorb_replace_temporary_of(e->d_name, &target) && journaled.count(target) &&
        unlinkat(dirfd(dir), e->d_name, 0) != 0 && errno != ENOENT)
      ok = false;
  closedir(dir);
  return ok;
}

}  // namespace

std::set<std::string> PackageNames(const Catalog& catalog) {
  std::set<std::string> names;
  for (const auto& p : catalog.products)
    for (const auto& c : p.components) names.insert(c.package);
  return names;
}

bool WriteJournal(const std::string& repository, const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + "\n";
  return WriteThroughTemp(repository + "/" + kJournalFile, text);
}

bool SweepLeftovers(const std::string& repository, const Catalog& catalog) {
  const std::string journal = repository + "/" + kJournalFile;
  bool ok = RemoveReplaceLeftovers(repository);
  std::ifstream in(journal, std::ios::binary);
  if (!in) return ok;
  const std::set<std::string> named = PackageNames(catalog);
  const std::string packages = repository + "/" + kPackageDir + "/";
  std::set<std::string> journaled;
  size_t bytes = 0, lines = 0;
  for (std::string name; std::getline(in, name);) {
    // A journal this relay wrote holds no more than a catalogue can name.
    bytes += name.size() + 1;
    if (bytes > kMaxCatalogBytes || ++lines > 2 * kMaxCatalogEntries) return false;
    if (!IsPlainFileName(name)) continue;
    journaled.insert(name);
    if (!named.count(name)) ok = RemoveFile(packages + name) && ok;
  }
  ok = RemoveCopyTemporaries(packages, journaled) && ok;
  return ok && RemoveFile(journal);
}

}  // namespace zumrelay
