#include "bound_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace brenx {
namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundToPages(size_t n) {
  const size_t page = PageSize();
  return n > SIZE_MAX - page ? 0 : (n + page - 1) / page * page;
}

}  // namespace

BoundBlock& BoundBlock::operator=(BoundBlock&& o) noexcept {
  if (this != &o) {
    Release();
    base_ = o.base_;
    size_ = o.size_;
    file_ = std::move(o.file_);
    memory_ = std::move(o.memory_);
    disk_ = std::move(o.disk_);
    o.base_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void BoundBlock::Release() {
  if (base_ != nullptr) munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
  file_.reset();
  memory_.Give();
  disk_.Give();
}

bool BoundBlock::Reserve(size_t n, const BlockPlace& place) {
  if (n <= size_) return true;
  refused_by_memory_bound_ = false;
  const size_t exact = RoundToPages(n);
  if (exact == 0) return false;
  const size_t doubled = size_ <= SIZE_MAX / 2 ? RoundToPages(std::max(exact, 2 * size_)) : 0;
  if (!on_disk()) {
    if ((doubled != 0 && GrowInMemory(doubled, place)) || GrowInMemory(exact, place)) return true;
    if (place.temp_dir.empty()) return false;
  }
  return (doubled != 0 && GrowOnDisk(doubled, place)) || GrowOnDisk(exact, place);
}

bool BoundBlock::GrowInMemory(size_t want, const BlockPlace& place) {
  if (size_ == 0) memory_ = BudgetHold(place.memory);
  if (!memory_.Take(want - size_)) {
    refused_by_memory_bound_ = true;
    return false;
  }
  void* p = size_ == 0 ? mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                       : mremap(base_, size_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    memory_.Give(want - size_);
    return false;
  }
  base_ = static_cast<char*>(p);
  size_ = want;
  return true;
}

// The pages of a file without a name: the kernel writes them out as memory
// runs short, and they are gone with the file when the block goes.
bool BoundBlock::GrowOnDisk(size_t want, const BlockPlace& place) {
  const bool was_on_disk = on_disk();
  Fd fresh;
  if (!was_on_disk) {
    fresh.reset(OpenUnnamedTemp(std::string(place.temp_dir)));
    if (fresh.get() < 0) return false;
    disk_ = BudgetHold(place.disk);
  }
  const int fd = was_on_disk ? file_.get() : fresh.get();
  const size_t more = want - (was_on_disk ? size_ : 0);
  if (!DiskShareAllows(fd, more) || !disk_.Take(more)) return false;
  void* p = MAP_FAILED;
  // Its blocks are allocated before a page is mapped: a write into a page
  // the file system has no room for would kill the process.
  if (fallocate(fd, 0, static_cast<off_t>(want - more), static_cast<off_t>(more)) == 0)
    p = was_on_disk ? mremap(base_, size_, want, MREMAP_MAYMOVE)
                    : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    disk_.Give(more);
    return false;
  }
  if (!was_on_disk) {
    // The bytes held in memory so far move to the file, and their pages
    // go back.
    if (size_ != 0) {
      memcpy(p, base_, size_);
      munmap(base_, size_);
    }
    memory_.Give();
    file_ = std::move(fresh);
  }
  base_ = static_cast<char*>(p);
  size_ = want;
  return true;
}

}  // namespace brenx
