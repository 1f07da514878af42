// Memory for a request body or a restored chunk.
#pragma once

#include <cstddef>

namespace velqel {

// A large buffer is a fresh anonymous mapping that asks for huge pages, so that the first touch
// of hundreds of megabytes does not fault page by page. Throws std::bad_alloc when the memory
// cannot be had.
class Buffer {
 public:
  explicit Buffer(size_t size);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // the mapping's length, 0 when the memory came from the heap
};

}  // namespace velqel
