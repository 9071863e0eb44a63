// The daemon's one watch over calls that may never return.
//
// A call into a file system that stopped answering (a hard network mount,
// a FUSE server that hangs) blocks its thread in the kernel, where nothing
// can end it: no signal, no cancel, no join. What the daemon can do is stop
// waiting for that thread, count what it held as failed, and go on. This
// header is the one place that decides when a thread is given up and how
// many may be: every module that calls into scanned trees (the on-demand
// scan, the local-directory scan, the inventory's digests) registers its
// threads here, so the bound and the cap hold for the whole daemon, however
// many modules are loaded.
//
// The pieces:
// - the bound: how long one call may stay in progress (seconds, default 30).
//   It bounds one call, not a file's scan or a walk: a long scan of a big
//   archive is many short calls and is never cut;
// - the cap: how many held places may be at a time (default 32), so a host
//   with many dead mounts does not grow threads without limit. Calls given
//   up on one place (one file system for calls on descriptors, one lookup
//   for the others) together take one slot: a dead file system costs one
//   slot, whatever the number of threads that were reading it;
// - a job (ZorbHungJob): one thread's work whose calls carry the job's call
//   clock (ZorbCallClockMark, zorb_call_clock.h). One sweep thread looks at
//   every registered job four times a second; a job whose call has been in
//   progress for the bound is given up (its hook runs), unless the cap is
//   reached (its at-cap hook runs, once, and the job is given up later if a
//   slot frees while it is still held);
// - Finish(): what the job's thread calls when it comes back; it says
//   whether the job was given up meanwhile (then its result is a late
//   answer: dropped, the work was counted as failed by the hook), and frees
//   the cap slot;
// - ZorbWaitBounded: for a thread that waits on another thread that may be
//   held (a digest another thread computes, a stop waiting for a walk): at
//   most the bound, ended early by a cancel or stop.
//
// - held places: the place a given-up job's call was held on stays held
//   until that call comes back (its Finish()). A call on an opened
//   descriptor (a read of a file, a listing of a directory) holds the file
//   system it is on (its device, st_dev): what answers no read there answers
//   none anywhere on it, whatever the path or road to it. A lookup or stat
//   holds the file system of the directory it was made in (a client that
//   looks names up in parallel would meet the next name's lookup held too),
//   unless its entry is a mount point in the mount table: then what is
//   mounted there answered it, and that file system alone is held, not the
//   entry's siblings. A lookup made where the directory's device is not
//   known holds its path. A walk asks ZorbHungPlaceHeld before each entry
//   and directory, and counts what lies on a held place as failed at once,
//   without a call or a thread of its own: a dead file system then costs one
//   thread, however often and by whatever road it is scanned, and the cap
//   bounds dead places, not scans. A new mount at a held device's path is a
//   new device, and is scanned. Calls already in progress on a file system
//   when it becomes held (a pool's other reads of it) are given up with it
//   at the sweep's next look, without waiting for their own bound: their
//   work counts as failed, their late answers are dropped, and they share
//   its slot; so the threads one dead file system holds are the ones that
//   were in it when its first call passed the bound.
// - only a call that passed its bound holds a place: a job its owner leaves
//   at a cancel (Cancel) holds none until its call passes the bound.
//
// Whoever gives a thread up keeps the library of the code it runs loaded for
// the rest of the process (zorb_module_keep_loaded): a thread that comes
// back after its module was unloaded must find its code.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zorb_call_clock.h"

