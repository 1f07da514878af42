// A task that asks the render queue to assemble images into a video.
#pragma once

#include <memory>
#include <ostream>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchTask.h"

namespace lre {

class VELRDG_API VELRdgBatchVideoTask : public VELRdgBatchTask {
 public:
  // The folder texts may hold the placeholder "$job", which the queue expands.
  struct Parameters {
    VELUnicodeString directory = "$job";            // folder that holds the images
    VELUnicodeString selector = ".*";               // pattern that selects the images
    VELUnicodeString video = "$job\\production";    // where the video goes
    int fps = 30;                                   // frames per second, written unchanged
    bool h264 = false;                              // the encoder flag
  };

  VELRdgBatchVideoTask(const Parameters& parameters);
  // Defaults, with "SequenceFramerate" (fps) and "Compression" (h264 exactly when "X.264")
  // read from the named settings repository; a null name or a missing repository keeps them.
  VELRdgBatchVideoTask(const char* repository = "RenderingBatchSettings");
  VELRdgBatchVideoTask(const VELRdgBatchVideoTask& other);
  VELRdgBatchVideoTask& operator=(const VELRdgBatchVideoTask& other);
  ~VELRdgBatchVideoTask() override;

  std::unique_ptr<VELRdgBatchTask> Clone() const override;

 protected:
  std::ostream& Serialize(std::ostream& stream) const override;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace lre
