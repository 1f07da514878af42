// A rendering job: an alias, the user and organization it runs for, and an ordered list of
// tasks. The uploader writes its document and posts it to the render queue server.
#pragma once

#include <ostream>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchSerializable.h"
#include "VELRdgBatchTask.h"

namespace lre {

class VELRDG_API VELRdgBatchJob : public VELRdgBatchSerializable {
 public:
  // A null user or organization is kept as empty text.
  VELRdgBatchJob(const char* user = nullptr, const char* organization = nullptr);
  // Deep: every task of `other` is cloned.
  VELRdgBatchJob(const VELRdgBatchJob& other);
  // Takes the alias, user, organization and clones of the tasks of `other`; the tasks held
  // before are destroyed. Assigning a job to itself changes nothing.
  VELRdgBatchJob& operator=(const VELRdgBatchJob& other);
  ~VELRdgBatchJob() override;

  // Appends a clone of `task`: later changes to `task` do not reach the job. Returns S_OK; a
  // task whose Clone gives null is not appended and gives E_FAIL. `const` covers only the
  // handle: the job itself changes.
  long AppendTask(const VELRdgBatchTask& task) const;
  // Replaces the alias. Returns S_OK.
  long SetAlias(const VELUnicodeString& alias) const;

 protected:
  // The job document, always indented by 2 whatever the stream's width; logs it at debug
  // level ("tokens" masked) before writing it.
  std::ostream& Serialize(std::ostream& stream) const override;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace lre