#ifdef __cplusplus
extern "C" {
#endif

// The bound, in seconds (default 30). A value below 1 is taken as 1. Set by
// the modules' arguments (the last one given holds for the daemon) and by
// tests; read at each sweep, so a change applies to calls in progress.
void zorb_hung_watch_set_bound_seconds(int seconds);
int zorb_hung_watch_bound_seconds(void);

// The cap: held places at a time (default 32), each holding one or more
// given-up threads. A value below 1 is taken as 1.
void zorb_hung_watch_set_cap(int threads);
int zorb_hung_watch_cap(void);

// Slots taken: held places (and given-up calls with no place named) with
// a call not back yet.
int zorb_hung_watch_given_up(void);

// 1 when the slots taken reach the cap: the sweep gives up no more, so
// new work that may meet a held tree should be refused before it starts.
int zorb_hung_watch_full(void);

// Keeps the library holding `code` (any function of a module) loaded for the
// rest of the process; logged once when it cannot. Called by the watch for
// every thread it gives up; a module that leaves threads of its own behind
// another way (its destroy, with scan threads still out) calls it too.
void zorb_hung_watch_keep_code(const void* code);

// 1 when the job the calling thread works for (bound by ZorbHungJobBinding)
// was given up, or was told held past the bound at the cap by an owner that
// leaves it then (Hooks::leave_at_cap: it counts what the job held as failed
// and stops waiting for it, as for a job given up): its scan has ended or ends without it, so the thread neither
// acts on nor reports anything for that work (the next scan decides). 0 for
// a job still running and for a thread with no bound job. Either happens
// only while one of the job's calls is marked on its clock, so a check made
// with no call in progress stays true until the thread's next call.
int zorb_hung_watch_self_given_up(void);

// 1 when `path` is a place a given-up call is held on, or lies under one:
// a held device covers every path on a mount of it (read from
// /proc/self/mountinfo, never by a call into that file system); a lookup
// held by its path (labelled "a/b", of b in a, with no device) covers
// "a/b" and "a/b/...", never "a" or "a/bc".
// Also 1 for the place of a call already past the bound that the sweep has
// not given up yet: a wait behind it ends no later than its give-up. The
// path is taken as written, "." , ".." and "//" read by their names.
// Cleared when the call comes back. For a restore's or a digest wait's
// question: it looks at the jobs' clocks each time.
int zorb_hung_watch_place_held(const char* path);

// Ends the sweep thread (the daemon's stop, tests). It runs only the short
// hooks, so it ends within moments; it is never joined: a hook held by a
// broken module cannot hold the caller. A later registration starts a new
// sweep.
void zorb_hung_watch_stop(void);

#ifdef __cplusplus
}

// No device known: for a label, a place held by its path only; for a
// question, the device is looked up by path.
constexpr uint64_t kZorbHungNoDevice = ~uint64_t{0};

// ---- Places: the mount table and the naming of what a call holds ----
// (zorb_hung_places.cpp). A place is named by what the kernel reached,
// never by the road's name: a lookup of an entry in a directory is matched
// against the mount table by that directory's mount (its descriptor's mount
// id: the mount's children are the mount points it holds) and its real path
// (its descriptor's, /proc/self/fd), so a mount point is recognised
// whatever link, "..", "//", relative name or bind mount led there, and a
// directory above it renamed after the table was read (the table is read
// again when a name it gives may be stale). Read without a call into any
// file system: the table from /proc/self/mountinfo, the directory's
// identity from cached attributes and procfs.

// Opens and reads the mount table, when it is not yet. The watch calls it
// when its sweep starts, before any call can be given up, so a give-up made
// with no descriptor free (the table is read again through the descriptor
// kept open) still names what it holds; a table that could not be read
// names a lookup's entry alone, never its directory's whole file system.
void ZorbHungPlacesOpen() noexcept;

// A directory as the kernel reached it, read from its descriptor.
struct ZorbHungDir {
  uint64_t device = kZorbHungNoDevice;  // its file system (st_dev)
  uint64_t mount_id = 0;                // its mount, as the table numbers it; 0 when not known
  std::string real;                     // its path now; empty when not known
};

// Reads `fd`'s directory identity (AT_FDCWD: the working directory's)
// without a call into its file system (statx of cached attributes, procfs).
// False when nothing of it could be had.
bool ZorbHungDirOf(int fd, ZorbHungDir* dir) noexcept;

