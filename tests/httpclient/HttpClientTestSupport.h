// Shared pieces of the HTTP client suites: the log lines a call wrote, LZ4 blocks restored, the
// upload answers of a test server.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "rdgtest/TestHttpServer.h"

namespace httpclienttest {

// The chunk size every in-process upload of these suites uses (set before the first upload).
constexpr size_t kTestChunkSize = 4096;

// Collects what the logger writes to standard output while it lives. Each line is given
// without the logger's prefix, from the level name on ("info : Uploading ..."); continuation
// lines of a multi-line message are given as they are.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // The lines that start with `prefix`.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const;

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

// Strips the logger's prefix of each line of `text` (see LogCapture).
std::vector<std::string> LogLines(const std::string& text);

// Restores an LZ4 block to exactly `length` bytes; fails the test when it does not.
std::string Decompress(const std::string& block, size_t length);

// Text made of repeated words: compresses well, like real files.
std::string CompressibleText(size_t size, unsigned seed = 0);

// The answer of a queue server to the first chunk: {"file": <code units of link>, "id": id}.
rdgtest::ScriptedResponse FirstChunkAnswer(const std::u16string& link, const std::string& id);

// The value of parameter `name` in the query of `target`, or "<absent>".
std::string QueryValue(const std::string& target, const std::string& name);

}  // namespace httpclienttest
