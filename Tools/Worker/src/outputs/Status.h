// The outcome of an operation of the worker's outputs: success, or a sentence that says what
// failed and why, fit to be shown to the user or sent back with the task.
#pragma once

#include <string>
#include <utility>

namespace qelworker {

class Status {
 public:
  Status() = default;
  static Status failure(std::string reason) {
    Status s;
    s.error_ = reason.empty() ? std::string("failed") : std::move(reason);
    return s;
  }
  bool ok() const { return error_.empty(); }
  explicit operator bool() const { return ok(); }
  // Empty on success.
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

}  // namespace qelworker