// What a call holds when it is given up: a whole file system (`device`,
// mounted at `file_system` when the table says where), or the entry `path`
// alone and what lies under it.
struct ZorbHungNamed {
  bool by_device = false;
  uint64_t device = kZorbHungNoDevice;
  std::string file_system;
  std::string path;
};

// A lookup of an entry: `reached` is its directory's real path joined with
// its name, `dir_mount` the directory's mount id (0 and "" when not known);
// `text` the road's own name, used only when `reached` is not known. It
// holds the file system mounted at the entry when the entry is a mount
// point of the directory's mount, else the directory's file system
// (`dir_device`); where neither can be known (the table could not be
// read, or names a mount of that name elsewhere), the entry alone. Answered
// from an index of the table by parent mount and name: the table is read
// again on a mount event, or when a name it gives looks stale (once per
// mount event, or once a second), never per entry. Throws std::bad_alloc.
ZorbHungNamed ZorbHungNameLookup(uint64_t dir_device, uint64_t dir_mount, std::string_view reached,
                                 std::string_view text);
// The key that names `reached` (an entry's real path) in a directory of
// mount `dir_mount` when that mount is not in this process's table (read
// again once to be sure): a mount of another mount namespace, reached
// through /proc, whose real paths name other places here and whose mount
// points the table cannot tell. The key is no path of this namespace, so
// it holds that entry alone, never the host's place of the same name nor
// the directory's whole file system. "" for a mount the table lists (or
// when it cannot be read). Throws std::bad_alloc.
std::string ZorbHungForeignKey(uint64_t dir_mount, std::string_view reached);
// A call on an opened descriptor on `device`: that file system, its mount
// point the table's mount of it covering `where`. Throws std::bad_alloc.
ZorbHungNamed ZorbHungNameOpened(uint64_t device, std::string_view where);
// The device mounted at the absolute path `path` when the table has a mount
// point there, else kZorbHungNoDevice. Throws std::bad_alloc.
uint64_t ZorbHungDeviceMountedAt(std::string_view path);
// The device of the file system `path` lies on by the mount table (the
// last of the longest mount points covering it), read without a call into
// that file system; kZorbHungNoDevice for a relative path or when unknown.
// For a caller that is about to call into a path it has not opened and
// asks first whether its file system is held.
uint64_t ZorbHungDeviceOfPath(std::string_view path) noexcept;
// The path with ".", ".." and repeated "/" read by their names (".." of the
// root is the root), as held places and questions by text are compared.
// Throws std::bad_alloc.
std::string ZorbHungNormalPath(std::string_view path);
// `place` covers `path`: the same path, or one below it ("a" covers "a/b",
// never "ab").
bool ZorbHungCovers(std::string_view place, std::string_view path) noexcept;
// ---- end of Places ----

// A held place, as a walk that passes over it names it.
struct ZorbHungPlace {
  std::string call;         // where the call that holds it was made (its label)
  bool by_device = false;   // a whole file system is held
  std::string file_system;  // its mount point, when the mount table says
};

// The same for the path `dir` joined with `name` ("/" between them) when
// `name` is not empty, asked by a walk that knows the device `dir` is on
// (its descriptor's st_dev): the entry is held when that device is, or when
// a lookup held by its path covers it. Without a device it is
// zorb_hung_watch_place_held's answer. Nothing is joined unless some place
// is held. The held place that covers it goes to *place when given.
bool ZorbHungPlaceHeld(std::string_view dir, std::string_view name = {}, ZorbHungPlace* place = nullptr,
                       uint64_t dir_device = kZorbHungNoDevice) noexcept;
// The same asked by a walk that holds the directory's descriptor: `in` is
// that directory as ZorbHungDirOf read it, so a mount point below it is
// known by what the kernel reached, whatever road `dir` names.
bool ZorbHungPlaceHeld(std::string_view dir, std::string_view name, const ZorbHungDir& in,
                       ZorbHungPlace* place) noexcept;
