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
//   FUSE file systems, and a device the mount table does not show): settled
//   only when both clocks say so: this host's (the rule above, as the kernel
//   stamps a write itself where it keeps a write-back cache) and the file
//   system's own. The latter is told by a probe: a byte written to a file
//   made in a directory of its own (".zorb-clock-probe") in a directory of
//   that file system, and the times that write received; a state older than
//   those is settled. The probe runs in the background on a thread of its
//   own, never in the asker's path: until it answers, nothing there is
//   settled. Its stamp vouches for ten seconds and is refreshed each
//   second while the file system is asked about; the latest stamp counts,
//   so one older than the last (the clock went back) unsettles what the
//   later one settled, and ZorbSettleEpoch() changes. A probe that does not
//   answer leaves the clock unknown (nothing settled) until it comes back;
//   it holds nothing else. Where no probe can be made (read-only, refused,
//   held) nothing is settled. Before a probe file is made, the directory's
//   file system is asked its kind (statfs): a local disk the mount table
//   does not show by that device (a btrfs subvolume) takes the local rule
//   above, and nothing is written.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

// Taken before a file's status is read; asked with that status.
class ZorbSettleClock {
 public:
  ZorbSettleClock();
  // Whether the state `st` shows (of the file named `path`, whose directory
  // a probe may use) is settled by its file system's clock.
  // Never throws: a record that cannot be had answers not settled.
  bool Settled(const struct stat& st, const char* path) const noexcept;

 private:
  bool Judge(const struct stat& st, const char* path) const;
  uint64_t taken_ns_;
};

// The step of a file system of this host's clock, named by its type as the
// mount table gives it ("vfat", "exfat", "ext4" ...), for a file with
// these times; 0 for a type whose times come from another host's clock.
uint64_t ZorbFileClockStepNs(const char* fs_type, uint64_t ctime_ns, uint64_t mtime_ns);

// Changes each time a file system's clock was seen to go back: a cache of
// settled states drops all it holds then (what it kept may have been
// settled by the later stamp). A relaxed read, cheap enough for every look.
uint64_t ZorbSettleEpoch();

// The daemon's, once at its start: the directories probes make their
// directory in are recorded in `file` (under the working directory, a few
// lines), and what probes of an earlier run left in the directories it
// recorded (a daemon killed during a probe) is removed now, each directory
// on a thread of its own that is never waited for. Without it (tests, tools)
// nothing is recorded.
void ZorbSettleKeepProbeRecord(const char* file);

// True when the entry `name` (inode `ino`) of a directory on `dev` is the
// directory a probe of this process is making its file in now: a walk
// passes over it, since the kernel holds a directory for as long as a
// create in it takes (a share whose create never answers holds it for
// good), and a listing of it would wait as long. Only that directory, by
// its identity: another of the same name is walked as any other. Cheap for
// every other name (one byte compared).
bool ZorbSettleProbeDirInUse(uint64_t dev, uint64_t ino, const char* name) noexcept;
