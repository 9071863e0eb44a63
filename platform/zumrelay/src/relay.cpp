/*
 * Copies packages and their catalogue entries from a local source repository into the context's
 * repository, and exports single packages out of it, through a C interface. Startup and Shutdown
 * keep a process-wide start count under g_mutex, which CreateContext checks. Each context holds
 * its repository path, options and per-event callbacks, and Emit reports progress through those
 * callbacks. Duplicate first selects the wanted part of the source catalogue and takes the
 * repository lock. It then journals every package name it may add or remove, writes all packages
 * as pending replacements before committing any, saves the merged catalogue, and only then removes
 * packages no longer named. Results are heap arrays that DestroyData frees.
 */
#include "catalog.h"
#include "journal.h"
#include "repo_lock.h"
#include "zumrelay.h"
#include "zorb_file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

// One per CreateContext; callbacks and users are indexed by event number and start null, so an
// event nobody subscribed to emits nothing.
struct ZUMRELAY_Context {
  std::string repository;
  std::map<int, int64_t> options;
  ZUMRELAY_EventCallback callbacks[ZUMRELAY_EVENT_COUNT] = {};
  void* users[ZUMRELAY_EVENT_COUNT] = {};
};

namespace zumrelay {
namespace {

std::mutex g_mutex;
// Start count shared by every context; CreateContext reads it under g_mutex.
int g_starts = 0;
int g_mode = 0;

constexpr size_t kMaxPath = 4096;
// A progress event follows each read, so a 200000-byte file read in full chunks gives four events:
// three of 65536 bytes and one of 3392.
constexpr size_t kChunk = 64 * 1024;
// The longest wait for the repository's lock, then ZUMRELAY_E_BUSY.
constexpr int kLockSeconds = 120;

// A status missing here reads as Unknown status in GetStatusMessage.
const std::map<int, const wchar_t*> kMessages = {
    {ZUMRELAY_OK, L"Success"},
    {ZUMRELAY_ALREADY_STARTED, L"Relay already started"},
    {ZUMRELAY_E_NOT_STARTED, L"Relay not started"},
    {ZUMRELAY_E_ARGUMENT, L"Invalid argument"},
    {ZUMRELAY_E_OPTION, L"Unknown option"},
    {ZUMRELAY_E_MEMORY, L"Out of memory"},
    {ZUMRELAY_E_REPOSITORY, L"Not a repository"},
    {ZUMRELAY_E_IO, L"Read or write failed"},
    {ZUMRELAY_E_NO_COMPONENT, L"No such component"},
    {ZUMRELAY_E_SOURCE, L"Source unreachable"},
    {ZUMRELAY_E_NO_SOURCE, L"No download source"},
    {ZUMRELAY_E_BUSY, L"Repository busy"},
};

bool KnownOption(int id) {
  switch (id) {
    case ZUMRELAY_OPT_MAXBANDWIDTH: case ZUMRELAY_OPT_BUILDPATCH: case ZUMRELAY_OPT_MAXMERGE:
    case ZUMRELAY_OPT_DIFFCOUNT: case ZUMRELAY_OPT_KEEPCOUNT: case ZUMRELAY_OPT_HTTPSLEVEL:
    case ZUMRELAY_OPT_DUPDIGISIGN:
      return true;
    default:
      return false;
  }
}

// Wide to bytes, one character per byte; characters above 255 become '?'.
bool Narrow(const wchar_t* w, std::string& out) {
  if (!w) return false;
  out.clear();
  for (; *w; ++w) {
    // The size is checked before each push, so 4096 characters pass and a 4097th fails.
    if (out.size() >= kMaxPath) return false;
    // Zero and negative values also become '?'; the terminating zero ends the loop before reaching
    // this.
    out.push_back(*w > 0 && *w < 256 ? char(*w) : '?');
  }
  return true;
}

// Maps each byte to the character of the same value, the inverse of Narrow below 256; null when
// allocation fails, otherwise the caller owns the array.
wchar_t* Widen(const std::string& s) {
  auto* w = new (std::nothrow) wchar_t[s.size() + 1];
  if (!w) return nullptr;
  for (size_t i = 0; i < s.size(); ++i) w[i] = wchar_t(static_cast<unsigned char>(s[i]));
  w[s.size()] = 0;
  return w;
}

void Emit(ZUMRELAY_Context* ctx, int event, const std::string& info, uint64_t total,
          uint64_t finished) {
  if (!ctx->callbacks[event]) return;
  // An empty info or a failed Widen both hand the callback a null text; the callback's return
  // value is ignored.
  std::unique_ptr<wchar_t[]> text(info.empty() ? nullptr : Widen(info));
  ZUMRELAY_EventData data{text.get(), total, finished};
  ctx->callbacks[event](event, &data, ctx->users[event]);
}

int SourceDir(const ZUMRELAY_Source* sources, size_t count, std::string& dir) {
  // When every source is rejected, the status of the last one is returned; ZUMRELAY_E_NO_SOURCE
  // remains only when count is zero.
  int status = ZUMRELAY_E_NO_SOURCE;
  for (size_t i = 0; i < count; ++i) {
    std::string url;
    if (!Narrow(sources[i].url, url)) {
      status = ZUMRELAY_E_ARGUMENT;
      continue;
    }
    if (url.rfind("file://", 0) == 0) url = url.substr(7);
    struct stat st {};
    // Only local sources: this build never talks to the network.
    if (url.empty() || url[0] != '/' || stat((url + "/" + kCatalogFile).c_str(), &st) != 0) {
      status = ZUMRELAY_E_SOURCE;
      continue;
    }
    // The first source with a catalogue file wins; later ones are not looked at.
    dir = url;
    return ZUMRELAY_OK;
  }
  return status;
}

bool Requested(const ZUMRELAY_Product* products, size_t count, const Product& p,
               const ZUMRELAY_Product** which) {
  // No products requested means every product, with no request to narrow its components.
  if (count == 0) {
    *which = nullptr;
    return true;
  }
  for (size_t i = 0; i < count; ++i)
    if (Matches(products[i].entity, p.entity)) {
      *which = &products[i];
      return true;
    }
  return false;
}

bool ComponentWanted(const ZUMRELAY_Product* request, const Component& c) {
  // A null request, a zero count or a null component array each keep all of a product's
  // components.
  if (!request || request->count == 0 || !request->components) return true;
  for (uint64_t i = 0; i < request->count; ++i)
    if (Matches(request->components[i], c.entity)) return true;
  return false;
}

// The requested part of a catalogue.
Catalog Select(const Catalog& all, const ZUMRELAY_Product* products, size_t count) {
  Catalog out;
  for (const auto& p : all.products) {
    const ZUMRELAY_Product* request = nullptr;
    if (!Requested(products, count, p, &request)) continue;
    Product kept = p;
    kept.components.clear();
    for (const auto& c : p.components)
      if (ComponentWanted(request, c)) kept.components.push_back(c);
    // A requested product stays even when none of its components are wanted.
    out.products.push_back(std::move(kept));
  }
  return out;
}

ZUMRELAY_Information* ToInformation(const Catalog& cat) {
  auto* info = new (std::nothrow) ZUMRELAY_Information{nullptr, 0};
  if (!info) return nullptr;
  // The arrays get one extra value-initialised element, and count rises only after an element is
  // filled, so an early DestroyData frees exactly what exists.
  info->products = new (std::nothrow) ZUMRELAY_Product[cat.products.size() + 1]();
  if (!info->products) {
    delete info;
    return nullptr;
  }
  for (const auto& p : cat.products) {
    ZUMRELAY_Product& out = info->products[info->count];
    out.entity = p.entity;
    out.components = new (std::nothrow) ZUMRELAY_EntityItem[p.components.size() + 1]();
    if (!out.components) {
      // The failing product lies beyond info->count, so only products already filled are freed.
      ZUMRELAY_DestroyData(info);
      return nullptr;
    }
    for (const auto& c : p.components) out.components[out.count++] = c.entity;
    ++info->count;
  }
  return info;
}

// A package copied into a replacement of `to` (downloadbegin, progress...,
// download): written and synced, not yet in place. Null when the copy
// failed; nothing of it is left then, and a dropped one removes its file.
using PendingCopy = std::unique_ptr<ZorbPendingReplace>;

// The copy goes to `name` in the directory open on dir_fd, which the caller
// keeps open while the copy is pending.
PendingCopy CopyPending(ZUMRELAY_Context* ctx, const std::string& from, int dir_fd, const std::string& name) {
  // The source is opened first, so a missing package fails before anything is made in the
  // destination.
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return nullptr;
  struct stat st {};
  fstat(in, &st);
  const uint64_t total = uint64_t(st.st_size);
  uint64_t done = 0;
  // The writer reads `in` and adds to `done` by reference; `in` is closed only after construction,
  // and `done` is reported once the copy counts as written.
  auto out = std::make_unique<ZorbPendingReplace>(ZorbLentDir{dir_fd}, name, 0644, ZorbReplaceMode::kLessUmask,
                                                  [&](int fd) {
    Emit(ctx, ZUMRELAY_EVENT_DOWNLOADBEGIN, name, total, 0);
    std::unique_ptr<char[]> buf(new char[kChunk]);
    for (;;) {
      const ssize_t n = read(in, buf.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      // A zero read is end of file and success; a negative one is a read error, after EINTR has
      // been retried above.
      if (n <= 0) return n == 0;
      if (!zorb_replace_bytes(buf.get(), size_t(n))(fd)) return false;
      done += uint64_t(n);
      Emit(ctx, ZUMRELAY_EVENT_PROGRESS, name, total, done);
    }
  });
  close(in);
  if (!out->Written()) return nullptr;
  // The final event reports the bytes copied as both total and finished.
  Emit(ctx, ZUMRELAY_EVENT_DOWNLOAD, name, done, done);
  return out;
}

// A directory's descriptor, closed when it goes.
class DirFd {
 public:
  // fd_ is -1 when the path does not open as a directory; callers check fd() before use.
  explicit DirFd(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirFd() {
    if (fd_ >= 0) close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes and commits a single package at once, as an export has no set of copies to keep
// all-or-nothing.
bool CopyPackage(ZUMRELAY_Context* ctx, const std::string& from, const std::string& to_dir,
                 const std::string& name) {
  const DirFd dir(to_dir);
  if (dir.fd() < 0) return false;
  const PendingCopy out = CopyPending(ctx, from, dir.fd(), name);
  return out && out->Commit() == ZorbReplaceOutcome::kDone;
}

bool MakeDirs(const std::string& path) {
  std::string at;
  for (size_t i = 0; i <= path.size(); ++i) {
    // Each prefix ending before a '/' is made, then the whole path, with mode 0700: /a/b makes /a,
    // then /a/b. The leading slash is skipped, and parts that exist already are fine.
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      at = path.substr(0, i);
      if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  // The path must end up a directory; a file of that name fails.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Puts a copied component into the destination catalogue, in place of the
// entry of the same component.
void Merge(Catalog& dest, const Product& src, const Component& c) {
  Product* p = nullptr;
  for (auto& q : dest.products)
    if (SameIdentity(q.entity, src.entity)) p = &q;
  if (!p) {
    // A new product keeps the source key unless it is taken: P1 beside an existing P1 becomes P1+.
    dest.products.push_back(Product{src.key, src.entity, {}});
    p = &dest.products.back();
    for (auto& q : dest.products)
      if (&q != p && q.key == p->key) p->key += "+";  // keep keys unique
  }
  p->entity = src.entity;
  for (auto& old : p->components)
    if (SameIdentity(old.entity, c.entity)) {
      old = c;
      return;
    }
  p->components.push_back(c);
}

// Copies every wanted package, and only when all of them are written puts
// them into place.
bool CopyPackages(ZUMRELAY_Context* ctx, const Catalog& wanted, const std::string& src,
                  const std::string& packages) {
  // One descriptor of the directory for every pending copy: a descriptor
  // each would run out of descriptors at a thousand or so packages.
  const DirFd dir(packages);
  if (dir.fd() < 0) return false;
  std::vector<PendingCopy> copies;  // destroyed before dir closes
  for (const auto& p : wanted.products)
    for (const auto& c : p.components) {
      copies.push_back(CopyPending(ctx, src + "/" + kPackageDir + "/" + c.package, dir.fd(), c.package));
      // Stopping here drops the pending copies with the vector, which removes their files, and
      // nothing is in place yet.
      if (!copies.back()) return false;
    }
  for (const auto& out : copies)
    if (out->Commit() != ZorbReplaceOutcome::kDone) return false;
  return true;
}

// Removes the packages the saved catalogue no longer names.
void RemoveUnnamed(ZUMRELAY_Context* ctx, const std::set<std::string>& gone) {
  for (const auto& name : gone) {
    const std::string path = ctx->repository + "/" + kPackageDir + "/" + name;
    Emit(ctx, ZUMRELAY_EVENT_REMOVEBEGIN, name, 0, 0);
    // A file already gone counts as removed; any other failure is only reported, and the loop goes
    // on.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      Emit(ctx, ZUMRELAY_EVENT_REMOVEFAILED, name, 0, 0);
  }
}

}  // namespace
}  // namespace zumrelay

using namespace zumrelay;

extern "C" int ZUMRELAY_Startup(int mode) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_mode = mode;
  // The mode is stored on every call; only the first start answers ZUMRELAY_OK.
  return g_starts++ == 0 ? ZUMRELAY_OK : ZUMRELAY_ALREADY_STARTED;
}

extern "C" int ZUMRELAY_Shutdown(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_starts == 0) return ZUMRELAY_E_NOT_STARTED;
  // One Shutdown ends all starts: after two Startups, the first Shutdown succeeds and the second
  // answers ZUMRELAY_E_NOT_STARTED.
  g_starts = 0;
  return ZUMRELAY_OK;
}

extern "C" int ZUMRELAY_GetVersion(ZUM_Version* version) {
  if (!version) return ZUMRELAY_E_ARGUMENT;
  *version = ZUM_Version{1, 4, 2, 0};
  return ZUMRELAY_OK;
}

extern "C" int ZUMRELAY_GetStatusMessage(int status, wchar_t* text, size_t count) {
  if (!text || count == 0) return ZUMRELAY_E_ARGUMENT;
  auto it = kMessages.find(status);
  const wchar_t* msg = it == kMessages.end() ? L"Unknown status" : it->second;
  // At most count-1 characters are copied and the text is always terminated: with count 4, Success
  // becomes Suc.
  std::wcsncpy(text, msg, count - 1);
  text[count - 1] = 0;
  return ZUMRELAY_OK;
}

extern "C" int ZUMRELAY_CreateContext(ZUMRELAY_Context** context, const wchar_t* repository) {
  if (!context) return ZUMRELAY_E_ARGUMENT;
  *context = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_starts == 0) return ZUMRELAY_E_NOT_STARTED;
  }
  std::string repo;
  if (!Narrow(repository, repo) || repo.empty()) return ZUMRELAY_E_ARGUMENT;
  while (repo.size() > 1 && repo.back() == '/') repo.pop_back();
  if (!MakeDirs(repo)) return ZUMRELAY_E_REPOSITORY;
  auto ctx = std::make_unique<ZUMRELAY_Context>();
  ctx->repository = repo;
  *context = ctx.release();
  return ZUMRELAY_OK;
}

extern "C" int ZUMRELAY_DestroyContext(ZUMRELAY_Context* context) {
  if (!context) return ZUMRELAY_E_ARGUMENT;
  delete context;
  return ZUMRELAY_OK;
}

extern "C" int ZUMRELAY_SetOption(ZUMRELAY_Context* context, int option, int64_t value) {
  if (!context) return ZUMRELAY_E_ARGUMENT;
  if (!KnownOption(option)) return ZUMRELAY_E_OPTION;
  // A later value for the same option replaces the earlier one.
  context->options[option] = value;
  return ZUMRELAY_OK;
}

extern "C" int ZUMRELAY_SubscribeEvent(ZUMRELAY_Context* context, int event,
                                       ZUMRELAY_EventCallback callback, void* user) {
  if (!context || event < 0 || event >= ZUMRELAY_EVENT_COUNT) return ZUMRELAY_E_ARGUMENT;
  // A null callback unsubscribes, since Emit skips events that have none.
  context->callbacks[event] = callback;
  context->users[event] = user;
  return ZUMRELAY_OK;
}

extern "C" int ZUMRELAY_GetInformation(ZUMRELAY_Context* context, const ZUMRELAY_Product* products,
                                       size_t productCount, const ZUMRELAY_Source* sources,
                                       size_t sourceCount, ZUMRELAY_Information** information) {
  if (!context || !information || (productCount && !products) || (sourceCount && !sources))
    return ZUMRELAY_E_ARGUMENT;
  *information = nullptr;
  // With no sources, the context's own repository answers.
  std::string dir = context->repository;
  if (sourceCount) {
    int rc = SourceDir(sources, sourceCount, dir);
    if (rc <= 0) return rc;
  }
  Catalog cat;
  if (!LoadCatalog(dir, cat)) return ZUMRELAY_E_REPOSITORY;
  *information = ToInformation(Select(cat, products, productCount));
  return *information ? ZUMRELAY_OK : ZUMRELAY_E_MEMORY;
}

extern "C" int ZUMRELAY_Duplicate(ZUMRELAY_Context* context, const ZUMRELAY_Product* products,
                                  size_t productCount, const ZUMRELAY_Source* sources,
                                  size_t sourceCount, ZUMRELAY_Information** information) {
  if (!context || !information || (productCount && !products) || (sourceCount && !sources))
    return ZUMRELAY_E_ARGUMENT;
  *information = nullptr;
  std::string src;
  // Sources are required here; with none, the call gives ZUMRELAY_E_NO_SOURCE.
  int rc = SourceDir(sources, sourceCount, src);
  if (rc <= 0) return rc;
  Catalog from;
  if (!LoadCatalog(src, from)) return ZUMRELAY_E_SOURCE;
  // Unlike GetInformation, no products means nothing to copy.
  Catalog wanted = productCount ? Select(from, products, productCount) : Catalog{};

  // Held until return, so the load, sweep, copy, save and removals below are serialised with the
  // other copies and exports of this repository.
  RepoLock lock(context->repository, kLockSeconds);
  if (!lock.held()) return lock.busy() ? ZUMRELAY_E_BUSY : ZUMRELAY_E_IO;
  Catalog dest;
  struct stat st {};
  // A repository without a catalogue file starts from an empty one; a catalogue that exists but
  // fails to load stops the copy.
  if (stat((context->repository + "/" + kCatalogFile).c_str(), &st) == 0 &&
      !LoadCatalog(context->repository, dest))
    return ZUMRELAY_E_REPOSITORY;
  const std::string packages = context->repository + "/" + kPackageDir;
  // A journal left by an earlier failed or killed run is swept against the current catalogue
  // before this run writes its own.
  if (!MakeDirs(packages) || !SweepLeftovers(context->repository, dest)) return ZUMRELAY_E_IO;
  // Every package is in place and the catalogue saved before any package
  // it no longer names goes: a failed or killed copy keeps what the
  // catalogue names, and the journal lets this run or the next remove
  // what the copy had added.
  Catalog next = dest;
  uint64_t copied = 0;
  std::set<std::string> touched;
  for (const auto& p : wanted.products)
    for (const auto& c : p.components) {
      Merge(next, p, c);
      touched.insert(c.package);
      // This counts components, not distinct packages, and becomes the total of the final
      // DOWNLOADEND event.
      ++copied;
    }
  const std::set<std::string> kept = PackageNames(next);
  std::set<std::string> gone;
  for (const auto& name : PackageNames(dest))
    if (!kept.count(name)) gone.insert(name);
  touched.insert(gone.begin(), gone.end());
  // The journal is on disk before any package is written, so a kill at any later point leaves a
  // record of every name this run may touch.
  if (!WriteJournal(context->repository, touched)) return ZUMRELAY_E_IO;
  if (!CopyPackages(context, wanted, src, packages) || !SaveCatalog(context->repository, next)) {
    // The sweep runs against the old catalogue, so the packages this run added go and every
    // package that catalogue names stays.
    SweepLeftovers(context->repository, dest);
    return ZUMRELAY_E_IO;
  }
  // Removal comes only after the save; the final sweep, now against the merged catalogue, clears
  // temporaries and the journal.
  RemoveUnnamed(context, gone);
  SweepLeftovers(context->repository, next);
  Emit(context, ZUMRELAY_EVENT_DOWNLOADEND, std::string(), copied, copied);
  *information = ToInformation(wanted);
  return *information ? ZUMRELAY_OK : ZUMRELAY_E_MEMORY;
}

extern "C" int ZUMRELAY_ExportComponent(ZUMRELAY_Context* context,
                                        const ZUMRELAY_EntityItem* entity,
                                        const wchar_t* destination) {
  std::string dest;
  if (!context || !entity || !Narrow(destination, dest) || dest.empty()) return ZUMRELAY_E_ARGUMENT;
  Catalog cat;
  if (!LoadCatalog(context->repository, cat)) return ZUMRELAY_E_REPOSITORY;
  for (const auto& p : cat.products)
    for (const auto& c : p.components) {
      // Only the first matching component is exported.
      if (!Matches(*entity, c.entity)) continue;
      if (!MakeDirs(dest)) return ZUMRELAY_E_IO;
      // The destination is made before the lock; the lock then keeps the package from being
      // replaced or removed by a copy while it is read.
      RepoLock lock(context->repository, kLockSeconds);
      if (!lock.held()) return lock.busy() ? ZUMRELAY_E_BUSY : ZUMRELAY_E_IO;
      return CopyPackage(context, context->repository + "/" + kPackageDir + "/" + c.package, dest, c.package)
                 ? ZUMRELAY_OK
                 : ZUMRELAY_E_IO;
    }
  return ZUMRELAY_E_NO_COMPONENT;
}

extern "C" int ZUMRELAY_DestroyData(void* data) {
  auto* info = static_cast<ZUMRELAY_Information*>(data);
  if (!info) return ZUMRELAY_E_ARGUMENT;
  if (info->products)
    for (uint64_t i = 0; i < info->count; ++i) delete[] info->products[i].components;
  delete[] info->products;
  delete info;
  return ZUMRELAY_OK;
}

// The build stops if a structure shared across the C interface changes size or an asserted field
// offset moves, and it requires a four-byte wchar_t.
static_assert(sizeof(ZUMRELAY_EntityItem) == 56);
static_assert(sizeof(ZUMRELAY_Product) == 72 && offsetof(ZUMRELAY_Product, components) == 56);
static_assert(sizeof(ZUMRELAY_Source) == 32 && offsetof(ZUMRELAY_Source, proxy) == 24);
static_assert(sizeof(ZUMRELAY_Proxy) == 40 && offsetof(ZUMRELAY_Proxy, port) == 16);
static_assert(sizeof(ZUMRELAY_Information) == 16);
static_assert(sizeof(ZUMRELAY_EventData) == 24);
static_assert(sizeof(ZUM_Version) == 32);
static_assert(sizeof(wchar_t) == 4);
