// The codecs a piece of an upload in pieces arrives in (docs/queue-protocol.md, "Uploads in
// pieces"): raw bytes, one LZ4 block, or one zstd frame. Each restores to exactly the piece's
// length or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velqel {

enum class PieceCodec { kNone, kLz4, kZstd };

// The codec a `codec` parameter names; false for any other text.
bool ParsePieceCodec(const std::string& text, PieceCodec& codec);
// The codecs this server restores, as the VELQel-Codecs header lists them (its preference
// first; "none" is always accepted and not listed).
const char* OfferedCodecs();
// The longest body that may hold a piece of `length` bytes in `codec`.
uint64_t LongestPieceBody(PieceCodec codec, uint64_t length);
// Restores `body` (`bodyLength` bytes) into `out`, which holds `length` bytes: true only when the
// body is one block or frame (or, raw, the bytes) of exactly `length` bytes; `why` says otherwise.
// Safe on several threads at once (each keeps its own decoder).
bool RestorePiece(PieceCodec codec, const char* body, size_t bodyLength, char* out, size_t length,
                  std::string& why);

}  // namespace velqel
