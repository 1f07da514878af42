// Where a segment of an LZ4 block starts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velqel {

// The block's byte `position` begins a sequence whose output starts at `output`.
struct BlockCut {
  size_t position = 0;
  uint64_t output = 0;
};

}  // namespace velqel
