/*
 * Turns a codec name into a PieceCodec, bounds how long a body in that codec may be, and restores
 * a body into the caller's buffer. Restoring succeeds only when the output has exactly the
 * expected length; otherwise the reason goes into why, and out may already be partly written.
 */
#include "restore/PieceCodec.h"

#include <lz4.h>
#include <zstd.h>

#include <cstring>
#include <memory>

#include "velqel/WireText.h"

namespace velqel {

namespace {

struct ZstdContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// One decoder per thread: making one costs more than restoring a small piece.
ZSTD_DCtx* ThreadDecoder() {
  // Built on the thread's first call and freed when the thread ends; null if creation failed,
  // which RestorePiece checks.
  thread_local std::unique_ptr<ZSTD_DCtx, ZstdContextFree> context(ZSTD_createDCtx());
  return context.get();
}

}  // namespace

bool ParsePieceCodec(const std::string& text, PieceCodec& codec) {
  if (text == wire::kCodecNone) {
    codec = PieceCodec::kNone;
  } else if (text == wire::kCodecLz4) {
    codec = PieceCodec::kLz4;
  } else if (text == wire::kCodecZstd) {
    codec = PieceCodec::kZstd;
  } else {
    return false;
  }
  return true;
}

const char* OfferedCodecs() {
  // Static, so the pointer from c_str stays valid after the call.
  static const std::string offered = std::string(wire::kCodecZstd) + ", " + wire::kCodecLz4;
  return offered.c_str();
}

uint64_t LongestPieceBody(PieceCodec codec, uint64_t length) {
  switch (codec) {
    case PieceCodec::kNone:
      return length;
    case PieceCodec::kLz4:
      // Worst case for incompressible data, n + n / 255 + 16: a piece of 65536 bytes gives 65809.
      return static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(length)));
    case PieceCodec::kZstd:
      return ZSTD_compressBound(static_cast<size_t>(length));
  }
  return 0;
}

bool RestorePiece(PieceCodec codec, const char* body, size_t bodyLength, char* out, size_t length,
                  std::string& why) {
  const std::string expected = std::to_string(length) + " bytes";
  switch (codec) {
    case PieceCodec::kNone:
      if (bodyLength != length) {
        why = "a raw piece of " + std::to_string(bodyLength) + " bytes is not one of " + expected;
        return false;
      }
      std::memcpy(out, body, length);
      return true;
    case PieceCodec::kLz4: {
      const int restored = LZ4_decompress_safe(body, out, static_cast<int>(bodyLength), static_cast<int>(length));
      // Negative means malformed input or output beyond length; a block that restores to less
      // decodes without error, so the count is compared too.
      if (restored < 0 || static_cast<size_t>(restored) != length) {
        why = "the body is not an LZ4 block of exactly " + expected;
        return false;
      }
      return true;
    }
    case PieceCodec::kZstd: {
      // Exactly one frame: concatenated frames would restore too, but are not what was sent.
      const size_t frame = ZSTD_findFrameCompressedSize(body, bodyLength);
      ZSTD_DCtx* decoder = ThreadDecoder();
      // The size is that of the first frame alone, so a 100-byte body whose first frame takes 90
      // is refused before out is touched.
      if (ZSTD_isError(frame) || frame != bodyLength || decoder == nullptr) {
        why = decoder == nullptr ? "no memory for a zstd decoder" : "the body is not one zstd frame";
        return false;
      }
      const size_t restored = ZSTD_decompressDCtx(decoder, out, length, body, bodyLength);
      if (ZSTD_isError(restored) || restored != length) {
        why = "the body is not a zstd frame of exactly " + expected;
        return false;
      }
      return true;
    }
  }
  why = "unknown codec";
  return false;
}

}  // namespace velqel