// True when a call holding `device` was given up and has not come back (a
// walk asks it with the st_dev of a directory before it enters it).
bool ZorbHungDeviceHeld(uint64_t device, ZorbHungPlace* place = nullptr) noexcept;
// The walks' words for a held place they pass over: the file system
// (its mount point) skipped whole, or the path, and the call that holds it,
// as "<what> is held by a call given up that has not come back ...". Empty
// without memory.
std::string ZorbHungPlaceTold(const ZorbHungPlace& place) noexcept;

// What a hook is told.
struct ZorbHungCall {
  int64_t held_seconds = 0;  // how long the call has been in progress
  int given_up = 0;          // threads given up, this one included when given up
  int cap = 0;
  const char* label = "";    // the job's last Label(), valid while the hook runs
  // Given up after it was left at the cap (Hooks::leave_at_cap): its work
  // was counted then.
  bool left_at_cap = false;
  // Given up with a place already held that its call is on (another call
  // there passed the bound first), whatever its own time: it takes no slot.
  bool with_held_place = false;
  // Its owner left it at a cancel (ZorbHungJob::Cancel): nothing passed its
  // bound and nothing is held; the line says a cancel, not a hang.
  bool cancelled = false;
};

// How a job ended, as Finish() reports it.
enum class ZorbHungEnd {
  kFinished,   // its thread came back in time: its result counts
  kGivenUp,    // it was given up: its result is a late answer, drop it
  kLeftAtCap,  // left at the cap (Hooks::leave_at_cap: its owner counted its
               // work then) and back before a slot freed: a late answer too
};

// One thread's watched work. Made by Register, shared by its thread and the
// sweep; the thread calls Finish() when it is done with the work (once; a
// second call answers the same without counting again). Dropping the last
// reference without Finish() is the same as Finish().
class ZorbHungJob {
 public:
  // Run under the job's own lock, on the sweep thread (or on the thread
  // that calls GiveUp): short, never blocking on a file system or on a lock
  // held by a thread across Finish(), never throwing (an exception is caught
  // and logged). The job's thread is held or busy while they run, and its
  // Finish() waits for a running hook to end, so a hook may use what that
  // thread keeps alive until its Finish() returns.
  struct Hooks {
    // The job was given up: count its work as failed, wake its waiter.
    std::function<void(const ZorbHungCall&)> given_up;
    // Its call passed the bound with the cap reached: it stays held and
    // watched. Called once per job. Optional.
    std::function<void(const ZorbHungCall&)> at_cap;
    // The at-cap hook counts the work as failed and its owner stops waiting
    // for it: from then on the job is left (its thread's
    // zorb_hung_watch_self_given_up() answers 1, Finish() and Next()
    // kLeftAtCap, and a later give-up tells its hook left_at_cap). Without
    // it the owner gives the job up itself at the cap (a watched call).
    bool leave_at_cap = false;
  };

  // Registers a job for the calling thread's work. `code` is any function of
  // the module whose code the thread runs (kept loaded once the thread is
  // given up). NULL without memory or when the sweep cannot start (logged):
  // the work then goes unwatched.
  static std::shared_ptr<ZorbHungJob> Register(const void* code, Hooks hooks) noexcept;

  // The job's call clock: each blocking call of the work is marked on it
  // (ZorbCallClockMark). 0 between calls.
  std::atomic<int64_t>* clock() { return &clock_; }

  // Names what the next calls are on (a path: `what`, and `name` joined
  // with "/" when given), for the hooks' lines and the held place. Copied
  // under the job's lock, so a hook never reads it half-written; the room is
  // reused. Label: lookups (an open, a stat by name) of the path's last name
  // in a directory on `dir_device` when known; held, they hold the path.
  // LabelOpened: calls on an opened descriptor of the path, on `device`;
  // held, they hold the device.
  void Label(std::string_view what, std::string_view name = {}, uint64_t dir_device = kZorbHungNoDevice) noexcept;
  // LabelLookup: a lookup of `entry` (`name` when not given, else the last
  // name of `what`) in the directory `dir` as its descriptor gives it
  // (ZorbHungDirOf): held, it holds what the kernel reached there (the room
  // for places names it), whatever road `what` names.
  void LabelLookup(std::string_view what, std::string_view name, const ZorbHungDir& dir,
                   std::string_view entry = {}) noexcept;
  void LabelOpened(std::string_view what, uint64_t device) noexcept;

