// The upload's compression of a chunk in pieces, joined into one LZ4 block: whatever the
// bytes and however they are cut, the block restores to exactly them.
//
// Input: byte 0 picks the piece length (1 to 256 bytes), bit 0 of byte 1 the number of threads
// (1 or 2); the rest is the chunk.
#include <lz4.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VELRdgBatchBlockCompressor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  lre::utilities::client::BlockCompression how;
  how.pieceLength = 1 + data[0];
  how.threads = 1 + (data[1] & 1);
  const char* chunk = reinterpret_cast<const char*>(data + 2);
  const int length = static_cast<int>(size - 2);

  std::string block(lre::utilities::client::BlockCompressBound(length, how), '\0');
  const int compressed = lre::utilities::client::CompressBlock(chunk, block.data(), length, how);
  if (compressed <= 0 || static_cast<size_t>(compressed) > block.size()) std::abort();
  std::string restored(static_cast<size_t>(length), '\0');
  if (LZ4_decompress_safe(block.data(), restored.data(), compressed, length) != length) std::abort();
  if (std::memcmp(restored.data(), chunk, static_cast<size_t>(length)) != 0) std::abort();
  return 0;
}
