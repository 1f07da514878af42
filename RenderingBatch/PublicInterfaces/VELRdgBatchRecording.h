// A recording of what the host's viewer shows, into a batch file of the Lumenix renderer.
#pragma once

#include <memory>
#include <ostream>

#include "VELRdgBatchDefs.h"
#include "VELRdgBatchOverload.h"
#include "VELRdgBatchSerializable.h"

class VELSupport;

namespace lre {

struct VELRdgBatchOverload;

// A handle to a recording state. Copies and assignments share one state; the share count is
// atomic, so handles of one recording may be copied and dropped on different threads. Nothing
// else is synchronised: one recording is driven from one thread at a time.
//
// A recording made on a drawing support is started, fed captures and stopped. A stopped
// recording stands for three files in the working directory: the renderer batch file
// (".lmnx"), the overloads document (".json") that describes every captured frame, and the
// thumbnail (".jpg") shot at the first capture. The files live as long as some handle lives:
// the last handle to go discards them.
//
//   state        reached by            IsNull   Start           Stop
//   new          construction          true     to recording    E_FAIL, not started
//   recording    Start                 true     E_FAIL          to stopped
//   stopped      Stop                  false    new files, to recording   E_FAIL
//   start failed Start failing         false when both paths were named, else true;
//                                      Start tries again, Stop fails
class VELRDG_API VELRdgBatchRecording : public VELRdgBatchSerializable {
 public:
  // A new recording state on the support, which the host keeps alive while the recording is
  // used. The first recording of the process logs the renderer's version.
  explicit VELRdgBatchRecording(const VELSupport& support);
  // Shares the state of `other`.
  VELRdgBatchRecording(const VELRdgBatchRecording& other);
  // Shares the state of `other` and drops this handle's share (the last share ends its state).
  // Assigning a handle to itself changes nothing.
  VELRdgBatchRecording& operator=(const VELRdgBatchRecording& other);
  // Drops this handle's share; the last one discards the recording's files and releases what
  // the state holds, also in the middle of a recording.
  ~VELRdgBatchRecording() override;

  // Begins a recording: drops the overloads document, deletes the batch file and overloads
  // document of a previous recording (the thumbnail stays), names two new files in the
  // working directory and creates the renderer's batch recorder on the batch file.
  // E_FAIL, logged, when a recording is in progress or the recorder cannot be created.
  long Start() const;

  // Ends the recording: releases the batch recorder, which completes the batch file, and
  // writes the overloads document (the JSON literal null when nothing was captured).
  // E_FAIL, logged, when no recording is in progress, or when the overloads document cannot
  // be written (the recording is stopped all the same).
  long Stop() const;

  // False only for a finished recording: between a Stop and the next Start.
  bool IsNull() const;

  // Records one capture of the viewer: translates its scene (once per recording, updated
  // afterwards), builds the render graph of the overload's layers with the viewer's post
  // effects, places a camera where the viewpoint stands, sets the render configuration from
  // the viewer's render quality and records one render step per view, each with its frame
  // entry in the overloads document. The first capture also shoots the thumbnail.
  // E_FAIL, logged, when no recording is in progress, the size or the viewer's state cannot
  // be had, or the renderer refuses a view (the views recorded before it stay). The renderer's
  // assertion failures and exceptions are not caught.
  long Capture(const VELRdgBatchOverload& overload) const;

  // Captures with the parameters of the settings repository `repository` (null:
  // "RenderingBatchSettings"). With a repository that opens, a production size of 0 takes
  // the viewer's current size, converted by the repository's units like a given size.
  long Capture(const char* repository) const;

  // The shared recording state; defined inside the library.
  struct Impl;

 protected:
  // Writes the manifest: the three files ("captures", "overloads", "thumbnail") as "file://"
  // URLs with their media types. The same in every state; a file not named yet is a bare
  // "file://".
  std::ostream& Serialize(std::ostream& stream) const override;

 private:
  friend struct VELRdgBatchRecordingAccess;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lre
