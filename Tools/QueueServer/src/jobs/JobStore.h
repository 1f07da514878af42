// The rules of jobs (docs/queue-protocol.md, "Jobs"): storing a posted job once even when its
// client posts it again, listing, one job with its credentials masked, removing; and which
// uploads the stored jobs name. The documents live in a Storage. All members are safe to call
// from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/Refusals.h"

namespace velqel {

class Storage;

class JobStore {
 public:
  // Job documents nested deeper than this (the document itself is level 1) are refused: the
  // JSON library writes and compares documents by recursion on the machine stack.
  static constexpr size_t kMaxJobDepth = 512;
  // A job posted again with the same bytes within this time is the job stored the first time.
  static constexpr std::chrono::seconds kRepeatWindow{600};
  // The posts remembered for that, the latest ones.
  static constexpr size_t kMaxRememberedPosts = 1024;

  explicit JobStore(Storage& storage);
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Loads the jobs the opened storage holds; a job that cannot be read is left where it is with
  // a warning.
  void Load();

  // Stores a job document whose "file" links were checked and name the uploads `uploads`;
  // returns its id. A post with a job key (`key` not empty, a valid key) is the job stored within
  // kRepeatWindow under the same key, or refused with job-key-reused when that job's bytes
  // differ, or a new job. A post without a key is the job stored within kRepeatWindow from the
  // same bytes by another post without a key (a client that lost the answer posts again), or a
  // new job.
  bool Add(const std::string& document, const nlohmann::json& parsed, const std::vector<std::string>& links,
           const std::vector<std::string>& uploads, const std::string& key, std::string& id, Refusal& refusal);
  // Removes a job and forgets its posts, so that the same bytes posted again make a new job;
  // `uploads` gets the uploads it named. False with job-unknown when `id` names no job, or
  // storage-error.
  bool Remove(const std::string& id, std::vector<std::string>& uploads, Refusal& refusal);
  // {"jobs": [entry...]} in the order of submission.
  nlohmann::json List() const;
  // The job's entry with its document under "job", every "tokens" member masked.
  std::optional<nlohmann::json> Get(const std::string& id) const;
  // The uploads that stored jobs name, with how many jobs name each.
  std::map<std::string, size_t> ReferencedUploads() const;

 private:
  struct Job {
    std::string time;
    nlohmann::json entry;              // the listing entry
    std::vector<std::string> uploads;  // the ids of the uploads its links name
  };
  struct RecentPost {
    size_t hash = 0;
    size_t size = 0;
    std::string key;  // the post's job key; empty for a post without one
    std::string id;
    std::chrono::steady_clock::time_point time;
  };

  // The remembered post within kRepeatWindow that a post of `document` with `key` repeats: the
  // latest one with that key, or without a key the latest keyless one of exactly these bytes.
  // With postMutex_ held.
  const RecentPost* RepeatedPost(const std::string& document, const std::string& key);
  // Whether `post` holds exactly `document`.
  bool Holds(const RecentPost& post, const std::string& document, size_t hash) const;

  Storage& storage_;
  mutable std::mutex mutex_;
  std::map<std::string, Job> jobs_;
  // Held from the look-up of a repeated post to the storing of a new one, so that the same post
  // arriving twice at once is stored once.
  std::mutex postMutex_;
  std::vector<RecentPost> recentPosts_;  // oldest first
};

}  // namespace velqel
