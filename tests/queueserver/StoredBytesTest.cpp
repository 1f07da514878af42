// What the server stores is the bytes it was sent, and it is on the disk before the server says
// "complete": run against the real server program with a preloaded library that takes a kernel
// call away or records the calls that make a file durable.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"
#include "rdgtest/SyscallShim.h"

using rdgtest::Answer;

namespace {

std::string HashOf(const std::string& data) { return rdgtest::ContentHashOf(data); }

// The index of the first line equal to `line`, or the number of lines.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

class StoredBytesTest : public rdgtest::QueueServerFixture {
 protected:
  std::string SyncLog() const { return dir_.Join("sync.log"); }
  // The lines of the log that name the cache folder, with its path cut to "<cache>".
  std::vector<std::string> CacheCalls() const {
    std::vector<std::string> calls;
    for (std::string line : rdgtest::ReadSyncLog(SyncLog())) {
      if (line.find(cache()) == std::string::npos) continue;
      for (size_t at; (at = line.find(cache())) != std::string::npos;) line.replace(at, cache().size(), "<cache>");
      calls.push_back(line);
    }
    return calls;
  }
  // One upload by hash in one chunk: the question, then the chunk; the chunk's answer.
  Answer UploadByHash(const std::string& name, const std::string& data) {
    const std::string hash = HashOf(data);
    const std::string question = "/upload2/lookup?filename=" + name + "&size=" + std::to_string(data.size()) +
                                 "&hash=" + hash + "&length=" + std::to_string(data.size()) + "&chunk_count=1";
    EXPECT_EQ(rdgtest::Post(port(), question, "").Json().value("state", ""), "none");
    return rdgtest::Post(port(),
                         rdgtest::ChunkTarget(name, data.size(), "", 0, 1) + "&size=" + std::to_string(data.size()) +
                             "&hash=" + hash,
                         rdgtest::Block(data), "application/octet-stream");
  }
};

// Where the kernel cannot fault pages in for writing in one call, nothing else may write into
// the pages that the decoder is restoring a chunk into.
TEST_F(StoredBytesTest, ChunksAreRestoredExactlyWithoutPopulateWrite) {
  rdgtest::ScopedSyscallShim shim({/*noPopulateWrite=*/true, ""});
  Start();
  std::string data = rdgtest::RealisticData(size_t(96) << 20);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Other bytes every time, so that no upload is one the server holds already.
    data.replace(0, 8, "round " + std::to_string(round) + "\n");
    const std::string name = "capture-" + std::to_string(round) + ".lmnx";
    const rdgtest::Upload upload = rdgtest::UploadLikeClient(port(), name, data, size_t(1) << 30);
    ASSERT_EQ(upload.answers.at(0).status, 200) << upload.answers.at(0).body;
    EXPECT_TRUE(rdgtest::ReadFile(cache() + "/" + upload.id + "/" + name) == data) << "stored other bytes";
    // By hash as well: the server checks the restored bytes' hash itself.
    data.replace(0, 8, "hashed " + std::to_string(round));
    const Answer byHash = UploadByHash("hashed-" + std::to_string(round) + ".lmnx", data);
    EXPECT_EQ(byHash.status, 200) << byHash.body;
  }
}

// "complete" means durable: the finished file's data and every folder entry that leads to it are
// flushed before the answer, and a content is flushed before it joins the store.
TEST_F(StoredBytesTest, AFinishedUploadIsFlushedBeforeItsAnswer) {
  rdgtest::ScopedSyscallShim shim({false, SyncLog()});
  Start();
  std::string data = rdgtest::RealisticData(3 << 20);
  struct Case {
    const char* what;
    bool byHash;
  };
  for (const Case c : {Case{"plain, three chunks", false}, Case{"by hash", true}}) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.byHash ? "hashed" : "plain") + ".lmnx";
    data.replace(0, 6, name.substr(0, 6));  // a content the server does not hold yet
    std::string id;
    if (c.byHash) {
      const Answer answer = UploadByHash(name, data);
      ASSERT_EQ(answer.status, 200) << answer.body;
      id = answer.Json().value("id", "");
    } else {
      const rdgtest::Upload upload = rdgtest::UploadLikeClient(port(), name, data, 1 << 20);
      ASSERT_EQ(upload.answers.back().status, 200) << upload.answers.back().body;
      id = upload.id;
    }
    // Read right after the answer: what the server called before it answered.
    const std::vector<std::string> calls = CacheCalls();
    const std::string part = "<cache>/.partial/" + id;
    const std::string final = "<cache>/" + id + "/" + name;
    const size_t flushed = std::min(IndexOf(calls, "fdatasync " + part), IndexOf(calls, "fsync " + part));
    const size_t renamed = IndexOf(calls, "rename " + part + " " + final);
    ASSERT_LT(renamed, calls.size()) << ::testing::PrintToString(calls);
    EXPECT_LT(flushed, renamed) << "the file's data is not flushed before it takes its name";
    const auto after = [&](const std::string& line) {
      return std::find(calls.begin() + static_cast<std::ptrdiff_t>(renamed), calls.end(), line) != calls.end();
    };
    EXPECT_TRUE(after("fsync <cache>/" + id)) << "its folder's entry is not flushed";
    EXPECT_TRUE(after("fsync <cache>")) << "the upload's folder is not flushed into the cache folder";
    if (c.byHash) {
      EXPECT_TRUE(after("fsync <cache>/.content")) << "the held content is not flushed";
    }
  }

  // A question answered "complete" makes a new upload of the held content: flushed as well.
  const std::string hash = HashOf(data);
  const Answer found = rdgtest::Post(port(), "/upload2/lookup?filename=again.lmnx&size=" + std::to_string(data.size()) +
                                                 "&hash=" + hash + "&length=" + std::to_string(data.size()) +
                                                 "&chunk_count=1",
                                     "");
  ASSERT_EQ(found.Json().value("state", ""), "complete") << found.body;
  const std::vector<std::string> calls = CacheCalls();
  const std::string id = found.Json().value("id", "");
  EXPECT_LT(IndexOf(calls, "fsync <cache>/" + id), calls.size()) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls.back(), "fsync <cache>") << ::testing::PrintToString(calls);
}

}  // namespace
