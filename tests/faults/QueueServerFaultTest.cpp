// The real queue server under faults: killed in the middle of a chunked upload and restarted on
// the same folders, and out of room (a small file size limit). No file appears under its final
// name unless it is whole, the client reports the failure, and the next job goes through.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FaultTestSupport.h"
#include "QueueProxy.h"
#include "VELRdgBatchHttpClient.h"
#include "VELRdgBatchUploader.h"
#include "rdgtest/JobDocuments.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/RawHttpServer.h"
#include "rdgtest/ScratchDir.h"

namespace {

namespace fs = std::filesystem;
using faulttest::json;
using faulttest::FinalFiles;
using faulttest::FailedUploadLines;
using faulttest::Problems;
using faulttest::QueueProxy;
using faulttest::Snapshot;
using faulttest::StoppedRecording;
using faulttest::WorkingDirectory;
using rdgtest::LogCapture;
using rdgtest::RawConnection;
using rdgtest::RawHttpServer;
using rdgtest::RawMessage;

constexpr size_t kChunk = 65536;  // VELRdgChunkSize of the fault programs

// A relay that hides the server's offer of uploads by content hash: these tests are of the
// uploads every queue server takes.
QueueProxy::Options PlainUploads(std::string holdAt = std::string()) {
  QueueProxy::Options options;
  options.holdAt = std::move(holdAt);
  options.holdHalfBody = true;
  options.hideOffer = true;
  return options;
}

// Every file under a final name is byte for byte one of the client's files of that name.
void ExpectOnlyWholeFiles(const std::string& cache, const std::map<std::string, std::string>& sources) {
  for (const auto& file : FinalFiles(cache)) {
    SCOPED_TRACE(file.first);
    const auto source = sources.find(file.first);
    ASSERT_NE(source, sources.end()) << "a file the client never sent";
    EXPECT_TRUE(file.second == source->second) << "stored " << file.second.size() << " bytes of "
                                                << source->second.size();
  }
}

std::vector<json> BigFileTask(const std::string& path) {
  return {json{{"type", "plain"}, {"data", {{"file", rdgtest::FileUrl(path)}}}}};
}

// The job documents the server holds, from its listing.
json Jobs(int port) {
  const rdgtest::Answer listing = rdgtest::Get(port, "/jobs");
  EXPECT_EQ(listing.status, 200);
  return listing.Json().value("jobs", json::array());
}

TEST(QueueServerFaults, KilledInTheMiddleOfAChunkedUploadAndRestarted) {
  const StoppedRecording recording;
  const rdgtest::ScratchDir dir;
  const std::string cache = dir.Join("cache");
  const std::string out = dir.Join("out");
  const std::string big = faulttest::NoiseBytes(16 * kChunk + 100, 3);  // 17 chunks
  const std::string bigPath = dir.Write("big.bin", big);
  std::map<std::string, std::string> sources = recording.files();
  sources["big.bin"] = big;

  auto first = std::make_unique<rdgtest::QueueServerProcess>(
      std::vector<std::string>{"-v", "-port", "0", "-cache", cache, "-out", out});
  ASSERT_TRUE(first->started()) << first->Stderr();
  QueueProxy proxy(first->port(), PlainUploads("&chunk=8&chunk_count=17"));
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(proxy.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("killed", BigFileTask(bigPath))), S_OK);

  LogCapture log;
  auto sent = std::async(std::launch::async, [&] { return uploader.Send(); });
  // The ninth chunk of the big file is on its way, half of its body at the server.
  ASSERT_TRUE(proxy.WaitUntilHeld(60)) << first->Stdout();
  EXPECT_EQ(first->Stop(SIGKILL), 128 + SIGKILL);
  first.reset();
  ExpectOnlyWholeFiles(cache, sources);
  EXPECT_EQ(FinalFiles(cache).count("big.bin"), 0u);
  EXPECT_EQ(FinalFiles(cache).size(), 3u);  // the recording's files were finished before
  const auto partial = rdgtest::List(cache + "/.partial");
  ASSERT_EQ(partial.size(), 1u);
  // Chunks 0 to 7, and room the server may have made for chunk 8.
  EXPECT_GE(fs::file_size(cache + "/.partial/" + partial[0]), 8 * kChunk);
  EXPECT_LE(fs::file_size(cache + "/.partial/" + partial[0]), 9 * kChunk);

  // Restarted on the same folders, the server forgets the unfinished upload.
  rdgtest::QueueServerProcess second({"-v", "-port", "0", "-cache", cache, "-out", out});
  ASSERT_TRUE(second.started()) << second.Stderr();
  EXPECT_TRUE(rdgtest::List(cache + "/.partial").empty());
  proxy.SetUpstream(second.port());
  proxy.Release();

