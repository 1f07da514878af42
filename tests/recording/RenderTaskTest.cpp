// The render task: backend, host and port from values or settings, its document with the
// recording's manifest, copies, and a task sent with the uploader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostFramework/VELSettingRepository.h"
#include "RecordingTestSupport.h"
#include "VELRdgBatchRenderTask.h"
#include "Visualization/VELSupport.h"
#include "rdgtest/ScratchDir.h"
#include "rdgtest/TestHttpServer.h"

namespace {

using lre::VELRdgBatchRecording;
using lre::VELRdgBatchRenderTask;

// Serialize is not callable from outside on the base class. The using-declaration makes it public
// here, and the constructor copies the task, so what gets written is a copy's document.
class ExposedTask : public VELRdgBatchRenderTask {
 public:
  explicit ExposedTask(const VELRdgBatchRenderTask& task) : VELRdgBatchRenderTask(task) {}
  using VELRdgBatchRenderTask::Serialize;
};

// Takes the base type so that the result of Clone() can be written too, but the object behind it
// has to be a render task: the null check records a failure without leaving the function, and the
// next use dereferences the pointer.
std::string Write(const lre::VELRdgBatchTask& task, int width = 0) {
  const auto* render = dynamic_cast<const VELRdgBatchRenderTask*>(&task);
  EXPECT_NE(render, nullptr);
  std::ostringstream stream;
  stream.width(width);
  ExposedTask(*render).Serialize(stream);
  // Serialize has to consume the width, as formatted output does; a width left behind would pad
  // whatever is written to the stream next.
  EXPECT_EQ(stream.width(), 0);
  return stream.str();
}

// Parsing frees the comparisons from layout and key order, and throws if the task wrote malformed
// JSON.
nlohmann::json Document(const lre::VELRdgBatchTask& task) { return nlohmann::json::parse(Write(task)); }

const char* const kRepository = "RenderTaskTestSettings";
const char* const kPrecise = "LumenixPreciseRepository";

// Each test gets a new fixture, hence its own settings folder and a recording that was never
// started. `support_` has to stay declared before `recording_`, because members are initialized in
// declaration order and the recording is built from *support_.
class RenderTask : public ::testing::Test {
 protected:
  RenderTask() : support_(VELSupport::Create()), recording_(*support_) {}
  ~RenderTask() override { support_->Release(); }

  void SetUp() override { ::setenv("VELSettingsPath", settingsFolder_.path().c_str(), 1); }
  void TearDown() override {
    VELSettingRepository::UnregisterRepository(kRepository);
    VELSettingRepository::UnregisterRepository(kPrecise);
    ::unsetenv("VELSettingsPath");
  }
  // Replaces a repository, so that one test can run many cases under the same name. An empty
  // `json` only removes it, while "{}" registers one without keys; the cases rely on that
  // difference. The assertion leaves this helper only, not the calling test.
  void Settings(const char* name, const std::string& json) {
    VELSettingRepository::UnregisterRepository(name);
    if (!json.empty()) {
      ASSERT_TRUE(VELSettingRepository::RegisterRepository(name, json)) << json;
    }
  }

