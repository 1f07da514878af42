// The text forms that the batch rendering client and the queue server both write on the wire:
// hexadecimal digits, escaped bytes, percent-encoded query values, content hashes and host names
// in URLs. One definition each, so that the two sides cannot drift apart; what each side decides
// about what it reads stays its own. Header only.
#pragma once

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velqel {
namespace wire {

inline constexpr char kLowerHex[] = "0123456789abcdef";
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// Appends the two hexadecimal digits of `byte` (uppercase with `upper`).
inline void AppendHex(std::string& out, unsigned char byte, bool upper = false) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

// Appends `byte` as "\xHH" (uppercase digits): how a byte that must not reach a log or a
// terminal as it is gets written.
inline void AppendEscapedByte(std::string& out, unsigned char byte) {
  out += "\\x";
  AppendHex(out, byte, true);
}

// Whether `byte` is one of the unreserved characters of a URL: letters, digits, "-", ".", "_",
// "~".
inline bool IsUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Percent-encodes every byte outside the unreserved characters (uppercase digits), so that a
// query value or a path segment cannot end itself or start another.
inline std::string PercentEncode(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      AppendHex(encoded, byte, true);
    }
  }
  return encoded;
}

// The text of a content hash as uploads by hash name it: the XXH3-128 value in canonical order
// (high 64 bits first, what `xxhsum -H2` prints) as 32 lowercase hexadecimal digits.
inline std::string ContentHashText(XXH128_hash_t hash) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  std::string text;
  text.reserve(2 * sizeof canonical.digest);
  for (const unsigned char byte : canonical.digest) AppendHex(text, byte);
  return text;
}

// A host as it goes into a URL or an authority: an IPv6 address in brackets (so that its colons
// do not read as a port), anything else, and an address already in brackets, as it is.
inline std::string UrlHost(const std::string& host) {
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) return "[" + host + "]";
  return host;
}

// The names on the wire of the queue protocol's extension (docs/queue-protocol.md): the response
// headers that list the extensions a server offers and name a refusal's code, and the token of
// uploads by content hash.
inline constexpr char kExtensionsHeader[] = "VELQel-Extensions";
inline constexpr char kRefusalHeader[] = "VELQel-Refusal";
inline constexpr char kUploadHashToken[] = "upload-hash";

// The extension of exact repeats of a job post: the token a server offers it by, and the request
// header of POST /jobs that carries the post's key. A key is 1 to kLongestJobKey letters, digits,
// "-" and "_".
inline constexpr char kJobKeyToken[] = "job-key";
// A server that runs a farm (docs/farm.md) lists this token: it answers GET /jobs/<id>/progress.
inline constexpr char kFarmToken[] = "farm";
inline constexpr char kJobKeyHeader[] = "VELQel-Job-Key";
inline constexpr size_t kLongestJobKey = 64;
inline bool IsJobKey(const std::string& key) {
  if (key.empty() || key.size() > kLongestJobKey) return false;
  for (const char c : key) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The paths of an upload's chunks and of the question of an upload by hash, and the names of
// their query parameters (docs/queue-protocol.md, "Upload" and "Uploads by content hash").
inline constexpr char kUploadPath[] = "/upload2";
inline constexpr char kLookupPath[] = "/upload2/lookup";
namespace param {
inline constexpr char kFileName[] = "filename";
inline constexpr char kLength[] = "length";
inline constexpr char kId[] = "id";
inline constexpr char kChunk[] = "chunk";
inline constexpr char kChunkCount[] = "chunk_count";
inline constexpr char kSize[] = "size";
inline constexpr char kHash[] = "hash";
inline constexpr char kPieces[] = "pieces";
inline constexpr char kCuts[] = "cuts";
}  // namespace param

// Uploads in pieces (docs/queue-protocol.md, "Uploads in pieces"): the token a server offers
// them by, the response header that lists the codecs it restores a piece from (in its order of
// preference; "none", the raw bytes, is always accepted and never listed), the paths of the four
// requests (a list's id goes between kPiecesPath and the last segment) and the keys and values of
// their answers.
inline constexpr char kUploadPiecesToken[] = "upload-pieces";
inline constexpr char kCodecsHeader[] = "VELQel-Codecs";
inline constexpr char kCodecZstd[] = "zstd";
inline constexpr char kCodecLz4[] = "lz4";
inline constexpr char kCodecNone[] = "none";
inline constexpr char kPiecesPath[] = "/upload2/pieces";
inline constexpr char kPiecesEntriesSegment[] = "/entries";
inline constexpr char kPiecesPieceSegment[] = "/piece";
inline constexpr char kPiecesAssembleSegment[] = "/assemble";
// The path of one of a list's requests: "/upload2/pieces/<list id><segment>".
inline std::string PiecesListPath(const std::string& listId, const char* segment) {
  return std::string(kPiecesPath) + "/" + listId + segment;
}
namespace param {
inline constexpr char kCount[] = "count";
inline constexpr char kFirst[] = "first";
inline constexpr char kIndex[] = "index";
inline constexpr char kCodec[] = "codec";
}  // namespace param
namespace answer {
inline constexpr char kState[] = "state";
inline constexpr char kStateOpen[] = "open";
inline constexpr char kStateComplete[] = "complete";
inline constexpr char kComplete[] = "complete";
inline constexpr char kFile[] = "file";
inline constexpr char kId[] = "id";
inline constexpr char kList[] = "list";
inline constexpr char kEntries[] = "entries";
inline constexpr char kMissing[] = "missing";
inline constexpr char kStored[] = "stored";
}  // namespace answer
// The bounds of a list: its pieces' lengths, how many it may have (also at most
// size / kPiecesPerSizeUnit + 1), how long one batch of entries may be, and how many indexes a
// refusal of an assembly names at most.
inline constexpr size_t kLongestPiece = 16u << 20;
inline constexpr size_t kMostPieces = 1u << 20;
inline constexpr size_t kPiecesPerSizeUnit = 4096;
// The most pieces a list of a file of `size` bytes may hold, the bound of a count.
inline constexpr uint64_t MostPieces(uint64_t size) {
  const uint64_t bySize = size / kPiecesPerSizeUnit + 1;
  const uint64_t most = bySize < kMostPieces ? bySize : kMostPieces;
  return size < most ? size : most;
}
inline constexpr size_t kLongestEntriesBody = 4u << 20;
inline constexpr size_t kMostMissingNamed = 1000;
// The cut of the reference client (FastCDC-style, normalised): the least, average and largest
// piece it makes. The server never cuts and relies on none of these.
inline constexpr size_t kPieceMinimum = 256u << 10;
inline constexpr size_t kPieceAverage = 1u << 20;
inline constexpr size_t kPieceMaximum = 4u << 20;

// "&<name>=<value>", a further parameter of a query; the value as it is (encoded by the caller
// where it needs to be).
inline std::string QueryParam(const char* name, const std::string& value) {
  return std::string("&") + name + "=" + value;
}

}  // namespace wire
}  // namespace velqel
