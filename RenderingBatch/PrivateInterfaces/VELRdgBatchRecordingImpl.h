// The recording state that every handle of one recording shares. Not installed.
//
// Start, Stop and the captures work on it; the last handle to go destroys it, which discards
// the recording's files before anything else is released.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchUtilities.h"
#include "VELRdgBatchWorkingFiles.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELVisAmbiance.h"
#include "Visualization/VELVisPostEffects.h"
#include "lmnx/BatchRecorder.h"
#include "lmnx/SceneTranslator.h"

namespace lre {

// Its operations are inline, and so not exported with the class that holds it.
struct VELRDG_LOCAL VELRdgBatchRecording::Impl {
  explicit Impl(const VELSupport& drawingSupport) : support(&drawingSupport) {}
  // Discards the recording's files (batch file, overloads document, thumbnail, those that
  // were named), then releases the rest in reverse order of the members: the overloads
  // document, the post effects, the ambiance, the translator and last the recorder.
  ~Impl() {
    for (const VELUnicodeString* path : {&recordingFile, &overloadsFile, &thumbnailFile}) {
      if (!path->IsEmpty()) utilities::client::DiscardFile(*path);
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The viewer's drawing support; neither owned nor counted: the host keeps it alive.
  const VELSupport* support;
  // Valid exactly from a successful Start to the next Stop.
  lmnx::BatchRecorder recorder;
  // Empty until the first capture makes it; later captures update it.
  lmnx::SceneTranslator translator;
  // One reference each, taken by the first capture; null before.
  VELRefPtr<VELVisAmbiance> ambiance;
  VELRefPtr<VELVisPostEffects> postEffects;
  // The overloads document: null after Start; every recorded view appends an entry to its
  // array "frames".
  nlohmann::json overloads;
  // Full paths; both empty until the first Start names them.
  VELUnicodeString recordingFile;
  VELUnicodeString overloadsFile;
  // Empty until a capture has shot a thumbnail; then never replaced while the state lives.
  VELUnicodeString thumbnailFile;
  // Monotonic clock at the last Start, in nanoseconds.
  int64_t startTime = 0;
};

// The state behind a handle, for the library's own code and for tests that reach internals.
struct VELRdgBatchRecordingAccess {
  static VELRdgBatchRecording::Impl& State(const VELRdgBatchRecording& recording) { return *recording.impl_; }
};

}  // namespace lre
