// Every refusal the queue server answers, in one table: its HTTP status, a stable code that a
// client may match (sent in the header VELQel-Refusal beside the text), and its one-line text.
// The codes are part of the protocol (docs/queue-protocol.md, "Errors"): a code never changes
// its meaning; a new refusal gets a new code.
#pragma once

#include <cstdint>
#include <string>

#include "velqel/WireText.h"

namespace velqel {

// A refused request: the HTTP status, the code and a one-line reason.
struct Refusal {
  int status = 0;
  std::string code;
  std::string reason;
};

// The header that carries a refusal's code.
using wire::kRefusalHeader;

namespace refusals {

// The request as a whole.
Refusal LengthRequired();                                    // 411 length-required
Refusal BodyMismatch();                                      // 400 body-mismatch
Refusal ParameterRepeated(const std::string& key);           // 400 parameter-repeated
Refusal ParameterMissing(const std::string& key);            // 400 parameter-missing
// A parameter that is there but wrong; `why` is the whole text.
Refusal ParameterInvalid(const std::string& why);            // 400 parameter-invalid
Refusal FileNameInvalid(const std::string& why);             // 400 file-name-invalid
Refusal HostRefused(const std::string& why);                 // 403 host-refused
Refusal OriginRefused(const std::string& why);               // 403 origin-refused
Refusal OutOfMemory(const std::string& why);                 // 503 out-of-memory
Refusal InternalError(const std::string& detail);            // 500 internal-error
// What the HTTP library refused before any route ran (no route, a malformed request); the text
// is the status's own.
Refusal Unrouted(int status);                                // the status, request-refused

// The body of a chunk.
Refusal BlockInvalid(const std::string& why);                // 400 block-invalid
Refusal NotABlockOf(uint64_t length);                        // 400 block-invalid
Refusal BodyTooShortFor(uint64_t bodyLength, uint64_t length);  // 400 block-invalid
Refusal BodyTooLongFor(uint64_t length);                     // 400 block-invalid

// The upload rules.
Refusal ChunkTooLong(uint64_t length, uint64_t limit);       // 413 chunk-too-long
Refusal TooManyChunks(uint64_t count, uint64_t limit);       // 413 too-many-chunks
Refusal FileTooLarge(uint64_t limit);                        // 413 file-too-large
Refusal FileTooLargeForFileSystem();                         // 413 file-too-large
Refusal IdOnFirstChunk();                                    // 400 upload-id
Refusal IdMissing();                                         // 400 upload-id
Refusal UploadUnknown(const std::string& id);                // 404 upload-unknown
Refusal UploadComplete(const std::string& id);               // 409 upload-complete
Refusal UploadBusy();                                        // 409 upload-busy
Refusal ChunkOutOfOrder(uint64_t chunk, uint64_t expected);  // 409 chunk-out-of-order
// A later chunk that says something else than its upload; `why` is the whole text.
Refusal UploadMismatch(const std::string& why);              // 400 upload-mismatch
Refusal SizeNotAddingUp(uint64_t size);                      // 400 upload-mismatch
Refusal TooManyUploads(uint64_t unfinished, uint64_t idleSeconds);  // 429 too-many-uploads
Refusal TooManyClientUploads(const std::string& client, uint64_t unfinished,
                             uint64_t idleSeconds);          // 429 too-many-uploads
Refusal HashMismatch(const std::string& stored, const std::string& announced);  // 422 hash-mismatch
Refusal DiskFull();                                          // 507 disk-full
Refusal UnfinishedQuota(uint64_t limit);                     // 507 unfinished-quota
// The storage failed: "cannot <what>: <the system's text of error>".
Refusal StorageError(const std::string& what, int error);    // 500 storage-error
// What a failed write of a chunk's bytes (errno `error`) is refused as: disk-full,
// file-too-large or storage-error.
Refusal WriteFailed(int error);

// The question of an upload by hash.
Refusal QuestionWithBody();                                  // 413 question-with-body

// Uploads in pieces.
Refusal ListUnknown(const std::string& id);                  // 404 list-unknown
Refusal ListBusy(const std::string& why);                    // 409 list-busy
Refusal EntriesOutOfOrder(uint64_t first, uint64_t held);    // 409 entries-out-of-order
Refusal EntriesInvalid(const std::string& why);              // 400 entries-invalid
Refusal EntriesTooLong(uint64_t limit);                      // 413 entries-too-long
Refusal PieceIndexUnknown(uint64_t index, uint64_t entries); // 400 piece-index
Refusal PieceMismatch(const std::string& why);               // 400 piece-mismatch
Refusal PieceBusy(uint64_t index);                           // 409 piece-busy
Refusal CodecUnknown(const std::string& codec, const std::string& offered);  // 400 codec-unknown
Refusal ListIncomplete();                                    // 409 list-incomplete (a JSON body)

// Jobs and files.
Refusal JobTooLarge(uint64_t limit);                         // 413 job-too-large
Refusal JobMediaType();                                      // 415 job-media-type
Refusal JobInvalid(const std::string& why);                  // 400 job-invalid
Refusal LinkUnknown(const std::string& why);                 // 400 link-unknown
Refusal JobUnknown(const std::string& id);                   // 404 job-unknown
Refusal JobKeyInvalid();                                     // 400 job-key-invalid
Refusal JobKeyReused();                                      // 409 job-key-reused
Refusal FileUnknown();                                       // 404 file-unknown
Refusal RangeUnsatisfiable(uint64_t size);                   // 416 range-unsatisfiable

// The farm's workers.
Refusal WorkerProtocol(const std::string& why);              // 400 worker-protocol
Refusal ReportInvalid(const std::string& why);               // 400 report-invalid
Refusal TaskUnknown(int64_t id);                             // 404 task-unknown
Refusal LeaseLost(int64_t id);                               // 409 lease-lost
Refusal TaskCancelled(int64_t id);                           // 409 task-cancelled
Refusal JobEnded(const std::string& id, const std::string& state);  // 409 job-ended
Refusal PreviewTooLarge(uint64_t limit);                     // 413 preview-too-large

}  // namespace refusals

}  // namespace velqel