  // The thread is done with the work. kGivenUp when it was given up (its
  // cap slot is freed now), kLeftAtCap when it was told held at the cap and
  // never given up. Call it holding no lock a hook takes.
  ZorbHungEnd Finish() noexcept;

  // The thread is done with one piece of its work and keeps the job for the
  // next (a pool thread's job, registered once, reused file after file):
  // kFinished and kLeftAtCap leave the job registered and idle until its
  // next marked call, its at-cap hook armed again; kGivenUp is Finish()'s
  // (the job has ended: the next piece needs a new one). Waits for a hook in progress, like
  // Finish(); call it with no call marked and holding no lock a hook takes.
  ZorbHungEnd Next() noexcept;

  // Gives the job up now, whatever its clock says and even at the cap (a
  // stop that waited the bound for the thread): runs the given-up hook on
  // the calling thread. Its call holds its place (one slot per place, as
  // the sweep's give-ups). False when it had already ended or been given up.
  bool GiveUp() noexcept;

  // Its owner stops waiting at a cancel: the given-up hook runs now on the
  // calling thread (the work counts as failed, a late answer is dropped),
  // but the call, which never passed its bound, holds no place and takes no
  // slot; the sweep gives it up as any other if it then passes the bound
  // (without the hook again). False when it had already ended or been
  // given up.
  bool Cancel() noexcept;

  // True once given up (by the sweep or GiveUp).
  bool given_up() const;

  // True once given up, or told held at the cap with Hooks::leave_at_cap:
  // its owner no longer waits for the work's result.
  bool left() const;

  // Drops the hooks (and what they captured) on the calling thread. After
  // Finish() no hook runs any more: a thread that ran a module's work drops
  // them before it tells its waiter it is done, so no code of the module
  // runs on whichever thread drops the job's last reference.
  void DropHooks() noexcept;

  // The job bound to the calling thread (ZorbHungJobBinding), or NULL.
  static ZorbHungJob* Bound() noexcept;

  // The calling thread's mark: 1 while the job bound to it is given up,
  // cancelled (its owner left it) or left at the cap, else 0; NULL for a
  // thread that never bound a job. Any thread may read it for as long as
  // the process runs (the mark passes to another thread once this one
  // ends), so a module manager can tell which
  // of the threads inside a module are held for good without asking them.
  static const std::atomic<int>* ThreadMark() noexcept;

  ~ZorbHungJob();
  ZorbHungJob(const ZorbHungJob&) = delete;
  ZorbHungJob& operator=(const ZorbHungJob&) = delete;

 private:
  friend struct ZorbHungSweeper;
  // The sweep's look at the job: gives it up when its call has passed the
  // bound and a slot is free.
  void Sweep(int64_t now_us, int64_t bound_us) noexcept;
  // kCancelled: its owner gave it up at a cancel (Cancel); it holds no
  // place and no slot unless its call passes the bound (kGivenUp then).
  enum class State { kRunning, kFinished, kCancelled, kGivenUp, kGivenUpBack };
  ZorbHungJob(const void* code, Hooks hooks)
      : code_(code), leave_at_cap_(hooks.leave_at_cap), hooks_(std::move(hooks)) {}
  // Under lock_: told held at the cap by an owner that leaves it then.
  bool LeftAtCap() const { return at_cap_told_ && leave_at_cap_; }
  void RunHook(const std::function<void(const ZorbHungCall&)>& hook, const ZorbHungCall& call) noexcept;
  // Under lock_: joins the held place its call belongs to (no slot more);
  // false when none is held.
  bool JoinHeld();
  // Under lock_: a slot of its own, and its call's place listed with it.
  void TakeNewSlot();
  // Under lock_: marks the job given up (its place or slot taken) and runs
  // its hook, unless its owner was told at a cancel.
  ZorbHungCall GiveUpCounted(int64_t held_us, bool with_held_place);
  // Under lock_: Label's work, so each kind of label is set under one hold.
  void SetLabel(std::string_view what, std::string_view name, uint64_t dir_device) noexcept;
  ZorbHungEnd End() noexcept;
  // The mark of the thread the job is bound to (NULL: none), set as the
  // job is given up or left; under lock_.
  friend class ZorbHungJobBinding;
  void BindThread(std::atomic<int>* mark) noexcept;
  // Under lock_: sets the bound thread's mark (given up, cancelled, left).
  void MarkThread() noexcept;

