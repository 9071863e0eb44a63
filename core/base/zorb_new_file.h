// A new file in a directory that takes its final name only once complete:
// nobody sees it half written, and a process killed meanwhile leaves either
// nothing (a file without a name, O_TMPFILE) or one temporary name that its
// owner knows how to sweep.
//
// Two ways to give it its name: rename over the target (the whole-file
// replace, zorb_file_replace.h), or name it without ever replacing what is
// there (a restore: an existing name answers EEXIST, untouched).
// An unnamed file is named through its descriptor (linkat AT_EMPTY_PATH,
// which needs a capability) or else through its /proc link.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

class ZorbNewFile {
 public:
  // Draws a fresh temporary name into *name; false (errno set) when none
  // can be had. A name found taken is drawn again.
  using DrawName = std::function<bool(std::string* name)>;
  enum class Kind { kNamed, kUnnamed };

  // Opens a new file in the directory open on dir_fd (the caller keeps it
  // open while this lives; an O_PATH descriptor will do) for `access`
  // (O_WRONLY or O_RDWR), created with mode. kUnnamed: without a name where
  // the file system allows, else as kNamed: under a name from draw, created
  // O_EXCL and never through a link, so a planted name is never opened.
  ZorbNewFile(int dir_fd, Kind kind, int access, mode_t mode, const DrawName& draw);
  // Closes the file; a temporary name it still holds is removed.
  ~ZorbNewFile();
  ZorbNewFile(const ZorbNewFile&) = delete;
  ZorbNewFile& operator=(const ZorbNewFile&) = delete;

  // The file is open (or, named, closed by CloseNamed and still there).
  bool ok() const { return fd_ >= 0 || temp_held_; }
  // The errno of the open when !ok().
  int error() const { return error_; }
  int fd() const { return fd_; }
  bool unnamed() const { return fd_ >= 0 && !temp_held_ && !placed_; }
  // The last temporary name drawn and taken (for a log line; it may be gone
  // already); empty while the file never had one.
  const std::string& temp_name() const { return temp_; }

  // Closes a named file before it is placed, so that a failed close (a
  // write error a network file system reports late) is seen. false (errno
  // set) when the close failed; an unnamed file is kept open (closing it
  // would lose it) and answers true.
  bool CloseNamed();

  // Renames the file over name (whatever is there, a link included, is
  // replaced) and syncs the directory. false (errno set) when it could not;
  // the temporary name is then still held (removed by the destructor).
  bool ReplaceAs(const std::string& name);
  // Names the file name, which must not exist: the check and the naming
  // are one call, so nothing is ever replaced (errno EEXIST when taken).
  // That call is link(2); where the file system refuses hard links (EPERM,
  // EOPNOTSUPP) a file under a temporary name is renamed with
  // RENAME_NOREPLACE instead. Where neither exists, or an unnamed file
  // cannot be linked, false with the link's errno. Then drops the temporary
  // name and syncs the directory.
  bool LinkAs(const std::string& name);

 private:
  bool TakeTempName();
  bool LinkFdAs(const std::string& name);
  bool NameTempWithoutReplacing(const std::string& name);
  void SyncDir();

  int dir_fd_;
  int fd_ = -1;
  DrawName draw_;
  std::string temp_;
  bool temp_held_ = false;  // temp_ exists and is ours to rename or remove
  bool placed_ = false;
  int error_ = 0;
};
