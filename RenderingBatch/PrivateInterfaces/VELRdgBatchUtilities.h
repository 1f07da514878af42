// Shared utilities of the batch rendering client: the logger, the fatal assertion of the
// exported constructors, the environment snapshot, test mode and its counter, and settings
// access. Not installed.
#pragma once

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
  void Write(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  int Threshold() const { return threshold_; }

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger();

  int threshold_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, uint32_t> threadNumbers_;
  uint32_t nextThreadNumber_ = 0;
};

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
