/*
 * Holds one process-wide TestControls and the functions by which tests set it. Each function locks
 * the controls' mutex for its whole access, so a group of related values, such as a switch with
 * its code and message, changes as one step for others that take the lock. Settings last until
 * they are overwritten or reset() is called.
 */
#include "lmnx/Testing.h"

#include "Internal.h"

namespace lmnx {
namespace detail {

TestControls& controls() {
  static TestControls* state = new TestControls();  // never destroyed: used until the process ends
  return *state;
}

}  // namespace detail

namespace testing {

using detail::controls;

// The fields are set one by one because the structure contains the mutex being held, and a mutex
// cannot be assigned.
void reset() {
  auto& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.refuseRecorder = false;
  c.recorderCode = ErrorCode::AccessDenied;
  c.recorderMessage.clear();
  c.recordCalls = 0;
  c.refuseRecordAt = 0;
  c.recordCode = ErrorCode::IOError;
  c.recordMessage.clear();
  c.denoisingSupported = true;
  c.bufferFailure = SharedBufferFailure::None;
  c.bufferCode = ErrorCode::OutOfGraphicsMemory;
  c.refuseExpressions = false;
  c.initialOptions = kDefaultRenderOptions;
  c.versionAvailable = true;
}

void refuseRecorderCreation(ErrorCode code, const std::string& message) {
  auto& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.refuseRecorder = true;
  c.recorderCode = code;
  c.recorderMessage = message;
}

void refuseRecord(int k, ErrorCode code, const std::string& message) {
  auto& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The relative k becomes an absolute call number: after 5 calls, k = 2 stores 7. Zero or a
  // negative k stores 0, which cancels an earlier request.
  c.refuseRecordAt = k > 0 ? c.recordCalls + k : 0;
  c.recordCode = code;
  c.recordMessage = message;
}

int recordCalls() {
  auto& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The value is copied while the lock is held, so the caller gets a snapshot.
  return c.recordCalls;
}

void setDenoisingSupported(bool supported) {
  auto& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.denoisingSupported = supported;
}

void failSharedBufferCreation(SharedBufferFailure failure, ErrorCode code) {
  auto& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.bufferFailure = failure;
  c.bufferCode = code;
}

void refuseLightPathExpressions(bool refuse) {
  auto& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.refuseExpressions = refuse;
}

void setInitialRenderOptions(uint32_t bits) {
  auto& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.initialOptions = bits;
}

void setVersionAvailable(bool available) {
  auto& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.versionAvailable = available;
}

}  // namespace testing
}  // namespace lmnx
