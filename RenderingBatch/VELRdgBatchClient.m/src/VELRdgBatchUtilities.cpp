#include "VELRdgBatchUtilities.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace lre {
namespace utilities {
namespace client {

namespace {

const char* const kLevelNames[4] = {"error", "warn ", "info ", "debug"};

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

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

int32_t gTestCounter = 0;

}  // namespace

const EnvironmentSnapshot& Environment() {
  static const EnvironmentSnapshot snapshot = TakeSnapshot();
  return snapshot;
}

bool IsTestMode() { return Environment().testIn != nullptr; }

int32_t TakeTestCounter() { return gTestCounter++; }

void ResetTsr() { gTestCounter = 0; }

Logger& Logger::Instance() {
  static Logger* logger = new Logger();  // lives until the process ends, also past static destruction
  return *logger;
}

Logger::Logger() {
  const char* debug = std::getenv("VELRdgDebug");
  if (!debug) {
    threshold_ = 1;
  } else {
    int value = std::atoi(debug);
    if (value < 0) value = 0;
    threshold_ = value + 1;
  }
  if (IsTestMode() && threshold_ < 2) threshold_ = 2;
}

void Logger::Write(int level, const char* format, ...) {
  if (level < kLogError || level > kLogDebug || format == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (threshold_ < level) return;

  const uint32_t id = CurrentThreadId();
  auto found = threadNumbers_.find(id);
  if (found == threadNumbers_.end()) found = threadNumbers_.emplace(id, nextThreadNumber_++).first;

  char number[16];
  std::snprintf(number, sizeof number, "%-4u", found->second);
  std::string lineFormat;
  lineFormat.reserve(32 + std::strlen(format));
  lineFormat += "  0.";
  lineFormat += number;
  lineFormat += "RZ4    lmnx ";
  lineFormat += kLevelNames[level];
  lineFormat += ": ";
  lineFormat += format;

  std::vector<char> line(1000, '\0');
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line.data(), line.size(), lineFormat.c_str(), args);
  va_end(args);
  if (n < 0) std::cout << "ERROR: Failed to parse log message" << '\n';
  std::cout << line.data() << '\n';
  std::cout.flush();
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
}  // namespace

AssertionFailure::AssertionFailure(const AssertionInfo& assertion) : info(assertion) {
  const char* format = "%s:%d: Assertion failed: %s %s";
  const int n = std::snprintf(nullptr, 0, format, OrEmpty(info.file), info.line, OrEmpty(info.expression),
                              OrEmpty(info.message));
  if (n > 0) {
    text = new (std::nothrow) char[static_cast<size_t>(n) + 1];
    if (text) {
      std::snprintf(text, static_cast<size_t>(n) + 1, format, OrEmpty(info.file), info.line,
                    OrEmpty(info.expression), OrEmpty(info.message));
    }
  }
}

AssertionFailure::AssertionFailure(const AssertionFailure& other) : std::exception(other), info(other.info) {
  if (other.text) {
    const size_t n = std::strlen(other.text);
    text = new (std::nothrow) char[n + 1];
    if (text) std::memcpy(text, other.text, n + 1);
  }
}

AssertionFailure::~AssertionFailure() { delete[] text; }

const char* AssertionFailure::what() const noexcept { return text ? text : "Assertion failed"; }

void RaiseAssertionFailure(const AssertionInfo& info) {
  std::fprintf(stderr, "%s:%d: Assertion failed\n%s\n%s\n", OrEmpty(info.file), info.line, OrEmpty(info.expression),
               OrEmpty(info.message));
  std::fflush(stderr);
  throw AssertionFailure(AssertionInfo(info));
}

}  // namespace detail
}  // namespace lmnx
