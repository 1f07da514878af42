// The client of the render queue server: one HTTP request at a time, decoded by its content
// type, and the chunked LZ4 upload of a file.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchDefs.h"
#include "VELRdgBatchFailure.h"
#include "VELRdgBatchJobStatus.h"
#include "VELRdgBatchProgress.h"

namespace lre {
namespace utilities {
namespace client {

// The host name of the local machine: the default queue host. Only this exact text names the
// local queue server; a numeric loopback address does not.
constexpr char kLoopbackHostName[] = "localhost";

// The default port of the render queue server.
constexpr unsigned int kDefaultQueuePort = 10001;

}  // namespace client
}  // namespace utilities

// Not synchronised: one client serves one request (or one upload) at a time. Separate clients
// may be used from separate threads.
class VELRDG_API VELRdgBatchHttpClient {
 public:
  // Talks to port 10001 of the local machine.
  VELRdgBatchHttpClient();
  // Talks to `host` (a null host keeps the local machine) on `port`.
  VELRdgBatchHttpClient(const char* host, unsigned int port);
  ~VELRdgBatchHttpClient();
  VELRdgBatchHttpClient(const VELRdgBatchHttpClient&) = delete;
  VELRdgBatchHttpClient& operator=(const VELRdgBatchHttpClient&) = delete;

  // Sends `method` to "http://<host>:<port><path>" with the body `data` (`length` bytes; data
  // may be null) and, when `mime` is not null, the content type `mime`. A send that fails is
  // tried again every 500 ms, 10 times in all (for ever when "ReplayPurify" or "ReplayPurcov"
  // is set). Returns S_OK when the server answered with a 2xx status and:
  // - an "application/json" body (exactly that type, no parameters): `response` is the parsed
  //   document;
  // - a "text/plain" body: the member "text" of `response` is set to it (a null response
  //   becomes an object; a response that is neither null nor an object raises the JSON
  //   library's type error);
  // - an empty body: `response` is left as it was.
  // Returns E_FAIL, after an error or warning line and with `response` unchanged, for missing
  // parameters, a request that could not be sent, a status outside 200-299, an unreadable or
  // invalid body and any other content type.
  long SendRequest(const char* method, const VELUnicodeString& path, nlohmann::json& response,
                   const char* data, size_t length, const char* mime) const;

  // Uploads the file `path` to "/upload2" in LZ4-compressed chunks (VELRdgChunkSize bytes each,
  // 1 GiB by default) and returns S_OK with the resource link from the server's first answer in
  // `link` (empty, after an error line, when that answer had none). Returns E_FAIL with `link`
  // unchanged when the path is empty, the file cannot be read or is empty, a chunk cannot be
  // compressed or its request fails. A "file" member that is not an array of numbers or an "id"
  // member that is not a string raises the JSON library's type error.
  // With a server that takes uploads by content hash (SetUploadExtension) the file is named by
  // its XXH3-128 hash: nothing is sent when the server already holds it (the link is the one
  // the server gives), only the chunks it lacks when it holds the first ones, and the upload
  // fails when the server finds that the stored file does not match the hash. With a server
  // that offers uploads in pieces the file goes in content-defined pieces instead, and only the
  // pieces the server lacks are sent (docs/queue-protocol.md, "Uploads in pieces").
  long UploadFile(const VELUnicodeString& path, VELUnicodeString& link) const;

  // Why the last SendRequest or UploadFile of this client failed (VELRdgBatchFailure.h): kind
  // kNone after one that succeeded or before the first; an UploadFile's failure names its file.
  VELRdgBatchFailure GetLastFailure() const;

  // Asks what became of job `id` (as VELRdgBatchUploader::GetSentJobIds gives it) and returns
  // S_OK with `status`; only a server that offers its farm (docs/farm.md) is asked, E_FAIL (with
  // GetLastFailure) for any other server, an unknown job or a request that fails.
  long GetJobStatus(const char* id, VELRdgBatchJobStatus& status) const;

  // Gives the following uploads a progress handler (VELRdgBatchProgress.h), which may cancel
  // them; an empty handler (the default) reports nothing.
  void SetProgressHandler(VELRdgBatchProgressHandler handler) const;

  // Chooses when the following uploads use the queue's upload-hash extension: 0 never, 1 with a
  // server that offered it in an earlier answer of this process (the default, also for any
  // other value), 2 with every server that has not refused it.
  void SetUploadExtension(int mode) const;

  // Chooses the codec of the following uploads in pieces (with a server that offers them, when
  // SetUploadExtension allows the extensions): "zstd" or "lz4" when the server restores it,
  // "none" for the bytes as they are, "auto" (the default, also for any other text) zstd when
  // offered, else LZ4; `zstdLevel` from 1 (the default) to 19, any other value gives 1.
  void SetUploadCodec(const char* codec, int zstdLevel = 1) const;

  // With true (the default), uploads in pieces with zstd start at SetUploadCodec's level and
  // raise it, up to 6, while the link rather than the compression limits them (and lower it
  // again when compression does); false keeps that level fixed. The environment variable
  // VELRdgZstdAdapt=off also keeps it fixed.
  void SetUploadZstdAdapt(bool adapt) const;

  // With false, the following uploads never go in pieces: a server that offers them and uploads
  // by content hash gets the chunks by content hash (SetUploadExtension still decides when);
  // true (the default) uses pieces with every server that offered them.
  void SetUploadInPieces(bool inPieces) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace lre
