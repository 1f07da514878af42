// Shared pieces of the fault suites: a real recording whose files must survive every fault, a
// task whose document is any JSON value, code-unit arrays, the log lines a call wrote, and the
// answers of a well-behaved queue written on raw sockets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchJob.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchTask.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "rdgtest/RawHttpServer.h"

namespace faulttest {

using json = nlohmann::json;

// The working directory of this test process (set up before the library loads).
std::string WorkingDirectory();

// Every file of a folder, by name, with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder);

// A recording of one capture of a small viewer, stopped: its batch file, overloads document and
// thumbnail are in the working directory for as long as the fixture lives.
class StoppedRecording {
 public:
  StoppedRecording();
  const lre::VELRdgBatchRecording& recording() const { return *recording_; }
  // The recording's files as they were right after Stop; compare with Snapshot(WorkingDirectory()).
  const std::map<std::string, std::string>& files() const { return files_; }
  // A job "<alias>" of user "ann" with a render task of the recording, and `extra` tasks.
  lre::VELRdgBatchJob Job(const std::string& alias, const std::vector<json>& extra = {}) const;

 private:
  VELRefPtr<VELSupport> viewer_;
  std::unique_ptr<lre::VELRdgBatchRecording> recording_;
  std::map<std::string, std::string> files_;
};

// A task whose document is the JSON value it was given.
class JsonTask : public lre::VELRdgBatchTask {
 public:
  explicit JsonTask(json document) : document_(std::move(document)) {}
  std::unique_ptr<lre::VELRdgBatchTask> Clone() const override { return std::make_unique<JsonTask>(*this); }

 protected:
  std::ostream& Serialize(std::ostream& stream) const override {
    stream << document_;
    return stream;
  }

 private:
  json document_;
};

// The code-unit array of UTF-8 text, and back.
json Units(const std::string& text);
std::string TextOf(const json& units);
// The "file" member that names the local file `path`.
inline json FileUrl(const std::string& path) { return Units("file://" + path); }

// Collects what the logger writes to standard output while it lives. Lines are given from the
// level name on ("error: Request timed out!").
class LogCapture {
 public:
  LogCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  ~LogCapture() { std::cout.rdbuf(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // The lines that start with one of the prefixes, in order.
  std::vector<std::string> Only(const std::vector<std::string>& prefixes) const;
  size_t Count(const std::string& prefix) const { return Only({prefix}).size(); }
  std::string Text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

// The error and warning lines of a log.
inline std::vector<std::string> Problems(const LogCapture& log) { return log.Only({"error", "warn "}); }

// How a well-behaved queue answers a request on raw sockets: an upload with the link
// "http://queue/files/<n>/<name>" and the id "u<n>", a job post with {"id": "job-<n>"}.
// `count` numbers the answers.
std::string QueueAnswer(const rdgtest::RawMessage& request, int count);

// The query parameter `name` of a request target, percent-decoding left undone; "<absent>".
std::string QueryValue(const std::string& target, const std::string& name);

// Bytes that LZ4 cannot shrink much, reproducible from the seed.
std::string NoiseBytes(size_t size, unsigned seed);

}  // namespace faulttest
