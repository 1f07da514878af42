#include "VELRdgBatchUtilities.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "VELRdgBatchOs.h"

namespace lre {
namespace utilities {
namespace client {

namespace {

// The five-character name of each level in a line, the one place where they are spelled.
const char* const kLevelNames[4] = {"error", "warn ", "info ", "debug"};

// A line is cut to this size, its end of text included.
constexpr size_t kLineSize = 1000;

EnvironmentSnapshot TakeSnapshot() {
  EnvironmentSnapshot snapshot{};
  snapshot.temp = VELGetEnv("VELTemp");
  // An empty value names no folder; the host's temporary directory takes its place too.
  if (!snapshot.temp || !*snapshot.temp) snapshot.temp = VELGetTempDirectory();
  snapshot.commandPath = VELGetEnv("VELCommandPath");
  snapshot.testIn = VELGetEnv("WEX_TSR_IN");
  snapshot.testTmp = VELGetEnv("WEX_TSR_TMP");
  return snapshot;
}

// The snapshot is taken while the library is loaded, before any exported operation runs.
const bool gSnapshotTaken = (Environment(), true);

// Atomic, since recordings may start on several threads at once.
std::atomic<int32_t> gTestCounter{0};

}  // namespace

const EnvironmentSnapshot& Environment() {
  static const EnvironmentSnapshot snapshot = TakeSnapshot();
  return snapshot;
}

bool IsTestMode() { return Environment().testIn != nullptr; }

int32_t TakeTestCounter() { return gTestCounter.fetch_add(1); }

void ResetTsr() { gTestCounter.store(0); }

Logger& Logger::Instance() {
  static Logger* logger = new Logger();  // lives until the process ends, also past static destruction
  return *logger;
}

Logger::Logger() {
  const char* debug = std::getenv("VELRdgDebug");
  if (!debug) {
    threshold_ = 1;
  } else {
    // atoi's reading of the value, saturating instead of overflowing; every value from the
    // debug level on shows every line, so it is clamped there before one is added.
    long value = std::strtol(debug, nullptr, 10);
    value = std::max(0L, std::min(value, static_cast<long>(kLogDebug)));
    threshold_ = static_cast<int>(value) + 1;
  }
  if (IsTestMode() && threshold_ < 2) threshold_ = 2;
}

void Logger::Write(int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  WriteV(level, format, arguments);
  va_end(arguments);
}

void Logger::WriteV(int level, const char* format, va_list arguments) {
  if (level < kLogError || level > kLogDebug || format == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (threshold_ < level) return;

  const uint32_t id = os::CurrentThreadId();
  auto found = threadNumbers_.find(id);
  if (found == threadNumbers_.end()) found = threadNumbers_.emplace(id, nextThreadNumber_++).first;

  // The prefix, then the message formatted behind it; together they are cut at 999 characters.
  std::vector<char> line(kLineSize, '\0');
  const int prefix = std::snprintf(line.data(), line.size(), "  0.%-4uRZ4    lmnx %s: ", found->second,
                                   kLevelNames[level]);
  const size_t used = prefix > 0 ? std::min(static_cast<size_t>(prefix), kLineSize - 1) : 0;
  const int n = std::vsnprintf(line.data() + used, line.size() - used, format, arguments);
  if (n < 0) Emit(level, "ERROR: Failed to parse log message");
  Emit(level, line.data());
}

void Logger::Emit(int level, const char* line) {
  if (sink_ != nullptr) {
    sink_(level, line, sinkContext_);
    return;
  }
  std::cout << line << '\n';
  std::cout.flush();
}

void Logger::SetSink(LogSink sink, void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink;
  sinkContext_ = context;
}

void SetLogSink(LogSink sink, void* context) { Logger::Instance().SetSink(sink, context); }

void LogError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Logger::Instance().WriteV(kLogError, format, arguments);
  va_end(arguments);
}

void LogWarn(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Logger::Instance().WriteV(kLogWarn, format, arguments);
  va_end(arguments);
}

void LogInfo(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Logger::Instance().WriteV(kLogInfo, format, arguments);
  va_end(arguments);
}

void LogDebug(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Logger::Instance().WriteV(kLogDebug, format, arguments);
  va_end(arguments);
}

SettingsReader::SettingsReader(const char* repositoryName) {
  if (repositoryName == nullptr) return;
  repository_ = VELSettingRepository::GetRepository(repositoryName, 0, VELSettingRepository::ReadOnly, nullptr);
}

void SettingsReader::Read(const char* key, int& value) const {
  if (repository_) repository_->ReadSetting(key, &value, 1);
}
void SettingsReader::Read(const char* key, unsigned int& value) const {
  if (repository_) repository_->ReadSetting(key, &value, 1);
}
void SettingsReader::Read(const char* key, float& value) const {
  if (repository_) repository_->ReadSetting(key, &value, 1);
}
void SettingsReader::Read(const char* key, VELString& value) const {
  if (repository_) repository_->ReadSetting(key, &value);
}
void SettingsReader::Read(const char* key, VELUnicodeString& value) const {
  if (repository_) repository_->ReadSetting(key, &value);
}
int SettingsReader::ReadArray(const char* key, VELUnicodeString* values, int count) const {
  return repository_ ? repository_->ReadSetting(key, values, count) : 0;
}

}  // namespace client
}  // namespace utilities
}  // namespace lre

namespace lmnx {
namespace detail {

namespace {

const char* OrEmpty(const char* text) { return text ? text : ""; }

// A failed check of the renderer SDK inside the library: reported on standard error, then
// thrown to the host as AssertionFailure, whatever the SDK's own default does.
void ReportAssertionFailure(const AssertionInfo& info) {
  std::fprintf(stderr, "%s:%d: Assertion failed\n%s\n%s\n", OrEmpty(info.file), info.line, OrEmpty(info.expression),
               OrEmpty(info.message));
  std::fflush(stderr);
  throw AssertionFailure(info);
}

// Installed while the library is loaded, before any exported operation runs.
const bool gAssertionHandlerInstalled = (SetAssertionHandler(&ReportAssertionFailure), true);

}  // namespace

}  // namespace detail
}  // namespace lmnx