  const void* code_;
  const bool leave_at_cap_;
  Hooks hooks_;
  std::atomic<int64_t> clock_{0};
  mutable std::mutex lock_;
  State state_ = State::kRunning;  // under lock_
  bool at_cap_told_ = false;       // under lock_
  std::string label_;              // under lock_
  uint64_t label_device_ = kZorbHungNoDevice;  // under lock_
  bool label_opened_ = false;      // under lock_: label_device_ is the call's own
  uint64_t label_mount_ = 0;       // under lock_: a lookup's directory's mount id, 0 unknown
  std::string label_reached_;      // under lock_: a lookup's entry by its directory's real path
  // The place held while given up (the label then), left when it is back
  // (a thread back from it may label its next calls before its Finish()).
  uint64_t place_id_ = 0;          // under lock_: 0 while none is held
  bool own_slot_ = false;          // under lock_: a slot not a place's (no label, no memory)
  // Set by BindThread; read by MarkThread, under lock_.
  std::atomic<std::atomic<int>*> thread_mark_{nullptr};
  std::atomic<bool> marked_{false};  // once MarkThread ran
};

// Binds `job` to the calling thread for its scope, so that code the thread
// runs for the job, in whatever module, can ask zorb_hung_watch_self_given_up.
// A NULL job binds nothing (an unwatched thread is never given up). Nested
// bindings restore the outer one.
class ZorbHungJobBinding {
 public:
  explicit ZorbHungJobBinding(ZorbHungJob* job) noexcept;
  ~ZorbHungJobBinding();
  ZorbHungJobBinding(const ZorbHungJobBinding&) = delete;
  ZorbHungJobBinding& operator=(const ZorbHungJobBinding&) = delete;

 private:
  ZorbHungJob* outer_;
};

// How ZorbWaitBounded ended.
enum class ZorbWaitEnd {
  kDone,       // done() became true
  kCancelled,  // cancelled() became true first
  kPastBound,  // the bound passed: the other thread may be held
};

// Waits on `cond` (with `hold` locked on entry and on return) until done()
// is true, at most `bound` (the daemon's bound when not given), and ends
// early when cancelled() is true. done() runs under the lock; cancelled()
// without it (it may take locks of its own) and at least every 100 ms, so a
// cancel that does not signal `cond` still ends the wait within that slice,
// and once more when the bound has passed: a wait behind a held call whose
// give-up is due by then (cancelled() asks zorb_hung_watch_place_held) ends
// as cancelled, never past its bound.
template <typename Done, typename Cancelled>
ZorbWaitEnd ZorbWaitBounded(std::unique_lock<std::mutex>& hold, std::condition_variable& cond, Done done,
                            Cancelled cancelled, std::chrono::milliseconds bound = std::chrono::milliseconds(0)) {
  if (bound.count() <= 0) bound = std::chrono::seconds(zorb_hung_watch_bound_seconds());
  const auto until = std::chrono::steady_clock::now() + bound;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    hold.unlock();
    const bool stop = cancelled();
    hold.lock();
    if (done()) break;
    if (stop) return ZorbWaitEnd::kCancelled;
    if (now >= until) return ZorbWaitEnd::kPastBound;
    cond.wait_for(hold, std::min<std::chrono::steady_clock::duration>(kSlice, until - now));
  }
  return ZorbWaitEnd::kDone;
}

#endif
