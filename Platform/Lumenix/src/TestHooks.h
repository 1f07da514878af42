// The switches behind the SDK's test controls. The SDK's objects read them; the controls of
// the test-support library (lmnx/Testing.h, never installed) set them. Their initial values
// grant everything, as a production SDK does. Not installed: the accessor is exported only so
// that the test-support library, linked into a program, reaches the state of the shared SDK.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "lmnx/Api.h"
#include "lmnx/Error.h"
#include "lmnx/RenderConfig.h"

namespace lmnx {
namespace detail {

// How SharedBuffer::create fails.
enum class BufferFailure {
  None,          // normal
  Error,         // fails with bufferCode
  NoBuffer,      // succeeds without a buffer
  InvalidBuffer  // gives a buffer that is not valid
};

struct TestHooks {
  std::mutex mutex;  // guards every field below
  bool refuseRecorder = false;
  ErrorCode recorderCode = ErrorCode::AccessDenied;
  std::string recorderMessage;
  int recordCalls = 0;
  int refuseRecordAt = 0;  // absolute call number, 0: none
  ErrorCode recordCode = ErrorCode::IOError;
  std::string recordMessage;
  bool denoisingSupported = true;
  BufferFailure bufferFailure = BufferFailure::None;
  ErrorCode bufferCode = ErrorCode::OutOfGraphicsMemory;
  bool refuseExpressions = false;
  uint32_t initialOptions = kDefaultRenderOptions;
  bool versionAvailable = true;
};

// The process's one set of switches, safe to use from any thread under its mutex.
LMNX_API TestHooks& testHooks();

}  // namespace detail
}  // namespace lmnx
