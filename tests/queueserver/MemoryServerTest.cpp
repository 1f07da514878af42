// The queue server in process over the storage that keeps everything in memory: the routes need
// nothing of the file system, and the extension of uploads by content hash is offered only by a
// storage that holds contents once.
#include <gtest/gtest.h>
#include <httplib.h>
#include <lz4.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/QueueServer.h"
#include "restore/ContentHash.h"
#include "server/Store.h"
#include "storage/MemoryStorage.h"

namespace {

// Runs the queue server inside the test process, so that a test can send real HTTP requests and
// then look straight into the storage behind them. MemoryServer stacks a Store on a MemoryStorage
// and a QueueServer on the Store, and serves from a thread of its own. Block makes the LZ4 body an
// upload needs. The test takes one upload, one question by hash and one job through a fresh server
// for each kind of storage.
std::string Block(const std::string& data) {
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  // The call sees the string at its worst-case size, since its arguments are evaluated before
  // resize runs; its return value, the bytes written, then cuts the string to length.
  block.resize(static_cast<size_t>(LZ4_compress_default(data.data(), &block[0], static_cast<int>(data.size()),
                                                        static_cast<int>(block.size()))));
  return block;
}

// A server over a memory storage, listening on a free port of 127.0.0.1 until its end.
class MemoryServer {
 public:
  // Both failures throw before the thread exists, so no running thread is left behind. The wait at
  // the end lets a caller connect at once.
  explicit MemoryServer(bool shareContents)
      : storage_(shareContents), store_(storage_, velqel::Limits()), server_(nullptr) {
    std::string error;
    if (!store_.Open(error)) throw std::runtime_error(error);
    server_ = std::make_unique<velqel::QueueServer>(store_, 0);
    if (!server_->Bind("127.0.0.1", 0, error)) throw std::runtime_error(error);
    thread_ = std::thread([this] { server_->Run(); });
    while (!server_->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: Stop makes Run return, join waits for that, and only then is the store
  // closed, when the server thread can no longer use it.
  ~MemoryServer() {
    server_->Stop();
    thread_.join();
    store_.Close();
  }
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", server_->port());
    // Targets go out exactly as the test writes them, without further escaping.
    client.set_url_encode(false);
    return client;
  }
  velqel::MemoryStorage& storage() { return storage_; }
  int port() const { return server_->port(); }

 private:
  // Members are built in this order and destroyed in reverse; the store is given the storage and
  // the server the store, so these must not be reordered.
  velqel::MemoryStorage storage_;
  velqel::Store store_;
  std::unique_ptr<velqel::QueueServer> server_;
  std::thread thread_;
};

TEST(MemoryServer, ServesUploadsAndJobsFromMemoryAndOffersHashesOnlyWhereContentsAreShared) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "contents shared" : "contents not shared");
    MemoryServer server(shared);
    httplib::Client client = server.Client();
    const std::string data(5000, 'm');
    const auto chunk = client.Post("/upload2?filename=a.lmnx&length=5000", Block(data), "application/octet-stream");
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->status, 200) << chunk->body;
    // Job keys are offered whatever the storage.
    EXPECT_EQ(chunk->get_header_value("VELQel-Extensions"), shared ? "upload-hash, job-key" : "job-key");
    const nlohmann::json answer = nlohmann::json::parse(chunk->body);
    const std::string id = answer.at("id");
    std::string stored;
    // Compared inside a bool, so a mismatch does not print 5000 bytes.
    EXPECT_TRUE(server.storage().FinishedBytes(id, "a.lmnx", stored) && stored == data);
    const auto served = client.Get(("/files/" + id + "/a.lmnx").c_str());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(served->body == data);

    // Asks under another file name but with the same size and hash, so "complete" can come only
    // from the contents already held.
    const std::string question = "/upload2/lookup?filename=b.lmnx&size=5000&hash=" + velqel::HashOfBytes(data) +
                                 "&length=5000&chunk_count=1";
    const auto asked = client.Post(question.c_str(), "", "");
    ASSERT_TRUE(asked);
    if (shared) {
      EXPECT_EQ(asked->status, 200);
      EXPECT_EQ(nlohmann::json::parse(asked->body).value("state", ""), "complete") << asked->body;
    } else {
      EXPECT_EQ(asked->status, 404) << "a question the server does not offer";
      EXPECT_EQ(server.storage().ContentCount(), 0u);
    }

    nlohmann::json units = nlohmann::json::array();
    const std::string link = "http://127.0.0.1:" + std::to_string(server.port()) + "/files/" + id + "/a.lmnx";
    for (const char c : link) units.push_back(static_cast<int>(c));
    const nlohmann::json job{{"tasks", {{{"type", "render"}, {"recording", {{"captures", {{"file", units}}}}}}}}};
    const auto posted = client.Post("/jobs", job.dump(), "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200) << posted->body;
    // Each round has its own server, so the count starts from zero.
    EXPECT_EQ(server.storage().JobCount(), 1u);
  }
}

}  // namespace
