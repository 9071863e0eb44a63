// VSEncBackupFile / VSGetBackupFileInfo / VSRestoreFile over the backup
// format of backup_format.h. A backup is written to a temporary file in its
// target's directory, synced and renamed; a restore is written to a file
// without a name in a directory reached only through directories and links
// root or the file's owner control, and linked under the target name only
// when complete and only when that name is free. A failure leaves nothing.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "backup_format.h"
#include "backup_target.h"
#include "digest.h"
#include "file_util.h"
#include "sync_pace.h"
#include "zorb_file_replace.h"
#include "zorb_new_file.h"

using namespace brenx;

namespace {

constexpr size_t kChunk = 64 * 1024;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

bool DeriveKeyIv(const uint8_t salt[8], uint8_t key_iv[48]) {
  return PKCS5_PBKDF2_HMAC(kBackupPassphrase, static_cast<int>(strlen(kBackupPassphrase)), salt, 8,
                           kBackupIterations, EVP_sha256(), 48, key_iv) == 1;
}

// Size and SHA-256 of the whole descriptor.
bool DigestFd(int fd, uint64_t* size, uint8_t sha[32]) {
  Digest d(EVP_sha256());
  auto update = [&](const char* p, size_t n) {
    d.Update(p, n);
    return true;
  };
  return ForEachChunk(fd, kChunk, update, size) && d.Final(sha);
}

// Writes the backup of the source open on fd to out_fd: the salt, then the
// header and the content enciphered; 0 or the VS_BACKUP_* code of the step
// that failed.
int WriteBackup(int out_fd, int fd, const VSBackupInfo& info, EVP_CIPHER_CTX* c, const uint8_t salt[8]) {
  if (!WriteAll(out_fd, "Salted__", 8) || !WriteAll(out_fd, salt, 8)) return VS_BACKUP_TARGET_ERROR;

  std::string cipher(kChunk + 32, '\0');
  auto emit = [&](const void* p, size_t n) -> int {
    int outl = 0;
    if (EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(cipher.data()), &outl, static_cast<const uint8_t*>(p),
                          static_cast<int>(n)) != 1)
      return VS_BACKUP_CRYPTO_ERROR;
    return WriteAll(out_fd, cipher.data(), static_cast<size_t>(outl)) ? 0 : VS_BACKUP_TARGET_ERROR;
  };
  std::string header = FormatBackupHeader(info);
  if (int rc = emit(header.data(), header.size())) return rc;
  // Second pass: the bytes must still be the ones the header describes.
  Digest check(EVP_sha256());
  int emit_rc = 0;
  auto encrypt = [&](const char* p, size_t n) {
    check.Update(p, n);
    emit_rc = emit(p, n);
    return emit_rc == 0;
  };
  uint64_t off = 0;
  if (!ForEachChunk(fd, kChunk, encrypt, &off)) return emit_rc ? emit_rc : VS_BACKUP_SOURCE_ERROR;
  uint8_t again[32];
  if (off != info.size || !check.Final(again) || memcmp(again, info.sha256, 32) != 0) return VS_BACKUP_SOURCE_ERROR;
  int outl = 0;
  if (EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(cipher.data()), &outl) != 1) return VS_BACKUP_CRYPTO_ERROR;
  if (!WriteAll(out_fd, cipher.data(), static_cast<size_t>(outl))) return VS_BACKUP_TARGET_ERROR;
  return 0;
}

int Backup(int fd, const std::string& original, const std::string& backup_path) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return VS_BACKUP_SOURCE_ERROR;
  if (original.empty() || original.size() >= sizeof(VSBackupInfo::original_path)) return VS_BACKUP_SOURCE_ERROR;
  VSBackupInfo info{};
  memcpy(info.original_path, original.c_str(), original.size() + 1);
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  if (!DigestFd(fd, &info.size, info.sha256)) return VS_BACKUP_SOURCE_ERROR;

  uint8_t salt[8], key_iv[48];
  if (RAND_bytes(salt, sizeof salt) != 1 || !DeriveKeyIv(salt, key_iv)) return VS_BACKUP_CRYPTO_ERROR;
  Cipher c(EVP_CIPHER_CTX_new());
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, key_iv, key_iv + 32) != 1)
    return VS_BACKUP_CRYPTO_ERROR;
  // Replaced whole (zorb_file_replace.h); rc tells why the content could not
  // be written when the writer stopped it.
  int rc = VS_BACKUP_TARGET_ERROR;
  // Backups to one path are serialised by the caller: a temporary of it
  // still there is what a crash or kill of an earlier backup left.
  zorb_remove_replace_temporaries(backup_path);
  ZorbPendingReplace out(backup_path, 0600, ZorbReplaceMode::kExact, [&](int out_fd) {
    rc = WriteBackup(out_fd, fd, info, c.get(), salt);
    return rc == 0;
  });
  if (!out.Written()) return rc != 0 ? rc : VS_BACKUP_TARGET_ERROR;
  return out.Commit() == ZorbReplaceOutcome::kDone ? 0 : VS_BACKUP_TARGET_ERROR;
}

