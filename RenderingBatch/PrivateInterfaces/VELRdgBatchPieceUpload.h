// The client's side of uploads in pieces (docs/queue-protocol.md, "Uploads in pieces"): one file
// cut at content-defined boundaries (VELRdgBatchPieceCutter.h), its list of pieces sent, and only
// the pieces the server lacks, compressed with a codec it offers, on several connections at once.
// Not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "VELRdgBatchCodec.h"
#include "VELRdgBatchFailure.h"

namespace lre {
namespace utilities {
namespace client {

class HashCache;

struct PieceUploadSettings {
  std::string host;  // as the URL names it (an IPv6 address without brackets)
  uint32_t port = 0;
  PieceCodec codec = PieceCodec::kLz4;  // one the server offered (ChooseCodec)
  int zstdLevel = 1;
  // With zstd, true lets the level rise from zstdLevel towards kZstdAdaptMost while the link,
  // not the compression, limits the senders, and fall back when compression does
  // (ZstdLevelControl); false keeps zstdLevel.
  bool zstdAdapt = false;
  // Piece requests in flight at once, each on a connection and a thread of its own.
  unsigned connections = 4;
  // Threads cutting a file read whole (0: the machine's cores, at most 8).
  unsigned cutThreads = 0;
  // The hash cache of cut files, or null for none.
  HashCache* cache = nullptr;
};

struct PieceUploadResult {
  bool done = false;
  std::u16string link;  // the file's link on the server when done
  std::string id;       // its upload id
  VELRdgBatchFailure failure;  // when not done (the file is not named in it)
  // Not done because what answered no longer offers uploads in pieces (noted with
  // NotePiecesOffer, nothing logged as an error): the caller uploads the file as before.
  bool notOffered = false;
  // Not done because the file is cut into more pieces than a list may hold (nothing sent,
  // nothing logged as an error): the caller uploads the file in chunks.
  bool tooManyPieces = false;
  // Bytes of piece bodies sent and bytes of the file read, for logs and tests.
  uint64_t bodyBytes = 0;
  uint64_t piecesSent = 0;
  uint64_t bytesRead = 0;
  int zstdLevelMost = 0;  // the highest zstd level a piece was compressed at (0: none with zstd)
};

// Called on the upload's thread: with `sending` true once, when its list is open (the file may
// still be being cut; a change of stage), then often while pieces go: the bytes of the file done (sent, or held
// by the server) and of those the ones that were not sent. False cancels the upload between
// pieces.
using PieceProgress = std::function<bool(uint64_t done, uint64_t held, bool sending)>;

// Uploads the file at `path` (absolute, as the hash cache names it) as `encodedName` (the
// percent-encoded file name of the query). Every failure is logged as an error line and given in
// the result, as the other uploads give theirs.
PieceUploadResult UploadInPieces(const PieceUploadSettings& settings, const std::string& path,
                                 const std::string& encodedName, const PieceProgress& progress);

}  // namespace client
}  // namespace utilities
}  // namespace lre
