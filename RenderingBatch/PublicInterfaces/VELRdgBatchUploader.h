// Sends rendering jobs to the render queue server: uploads every local file that a job's
// document names, puts the server's links in their place and posts the document to "/jobs".
#pragma once

#include <string>
#include <vector>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchDefs.h"
#include "VELRdgBatchFailure.h"
#include "VELRdgBatchJob.h"
#include "VELRdgBatchProgress.h"

namespace lre {

// Not synchronised: AddPayload and Send must not run at the same time on one uploader.
class VELRDG_API VELRdgBatchUploader {
 public:
  // Sends to `address` (a host name or a numeric address) on `port`.
  VELRdgBatchUploader(const VELUnicodeString& address, unsigned int port);
  // Sends to "localhost" on port 10001, or to what the settings "QueueAddress" and "QueuePort"
  // of the named repository say (a null name or a missing repository keeps the defaults; a
  // "QueuePort" of 0 also gives 10001), with uploads by content hash as "QueueUploadExtension"
  // says (VELRdgBatchHttpClient::SetUploadExtension; 1 by default).
  VELRdgBatchUploader(const char* repository = "RenderingBatchSettings");
  // Destroys the jobs still queued.
  ~VELRdgBatchUploader();
  VELRdgBatchUploader(const VELRdgBatchUploader&) = delete;
  VELRdgBatchUploader& operator=(const VELRdgBatchUploader&) = delete;

  // Queues a copy of `job` at the back; later changes to `job` do not reach the copy. Returns
  // S_OK. `const` covers only the handle: the queue changes.
  long AddPayload(const VELRdgBatchJob& job) const;

  // Sends the queued jobs from the front, one at a time, until the queue is empty or a job
  // fails. Returns S_OK when every job was accepted, E_FAIL otherwise; E_FAIL, with nothing
  // logged or started, on an empty queue.
  //
  // Before sending it makes sure that a local queue server runs when the address is exactly
  // "localhost", and starts the queue monitor when it does not run (never in test mode).
  // For each job: every object of its document that has a member "file" (a code-unit array
  // holding "file://" and a local path) has that file uploaded, depth first in ascending key
  // order, and the member replaced by the returned link; the document is then posted and the
  // server's answer must carry a non-empty string "id". A job whose upload or post fails, or
  // whose answer has an empty "id", is removed from the queue and the jobs behind it stay
  // queued for a later Send.
  //
  // The JSON library's errors propagate and leave the job at the front of the queue: a "file"
  // member that is not a code-unit array, and an answer without a string "id" (an empty body,
  // a "text/plain" answer, an "id" of another type).
  long Send() const;

  // The ids that the server gave the jobs the last Send posted, in the order they were accepted:
  // only the accepted ones after a Send that failed, none before the first Send.
  std::vector<std::string> GetSentJobIds() const;

  // Why the last Send failed (VELRdgBatchFailure.h): the failure of the job that failed, its
  // upload's or its post's; kind kNone after a Send that succeeded or before the first.
  VELRdgBatchFailure GetLastFailure() const;

  // Gives the uploads of the following Sends a progress handler (VELRdgBatchProgress.h); when it
  // cancels, the job being sent fails (and leaves the queue, as a failed job does) and Send
  // returns E_FAIL at once, without posting it. An empty handler (the default) reports nothing.
  void SetProgressHandler(VELRdgBatchProgressHandler handler) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace lre