  // The client's retry of the chunk names an upload the new server does not know.
  EXPECT_EQ(sent.get(), E_FAIL);
  auto problems = Problems(log);
  ASSERT_EQ(problems.size(), 4u) << log.Text();
  EXPECT_EQ(problems[1].rfind("error: The server's reason: unknown upload id ", 0), 0u) << problems[1];
  problems.erase(problems.begin() + 1);
  std::vector<std::string> expected{"error: Request failed (HTTP 404)"};
  for (const std::string& line : FailedUploadLines(log, 8, "refused")) expected.push_back(line);
  EXPECT_EQ(problems, expected);
  EXPECT_TRUE(Jobs(second.port()).empty());
  ExpectOnlyWholeFiles(cache, sources);
  EXPECT_EQ(FinalFiles(cache).count("big.bin"), 0u);

  // A new job through the same uploader goes through, and the server holds its files whole.
  ASSERT_EQ(uploader.AddPayload(recording.Job("after the restart", BigFileTask(bigPath))), S_OK);
  EXPECT_EQ(uploader.Send(), S_OK) << second.Stdout();
  const json jobs = Jobs(second.port());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["alias"], "after the restart");
  ASSERT_EQ(jobs[0]["files"].size(), 4u);
  for (const auto& link : jobs[0]["files"]) {
    const std::string path = rdgtest::LinkPath(link.get<std::string>());
    const rdgtest::Answer served = rdgtest::Get(second.port(), path);
    EXPECT_EQ(served.status, 200) << path;
    EXPECT_TRUE(served.body == sources.at(path.substr(path.rfind('/') + 1))) << path;
  }
  ExpectOnlyWholeFiles(cache, sources);
  EXPECT_EQ(FinalFiles(cache).count("big.bin"), 1u);
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());
  EXPECT_EQ(second.Stop(SIGTERM), 0);
}

