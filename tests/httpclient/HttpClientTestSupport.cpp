#include "HttpClientTestSupport.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "rdgtest/CodeUnits.h"

namespace httpclienttest {

namespace {

// Fixed before any test runs, and so before the logger and the upload read them: every level
// is logged, uploads cut small chunks and no retry override is set.
[[maybe_unused]] const bool kEnvironmentReady = [] {
  ::setenv("VELRdgDebug", "3", 1);
  ::setenv("VELRdgChunkSize", std::to_string(kTestChunkSize).c_str(), 1);
  ::unsetenv("ReplayPurify");
  ::unsetenv("ReplayPurcov");
  return true;
}();

}  // namespace

std::string Decompress(const std::string& block, size_t length) {
  std::string out(length, '\0');
  const int n = LZ4_decompress_safe(block.data(), out.data(), static_cast<int>(block.size()), static_cast<int>(length));
  EXPECT_EQ(n, static_cast<int>(length)) << "not an LZ4 block of " << length << " bytes";
  if (n < 0) return std::string();
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string CompressibleText(size_t size, unsigned seed) {
  static const char* const kWords[] = {"render ", "queue ", "chunk ", "upload ", "frame ", "scene ", "light "};
  std::string text;
  text.reserve(size + 8);
  unsigned state = seed * 2654435761u + 12345u;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += kWords[(state >> 16) % 7];
  }
  text.resize(size);
  return text;
}

rdgtest::ScriptedResponse FirstChunkAnswer(const std::u16string& link, const std::string& id) {
  nlohmann::json answer;
  answer["file"] = rdgtest::UnitsOf(link);
  answer["id"] = id;
  return rdgtest::ScriptedResponse{200, "application/json", answer.dump()};
}

}  // namespace httpclienttest
