// Progress of an upload, as a host's progress handler sees it, and the handler that may cancel it.
#pragma once

#include <cstdint>
#include <functional>

namespace lre {

// Where the upload of one file stands.
struct VELRdgBatchProgress {
  enum class Stage {
    kReading,      // the file is read into memory
    kCompressing,  // a chunk is compressed
    kSending,      // a chunk goes to the server
    kDone,         // the file is uploaded
  };

  const char* file = nullptr;   // the path of the file, valid during the call
  Stage stage = Stage::kReading;
  uint64_t bytesDone = 0;       // bytes of the file that the server has, or nearly (a chunk in flight counts by its share sent)
  uint64_t bytesTotal = 0;      // the file's size (0 while it is being read)
  uint32_t chunk = 0;           // the chunk being compressed or sent, from 0; at kDone it equals chunkCount
  uint32_t chunkCount = 0;      // the file's chunks (0 while it is being read)
  // The bytes this upload sent over the time since the file's upload started: bytes the server
  // held already (a resumed upload, a file it had whole) count in bytesDone but not here, so a
  // file that was not sent at all ends with 0.
  double bytesPerSecond = 0.0;
};

// Called on the thread that uploads, at every change of stage and several times a second while a
// chunk is sent. Returning false cancels the upload at once: it fails with the error line
// "Upload cancelled". What the handler throws ends the upload and reaches the caller of the
// upload, with every buffer of the upload released.
using VELRdgBatchProgressHandler = std::function<bool(const VELRdgBatchProgress& progress)>;

}  // namespace lre
