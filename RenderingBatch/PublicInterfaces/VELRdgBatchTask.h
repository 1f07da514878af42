// The base of the tasks that a job holds: render, video and logo tasks, or a host's own.
#pragma once

#include <memory>

#include "VELRdgBatchSerializable.h"

namespace lre {

// A task writes its document (with a "type" member naming its kind) and can clone itself, so
// that a job keeps its own copies of tasks whose concrete kind it does not know.
class VELRDG_API VELRdgBatchTask : public VELRdgBatchSerializable {
 public:
  VELRdgBatchTask();
  ~VELRdgBatchTask() override;

  // A new task of the same class, made by its copy constructor; the caller owns it. Must not
  // return null.
  virtual std::unique_ptr<VELRdgBatchTask> Clone() const = 0;

 protected:
  VELRdgBatchTask(const VELRdgBatchTask&) = default;
  VELRdgBatchTask& operator=(const VELRdgBatchTask&) = default;
};

}  // namespace lre