// Decrypts a backup; the header goes to *info, the content to sink (which may
// be null to stop after the header). 0, or a negative code.
template <typename Sink>
int Decrypt(const char* backup_path, VSBackupInfo* info, Sink* sink) {
  if (!backup_path) return VS_RC_BAD_ARGUMENT;
  Fd fd(open(backup_path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return VS_RC_NOT_FOUND;
  uint8_t head[16];
  size_t got = 0;
  if (!PreadSome(fd.get(), 0, head, 16, &got) || got != 16 || memcmp(head, "Salted__", 8) != 0) return VS_RC_BAD_FORMAT;
  uint8_t key_iv[48];
  if (!DeriveKeyIv(head + 8, key_iv)) return VS_RC_FAILED;
  Cipher c(EVP_CIPHER_CTX_new());
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, key_iv, key_iv + 32) != 1) return VS_RC_FAILED;
  std::string in(kChunk, '\0'), plain(kChunk + 32, '\0'), header;
  bool have_header = false;
  size_t header_len = 0;
  auto consume = [&](const char* p, size_t n) -> int {
    if (!have_header) {
      size_t take = std::min(n, kMaxBackupHeader - header.size());
      header.append(p, take);
      int hr = ParseBackupHeader(header, info, &header_len);
      if (hr < 0) return hr;
      if (hr == 0) return take == n ? 0 : VS_RC_BAD_FORMAT;
      have_header = true;
      if (!sink) return 1;  // header is all we wanted
      if (int rc = (*sink)(header.data() + header_len, header.size() - header_len)) return rc;
      return (*sink)(p + take, n - take);
    }
    return sink ? (*sink)(p, n) : 1;
  };
  uint64_t off = 16;
  for (;;) {
    if (!PreadSome(fd.get(), off, in.data(), in.size(), &got)) return VS_RC_READ_ERROR;
    if (got == 0) break;
    off += got;
    int outl = 0;
    if (EVP_DecryptUpdate(c.get(), reinterpret_cast<uint8_t*>(plain.data()), &outl,
                          reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(got)) != 1)
      return VS_RC_BAD_FORMAT;
    int rc = consume(plain.data(), static_cast<size_t>(outl));
    if (rc == 1) return 0;
    if (rc) return rc;
  }
  int outl = 0;
  if (EVP_DecryptFinal_ex(c.get(), reinterpret_cast<uint8_t*>(plain.data()), &outl) != 1) return VS_RC_BAD_FORMAT;
  int rc = consume(plain.data(), static_cast<size_t>(outl));
  if (rc == 1) return 0;
  if (rc) return rc;
  return have_header ? 0 : VS_RC_BAD_FORMAT;
}

// The recorded mode for a file that ended up owned by st's owner and
// group. Set-user-ID and set-group-ID bits stand for the recorded owner and
// group: a file that has another owner (asked for by the caller, or a
// change of owner that was not permitted) or another group never carries
// them for that one.
mode_t ModeFor(const VSBackupInfo& info, const struct stat& st) {
  mode_t mode = info.mode & 07777;
  if (st.st_uid != info.uid) mode &= ~static_cast<mode_t>(S_ISUID);
  if (st.st_gid != info.gid) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

// Decrypts into a new file of dir_fd, checks it against the header, gives
// it owner and group (where permitted) and only then the mode, since a
// change of owner clears the set-user-ID and set-group-ID bits, and names
// it without replacing anything. Each call on the target's file system is
// told to `steps` first, and the restore stops where they say no.
int RestoreInto(const char* backup_path, int dir_fd, uint64_t dir_device, const char* name, uint32_t uid,
                uint32_t gid, const RestoreSteps& steps) {
  auto tell = [&](int kind) { return steps.Tell(kind, dir_fd, name, dir_device); };
  if (!tell(VS_RESTORE_WRITE)) return VS_RC_STOPPED;
  ZorbNewFile out(dir_fd, ZorbNewFile::Kind::kUnnamed, O_RDWR, 0600, RandomTempName);
  if (!out.ok()) return VS_RC_WRITE_ERROR;
  Digest sha(EVP_sha256());
  uint64_t written = 0, synced = 0;
  // Synced as it copies, each sync a call of its own: the last one carries
  // little, however large the file (sync_pace.h).
  SyncPace pace;
  auto sink = [&](const char* p, size_t n) -> int {
    sha.Update(p, n);
    written += n;
    if (!tell(VS_RESTORE_WRITE)) return VS_RC_STOPPED;
    if (!WriteAll(out.fd(), p, n)) return VS_RC_WRITE_ERROR;
    if (!pace.Due(written - synced)) return 0;
    if (!tell(VS_RESTORE_SYNC)) return VS_RC_STOPPED;
    if (!pace.Sync(out.fd(), written - synced)) return VS_RC_WRITE_ERROR;
    synced = written;
    return 0;
  };
  VSBackupInfo info{};
  int rc = Decrypt(backup_path, &info, &sink);
  if (rc) return rc;
  uint8_t got[32];
  if (written != info.size || !sha.Final(got) || memcmp(got, info.sha256, 32) != 0) return VS_RC_DIGEST;
  if (uid == VS_RESTORE_BACKUP_OWNER) uid = info.uid;
  if (gid == VS_RESTORE_BACKUP_OWNER) gid = info.gid;
  if (!tell(VS_RESTORE_WRITE)) return VS_RC_STOPPED;
  if (fchown(out.fd(), uid, gid) != 0 && errno != EPERM) return VS_RC_WRITE_ERROR;
  struct stat st;
  if (fstat(out.fd(), &st) != 0 || fchmod(out.fd(), ModeFor(info, st)) != 0) return VS_RC_WRITE_ERROR;
  if (!tell(VS_RESTORE_SYNC)) return VS_RC_STOPPED;
  if (fsync(out.fd()) != 0) return VS_RC_WRITE_ERROR;
  // Told last, right before the name is given: a caller that stopped
  // waiting meanwhile has answered for this restore already.
  if (!tell(VS_RESTORE_LINK)) return VS_RC_STOPPED;
  if (!out.LinkAs(name)) return errno == EEXIST ? VS_RC_EXISTS : VS_RC_WRITE_ERROR;
  return 0;
}

// VSRestoreFileAsUnless's step: may_finish is asked at the link only.
struct MayFinishAtLink {
  VSMayFinish may_finish;
  void* ctx;
  static int Step(void* self, const VSRestoreCall* call) {
    const auto* m = static_cast<const MayFinishAtLink*>(self);
    return call->kind != VS_RESTORE_LINK || m->may_finish(m->ctx) != 0 ? 1 : 0;
  }
};

}  // namespace

