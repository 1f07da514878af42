// Why an operation of the queue client failed, as data: what the log's error lines say, for a
// host that acts on the cause (VELRdgBatchHttpClient::GetLastFailure,
// VELRdgBatchUploader::GetLastFailure).
#pragma once

#include <string>

namespace lre {

struct VELRdgBatchFailure {
  enum class Kind {
    kNone,            // the operation succeeded
    kInvalidRequest,  // a missing or invalid parameter: nothing was sent
    kNothingToSend,   // Send of an empty queue
    kFileUnreadable,  // a file to upload cannot be opened, is empty, or ended before its size
    kCompression,     // a chunk of the file could not be compressed
    kUnreachable,     // no answer from the server after every attempt
    kNotQueueServer,  // what answers at the address is an HTTP server, but not a render queue server
    kRefused,         // the server refused the request (a status outside 200 to 299)
    kInvalidAnswer,   // the server accepted but its answer cannot be read or lacks what it must give
    kHashMismatch,    // the server found that the uploaded file does not match its content hash
    kCancelled,       // the progress handler cancelled the upload
  };

  Kind kind = Kind::kNone;
  // The local path of the file whose upload failed; empty when the failure concerns no file.
  std::string file;
  // The request that failed, as "POST /upload2" (method and path, no query); empty when none.
  std::string request;
  // The HTTP status of the answer to the failed request; 0 when no answer came (or, for a job
  // answer without an id, when the status is not kept).
  int httpStatus = 0;
  // The refusal's stable code (header VELQel-Refusal, see docs/queue-protocol.md); empty when the
  // answer had none.
  std::string code;
  // The server's reason (the first line of a text/plain refusal), or what was wrong with the
  // answer or the transport; empty when there is nothing to add to the kind.
  std::string reason;
};

// A stable English name of `kind` ("none", "invalid-request", "nothing-to-send",
// "file-unreadable", "compression", "unreachable", "not-queue-server", "refused",
// "invalid-answer", "hash-mismatch", "cancelled"), for logs and messages.
inline const char* FailureKindName(VELRdgBatchFailure::Kind kind) {
  switch (kind) {
    case VELRdgBatchFailure::Kind::kNone: return "none";
    case VELRdgBatchFailure::Kind::kInvalidRequest: return "invalid-request";
    case VELRdgBatchFailure::Kind::kNothingToSend: return "nothing-to-send";
    case VELRdgBatchFailure::Kind::kFileUnreadable: return "file-unreadable";
    case VELRdgBatchFailure::Kind::kCompression: return "compression";
    case VELRdgBatchFailure::Kind::kUnreachable: return "unreachable";
    case VELRdgBatchFailure::Kind::kNotQueueServer: return "not-queue-server";
    case VELRdgBatchFailure::Kind::kRefused: return "refused";
    case VELRdgBatchFailure::Kind::kInvalidAnswer: return "invalid-answer";
    case VELRdgBatchFailure::Kind::kHashMismatch: return "hash-mismatch";
    case VELRdgBatchFailure::Kind::kCancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace lre
