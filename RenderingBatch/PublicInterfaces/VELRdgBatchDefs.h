// Common definitions of the batch rendering client's public interface: the export macro,
// the result codes of the exported operations and the test-mode reset.
#pragma once

// The library is built with hidden symbols; exactly what carries VELRDG_API is exported.
#define VELRDG_API __attribute__((visibility("default")))

// Exported operations that return long return S_OK or E_FAIL and no other code. E_FAIL is the
// 32-bit pattern 0x80004005 as a signed value, negative however wide long is, so that a failure
// test of the usual form (result < 0) works.
#ifndef S_OK
#define S_OK 0L
#endif
#ifndef E_FAIL
#define E_FAIL (-0x7FFFBFFBL)
#endif

namespace lre {
namespace utilities {
namespace client {

// Sets the test-mode counter back to 0: the next working file named in test mode is named
// from the counter value 0 again. Nothing else changes.
VELRDG_API void ResetTsr();

// Receives the library's log lines: the level (0 error, 1 warning, 2 info, 3 debug), the line as
// it would be written to standard output without its line end (a message of several lines comes
// in one call), and the context given to SetLogSink.
using LogSink = void (*)(int level, const char* line, void* context);

// Sends every log line the threshold lets through to `sink` instead of standard output, one call
// at a time (never two at once, from whichever thread logs); a null sink restores standard
// output. The sink must not call the library.
VELRDG_API void SetLogSink(LogSink sink, void* context);

}  // namespace client
}  // namespace utilities
}  // namespace lre
