// Shared utilities of the batch rendering client: the logger, the fatal assertion of the
// exported constructors, the environment snapshot, test mode and its counter, and settings
// access. Not installed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "HostFramework/VELSettingRepository.h"
#include "HostFramework/VELSystem.h"
#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchDefs.h"
#include "lmnx/Assertion.h"

// Marks a private implementation nested in an exported class: nested classes inherit the
// exported visibility, but nothing of an Impl belongs to the library's interface.
#define VELRDG_LOCAL __attribute__((visibility("hidden")))

// Marks a function whose argument `formatIndex` is a printf format for the arguments from
// `firstArgument` on (0 for a va_list), so that the compiler checks every call.
#if defined(__GNUC__) || defined(__clang__)
#define VELRDG_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define VELRDG_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

// Stops the process through the host's fatal-error routine when an exported constructor could
// not make its private implementation. `sourcePath` names the class's source file.
#define VELRDG_ASSERT_IMPL(pointer, sourcePath)                                                       \
  do {                                                                                                \
    if ((pointer) == nullptr) {                                                                       \
      VELFatalError("AssertionFailed:impl_ != nullptr", nullptr, nullptr, nullptr, (sourcePath), __LINE__); \
    }                                                                                                 \
  } while (false)

namespace lre {
namespace utilities {
namespace client {

enum LogLevel : int { kLogError = 0, kLogWarn = 1, kLogInfo = 2, kLogDebug = 3 };

// The process-wide logger. Each message becomes one line on standard output:
// "  0.<thread number, 4 wide>RZ4    lmnx <level name>: <message>", cut at 999 characters.
class Logger {
 public:
  static Logger& Instance();

  // Writes the message when level is between 0 and 3, format is not null and level is at most
  // the threshold. Must not be called from within its own formatting.
  void Write(int level, const char* format, ...) VELRDG_PRINTF_FORMAT(3, 4);
  // Write with the arguments as a va_list.
  void WriteV(int level, const char* format, va_list arguments) VELRDG_PRINTF_FORMAT(3, 0);

  int Threshold() const { return threshold_; }

  // Whether a message of `level` would be written: level is valid and at most the threshold.
  bool Shows(int level) const { return level >= kLogError && level <= kLogDebug && level <= threshold_; }

  // Where the lines go: `sink` with `context`, or standard output when `sink` is null.
  void SetSink(LogSink sink, void* context);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger();
  void Emit(int level, const char* line);  // with mutex_ held

  int threshold_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, uint32_t> threadNumbers_;
  uint32_t nextThreadNumber_ = 0;
  LogSink sink_ = nullptr;
  void* sinkContext_ = nullptr;
};

// One message at the level the name says, through Logger::Instance().Write.
void LogError(const char* format, ...) VELRDG_PRINTF_FORMAT(1, 2);
void LogWarn(const char* format, ...) VELRDG_PRINTF_FORMAT(1, 2);
void LogInfo(const char* format, ...) VELRDG_PRINTF_FORMAT(1, 2);
void LogDebug(const char* format, ...) VELRDG_PRINTF_FORMAT(1, 2);

// The environment as it was when the library was loaded.
struct EnvironmentSnapshot {
  const char* temp;         // VELTemp, else the host's temporary directory; never null
  const char* commandPath;  // VELCommandPath or null
  const char* testIn;       // WEX_TSR_IN or null: test mode is on when it is not null
  const char* testTmp;      // WEX_TSR_TMP or null
};
const EnvironmentSnapshot& Environment();

bool IsTestMode();

// The test-mode counter: returns its current value and adds one to it.
int32_t TakeTestCounter();

// Reads settings from one named repository. A null name, or a repository that does not
// exist, reads nothing: every destination keeps the default it holds.
class SettingsReader {
 public:
  explicit SettingsReader(const char* repositoryName);

  bool IsOpen() const { return repository_ != nullptr; }

  // The destination holds the default before the call; a missing key or a value of another
  // type leaves it unchanged.
  void Read(const char* key, int& value) const;
  void Read(const char* key, unsigned int& value) const;
  void Read(const char* key, float& value) const;
  void Read(const char* key, VELString& value) const;
  void Read(const char* key, VELUnicodeString& value) const;
  // Reads up to count strings; positive when the array was read.
  int ReadArray(const char* key, VELUnicodeString* values, int count) const;

 private:
  VELSettingRepository* repository_ = nullptr;
};

}  // namespace client
}  // namespace utilities
}  // namespace lre
