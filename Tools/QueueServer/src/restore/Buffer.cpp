/*
 * Picks heap or anonymous mapping by size at construction and records the choice in mapped_, which
 * the destructor reads to free the memory the matching way.
 */
#include "restore/Buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace velqel {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
// Below this size a buffer comes from the heap.
constexpr size_t kLargeSize = size_t(4) << 20;

}  // namespace

Buffer::Buffer(size_t size) : size_(size) {
  if (size >= kLargeSize) {
    // Rounded up to whole huge pages, so 5 MiB maps 6 MiB; munmap needs this length, not size_.
    const size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, length, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
    mapped_ = length;
  } else {
    data_ = static_cast<char*>(std::malloc(size ? size : 1));
    if (!data_) throw std::bad_alloc();
  }
}

Buffer::~Buffer() {
  if (mapped_) {
    ::munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
}

}  // namespace velqel
