// Test controls of the renderer SDK stand-in, in the test-support library VELLumenixTesting
// (never installed, not part of the SDK).
//
// They make the SDK refuse what it normally grants, so that a program's handling of those
// failures can be tested. They act on the whole process (every recorder, graph and buffer),
// are safe to call from any thread, and stay in force until changed or until reset().
#pragma once

#include <cstdint>
#include <string>

#include "lmnx/Error.h"

namespace lmnx {
namespace testing {

// Every control back to normal.
void reset();

// BatchRecorder::create fails with `code` (and `message`, empty: the code's text) while set.
void refuseRecorderCreation(ErrorCode code = ErrorCode::AccessDenied, const std::string& message = {});

// The k-th call of BatchRecorder::record from now on (1: the next one) fails with `code`,
// before anything is written; the calls before and after it are not affected. 0 or less: none.
void refuseRecord(int k, ErrorCode code = ErrorCode::IOError, const std::string& message = {});
// Number of BatchRecorder::record calls since the last reset() (successful or not).
int recordCalls();

// RenderGraph::supportsDenoising answers false for every mode while `supported` is false, and
// RenderGraph::denoising then gives null steps.
void setDenoisingSupported(bool supported);

enum class SharedBufferFailure {
  None,          // normal
  Error,         // create() fails with the given code
  NoBuffer,      // create() succeeds without a buffer
  InvalidBuffer  // create() gives a buffer that is not valid
};
void failSharedBufferCreation(SharedBufferFailure failure, ErrorCode code = ErrorCode::OutOfGraphicsMemory);

// LightPath::validate refuses every expression while set.
void refuseLightPathExpressions(bool refuse);

// The render options a new render configuration starts with (normally kDefaultRenderOptions).
void setInitialRenderOptions(uint32_t bits);

// lmnxGetVersionNumber answers null while `available` is false.
void setVersionAvailable(bool available);

}  // namespace testing
}  // namespace lmnx
