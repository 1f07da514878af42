// Helpers of the job description suites: access to the protected Serialize of the library's
// classes, and small tasks of the tests' own.
#pragma once

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "VELRdgBatchJob.h"
#include "VELRdgBatchTask.h"

namespace jobtest {

// A library class whose Serialize the test may call.
template <class T>
class Exposed : public T {
 public:
  using T::T;
  Exposed() = default;
  explicit Exposed(const T& other) : T(other) {}
  using T::Serialize;
};

// The document that `object` writes to a fresh stream of the given field width and fill.
template <class T>
std::string Write(const Exposed<T>& object, int width = 0, char fill = ' ') {
  std::ostringstream stream;
  stream.fill(fill);
  stream.width(width);
  object.Serialize(stream);
  return stream.str();
}

template <class T>
nlohmann::json Parsed(const Exposed<T>& object) {
  return nlohmann::json::parse(Write(object));
}

// The document of any job, through a copy that may write it.
inline std::string WriteJob(const lre::VELRdgBatchJob& job) { return Write(Exposed<lre::VELRdgBatchJob>(job)); }

// A task of the test's own kind: {"inner": {"tokens": t}, "label": l, "tokens": t, "type": "token"}.
class TokenTask : public lre::VELRdgBatchTask {
 public:
  explicit TokenTask(std::string tokens, std::string label = "") : tokens(std::move(tokens)), label(std::move(label)) {}
  std::unique_ptr<lre::VELRdgBatchTask> Clone() const override { return std::make_unique<TokenTask>(*this); }

  std::string tokens;
  std::string label;

 protected:
  std::ostream& Serialize(std::ostream& stream) const override {
    nlohmann::json document;
    document["type"] = "token";
    document["tokens"] = tokens;
    document["label"] = label;
    document["inner"]["tokens"] = tokens;
    stream << document;
    return stream;
  }
};

}  // namespace jobtest
