// The content hash of an uploaded file: XXH3-128 in its canonical hexadecimal form.
#include "VELRdgBatchContentHash.h"
#include "velqel/WireText.h"

#include <xxhash.h>
// The library's entry points that pick the widest vector unit of the processor at run time
// (AVX2 where there is one: about 1.6 times the speed of the default ones on this kind of machine).
#if defined(__x86_64__) || defined(__i386__)
#include <xxh_x86dispatch.h>
#endif

#include <memory>
#include <new>

namespace lre {
namespace utilities {
namespace client {

namespace {

std::string CanonicalText(XXH128_hash_t hash) { return velqel::wire::ContentHashText(hash); }

struct StateDeleter {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

}  // namespace

std::string ContentHash(const void* data, size_t size) {
  return CanonicalText(XXH3_128bits(size > 0 ? data : "", size));
}

std::string ContentHash(const os::InputFile& file, uint64_t size, const std::atomic<bool>* stop) {
  const std::unique_ptr<XXH3_state_t, StateDeleter> state(XXH3_createState());
  if (!state) throw std::bad_alloc();
  XXH3_128bits_reset(state.get());
  const size_t bufferSize = size < kContentHashPiece ? static_cast<size_t>(size) : kContentHashPiece;
  const os::LargeBuffer buffer(bufferSize > 0 ? bufferSize : 1);
  for (uint64_t offset = 0; offset < size;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return std::string();
    const uint64_t left = size - offset;
    const size_t piece = left < bufferSize ? static_cast<size_t>(left) : bufferSize;
    if (!file.ReadAt(offset, buffer.data(), piece)) return std::string();
    XXH3_128bits_update(state.get(), buffer.data(), piece);
    offset += piece;
  }
  return CanonicalText(XXH3_128bits_digest(state.get()));
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