extern "C" int VSEncBackupFile(const char* source_path, const char* backup_path) {
  if (!source_path || !backup_path) return VS_BACKUP_SOURCE_ERROR;
  Fd fd(open(source_path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return VS_BACKUP_SOURCE_ERROR;
  return Backup(fd.get(), source_path, backup_path);
}

extern "C" int VSEncBackupFileFD(int fd, const char* original_path, const char* backup_path) {
  if (fd < 0 || !original_path || !backup_path) return VS_BACKUP_SOURCE_ERROR;
  return Backup(fd, original_path, backup_path);
}

extern "C" int VSGetBackupFileInfo(const char* backup_path, VSBackupInfo* info) {
  if (!info) return VS_RC_BAD_ARGUMENT;
  VSBackupInfo tmp{};
  using NoSink = int (*)(const char*, size_t);
  int rc = Decrypt<NoSink>(backup_path, &tmp, nullptr);
  if (rc == 0) *info = tmp;
  return rc;
}

extern "C" int VSRestoreFileAsStepped(const char* backup_path, const char* target_path, uint32_t uid, uint32_t gid,
                                      VSRestoreStep step, void* ctx) {
  if (!backup_path || !target_path) return VS_RC_BAD_ARGUMENT;
  const RestoreSteps steps{step, ctx};
  // The owner the directories are checked for is the one the file gets.
  uint32_t owner = uid;
  if (owner == VS_RESTORE_BACKUP_OWNER) {
    VSBackupInfo info{};
    using NoSink = int (*)(const char*, size_t);
    if (int rc = Decrypt<NoSink>(backup_path, &info, nullptr)) return rc;
    owner = info.uid;
  }
  std::string name;
  int dir_fd = -1;
  uint64_t dir_device = VS_NO_DEVICE;
  if (int rc = OpenTargetDirectory(target_path, owner, steps, &name, &dir_fd, &dir_device)) return rc;
  Fd dir(dir_fd);
  return RestoreInto(backup_path, dir.get(), dir_device, name.c_str(), uid, gid, steps);
}

extern "C" int VSRestoreFileAsUnless(const char* backup_path, const char* target_path, uint32_t uid, uint32_t gid,
                                     VSMayFinish may_finish, void* ctx) {
  if (may_finish == nullptr) return VSRestoreFileAsStepped(backup_path, target_path, uid, gid, nullptr, nullptr);
  MayFinishAtLink at_link{may_finish, ctx};
  return VSRestoreFileAsStepped(backup_path, target_path, uid, gid, MayFinishAtLink::Step, &at_link);
}

extern "C" int VSRestoreFileAs(const char* backup_path, const char* target_path, uint32_t uid, uint32_t gid) {
  return VSRestoreFileAsUnless(backup_path, target_path, uid, gid, nullptr, nullptr);
}

extern "C" int VSRestoreFile(const char* backup_path, const char* target_path) {
  return VSRestoreFileAs(backup_path, target_path, VS_RESTORE_BACKUP_OWNER, VS_RESTORE_BACKUP_OWNER);
}
