// The monitor page of the queue server: the data the page shows, and the page itself (HTML,
// style sheet and script, served by the server; nothing is fetched from elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "server/Store.h"

namespace velqel {

class Monitor {
 public:
  // The page lists at most this many jobs, the newest first.
  static constexpr size_t kMaxJobsShown = 100;
  // A recording's overloads document larger than this is not read for the page.
  static constexpr uint64_t kMaxOverloadsRead = uint64_t(16) << 20;
  // The page shows at most this many frames of a recording ("framesTotal" counts them all).
  static constexpr size_t kMaxFramesShown = 200;

  explicit Monitor(Store& store) : store_(store) {}
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // What the page shows, for a server on `port`:
  //   {"server": {"pid", "port", "cache", "out"}, "total": <jobs held>,
  //    "jobs": [{"id", "time", "state", "alias", "user", "organization", "folder",
  //              "tasks": [...], "files": [{"role", "name", "size", "link", "stored"}...],
  //              "thumbnail": <link or null>}...]}
  // Links are paths on this server ("/files/<upload id>/<name>"). Texts that the documents
  // hold as code-unit arrays are given as text, a render task's "tokens" only as "***", and a
  // recording's frames are read from its overloads document. On a server with a farm, each job
  // also has "farm": its state from its tasks, "progress", "secondsLeft", "reason", "updated",
  // "outputs" [{"name", "size", "link"}] and "preview" (a path, or null), or null before its
  // tasks are planned. Safe to call from several threads.
  nlohmann::json Snapshot(int port) const;

 private:
  // The parts of a job's description that never change once it is stored. They are kept for
  // the jobs of the last snapshot.
  nlohmann::json Describe(const std::string& id, int port) const;
  // The farm's view of a job, with links made paths of this server.
  nlohmann::json FarmView(Farm& farm, const std::string& id, int port) const;

  Store& store_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<const nlohmann::json>> described_;
};

// The page's files, built into the server.
extern const char kMonitorHtml[];
extern const char kMonitorCss[];
extern const char kMonitorJs[];

}  // namespace velqel
