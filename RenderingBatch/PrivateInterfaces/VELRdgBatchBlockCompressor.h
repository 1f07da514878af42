// LZ4 compression of one upload chunk into one LZ4 block, on several cores for large chunks.
//
// A chunk goes to the queue server as a single LZ4 block, and the request's Content-Length must
// be known before its first byte is sent, so compression cannot overlap with sending. Instead a
// large chunk is cut into pieces that are compressed side by side with KTBSysLz4Compress, and
// the pieces' blocks are joined in place into one block: the literal run that ends a piece's
// block is merged with the first sequence of the next piece's block. Each piece's matches point
// only into its own bytes, which precede them in the joined block as well, so the result is a
// valid block of the whole chunk that any LZ4 block decoder restores to exactly the chunk.
//
// A chunk can also be compressed straight from its file (CompressFileBlock): each thread reads
// its pieces into a buffer of its own, reused piece after piece, so the chunk is never held
// whole and the memory besides the destination stays within a fixed budget.
//
// The first sequence of each piece whose block holds a match is a cut of the joined block: its
// literals start with the run that ended the block before it, and no match from there on copies
// bytes from before its output, so a decoder may restore the block between two cuts on its own.
// CompressFileBlock lists the cuts with the block, for the queue server to restore the segments
// side by side.
#ifndef VELRDG_BATCH_BLOCK_COMPRESSOR_H
#define VELRDG_BATCH_BLOCK_COMPRESSOR_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lre {
namespace utilities {
namespace os {
class InputFile;
}
namespace client {

struct BlockCompression {
  // Bytes per piece; a chunk not longer than this is compressed whole on the caller's thread.
  size_t pieceLength = size_t{16} << 20;
  // Threads compressing at once; 0: the machine's cores, at most 8. With more than one, the
  // caller's thread joins the pieces' blocks while they are being compressed; with one, or when
  // no thread can be started, it compresses them all itself first.
  unsigned threads = 0;
  // CompressFileBlock only: the most memory its piece buffers take together. It runs no more
  // threads than this holds pieces (one at least), so the process needs the destination plus
  // this budget, whatever the data.
  size_t readBufferMemory = size_t{96} << 20;
};

// The destination size that CompressBlock needs for `length` bytes (a little more than
// KTBSysLZ4CompressBound(length) when the chunk is cut into pieces); 0 when `length` is negative
// or beyond the compressor's largest input.
size_t BlockCompressBound(int length, const BlockCompression& how = BlockCompression());

// Compresses `length` bytes at `source` into one LZ4 block at `destination`, which holds
// BlockCompressBound(length, how) bytes. Returns the block's size, or 0 when the compression
// failed (as KTBSysLz4Compress does). Every thread it starts has ended when it returns.
int CompressBlock(const char* source, char* destination, int length,
                  const BlockCompression& how = BlockCompression());

// A place where decoding a joined block may start afresh: the sequence whose token is byte
// `position` of the block restores the chunk from byte `output` on, with no match from there
// on that reaches before `output`.
struct BlockCut {
  uint64_t position = 0;  // offset in the block of the sequence's token
  uint64_t output = 0;    // offset in the chunk of the sequence's first restored byte
};

// How CompressFileBlock ended, with the block's size and cuts when it was made.
struct FileBlock {
  enum class Status {
    kCompressed,  // `size` bytes of block at the destination
    kShortRead,   // the file ended before the chunk did (another process shrank it), or a read failed
    kStopped,     // `stop` was set: abandoned, nothing is usable
    kFailed,      // the compressor refused the data or the length
  };
  Status status = Status::kFailed;
  int size = 0;
  // With kCompressed of a chunk in pieces, the cut at the first sequence of each later piece
  // whose block is not one literal run alone (that sequence's literals start with the run that
  // ended the block before it), strictly increasing in position and output and without the
  // block's start; empty for a chunk compressed whole and for any other status.
  std::vector<BlockCut> cuts;
};

// Compresses the `length` bytes of `file` from `offset` into one LZ4 block at `destination`,
// which holds BlockCompressBound(length, how) bytes: the very block that CompressBlock makes of
// the same bytes with the same `how`. The threads read their pieces with InputFile::ReadAt into
// buffers of their own of how.pieceLength bytes, reused from piece to piece, at most
// how.readBufferMemory of them in all; a chunk not longer than a piece is read whole and
// compressed with one KTBSysLz4Compress call. The block comes with its cuts (FileBlock::cuts).
// When `stop` is not null, every thread looks at it before each piece and the compression ends
// early with kStopped once it is set. Every thread it starts has ended when it returns. Throws
// std::bad_alloc when the piece buffers cannot be had.
FileBlock CompressFileBlock(const os::InputFile& file, uint64_t offset, int length, char* destination,
                            const BlockCompression& how = BlockCompression(),
                            const std::atomic<bool>* stop = nullptr);

}  // namespace client
}  // namespace utilities
}  // namespace lre

#endif