  rdgtest::ScratchDir settingsFolder_;
  VELSupport* support_;
  VELRdgBatchRecording recording_;
};

TEST_F(RenderTask, DeviceModeOfRenderModeGivesTheBackend) {
  struct Case {
    const char* renderMode;  // null: the key is missing
    int backend;
  };
  // Expected reading: the text after "lumenix" and one more character, up to the next ";", must be
  // exactly "cuda" to give 1. Without that word the whole value is compared. Case and blanks
  // count, so "lumenix: cuda" compares " cuda" and gives 0. Everything else also gives 0, a
  // missing key included.
  const std::vector<Case> cases = {
      {nullptr, 0},
      {"iray:cpu; irt:cuda; lumenix:cpu", 0},
      {"iray:cpu; irt:cuda; lumenix:cuda", 1},
      {"lumenix:cuda; iray:cpu", 1},
      {"cuda", 1},
      {"mixed", 0},
      {"cpu", 0},
      {"lumenix:mixed", 0},
      {"lumenix: cuda", 0},
      {"IRAY:CPU; IRT:CUDA; LUMENIX:CUDA", 0},
      {"lumenix_cloud:cuda", 0},
      {"iray:cuda; lumenix", 0},
      {"iray:cuda; lumenix:", 0},
      {"lumenix-cuda", 1},  // the character after the word is skipped, whatever it is
      {"cuda ", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renderMode ? c.renderMode : "missing");
    // dump() quotes the value as JSON. A null mode becomes "{}", which keeps a missing key apart
    // from the empty string in the last case.
    Settings(kRepository, c.renderMode ? nlohmann::json{{"RenderMode", c.renderMode}}.dump() : "{}");
    const VELRdgBatchRenderTask task(recording_, kRepository, nullptr);
    EXPECT_EQ(Document(task)["backend"], c.backend);
  }
}

TEST_F(RenderTask, DistributedRenderingHostAndPort) {
  struct Case {
    const char* name;
    const char* repository;  // the task's repository, null for none
    std::string settings;
    std::string precise;  // empty: no such repository
    std::string host;
    unsigned port;
  };
  const std::string on = R"({"DistributedRendering": 1, "HostName": "render.example", "Port": 9443})";
  // Host and port are taken from the precise repository only when the task's own repository has
  // RenderEngine 6 and DistributedRendering is not 0. Each other case breaks one condition or
  // leaves out the keys, and expects the defaults "" and 9000. The last port keeps its low 16
  // bits: 70000 - 65536 = 4464.
  const std::vector<Case> cases = {
      {"lumenix_cloud, distributed", kRepository, R"({"RenderEngine": 6})", on, "render.example", 9443},
      {"another engine", kRepository, R"({"RenderEngine": 5})", on, "", 9000},
      {"default engine", kRepository, "{}", on, "", 9000},
      {"not distributed", kRepository, R"({"RenderEngine": 6})",
       R"({"DistributedRendering": 0, "HostName": "h", "Port": 1})", "", 9000},
      {"no precise repository", kRepository, R"({"RenderEngine": 6})", "", "", 9000},
      {"null repository", nullptr, R"({"RenderEngine": 6})", on, "", 9000},
      {"precise keys missing", kRepository, R"({"RenderEngine": 6})", R"({"DistributedRendering": 2})", "", 9000},
      {"port beyond 16 bits", kRepository, R"({"RenderEngine": 6})",
       R"({"DistributedRendering": 1, "HostName": "h", "Port": 70000})", "h", 70000 & 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(kRepository, c.settings);
    // An empty string here also removes the repository that the previous case registered.
    Settings(kPrecise, c.precise);
    const VELRdgBatchRenderTask task(recording_, c.repository, "tok");
    const auto document = Document(task);
    EXPECT_EQ(document["host"], c.host);
    EXPECT_EQ(document["port"], c.port);
    EXPECT_EQ(document["tokens"], "tok");
    // No case sets RenderMode, so the backend stays 0 whatever the distributed settings say.
    EXPECT_EQ(document["backend"], 0);
  }
}

TEST_F(RenderTask, DocumentEmbedsTheManifestWithEveryMember) {
  // Extreme arguments: a backend value outside the named ones is written as the plain number,
  // 65535 is the highest 16-bit port, and null host and tokens have to come out as empty strings.
  const VELRdgBatchRenderTask task(recording_, static_cast<VELRdgBatchRenderTask::Backend>(7), nullptr, 65535,
                                   nullptr);
  // The recording was never started, so all three resources carry this same value.
  const std::string bare = "[102,105,108,101,58,47,47]";
  // Compared as text, not parsed, so this also pins the sorted keys and the absence of whitespace.
  EXPECT_EQ(Write(task),
            "{\"backend\":7,\"host\":\"\",\"port\":65535,\"recording\":{\"captures\":{\"file\":" + bare +
                ",\"type\":\"application/octet-stream\"},\"overloads\":{\"file\":" + bare +
                ",\"type\":\"application/json\"},\"thumbnail\":{\"file\":" + bare +
                ",\"type\":\"application/octet-stream\"}},\"tokens\":\"\",\"type\":\"render\"}");
  // The stream's width indents the whole document, the embedded manifest too.
  const std::string indented = Write(task, 2);
  // The 20 characters run up to the indentation of the second key.
  EXPECT_EQ(indented.compare(0, 20, "{\n  \"backend\": 7,\n  "), 0) << indented;
  // Width 2 puts "recording" at 2 columns, "captures" at 4, "file" at 6 and the array's elements
  // at 8. A manifest pasted in as ready-made text would not line up like this.
  EXPECT_NE(indented.find("\n  \"recording\": {\n    \"captures\": {\n      \"file\": [\n        102,"),
            std::string::npos)
      << indented;
  // The width may change whitespace only, not content.
  EXPECT_EQ(nlohmann::json::parse(indented), Document(task));
}

TEST_F(RenderTask, CopiesClonesAndAssignmentShareTheRecording) {
  auto original = std::make_unique<VELRdgBatchRenderTask>(recording_, VELRdgBatchRenderTask::Cuda, "h1", 1, "t1");
  const VELRdgBatchRenderTask other(recording_, VELRdgBatchRenderTask::Cpu, "h2", 2, "t2");
  const std::unique_ptr<lre::VELRdgBatchTask> clone = original->Clone();
  VELRdgBatchRenderTask assigned(*original);
  // The text is taken before the original is destroyed, as there is nothing to compare the copies
  // with afterwards.
  const std::string before = Write(*original);
  original.reset();
  EXPECT_EQ(Write(*clone), before);  // the recording state outlives the task it came from
  EXPECT_EQ(Write(assigned), before);

  // Every argument of `other` differs from the original's, so a member missed by the assignment
  // would show in the text.
  assigned = other;
  EXPECT_EQ(Write(assigned), Write(other));
  VELRdgBatchRenderTask& self = assigned;
  // Self-assignment through a reference: an assignment that dropped its old state before copying
  // would lose "h2".
  assigned = self;
  EXPECT_EQ(Document(assigned)["host"], "h2");
}

TEST_F(RenderTask, TextThatIsNotUtf8RaisesTheJsonTypeError) {
  // The byte 0xFF cannot occur in UTF-8. The task is built outside the EXPECT_THROW, so
  // construction has to accept the text; the error comes from writing the document and must pass
  // through Serialize to the caller.
  const VELRdgBatchRenderTask task(recording_, VELRdgBatchRenderTask::Cpu, "host", 1, "bad\xff");
  EXPECT_THROW(Write(task), nlohmann::json::type_error);
}

// The assertion ends the process, so each variant runs in a child of its own. A nonzero signal
// shows that the child was killed instead of exiting, and its stderr has to name both the failed
// condition and the source file.
TEST(RenderTaskFatal, ConstructorsWithoutMemoryStopThroughTheFatalAssertion) {
  for (const char* what : {"task", "task-settings", "task-clone"}) {
    SCOPED_TRACE(what);
    const auto result = rdgtest::RunChild(recordingtest::kProbe, {"fatal", what});
    EXPECT_NE(result.signal, 0) << result.out;
    EXPECT_NE(result.err.find("AssertionFailed:impl_ != nullptr"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchRenderTask:"), std::string::npos)
        << result.err;
  }
}

// A recording stopped without a capture has no thumbnail: its batch file and overloads document
// upload, the bare "file://" of the thumbnail fails with "No file to upload", and the job is
// dropped before anything is posted.
TEST(RenderTaskUpload, StoppedWithoutCaptureUploadsTwoFilesAndDropsTheJob) {
  rdgtest::TestHttpServer server;
  int uploads = 0;
  server.SetHandler([&uploads](const rdgtest::RecordedRequest& request) -> rdgtest::ScriptedResponse {
    if (request.path == "/upload2") {
      ++uploads;
      // The count makes the ids differ: "u1" for the first upload, "u2" for the second.
      return {200, "application/json", R"({"file": [104, 116, 116, 112], "id": "u)" + std::to_string(uploads) + "\"}"};
    }
    return {200, "application/json", R"({"id": "job-1"})"};
  });
  recordingtest::ProbeRun run;
  recordingtest::RunProbe(run, recordingtest::Mode::Test,
                          {"new:a", "start:a", "stop:a", "send:a:" + std::to_string(server.port()), "ls"});
  // A failed send is a value the probe prints, not a failure of the probe, so the exit code is
  // still 0.
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Value("send"), "E_FAIL");

  const auto requests = server.Requests();
  // Two requests in total also proves that no job was posted. It has to be an assertion that stops
  // the test, since both elements are indexed below.
  ASSERT_EQ(requests.size(), 2u) << run.Report();
  // Test mode takes names from a counter, so the batch file is "1970_01_01-00-00-00-000.lmnx". Its
  // length is not pinned, hence the prefix match, while the overloads document is always expected
  // to have 4 bytes.
  EXPECT_EQ(requests[0].target.rfind("/upload2?filename=" + recordingtest::TestName(0, "lmnx") + "&length=", 0), 0u)
      << requests[0].target;
  EXPECT_EQ(requests[1].target, "/upload2?filename=" + recordingtest::TestName(1, "json") + "&length=4");
  EXPECT_EQ(run.Only({"error: "}),
            (std::vector<std::string>{"error: No file to upload", "error: Failed to upload job resources"}));
  EXPECT_TRUE(run.Has("info : Sending jobs... done")) << run.Report();
  // The files stay with the recording until its last handle goes.
  EXPECT_EQ(run.Value("ls"), recordingtest::TestName(0, "lmnx") + " " + recordingtest::TestName(1, "json"));
}

// A backslash is a character of a file name here: the manifest's file URLs keep it, and the
// files they name are the ones uploaded.
TEST(RenderTaskUpload, AWorkingDirectoryWithABackslashInItsPathIsSent) {
  rdgtest::ScratchDir base;
  // One folder whose name contains a backslash, not "slash" inside "back".
  const std::string folder = base.Join("back\\slash");
  std::filesystem::create_directory(folder);
  recordingtest::AcceptingQueue queue;
  recordingtest::ProbeRun run;
  // The extra VELTemp replaces the scratch folder of `run`, so the files are looked up under
  // `folder` below and not through run.Work().
  recordingtest::RunProbe(run, recordingtest::Mode::Test, {"new:a", "start:a", "thumb:a", "stop:a", queue.SendStep("a")},
                          {{"VELTemp", folder}});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Value("send"), "S_OK") << run.Report();
  const std::vector<std::string> uploads = queue.Uploads();
  ASSERT_EQ(uploads.size(), 3u) << run.Report();
  EXPECT_EQ(uploads[0].rfind("/upload2?filename=" + recordingtest::TestName(0, "lmnx") + "&", 0), 0u) << uploads[0];
  EXPECT_EQ(uploads[1], "/upload2?filename=" + recordingtest::TestName(1, "json") + "&length=4");
  // The "thumb" step adds the third file that the previous test lacks. It takes counter value 2,
  // after the overloads document, although that step comes before "stop".
  EXPECT_EQ(uploads[2], "/upload2?filename=" + recordingtest::TestName(2, "jpg") + "&length=9");
  // With all three uploads accepted the job is posted, exactly once.
  EXPECT_EQ(queue.Jobs(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/BatchRendering"));
  // Had the backslash been taken for a separator, a folder "back" would have appeared next to the
  // real one.
  EXPECT_FALSE(std::filesystem::exists(base.Join("back")));
}

}  // namespace
