// A task that asks the render queue to stamp a logo onto images.
#pragma once

#include <memory>
#include <ostream>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchTask.h"

namespace lre {

class VELRDG_API VELRdgBatchLogoTask : public VELRdgBatchTask {
 public:
  // The folder text may hold the placeholder "$job", which the queue expands.
  struct Parameters {
    VELUnicodeString directory = "$job";  // folder that holds the images
    VELUnicodeString selector = ".*";     // pattern that selects the images
    VELUnicodeString logo = "Orwen";      // name of the logo; written as text (UTF-8)
    int position = 0;                     // where the logo goes, as the queue numbers it
  };

  VELRdgBatchLogoTask(const Parameters& parameters);
  // Defaults, with "LogoName" read from the named settings repository; a null name or a
  // missing repository keeps them.
  VELRdgBatchLogoTask(const char* repository = "RenderingBatchSettings");
  VELRdgBatchLogoTask(const VELRdgBatchLogoTask& other);
  VELRdgBatchLogoTask& operator=(const VELRdgBatchLogoTask& other);
  ~VELRdgBatchLogoTask() override;

  std::unique_ptr<VELRdgBatchTask> Clone() const override;

 protected:
  std::ostream& Serialize(std::ostream& stream) const override;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace lre
