// LZ4 compression of one upload chunk into one LZ4 block, on several cores for large chunks.
//
// A chunk goes to the queue server as a single LZ4 block, and the request's Content-Length must
// be known before its first byte is sent, so compression cannot overlap with sending. Instead a
// large chunk is cut into pieces that are compressed side by side with KTBSysLz4Compress, and
// the pieces' blocks are joined in place into one block: the literal run that ends a piece's
// block is merged with the first sequence of the next piece's block. Each piece's matches point
// only into its own bytes, which precede them in the joined block as well, so the result is a
// valid block of the whole chunk that any LZ4 block decoder restores to exactly the chunk.
#ifndef VELRDG_BATCH_BLOCK_COMPRESSOR_H
#define VELRDG_BATCH_BLOCK_COMPRESSOR_H

#include <cstddef>

namespace lre {
namespace utilities {
namespace client {

struct BlockCompression {
  // Bytes per piece; a chunk not longer than this is compressed whole on the caller's thread.
  size_t pieceLength = size_t{16} << 20;
  // Threads compressing at once, the caller's included; 0: the machine's cores, at most 8.
  unsigned threads = 0;
};

// The destination size that CompressBlock needs for `length` bytes (a little more than
// KTBSysLZ4CompressBound(length) when the chunk is cut into pieces); 0 when `length` is negative
// or beyond the compressor's largest input.
size_t BlockCompressBound(int length, const BlockCompression& how = BlockCompression());

// Compresses `length` bytes at `source` into one LZ4 block at `destination`, which holds
// BlockCompressBound(length, how) bytes. Returns the block's size, or 0 when the compression
// failed (as KTBSysLz4Compress does). Every thread it starts has ended when it returns; when no
// thread can be started, the caller's thread compresses every piece.
int CompressBlock(const char* source, char* destination, int length,
                  const BlockCompression& how = BlockCompression());

}  // namespace client
}  // namespace utilities
}  // namespace lre

#endif
