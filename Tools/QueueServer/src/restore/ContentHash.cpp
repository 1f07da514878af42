#include "restore/ContentHash.h"

#include <xxhash.h>
// The library's entry points that pick the widest vector unit of the processor at run time
// (AVX2 where there is one: about 1.6 times the speed of the default ones on this kind of machine).
#if defined(__x86_64__) || defined(__i386__)
#include <xxh_x86dispatch.h>
#endif


#include <algorithm>
#include <cerrno>
#include <vector>

#include "text/Text.h"
#include "velqel/WireText.h"

namespace velqel {

namespace {

std::string Hex(const XXH128_hash_t& hash) { return wire::ContentHashText(hash); }

}  // namespace

HashState NewHashState() {
  XXH3_state_t* state = XXH3_createState();
  if (!state) return nullptr;
  XXH3_128bits_reset(state);
  return HashState(state, [](XXH3_state_t* p) { XXH3_freeState(p); });
}

HashState CopyHashState(const HashState& state) {
  HashState copy = NewHashState();
  if (copy && state) XXH3_copyState(copy.get(), state.get());
  return copy;
}

std::string HashHex(const HashState& state) { return Hex(XXH3_128bits_digest(state.get())); }

std::string HashOfBytes(std::string_view bytes) { return Hex(XXH3_128bits(bytes.data(), bytes.size())); }

bool IsHashText(std::string_view text) { return IsLowerHex(text, 32); }

}  // namespace velqel
