// The sequences of an LZ4 block (the block format of lz4's lz4_Block_format.md), read one at a
// time without restoring a byte: what the client walks to cut a block into pieces and the queue
// server walks to prove what a block restores to. One reading of the format for both sides.
// Header only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velqel {
namespace lz4 {

// One sequence: its literals, then (unless it is the block's last) a match.
struct Sequence {
  size_t start = 0;          // where its token is
  unsigned char token = 0;
  uint64_t literals = 0;     // how many literal bytes
  size_t literalsAt = 0;     // where they start
  bool last = false;         // literals only, ending exactly at the end of the bytes given
  uint32_t offset = 0;       // of the match (0 is no valid offset)
  uint64_t matchLength = 0;  // of the match, its 4 bytes of minimum included
  size_t end = 0;            // where the next sequence starts
};

// Adds the length bytes that follow a token nibble of 15 at `p` to `length`, moving `p` past
// them; false when the bytes end first.
inline bool ReadLength(const unsigned char*& p, const unsigned char* end, uint64_t& length) {
  if (length != 15) return true;
  unsigned char byte = 0;
  do {
    if (p == end) return false;
    byte = *p++;
    length += byte;
  } while (byte == 255);
  return true;
}

// Reads the sequence whose token is at `at` of the `size` bytes at `bytes`. False when the
// bytes end within it (a sequence cut short, or a match without its offset).
inline bool ReadSequence(const unsigned char* bytes, size_t size, size_t at, Sequence& sequence) {
  // Pointers, as the walks of blocks of gigabytes that call this for every sequence want them.
  const unsigned char* const end = bytes + size;
  const unsigned char* p = bytes + at;
  if (p >= end) return false;
  const unsigned char token = *p++;
  uint64_t literals = token >> 4;
  if (!ReadLength(p, end, literals) || literals > static_cast<uint64_t>(end - p)) return false;
  sequence.start = at;
  sequence.token = token;
  sequence.literals = literals;
  sequence.literalsAt = static_cast<size_t>(p - bytes);
  p += literals;
  if (p == end) {
    sequence.last = true;
    sequence.offset = 0;
    sequence.matchLength = 0;
    sequence.end = size;
    return true;
  }
  if (end - p < 2) return false;
  const uint32_t offset = static_cast<uint32_t>(p[0] | (p[1] << 8));
  p += 2;
  uint64_t match = token & 15;
  if (!ReadLength(p, end, match)) return false;
  sequence.last = false;
  sequence.offset = offset;
  sequence.matchLength = match + 4;
  sequence.end = static_cast<size_t>(p - bytes);
  return true;
}

}  // namespace lz4
}  // namespace velqel
