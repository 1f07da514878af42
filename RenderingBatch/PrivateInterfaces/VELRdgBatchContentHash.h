// The content hash of an uploaded file, by which the queue server's upload-hash extension names
// it: XXH3-128 of the file's bytes, as 32 lowercase hexadecimal digits in the canonical order
// (high 64 bits first, as `xxhsum -H2` prints it). Not installed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "VELRdgBatchOs.h"

namespace lre {
namespace utilities {
namespace client {

// Bytes read from the file at a time into the one buffer the hashing reuses: small enough that
// the hash reads them from the processor's cache right after the read wrote them (4 MiB took a
// quarter longer than 1 MiB here).
constexpr size_t kContentHashPiece = size_t{1} << 20;

// The hash of `data` (`size` bytes; data may be null when size is 0).
std::string ContentHash(const void* data, size_t size);

// The hash of the first `size` bytes of `file`, read with InputFile::ReadAt in pieces of
// kContentHashPiece bytes into one buffer, on the calling thread. Empty when the file ends
// before `size` or a read fails, or when `stop` (may be null) turns true between two pieces.
// Throws std::bad_alloc when the buffer cannot be had. Nothing is logged.
std::string ContentHash(const os::InputFile& file, uint64_t size, const std::atomic<bool>* stop);

}  // namespace client
}  // namespace utilities
}  // namespace lre
