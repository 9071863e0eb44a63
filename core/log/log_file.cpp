// Log file records and their size-based rotation.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_internal.h"
#include "zorb_file.h"

const char* zorb_log_dir(void) { return zorb_log_path ? zorb_log_path : "."; }

std::string zorb_log_file_path(const std::string& name) {
  return std::string(zorb_log_dir()) + "/" + name + ".log";
}

std::string zorb_log_rotated_path(const std::string& name, int n) {
  char suffix[16];
  snprintf(suffix, sizeof suffix, "-%02d.log", n);
  return std::string(zorb_log_dir()) + "/" + name + suffix;
}

namespace {

// A log file gets a large buffer: it is flushed once per batch anyway, and a
// busy batch then costs a few writes instead of one per 4 KiB.
constexpr size_t kLogFileBuffer = 64 * 1024;

FILE* OpenForAppend(const std::string& path) {
  FILE* fp = zorb_fopen_write(path.c_str(), true, kZorbLogFileMode);
  if (fp) setvbuf(fp, nullptr, _IOFBF, kLogFileBuffer);
  return fp;
}

enum class NameState { kSame, kElsewhere, kUnknown };

// Whether the log's name still names the file the record writes: a log
// deleted or moved away by hand keeps its stream but has lost its name.
NameState CompareWithName(FILE* fp, const std::string& path, struct stat& open_st) {
  if (fstat(fileno(fp), &open_st) != 0) return NameState::kUnknown;
  struct stat name_st;
  if (lstat(path.c_str(), &name_st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? NameState::kElsewhere : NameState::kUnknown;
  return name_st.st_dev == open_st.st_dev && name_st.st_ino == open_st.st_ino ? NameState::kSame
                                                                               : NameState::kElsewhere;
}

// Opens the name anew and closes the old stream. The old file is closed even
// when the name cannot be opened: lines written on into a file nobody can
// find would fill the disk unseen, and the next check tries the name again.
void ReopenName(_zorb_log_info* info, const std::string& path) {
  FILE* old = info->fp;
  info->fp = OpenForAppend(path);
  fclose(old);
  if (info->fp)
    fprintf(stderr, "fopen %s ok.\n", path.c_str());
  else
    fprintf(stderr, ">> ERROR fopen %s failed.\n", path.c_str());
}

}  // namespace

_zorb_log_info* zorb_log_info_new(const char* uuid, const std::string& name) {
  auto* info = new (std::nothrow) _zorb_log_info;
  if (!info) return nullptr;
  if (uuid) info->uuid = uuid;
  info->name = name;
  info->file_count = zorb_log_file_count;
  info->file_MB = zorb_log_file_MB;
  if (!zorb_log_info_open(info))
    fprintf(stderr, ">> ERROR fopen %s failed.\n", zorb_log_file_path(name).c_str());
  return info;
}

bool zorb_log_info_open(_zorb_log_info* info) {
  if (!info->fp) info->fp = OpenForAppend(zorb_log_file_path(info->name));
  return info->fp != nullptr;
}

void zorb_log_info_free(_zorb_log_info* info) {
  if (!info) return;
  if (info->fp) fclose(info->fp);
  delete info;
}

void zorb_log_rotate(_zorb_log_info* info) {
  const char* name = info->name.c_str();
  const std::string current = zorb_log_file_path(info->name);
  // A record left without a file (its name could not be opened) tries again
  // here, so a guest log recovers as the main log does.
  if (!info->fp && !zorb_log_info_open(info)) {
    fprintf(stderr, ">> ERROR Check log rotate %s %d/%d drop:%d\n", name, info->rotate_count, info->file_count,
            g_atomic_int_get(&q_drop_len));
    return;
  }
  FILE* fp = info->fp;
  ZORB_LOG_NOTE(fp, "Check log rotate %s %d/%d drop:%d %d/%d/%d", name, info->rotate_count, info->file_count,
                g_atomic_int_get(&q_drop_len), g_atomic_int_get(&g_log_new_count),
                g_atomic_int_get(&g_log_delete_count), g_atomic_int_get(&g_log_error_count));

  struct stat st;
  switch (CompareWithName(fp, current, st)) {
    case NameState::kSame:
      break;
    case NameState::kUnknown:
      ZORB_LOG_NOTE(fp, "zorb_log_rotate() - stat %s", current.c_str());
      return;
    case NameState::kElsewhere:
      ReopenName(info, current);
      if (!info->fp) return;
      fp = info->fp;
      ZORB_LOG_NOTE(fp, "reopen %s: the name no longer named the open log", current.c_str());
      // The size limits apply to the file now under the name.
      if (fstat(fileno(fp), &st) != 0) {
        ZORB_LOG_NOTE(fp, "zorb_log_rotate() - stat %s", current.c_str());
        return;
      }
      break;
  }
  if (static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(info->file_MB) * 1048576ULL) return;
  if (info->file_count < 2) {
    ZORB_LOG_NOTE(fp, "Disable log rotate because log count = %d", zorb_log_file_count);
    return;
  }
  if (info->rotate_count < info->file_count - 1) info->rotate_count++;

  for (int n = info->file_count - 1; n >= 1; --n) {
    const std::string source = n == 1 ? current : zorb_log_rotated_path(info->name, n - 1);
    const std::string target = zorb_log_rotated_path(info->name, n);
    if (access(source.c_str(), F_OK) != 0) {
      int err = errno;
      ZORB_LOG_NOTE(fp, "acceess file %s failed (%d) %s", source.c_str(), err, strerror(err));
      continue;
    }
    if (access(target.c_str(), F_OK) == 0 && unlink(target.c_str()) != 0) {
      int err = errno;
      ZORB_LOG_NOTE(fp, "delete file %s failed (%d) %s", target.c_str(), err, strerror(err));
      continue;
    }
    if (rename(source.c_str(), target.c_str()) == 0) {
      ZORB_LOG_NOTE(fp, "mv %s -> %s success", source.c_str(), target.c_str());
    } else {
      int err = errno;
      ZORB_LOG_NOTE(fp, "mv %s -> %s failed (%d) %s", source.c_str(), target.c_str(), err, strerror(err));
    }
  }

  info->fp = OpenForAppend(current);
  if (info->fp)
    fprintf(stderr, "fopen %s ok.\n", current.c_str());
  else
    fprintf(stderr, ">> ERROR fopen %s failed.\n", current.c_str());
  fclose(fp);
}
