// The client's side of the queue server's upload-hash extension (docs/queue-protocol.md,
// "Uploads by content hash"): what this process knows of each server's offer, the offer's
// header, the answer to the question "do you hold this file?", and the cuts a chunk announces.
// Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VELRdgBatchBlockCompressor.h"
#include "velqel/WireText.h"

namespace lre {
namespace utilities {
namespace client {

// The response header that lists the extensions a server offers, and the token of this one.
using velqel::wire::kExtensionsHeader;
using velqel::wire::kUploadHashToken;

// When the uploads use the extension (VELRdgBatchHttpClient::SetUploadExtension).
enum class UploadExtensionMode { kNever = 0, kOnceOffered = 1, kAlways = 2 };

// What this process knows of a server's extension.
enum class ExtensionOffer { kUnknown, kOffered, kRefused };

// Whether a VELQel-Extensions value (a comma-separated list, blanks around tokens allowed)
// holds the token "upload-hash"; other tokens are ignored, the case matters.
bool OffersUploadHash(const char* value);

// Whether a VELQel-Extensions value holds the token "upload-pieces" (docs/queue-protocol.md,
// "Uploads in pieces").
bool OffersUploadPieces(const char* value);
// Notes what the latest answer of `server` offered of uploads in pieces: `extensions` is its
// VELQel-Extensions value and `codecs` its VELQel-Codecs value (each null when it had none).
void NotePiecesOffer(const std::string& server, const char* extensions, const char* codecs);
// The codecs (the VELQel-Codecs value) of `server`'s offer of uploads in pieces in its latest
// answer; nothing when that answer did not offer them.
std::optional<std::string> PiecesOffer(const std::string& server);

// The process-wide memory of the servers, by "host:port"; safe to use from several threads.
ExtensionOffer OfferOf(const std::string& server);
// The server said it offers the extension: kOffered, unless it refused the question before,
// which stays remembered for the rest of the process.
void NoteOffered(const std::string& server);
// The server refused the question: kRefused for the rest of the process.
void NoteRefused(const std::string& server);
// An answer of the server did not carry the offer: an offer noted before is forgotten (kUnknown),
// as another server may have taken over its port; a refusal stays remembered.
void NoteNotOffered(const std::string& server);

// Whether an upload to a server with `offer` asks the question, in `mode`.
bool UsesUploadExtension(UploadExtensionMode mode, ExtensionOffer offer);

// The answer to POST /upload2/lookup, read.
struct LookupAnswer {
  enum class State {
    kNotDocumented,  // none of the three documented objects: the server refused the question
    kComplete,       // the server holds the file: `link` and `id` of the new finished upload
    kPartial,        // upload `id` holds chunks 0 to chunk-1: `link`, `id` and `chunk`
    kNone,           // upload from chunk 0
  };
  State state = State::kNotDocumented;
  std::u16string link;
  std::string id;
  uint64_t chunk = 0;
};

// Whether the link of an answer is one the asked server gives upload `id`.
using LinkCheck = std::function<bool(const std::u16string& link, const std::string& id)>;

// Whether `link` is the server's own link of upload `id` of the file whose percent-encoded name
// is `encodedName`: exactly "http://<authority>/files/<id>/<encodedName>", with `authority` one
// of `authorities` ("host:port", an IPv6 host in brackets), the host compared without regard to
// case. A link of any other text, lone surrogates included, is not.
bool IsServerLink(const std::u16string& link, const std::vector<std::string>& authorities, const std::string& id,
                  const std::string& encodedName);

// Reads the answer to a question about a file of `chunkCount` chunks. Anything but the
// documented objects gives kNotDocumented, never an exception: a "state" of another value, a
// missing or empty "file" or one that is not an array of UTF-16 code units, a link that `check`
// does not take, a missing or empty "id", a "complete" that contradicts the state, and a "chunk"
// of "partial" that is not a whole number from 1 to chunkCount-1 (chunk 0 has no id to go with,
// and all chunks held is complete).
LookupAnswer ReadLookupAnswer(const nlohmann::json& answer, uint64_t chunkCount, const LinkCheck& check);

// The most characters of the list of cuts that a chunk's query carries.
constexpr size_t kMostCutsText = 4096;

// The parameter "&cuts=" of a chunk sent with `pieces`: its block's cuts (FileBlock::cuts) as
// position:output in decimal, separated by commas, in order. Empty when there are none or when
// the list would be longer than kMostCutsText characters: the server then finds them itself.
std::string CutsParameter(const std::vector<BlockCut>& cuts);

// The response header in which a server of the extension names a refusal by a stable code.
using velqel::wire::kRefusalHeader;

// What the refusal of a chunk of an upload by hash leads to.
enum class ChunkRefusal {
  kHashMismatch,  // the server stored bytes whose hash is not the file's: the upload fails
  kAskAgain,      // the upload was forgotten or another client is ahead: ask where it stands
  kFailed,        // any other refusal: the upload fails
};

// Reads a chunk's refusal of HTTP `status` by its code (`code`, empty when the answer had none):
// "hash-mismatch", and "upload-unknown", "upload-complete", "upload-busy" or
// "chunk-out-of-order". An answer without a code is read by its status as servers without codes
// answer: 422, and 404 or 409.
ChunkRefusal ReadChunkRefusal(int status, const std::string& code);

}  // namespace client
}  // namespace utilities
}  // namespace lre
