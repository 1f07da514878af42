// Shared pieces of the HTTP client suites: the environment of their programs, LZ4 blocks
// restored, the upload answers of a test server.
#pragma once

#include <cstddef>
#include <string>

#include "rdgtest/TestHttpServer.h"

namespace httpclienttest {

// The chunk size every in-process upload of these suites uses. The programs that link this
// support set it, every log level and no retry override before any test runs, and so before the
// logger and the upload read them.
constexpr size_t kTestChunkSize = 4096;

// Restores an LZ4 block to exactly `length` bytes; fails the test when it does not.
std::string Decompress(const std::string& block, size_t length);

// Text made of repeated words: compresses well, like real files.
std::string CompressibleText(size_t size, unsigned seed = 0);

// The answer of a queue server to the first chunk: {"file": <code units of link>, "id": id}.
rdgtest::ScriptedResponse FirstChunkAnswer(const std::u16string& link, const std::string& id);

}  // namespace httpclienttest
