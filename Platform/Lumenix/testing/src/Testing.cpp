/*
 * Implements the public test controls by writing the switches in detail::testHooks(), which SDK
 * code such as Scene::makeRenderConfig reads. Each function holds the hooks' mutex for its whole
 * access, so a switch and its code or message are seen together. Settings stay until overwritten
 * or reset.
 */
#include "lmnx/Testing.h"

#include "TestHooks.h"

namespace lmnx {
namespace testing {

namespace {

// Translates the public enum to the internal one by name, so their numeric values need not agree.
// None, or a value outside the enum, ends as None.
detail::BufferFailure hookOf(SharedBufferFailure failure) {
  switch (failure) {
    case SharedBufferFailure::Error: return detail::BufferFailure::Error;
    case SharedBufferFailure::NoBuffer: return detail::BufferFailure::NoBuffer;
    case SharedBufferFailure::InvalidBuffer: return detail::BufferFailure::InvalidBuffer;
    case SharedBufferFailure::None: break;
  }
  return detail::BufferFailure::None;
}

}  // namespace

// These values repeat the member initializers of TestHooks; a new field needs both. The mutex
// member rules out assigning a fresh TestHooks.
void reset() {
  auto& c = detail::testHooks();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.refuseRecorder = false;
  c.recorderCode = ErrorCode::AccessDenied;
  c.recorderMessage.clear();
  c.recordCalls = 0;
  c.refuseRecordAt = 0;
  c.recordCode = ErrorCode::IOError;
  c.recordMessage.clear();
  c.denoisingSupported = true;
  c.bufferFailure = detail::BufferFailure::None;
  c.bufferCode = ErrorCode::OutOfGraphicsMemory;
  c.refuseExpressions = false;
  c.initialOptions = kDefaultRenderOptions;
  c.versionAvailable = true;
}

void refuseRecorderCreation(ErrorCode code, const std::string& message) {
  auto& c = detail::testHooks();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.refuseRecorder = true;
  c.recorderCode = code;
  c.recorderMessage = message;
}

void refuseRecord(int k, ErrorCode code, const std::string& message) {
  auto& c = detail::testHooks();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Stored as an absolute number: with 3 calls made, k = 1 gives 4. Since reset() also zeroes the
  // call count, it clears this number with it.
  c.refuseRecordAt = k > 0 ? c.recordCalls + k : 0;
  c.recordCode = code;
  c.recordMessage = message;
}

int recordCalls() {
  auto& c = detail::testHooks();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.recordCalls;
}

void setDenoisingSupported(bool supported) {
  auto& c = detail::testHooks();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.denoisingSupported = supported;
}

void failSharedBufferCreation(SharedBufferFailure failure, ErrorCode code) {
  auto& c = detail::testHooks();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.bufferFailure = hookOf(failure);
  c.bufferCode = code;
}

void refuseLightPathExpressions(bool refuse) {
  auto& c = detail::testHooks();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.refuseExpressions = refuse;
}

// Read when a configuration is made, so existing configurations keep their flags.
void setInitialRenderOptions(uint32_t bits) {
  auto& c = detail::testHooks();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.initialOptions = bits;
}

void setVersionAvailable(bool available) {
  auto& c = detail::testHooks();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.versionAvailable = available;
}

}  // namespace testing
}  // namespace lmnx
