// Shared pieces of the fault suites: a real recording whose files must survive every fault, the
// problems a log shows, and the answers of a well-behaved queue written on raw sockets.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VELRdgBatchJob.h"
#include "VELRdgBatchRecording.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "rdgtest/LogCapture.h"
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

// The error and warning lines of a log.
inline std::vector<std::string> Problems(const rdgtest::LogCapture& log) { return log.Only({"error", "warn "}); }

// The last file the log names as being uploaded ("info : Uploading <path>"); empty when none.
std::string LastUploadedFile(const rdgtest::LogCapture& log);

// The two error lines that end a job's upload failed at `chunk` of the last file the log names,
// a failure of `kind` (VELRdgBatchFailure's kind name).
std::vector<std::string> FailedUploadLines(const rdgtest::LogCapture& log, int chunk, const char* kind);

// How a well-behaved queue answers a request on raw sockets: an upload with the link
// "http://queue/files/<n>/<name>" and the id "u<n>", a job post with {"id": "job-<n>"}.
// `count` numbers the answers.
std::string QueueAnswer(const rdgtest::RawMessage& request, int count);

// Every file the queue server's cache folder holds under a final name ("<upload id>/<name>"),
// by name, with its bytes; the server's own entries (".partial", ".content", ".lock") are left out.
std::multimap<std::string, std::string> FinalFiles(const std::string& cache);

// Bytes that LZ4 cannot shrink much, reproducible from the seed.
std::string NoiseBytes(size_t size, unsigned seed);

}  // namespace faulttest
