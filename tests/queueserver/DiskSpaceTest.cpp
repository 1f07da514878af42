// The disk that the queue server gives back: what only a removed job named, uploads that no job
// names after their keep time, contents whose last link is gone, and the cache size limit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"

using nlohmann::json;
using rdgtest::Answer;

namespace {

class DiskSpaceTest : public rdgtest::QueueServerFixture {
 protected:
  // The bytes of the cache folder's regular files, each file once however many links it has.
  uint64_t CacheBytes() const {
    std::set<ino_t> seen;
    uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache(), ec)) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && seen.insert(info.st_ino).second) {
        bytes += static_cast<uint64_t>(info.st_size);
      }
    }
    return bytes;
  }
  std::vector<std::string> Contents() const { return rdgtest::List(cache() + "/.content"); }
  bool Held(const rdgtest::Upload& upload) const {
    return std::filesystem::exists(cache() + "/" + upload.id);
  }
  // A distinct file of `size` bytes.
  static std::string Data(const std::string& tag, size_t size) {
    std::string data = rdgtest::RealisticData(size);
    data.replace(0, tag.size(), tag);
    return data;
  }
  rdgtest::Upload Upload(const std::string& name, const std::string& data) {
    rdgtest::Upload upload = rdgtest::UploadLikeClient(port(), name, data, 1 << 20);
    EXPECT_EQ(upload.answers.back().status, 200) << upload.answers.back().body;
    return upload;
  }
  // Posts a job whose tasks name `links`; its id.
  std::string PostJob(const std::vector<std::string>& links) {
    json job;
    job["user"] = "ann";
    job["tasks"] = json::array();
    for (const std::string& link : links) {
      job["tasks"].push_back({{"type", "render"}, {"recording", {{"captures", {{"file", Units(link)}}}}}});
    }
    const Answer posted = rdgtest::Post(port(), "/jobs", job.dump(), "application/json");
    EXPECT_EQ(posted.status, 200) << posted.body;
    return posted.Json().value("id", "");
  }
  int Delete(const std::string& id) {
    const std::string answer = rdgtest::RawExchange(
        port(), "DELETE /jobs/" + id + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                    "\r\nConnection: close\r\n\r\n");
    return std::stoi(answer.substr(9, 3));
  }
  // Waits up to 15 s for `done`.
  template <typename Condition>
  static bool WaitFor(Condition done) {
    for (int i = 0; i < 150 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
  }
};

TEST_F(DiskSpaceTest, DeletingAJobRemovesWhatOnlyThatJobNames) {
  Start();
  const uint64_t empty = CacheBytes();
  const rdgtest::Upload a = Upload("a.lmnx", Data("a", 3 << 20));
  const rdgtest::Upload b = Upload("b.lmnx", Data("b", 2 << 20));
  const std::string first = PostJob({a.link, b.link});
  const std::string second = PostJob({b.link});
  ASSERT_EQ(Contents().size(), 2u);

  ASSERT_EQ(Delete(first), 200);
  EXPECT_FALSE(Held(a)) << "named by the removed job only";
  EXPECT_TRUE(Held(b)) << "still named by another job";
  EXPECT_EQ(Contents().size(), 1u) << "a content whose last upload is gone";
  EXPECT_EQ(rdgtest::Get(port(), rdgtest::LinkPath(b.link)).status, 200);

  ASSERT_EQ(Delete(second), 200);
  EXPECT_FALSE(Held(b));
  EXPECT_TRUE(Contents().empty());
  EXPECT_EQ(CacheBytes(), empty);
  EXPECT_EQ(rdgtest::Get(port(), rdgtest::LinkPath(b.link)).status, 404);
}

TEST_F(DiskSpaceTest, AnUploadNoJobNamesIsRemovedAfterTheKeepTime) {
  Start({"-keep-unreferenced-hours", "0.001"});  // 3.6 s
  const uint64_t empty = CacheBytes();
  const rdgtest::Upload named = Upload("named.lmnx", Data("named", 1 << 20));
  const std::string job = PostJob({named.link});
  const uint64_t withJob = CacheBytes();
  const rdgtest::Upload lone = Upload("lone.lmnx", Data("lone", 2 << 20));
  // An upload whose folder is removed by hand leaves its content with no other link.
  const rdgtest::Upload byHand = Upload("hand.lmnx", Data("hand", 1 << 20));
  std::filesystem::remove_all(cache() + "/" + byHand.id);
  EXPECT_TRUE(Held(lone)) << "removed before its keep time";

  EXPECT_TRUE(WaitFor([&] { return !Held(lone); })) << "never removed";
  EXPECT_TRUE(WaitFor([&] { return CacheBytes() == withJob; })) << CacheBytes() << " bytes, not " << withJob;
  EXPECT_TRUE(Held(named)) << "a job names it";
  EXPECT_EQ(Contents().size(), 1u);

  // The keep time counts from the last use: the job's removal takes what it named at once.
  ASSERT_EQ(Delete(job), 200);
  EXPECT_EQ(CacheBytes(), empty);
}

TEST_F(DiskSpaceTest, TheCacheSizeLimitRemovesTheLeastRecentlyUsedUnreferencedUploads) {
  const size_t size = 1 << 20;
  Start({"-max-cache-size", std::to_string(size * 5 / 2)});
  const rdgtest::Upload first = Upload("1.lmnx", Data("1", size));
  const rdgtest::Upload second = Upload("2.lmnx", Data("2", size));
  PostJob({first.link});
  EXPECT_TRUE(Held(first) && Held(second));
  const rdgtest::Upload third = Upload("3.lmnx", Data("3", size));
  EXPECT_TRUE(Held(first)) << "a job names it";
  EXPECT_FALSE(Held(second)) << "the least recently used upload that no job names";
  EXPECT_TRUE(Held(third)) << "the upload just finished";
  const rdgtest::Upload fourth = Upload("4.lmnx", Data("4", size));
  EXPECT_TRUE(Held(first));
  EXPECT_FALSE(Held(third));
  EXPECT_TRUE(Held(fourth));
  EXPECT_LE(CacheBytes(), size * 5 / 2);
}

}  // namespace
