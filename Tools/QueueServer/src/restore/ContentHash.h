// The content hash of uploads: XXH3-128 of the file's bytes, written as 32 lowercase hexadecimal
// digits in canonical order (high 64 bits first, what `xxhsum -H2` prints). See
// docs/queue-protocol.md, "Uploads by content hash".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <xxhash.h>

namespace velqel {

// A hash state that frees itself.
using HashState = std::shared_ptr<XXH3_state_t>;

// A fresh state, reset for XXH3-128; null when there is no memory.
HashState NewHashState();
// A copy of `state` (a fresh one when `state` is null); null when there is no memory.
HashState CopyHashState(const HashState& state);
// The canonical hexadecimal text of what `state` has taken so far.
std::string HashHex(const HashState& state);
// The hexadecimal text of the hash of `bytes`.
std::string HashOfBytes(std::string_view bytes);
// Whether `text` is a hash as the protocol writes it: 32 lowercase hexadecimal digits.
bool IsHashText(std::string_view text);

}  // namespace velqel
