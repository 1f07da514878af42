/*
 * Builds the answers for requests that the server turns down. Each function fills a Refusal with
 * an HTTP status, a code and a reason, and returns it by value; nothing is sent, logged or thrown
 * here, and no state is kept, so the caller decides when a refusal applies and what becomes of it.
 * Functions that take `why` pass the caller's words through unchanged, while the others put their
 * numbers and names into a fixed sentence. Some call a sibling instead of filling the fields
 * themselves, which keeps the status and code of related cases the same.
 */
#include "protocol/Refusals.h"

#include <cerrno>
#include <cstring>

namespace velqel {
namespace refusals {

namespace {

// The exact decimal count, never rounded or scaled to a larger unit: a limit of 16 << 20 reads
// "16777216 bytes".
std::string Bytes(uint64_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

// The braces fill Refusal by position, as status, code, reason. Code and reason are both strings,
// so swapping them, here or in the struct, would still compile.
Refusal LengthRequired() { return {411, "length-required", "the request needs a Content-Length"}; }
Refusal BodyMismatch() { return {400, "body-mismatch", "the body does not match its Content-Length"}; }
Refusal ParameterRepeated(const std::string& key) {
  return {400, "parameter-repeated", "the parameter " + key + " is given more than once"};
}
Refusal ParameterMissing(const std::string& key) { return {400, "parameter-missing", "missing parameter " + key}; }
Refusal ParameterInvalid(const std::string& why) { return {400, "parameter-invalid", why}; }
Refusal FileNameInvalid(const std::string& why) { return {400, "file-name-invalid", why}; }
Refusal HostRefused(const std::string& why) { return {403, "host-refused", why}; }
Refusal OriginRefused(const std::string& why) { return {403, "origin-refused", why}; }
Refusal OutOfMemory(const std::string& why) { return {503, "out-of-memory", why}; }
// The colon is added only when there is a detail, so an empty one gives plain "internal error"
// with nothing dangling after it.
Refusal InternalError(const std::string& detail) {
  return {500, "internal-error", detail.empty() ? "internal error" : "internal error: " + detail};
}
Refusal Unrouted(int status) { return {status, "request-refused", ""}; }

// The three refusals below go through this one, so a client that matches "block-invalid" catches
// them all; only their text tells them apart.
Refusal BlockInvalid(const std::string& why) { return {400, "block-invalid", why}; }
Refusal NotABlockOf(uint64_t length) {
  return BlockInvalid("the body is not an LZ4 block of exactly " + Bytes(length));
}
// The length that arrived comes first, then the length the block was to have: (3, 1000) reads "a
// body of 3 bytes is no LZ4 block of 1000 bytes".
Refusal BodyTooShortFor(uint64_t bodyLength, uint64_t length) {
  return BlockInvalid("a body of " + Bytes(bodyLength) + " is no LZ4 block of " + Bytes(length));
}
Refusal BodyTooLongFor(uint64_t length) {
  return BlockInvalid("the body is longer than any LZ4 block of " + Bytes(length));
}

Refusal ChunkTooLong(uint64_t length, uint64_t limit) {
  return {413, "chunk-too-long",
          "the chunk length " + std::to_string(length) + " is above the limit of " + Bytes(limit)};
}
Refusal TooManyChunks(uint64_t count, uint64_t limit) {
  return {413, "too-many-chunks",
          "the chunk count " + std::to_string(count) + " is above the limit of " + std::to_string(limit)};
}
Refusal FileTooLarge(uint64_t limit) {
  return {413, "file-too-large", "the file is larger than the limit of " + Bytes(limit)};
}
// Shares its status and code with FileTooLarge but names no limit, since the bound is the file
// system's and not a number the caller passes.
Refusal FileTooLargeForFileSystem() {
  return {413, "file-too-large", "the file is too large for the file system"};
}
// This and IdMissing are opposite mistakes under one code: an id too early, and no id later on.
// Only the text says which.
Refusal IdOnFirstChunk() { return {400, "upload-id", "the first chunk must not carry an id"}; }
Refusal IdMissing() { return {400, "upload-id", "a chunk after the first must carry the upload's id"}; }
Refusal UploadUnknown(const std::string& id) { return {404, "upload-unknown", "unknown upload id " + id}; }
Refusal UploadComplete(const std::string& id) {
  return {409, "upload-complete", "the upload " + id + " is already complete"};
}
Refusal UploadBusy() { return {409, "upload-busy", "another chunk of this upload is being received"}; }
// The chunk that came goes first, the one awaited second: (5, 3) reads "chunk 5 is out of order:
// chunk 3 is expected". Both are plain integers, so the compiler does not notice a swap.
Refusal ChunkOutOfOrder(uint64_t chunk, uint64_t expected) {
  return {409, "chunk-out-of-order",
          "chunk " + std::to_string(chunk) + " is out of order: chunk " + std::to_string(expected) + " is expected"};
}
Refusal UploadMismatch(const std::string& why) { return {400, "upload-mismatch", why}; }
Refusal SizeNotAddingUp(uint64_t size) {
  return UploadMismatch("the chunks do not add up to the announced size of " + Bytes(size));
}
Refusal TooManyUploads(uint64_t unfinished, uint64_t idleSeconds) {
  return {429, "too-many-uploads",
          "too many unfinished uploads (" + std::to_string(unfinished) + ", none idle for " +
              std::to_string(idleSeconds) + " s)"};
}
// The same status and code as TooManyUploads, so a client that backs off on the code handles both;
// here the count is one client's own.
Refusal TooManyClientUploads(const std::string& client, uint64_t unfinished, uint64_t idleSeconds) {
  return {429, "too-many-uploads",
          "the client " + client + " has " + std::to_string(unfinished) +
              " unfinished uploads, the most one client may have (none idle for " + std::to_string(idleSeconds) +
              " s)"};
}
Refusal HashMismatch(const std::string& stored, const std::string& announced) {
  return {422, "hash-mismatch", "the stored file's hash " + stored + " is not the announced " + announced};
}
Refusal DiskFull() { return {507, "disk-full", "not enough disk space for the chunk"}; }
Refusal UnfinishedQuota(uint64_t limit) {
  return {507, "unfinished-quota", "the unfinished uploads would hold more than the limit of " + Bytes(limit)};
}
// `what` completes the sentence after "cannot ", so it must be a verb phrase such as "write the
// chunk". The error number is a parameter, not read from errno here, because calls made since the
// failure may have changed errno.
Refusal StorageError(const std::string& what, int error) {
  return {500, "storage-error", "cannot " + what + ": " + std::strerror(error)};
}
// A full disk and an exhausted disk quota (EDQUOT) both become 507 disk-full, and EFBIG becomes
// 413. Any other number, EIO for example, ends as a 500 whose text carries the system's message.
Refusal WriteFailed(int error) {
  if (error == ENOSPC || error == EDQUOT) return DiskFull();
  if (error == EFBIG) return FileTooLargeForFileSystem();
  return StorageError("write the chunk", error);
}

Refusal QuestionWithBody() { return {413, "question-with-body", "the question carries no body"}; }

Refusal ListUnknown(const std::string& id) { return {404, "list-unknown", "no unfinished list of pieces " + id}; }
Refusal ListBusy(const std::string& why) { return {409, "list-busy", why}; }
// `first` is where the batch begins and `held` what the list has: (10, 8) reads "entries from 10
// do not follow the list's 8 entries".
Refusal EntriesOutOfOrder(uint64_t first, uint64_t held) {
  return {409, "entries-out-of-order",
          "entries from " + std::to_string(first) + " do not follow the list's " + std::to_string(held) + " entries"};
}
Refusal EntriesInvalid(const std::string& why) { return {400, "entries-invalid", why}; }
Refusal EntriesTooLong(uint64_t limit) {
  return {413, "entries-too-long", "a batch of entries is at most " + Bytes(limit)};
}
Refusal PieceIndexUnknown(uint64_t index, uint64_t entries) {
  return {400, "piece-index",
          "piece " + std::to_string(index) + " has no entry: the list has " + std::to_string(entries) + " entries"};
}
Refusal PieceMismatch(const std::string& why) { return {400, "piece-mismatch", why}; }
Refusal PieceBusy(uint64_t index) {
  return {409, "piece-busy", "piece " + std::to_string(index) + " is being received by another request"};
}
// `offered` goes into the text as it is, before " or none", so it must read well there: "lz4"
// gives "is not offered: lz4 or none".
Refusal CodecUnknown(const std::string& codec, const std::string& offered) {
  return {400, "codec-unknown", "the codec " + codec + " is not offered: " + offered + " or none"};
}
Refusal ListIncomplete() { return {409, "list-incomplete", "the list lacks entries or pieces"}; }

Refusal JobTooLarge(uint64_t limit) {
  return {413, "job-too-large", "the job document is larger than " + Bytes(limit)};
}
Refusal JobMediaType() { return {415, "job-media-type", "a job is posted as application/json"}; }
Refusal JobInvalid(const std::string& why) { return {400, "job-invalid", why}; }
Refusal LinkUnknown(const std::string& why) { return {400, "link-unknown", why}; }
Refusal JobUnknown(const std::string& id) { return {404, "job-unknown", "unknown job " + id}; }
// One refusal covers a malformed key and a repeated one, so a job key given twice has this code
// and not parameter-repeated.
Refusal JobKeyInvalid() {
  return {400, "job-key-invalid", "the job key is not 1 to 64 letters, digits, '-' and '_', or is given twice"};
}
Refusal JobKeyReused() { return {409, "job-key-reused", "the job key was given to another job document"}; }
Refusal FileUnknown() { return {404, "file-unknown", "no such file"}; }
Refusal RangeUnsatisfiable(uint64_t size) {
  return {416, "range-unsatisfiable",
          "no range of the request lies within the file's " + std::to_string(size) + " bytes"};
}

Refusal WorkerProtocol(const std::string& why) { return {400, "worker-protocol", why}; }
Refusal ReportInvalid(const std::string& why) { return {400, "report-invalid", why}; }
Refusal TaskUnknown(int64_t id) { return {404, "task-unknown", "unknown task " + std::to_string(id)}; }
// LeaseLost and TaskCancelled are both 409, so a worker has to look at the code to learn whether
// the task went to another worker or was stopped with its job.
Refusal LeaseLost(int64_t id) {
  return {409, "lease-lost",
          "the lease of task " + std::to_string(id) + " is not this worker's any more: the task went to another worker"};
}
Refusal TaskCancelled(int64_t id) {
  return {409, "task-cancelled", "task " + std::to_string(id) + " was stopped: its job was cancelled or failed"};
}
// `state` is shown to the client word for word inside the brackets.
Refusal JobEnded(const std::string& id, const std::string& state) {
  return {409, "job-ended", "job " + id + " has already ended (" + state + ")"};
}
Refusal PreviewTooLarge(uint64_t limit) {
  return {413, "preview-too-large", "a preview is at most " + Bytes(limit)};
}

}  // namespace refusals
}  // namespace velqel
