// The one settle rule of every cache keyed by a file's times (the on-access
// verdict cache, the inventory's digest and file-type caches).
//
// Times tell two states of a file apart only once its file system's clock
// has moved past them: a rewrite within the same step of that clock keeps
// the size, the inode and both times. So an entry may be kept or served
// only for a state that is settled: one whose times its file system's clock
// had already left behind at a moment before the content was read, so that
// every later change carries other times.
//
// - A file system whose times come from this host's clock: settled once the
//   coarse real-time clock, read before the status, is at least one step past
//   the file's newest time. The step is the file system's own: 2 s on FAT,
//   10 ms on exFAT, a whole second where the times carry no fraction, else one
//   tick of the coarse clock file times are taken from (never less than a
//   tick).
// - A file system whose times come from another host's clock (network and
//   FUSE file systems): never settled. Only a stamp given now shows where
//   that clock is now; times read there (the file's, another file's, a
//   folder's) show only where it once was, and it may have gone back since.
//   A write there would be stamped now, but the daemon writes nothing into a
//   file system it scans; and where the kernel keeps a write-back cache,
//   this host's clock stamps the writes made through it while the server's
//   stamps everyone else's. So a file there is scanned and hashed at every
//   read: slower, never wrong.
// - A device the mount table does not show (a btrfs subvolume, a mount of
//   another namespace): its kind is asked (statfs, nothing written) in the
//   background, never in the asker's path; a local disk takes this host's
//   rule while it is watched for its end (its device number is then free
//   for the next mount, a share's maybe), anything else is never settled,
//   and nothing is settled until it answers.
//
// Nothing is ever made, written or removed in a file system asked about.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

// Taken before a file's status is read; asked with that status.
class ZorbSettleClock {
 public:
  ZorbSettleClock();
  // Whether the state `st` shows (of the file named `path`, whose directory
  // is asked its kind when the mount table does not show its device) is
  // settled by its file system's clock. Never throws: a record that cannot
  // be had answers not settled.
  bool Settled(const struct stat& st, const char* path) const noexcept;
  // ZorbSettleEpoch() read before this clock: a cache may keep a state
  // this clock settled only while the epoch is still this one.
  uint64_t Epoch() const { return epoch_; }

 private:
  bool Judge(const struct stat& st, const char* path) const;
  uint64_t epoch_;
  uint64_t taken_ns_;
};

// The step of a file system of this host's clock, named by its type as the
// mount table gives it ("vfat", "exfat", "ext4" ...), for a file with
// these times; 0 for a type whose times come from another host's clock.
uint64_t ZorbFileClockStepNs(const char* fs_type, uint64_t ctime_ns, uint64_t mtime_ns);

// Changes each time this host's real-time clock was set (an NTP step, a
// leap second, an operator's date, a resume from suspend): at once while
// the set is in force (the real-time clock's offset from the monotonic one
// moved), and as soon as the kernel has told its watcher (a timer cancelled
// at every set) when it was put right again before anyone asked. A later
// write may carry the times of a state the clock had settled, so a cache of
// settled states drops all it holds. Only ever grows. Lock-free, no system
// call while no set happened: cheap enough for every look. The first look
// starts the watch (a thread blocked in the kernel, kept for the process).
uint64_t ZorbSettleEpoch();

// The daemon's, once at its start: removes what clock probes of an earlier
// version of the daemon left in the directories named in `record` (a file
// of the working directory, one absolute path a line) and the record
// itself, once each directory was taken up (the record stays for the next
// start when a thread cannot be had); no record is made again. In each
// directory (reached with no link followed) only a directory
// ".zorb-clock-probe" recognised as a probe's is removed: holding nothing,
// or only a regular file "probe" of at most one byte, a zero byte. Its
// owner is not asked: a share that reports a fixed owner for every file
// reports it for the probe's too. Each directory on a thread of its own
// that is never waited for.
void ZorbSettleRemoveEarlierProbes(const char* record);
