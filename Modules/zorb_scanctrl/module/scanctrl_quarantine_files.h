// Small file helpers shared by the quarantine store's units.
#pragma once

#include <stdint.h>
#include <unistd.h>

#include <set>
#include <string>

#include "scanctrl_quarantine.h"

namespace qtn {

constexpr char kGuests[] = "../guests";
constexpr char kHostVm[] = "0000-0000-0000";
constexpr size_t kInfMax = 1024;  // ".inf" content with its NUL

// Usage unit: whole 4 KiB blocks, in kB.
inline int64_t Kb(int64_t bytes) { return bytes <= 0 ? 0 : ((bytes + 4095) / 4096) * 4; }

// kB of a regular file (not followed through a link); 0 when there is none.
int64_t FileKb(const std::string& path);

// "../guests/<vm>/quarantined/".
inline std::string QuarantineDir(const std::string& vm) { return std::string(kGuests) + "/" + vm + "/quarantined/"; }

// Creates the machine's quarantine directory (and "../guests") when missing.
bool EnsureQuarantineDir(const std::string& vm);

// fsync of a directory, so names created or removed in it are durable.
void SyncDir(const std::string& dir);

// Removes the item's files; the ".qtn" first, and only when that worked the
// others. The caller holds qtn_info_lock. 0 or the unlink result. The usage
// loses what the store counted for the item (a ".meta" is written by
// others and only ever counted by a recount).
int RemoveItem(const std::string& stem);

// Opens a machine's quarantine directory and takes flock(operation) on it:
// quarantines hold it shared, the sweep at start exclusive, so a store
// starting in another process never removes the files of an attempt under
// way. The descriptor (closing it drops the lock), or -1.
int LockQuarantineDir(const std::string& dir, int operation);

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over; this one owns none after.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Stems of the items whose restore writes back right now, with
// qtn_info_lock let go; guarded by it. Restores and deletes of such an item
// are refused (QTN_ERR_BUSY).
std::set<std::string>& ItemsInRestore();

// Has the engine write the backup read through descriptor qtn_fd (taken
// over) back to target, owned by uid and gid, on a thread of its own
// watched by the daemon's hung-call watch: the target may lie on a file
// system that does not answer. Called without qtn_info_lock, with the item
// of stem claimed (ItemsInRestore). The engine's answer when the write
// comes back within the bound; QTN_ERR_NO_ANSWER when it does not (its
// thread is given up and takes the claim over, *claim_taken set: when it
// comes back it leaves the item as it is, whatever it wrote, and lets the
// claim go; given up before the engine names the file, it names nothing);
// the bound is each call's (each lookup, write, the sync, the link), so a
// copy that goes on answering is waited for whatever it takes.
// QTN_ERR_NO_ANSWER at once, nothing written and no thread given up, when a
// call of it would be on a place a given-up call is still held on (asked
// before each call, by what the kernel reached; the item untouched);
// QTN_ERR_BUSY, nothing written and nothing held, when a call's turn on its
// file system (one call at a time there from all restores) did not come
// within the bound while that file system went on answering;
// ZORB_ODS_REFUSED_HELD when the watch is at its cap (nothing started, the
// item untouched); a negative errno when no thread could be started.
int WriteBackItem(int qtn_fd, const std::string& stem, const std::string& target, uint32_t uid, uint32_t gid,
                  bool* claim_taken);

// The payload of 0x13200a (calloc-ed; the machine id cut to 47 bytes), or
// NULL.
zorb_qtn_full_t* NewQtnFullPayload(const std::string& vm, int64_t used_kb, int64_t max_mb, int64_t file_size);

// Sends 0x13200a to the command handler; false when nothing could be sent.
bool SendQtnFullEvent(const std::string& vm, int64_t used_kb, int64_t max_mb, int64_t file_size);

}  // namespace qtn