TEST(QueueServerFaults, OutOfRoomRefusesTheChunkAndStoresNothingHalfWay) {
  const StoppedRecording recording;
  const rdgtest::ScratchDir dir;
  const std::string cache = dir.Join("cache");
  const std::string out = dir.Join("out");
  const std::string big = faulttest::NoiseBytes(4 * kChunk, 5);
  const std::string bigPath = dir.Write("big.bin", big);
  std::map<std::string, std::string> sources = recording.files();
  sources["big.bin"] = big;

  // Room for files of 100 KiB: the big file's second chunk would pass it.
  rdgtest::QueueServerProcess server({"-v", "-port", "0", "-cache", cache, "-out", out, "-max-file-size", "100K"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  const QueueProxy proxy(server.port(), PlainUploads());
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(proxy.port()));
  ASSERT_EQ(uploader.AddPayload(recording.Job("too big", BigFileTask(bigPath))), S_OK);
  {
    LogCapture log;
    EXPECT_EQ(uploader.Send(), E_FAIL);
    std::vector<std::string> expected{"error: Request failed (HTTP 413)",
                                      "error: The server's reason: the file is larger than the limit of 102400 bytes"};
    for (const std::string& line : FailedUploadLines(log, 1, "refused")) expected.push_back(line);
    EXPECT_EQ(Problems(log), expected);
  }
  EXPECT_TRUE(Jobs(server.port()).empty());
  ExpectOnlyWholeFiles(cache, sources);
  EXPECT_EQ(FinalFiles(cache).count("big.bin"), 0u);
  // The unfinished upload holds the one chunk that was accepted, not a byte of the refused one.
  const auto partial = rdgtest::List(cache + "/.partial");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(fs::file_size(cache + "/.partial/" + partial[0]), kChunk);

  // A job that fits goes through afterwards.
  ASSERT_EQ(uploader.AddPayload(recording.Job("fits")), S_OK);
  EXPECT_EQ(uploader.Send(), S_OK) << server.Stdout();
  EXPECT_EQ(Jobs(server.port()).size(), 1u);
  EXPECT_EQ(Snapshot(WorkingDirectory()), recording.files());

  // A server that stops removes the unfinished upload.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_TRUE(rdgtest::List(cache + "/.partial").empty());
  ExpectOnlyWholeFiles(cache, sources);
}

TEST(QueueServerFaults, OutOfRoomAtTheFirstChunkLeavesNoUploadAtAll) {
  const rdgtest::ScratchDir dir;
  const std::string cache = dir.Join("cache");
  const std::string bigPath = dir.Write("big.bin", faulttest::NoiseBytes(2 * kChunk, 9));
  rdgtest::QueueServerProcess server(
      {"-v", "-port", "0", "-cache", cache, "-out", dir.Join("out"), "-max-file-size", "32K"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  lre::VELRdgBatchJob job("ann", "lab");
  job.SetAlias("too big");
  ASSERT_EQ(job.AppendTask(rdgtest::JsonTask(BigFileTask(bigPath)[0])), S_OK);
  const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  ASSERT_EQ(uploader.AddPayload(job), S_OK);
  LogCapture log;
  EXPECT_EQ(uploader.Send(), E_FAIL);
  EXPECT_EQ(Problems(log), (std::vector<std::string>{"error: Request failed (HTTP 413)",
                                                     "error: The server's reason: the file is larger than the limit "
                                                     "of 32768 bytes",
                                                     "error: Failed to send chunk 0 of " + bigPath + ": Aborting upload.",
                                                     "error: Failed to upload job resources: " + bigPath + " (refused)"}));
  // The host learns the same as data.
  const lre::VELRdgBatchFailure failure = uploader.GetLastFailure();
  EXPECT_EQ(failure.kind, lre::VELRdgBatchFailure::Kind::kRefused);
  EXPECT_EQ(failure.file, bigPath);
  EXPECT_EQ(failure.request, "POST /upload2");
  EXPECT_EQ(failure.httpStatus, 413);
  EXPECT_EQ(failure.code, "file-too-large");
  EXPECT_EQ(failure.reason, "the file is larger than the limit of 32768 bytes");
  EXPECT_TRUE(rdgtest::List(cache + "/.partial").empty());
  EXPECT_TRUE(FinalFiles(cache).empty());
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(QueueServerFaults, ARequestRefusedBeforeItsBodyIsReadEndsTheConnection) {
  const rdgtest::ScratchDir dir;
  rdgtest::QueueServerProcess server({"-port", "0", "-cache", dir.Join("cache"), "-out", dir.Join("out")});
  ASSERT_TRUE(server.started()) << server.Stderr();
  // A target with two '?' is refused before the body is read. The body holds a whole request,
  // which must never be served.
  const std::string smuggled = "GET /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto connection = RawConnection::Connect(server.port());
  ASSERT_TRUE(connection->connected());
  ASSERT_TRUE(connection->Write("POST /upload2?filename=a?b&length=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled));
  RawMessage answer;
  ASSERT_TRUE(connection->ReadMessage(answer));
  EXPECT_EQ(answer.startLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(answer.Header("Connection"), "close");
  RawMessage more;
  EXPECT_FALSE(connection->ReadMessage(more)) << "served the body as a request: " << more.startLine;

  // The server goes on serving new connections.
  EXPECT_EQ(rdgtest::Get(server.port(), "/jobs").status, 200);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(QueueServerFaults, ARefusalQuotingALineBreakOfTheRequestStaysOneLine) {
  const rdgtest::ScratchDir dir;
  rdgtest::QueueServerProcess server({"-port", "0", "-cache", dir.Join("cache"), "-out", dir.Join("out")});
  ASSERT_TRUE(server.started()) << server.Stderr();
  // The link "f\nl" names no upload, and the refusal quotes it.
  const rdgtest::Answer answer = rdgtest::Post(server.port(), "/jobs", R"({"file":[102,10,108]})", "application/json");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "the file link f\\x0Al is not a finished upload of this server\n");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}


// A job post whose answer is lost is sent again with its key and stored once; the same job sent
// again by a new Send is a new job. A server that does not offer job keys never sees one and
// merges the same bytes as before.
TEST(QueueServerFaults, AJobPostedAgainAfterALostAnswerIsOneJobAndANewSendIsANewJob) {
  const rdgtest::ScratchDir dir;
  rdgtest::QueueServerProcess server({"-v", "-port", "0", "-cache", dir.Join("cache"), "-out", dir.Join("out")});
  ASSERT_TRUE(server.started()) << server.Stderr();
  lre::VELRdgBatchJob job("ann", "lab");
  ASSERT_EQ(job.AppendTask(rdgtest::JsonTask(json{{"type", "plain"}, {"frames", 3}})), S_OK);

  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "a server that offers job keys" : "a server that does not say so");
    job.SetAlias(offered ? "twice" : "twice, plain");  // not the bytes of the other round's jobs
    QueueProxy::Options options;
    options.loseAnswerAt = "POST /jobs ";
    options.hideOffer = !offered;
    const QueueProxy proxy(server.port(), options);
    const size_t before = Jobs(server.port()).size();
    // The process learns what the server offers from any answer, here one of the host's own.
    json listing;
    const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(proxy.port()));
    ASSERT_EQ(client.SendRequest("GET", "/jobs", listing, nullptr, 0, nullptr), S_OK);

    const lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(proxy.port()));
    ASSERT_EQ(uploader.AddPayload(job), S_OK);
    ASSERT_EQ(uploader.Send(), S_OK);
    const std::vector<std::string> first = uploader.GetSentJobIds();
    EXPECT_EQ(Jobs(server.port()).size(), before + 1);
    ASSERT_EQ(uploader.AddPayload(job), S_OK);
    ASSERT_EQ(uploader.Send(), S_OK);
    EXPECT_EQ(uploader.GetSentJobIds() != first, offered);
    EXPECT_EQ(Jobs(server.port()).size(), before + (offered ? 2 : 1));

    const std::vector<std::string> targets = proxy.Targets();
    const std::vector<std::string> keys = proxy.HeaderOf("VELQel-Job-Key");
    std::vector<std::string> posted;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (targets[i] == "/jobs" && i > 0) posted.push_back(keys[i]);
    }
    ASSERT_EQ(posted.size(), 3u);  // the lost one, its repeat and the new Send's
    if (offered) {
      EXPECT_EQ(posted[0].size(), 32u);
      EXPECT_EQ(posted[1], posted[0]);
      EXPECT_NE(posted[2], posted[0]);
      EXPECT_EQ(posted[2].size(), 32u);
    } else {
      EXPECT_EQ(posted, (std::vector<std::string>{"", "", ""}));
    }
  }
}

}  // namespace
