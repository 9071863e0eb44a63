// The local-directory scan's walk: what its task and its walker share, the
// walk itself and one file's scan. Every call the walk makes on the tree
// (open, stat, listing, a file's reads) may never return on a hung mount,
// so none runs on the module's worker: the walk, its files included, runs
// as the core's one watched call (zorb_watched_call.h) on a walker the
// worker waits for within bounds, one walker per run of the task.
#pragma once

#include <dirent.h>
#include <stdint.h>

#include <atomic>
#include <functional>

#include "zorb_hung_watch.h"
#include "zorb_scan_records.h"

constexpr int kLocalMaxDepth = 32;
constexpr size_t kLocalPathSize = 1024;

// One local scan's walk, shared by its task and its walker and freed by the
// last to let go: a walker given up may come back after its task ended, and
// then leaves at once, touching nothing of the walk.
struct LocalWalk {
  // The task's identity, for the scan requests.
  char uuid[48] = {};
  uint32_t profile_type = 0;

  // The walk itself, touched only by the walker that runs (between runs, by
  // the task).
  DIR* dirs[kLocalMaxDepth] = {};
  int32_t seg_len[kLocalMaxDepth] = {};
  int32_t depth = 0;
  // Each open directory's device (st_dev): what the held-place questions
  // and the calls' labels name.
  uint64_t devs[kLocalMaxDepth] = {};
  // The same directories as their descriptors give them (device, mount,
  // real path): what their lookups are labelled and asked with, so a mount
  // point below is known by what the kernel reached, whatever road led there.
  ZorbHungDir dir_ids[kLocalMaxDepth];
  char path[kLocalPathSize] = {};
  int32_t path_len = 0;
  // A root that names a regular file: the descriptor (O_PATH) its name led
  // to, until the walk scans it (path then holds the root's name).
  int root_file = -1;
  // Places held by a call given up, named once per scan.
  std::atomic<int32_t> places_told{0};

  // Files, infected, failed: read by the task while its walker may be held.
  std::atomic<uint32_t> counters[3] = {};
  // What leaves the walk not complete, for its end line.
  // Directories whose listing failed, and files the engine had no room to
  // read whole.
  std::atomic<int32_t> lost{0};
  std::atomic<int32_t> given_up{0};  // files and walk calls given up
  std::atomic<bool> depth_limited{false};
  // The task asks its walker to leave at its next entry (a pause).
  std::atomic<bool> yield{false};
  // The walker is inside a file's scan: a give-up then costs the file only,
  // and the walk goes on (its position lies in the listings, not in the
  // held call).
  std::atomic<bool> in_file{false};
  // What the last walker that came back ended with (kWalk*).
  std::atomic<int> walk_end{0};

  ~LocalWalk();
};

enum : int {
  kWalkGoesOn = 0,  // left at the task's pause or stop: another run goes on
  kWalkEnded = 1,   // the whole tree walked, or cut short (depth, cap)
};

// Opens the root (a path without its trailing "/") on the walker, following
// a link it is named by: 0, or -errno of what it names (a directory that
// cannot be listed, neither a directory nor a regular file). A root that
// names a regular file is scanned as that file; one that cannot be opened
// by its name (not there, a link that leads nowhere) opens (0) a walk that
// ends not complete. Runs on the walker.
int full_scan_local_open_root(LocalWalk* walk, const char* root);

// Walks on until the tree's end, the task's pause, or a cancel; kWalk*.
// Runs on the walker.
int full_scan_local_walk(LocalWalk* walk);

// Scans the regular file `entry` of the directory `dir_fd` (`dir` as its
// descriptor gives it, what the entry's open is labelled with;
// its full path `name`; with no entry, `dir_fd` is an O_PATH descriptor of
// the file) on the calling walker, its calls on the walker's clock, and
// counts its verdict. False when the walk cannot go on (the watch is at its
// cap).
bool full_scan_local_scan_file(LocalWalk* walk, int dir_fd, const ZorbHungDir* dir, const char* entry, const char* name);
