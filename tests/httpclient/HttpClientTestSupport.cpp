#include "HttpClientTestSupport.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

namespace httpclienttest {

namespace {

// Fixed before any test runs, and so before the logger and the upload read them: every level
// is logged, uploads cut small chunks and no retry override is set.
const bool kEnvironmentReady = [] {
  ::setenv("VELRdgDebug", "3", 1);
  ::setenv("VELRdgChunkSize", std::to_string(kTestChunkSize).c_str(), 1);
  ::unsetenv("ReplayPurify");
  ::unsetenv("ReplayPurcov");
  return true;
}();

}  // namespace

LogCapture::LogCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) { (void)kEnvironmentReady; }

LogCapture::~LogCapture() { std::cout.rdbuf(saved_); }

std::vector<std::string> LogCapture::Lines() const { return LogLines(text_.str()); }

std::vector<std::string> LogCapture::LinesStartingWith(const std::string& prefix) const {
  std::vector<std::string> matching;
  for (const auto& line : Lines()) {
    if (line.compare(0, prefix.size(), prefix) == 0) matching.push_back(line);
  }
  return matching;
}

std::vector<std::string> LogLines(const std::string& text) {
  static const std::string kMarker = "RZ4    lmnx ";
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t marker = line.find(kMarker);
    if (line.compare(0, 4, "  0.") == 0 && marker != std::string::npos) {
      lines.push_back(line.substr(marker + kMarker.size()));
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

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
  answer["file"] = nlohmann::json::array();
  for (const char16_t unit : link) answer["file"].push_back(static_cast<unsigned>(unit));
  answer["id"] = id;
  return rdgtest::ScriptedResponse{200, "application/json", answer.dump()};
}

std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t query = target.find('?');
  if (query == std::string::npos) return "<absent>";
  size_t start = query + 1;
  while (start <= target.size()) {
    size_t end = target.find('&', start);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = end + 1;
  }
  return "<absent>";
}

}  // namespace httpclienttest
