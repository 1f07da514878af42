// The guide's threaded example host (docs/example-host/threaded-host.cpp) against the real queue
// server: it sends from a thread of its own while its interface thread records, draws the
// progress and the log, and cancels. In the thread-sanitizer build this shows that the objects
// are used from the threads the guide names without a data race.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/ScratchDir.h"

namespace {

// `size` bytes that do not compress, so that the upload of the file takes a while.
void WriteRandomFile(const std::string& path, size_t size) {
  std::mt19937_64 random(7);
  std::vector<uint64_t> words(size / sizeof(uint64_t));
  for (uint64_t& word : words) word = random();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), size);
}

TEST(ThreadedHost, SendsFromItsOwnThreadWhileTheInterfaceThreadRecordsAndCancels) {
  const rdgtest::ScratchDir scratch;
  rdgtest::QueueServerProcess server({"-port", "0", "-cache", scratch.Join("cache"), "-out", scratch.Join("out")});
  ASSERT_TRUE(server.started()) << server.Stderr();
  // The large file's pieces go with zstd's slowest level, so that its upload lasts long enough
  // for the interface thread to see it start and cancel it, however fast the machine: at the
  // default level the 64 MiB reach a local server in some 40 ms, before a frame has passed.
  scratch.Write("settings/RenderingBatchSettings.json",
                "{\"QueueAddress\": \"127.0.0.1\", \"QueuePort\": " + std::to_string(server.port()) +
                    ", \"QueueUploadCodec\": \"zstd\", \"QueueUploadZstdLevel\": 19}");
  const std::string large = scratch.Join("large.bin");
  WriteRandomFile(large, size_t(64) << 20);

  // Test mode keeps the queue monitor from being started.
  const rdgtest::ChildResult run = rdgtest::RunChild(
      RDG_THREADED_HOST, {std::string(RDG_TEST_DATA_DIR) + "/scenes/studio.json", large},
      {{"VELSettingsPath", scratch.Join("settings")}, {"VELTemp", scratch.Join("tmp")}, {"WEX_TSR_IN", "1"},
       {"VELRdgChunkSize", std::nullopt}, {"VELRdgDebug", std::nullopt}, {"http_proxy", std::nullopt},
       {"ALL_PROXY", std::nullopt}});
  const std::string context = run.out + run.err;
  ASSERT_EQ(run.exitCode, 0) << context;
  EXPECT_EQ(run.err.find("ThreadSanitizer"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("second capture recorded while sending: yes\n"), std::string::npos) << context;
  // The log lines of the sending thread reached the interface thread through the sink.
  EXPECT_NE(run.out.find("log: ") , std::string::npos) << context;
  EXPECT_NE(run.out.find("Upload cancelled"), std::string::npos) << context;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("progress: \\w+ " + large + " "))) << context;
  std::smatch sent;
  ASSERT_TRUE(std::regex_search(run.out, sent, std::regex("second send: result (-?\\d+), cancel asked"))) << context;
  EXPECT_EQ(sent[1], "-2147467259");

  // The server holds the first job alone, under the id the host printed.
  std::smatch id;
  ASSERT_TRUE(std::regex_search(run.out, id, std::regex("job id: (\\S+)"))) << context;
  const nlohmann::json listing = rdgtest::Get(server.port(), "/jobs").Json();
  ASSERT_EQ(listing.at("jobs").size(), 1u) << listing.dump();
  EXPECT_EQ(listing["jobs"][0].at("id"), id[1].str());
  EXPECT_EQ(listing["jobs"][0].at("alias"), "Threaded host");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
