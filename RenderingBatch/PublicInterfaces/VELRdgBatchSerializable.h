// The base of every object of the library that is written as a JSON document.
#pragma once

#include <ostream>

#include "VELRdgBatchDefs.h"

namespace lre {

class VELRdgBatchJob;
class VELRdgBatchRenderTask;
class VELRdgBatchUploader;

// An object that writes its JSON document to a stream. There is no public way to obtain a
// document: only the job (for its tasks), the render task (for its recording) and the uploader
// (for the jobs it sends) write the documents of other objects.
class VELRDG_API VELRdgBatchSerializable {
 public:
  VELRdgBatchSerializable();
  virtual ~VELRdgBatchSerializable();

 protected:
  VELRdgBatchSerializable(const VELRdgBatchSerializable&) = default;
  VELRdgBatchSerializable& operator=(const VELRdgBatchSerializable&) = default;

  // Writes the document to `stream`, indented by the stream's field width (compact on one line
  // when the width is 0), resets the width to 0 and returns `stream`. Does not flush and does
  // not look at the stream's error state. Text that is not valid UTF-8 raises the JSON
  // library's type error; a document is the object's state at the moment of the call.
  virtual std::ostream& Serialize(std::ostream& stream) const = 0;

 private:
  friend class VELRdgBatchJob;
  friend class VELRdgBatchRenderTask;
  friend class VELRdgBatchUploader;
};

}  // namespace lre
