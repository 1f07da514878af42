// Sending jobs through the shared library a host loads, to a scripted queue server on
// 127.0.0.1: queue order, the resource walk, the compact body, the log lines and what stays
// queued after each kind of failure. The address is numeric, so no local server is looked for.
#include <gtest/gtest.h>

#include <lz4.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "VELRdgBatchJob.h"
#include "VELRdgBatchUploader.h"
#include "rdgtest/JobDocuments.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/ScratchDir.h"
#include "rdgtest/TestHttpServer.h"

namespace {

using nlohmann::json;
using rdgtest::FileUrl;
using rdgtest::JsonTask;
using rdgtest::LogCapture;
using rdgtest::TextOf;
using rdgtest::Units;

// Every Send starts the queue monitor outside test mode: a stand-in on PATH takes its place.
// Every level is logged, and retries are bounded.
const rdgtest::ScratchDir& MonitorDir() {
  // A local static is made on first use, which here is the initialiser of the constant below,
  // before main runs. It then lasts until the program ends.
  static const rdgtest::ScratchDir dir;
  return dir;
}
// The value is always true; the constant exists for what its initialiser does to the environment
// before the first test runs.
const bool kEnvironmentReady = [] {
  // The script does nothing and succeeds. Its folder goes to the front of PATH, so it is found
  // before an installed monitor.
  const std::string monitor = MonitorDir().Write("VELQelMonitor.exe", "#!/bin/sh\nexit 0\n");
  ::chmod(monitor.c_str(), 0755);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (MonitorDir().path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("VELRdgDebug", "2", 1);
  ::unsetenv("ReplayPurify");
  ::unsetenv("ReplayPurcov");
  return true;
}();

// A queue server: uploads are answered with the link "http://queue/files/<n>/<name>", jobs
// with {"id": "job-<n>"}, unless a test scripted otherwise.
class FakeQueue {
 public:
  // The handler keeps a pointer to this object. It answers while the test is inside Send, so
  // scripts and counters are reached under the mutex.
  FakeQueue() {
    server_.SetHandler([this](const rdgtest::RecordedRequest& request) { return Answer(request); });
  }

  int port() const { return server_.port(); }

  // Goes by the unescaped file name and lasts until ClearScripts, so a repeated upload is refused
  // again.
  void RefuseUpload(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusedUploads_.insert(name);
  }
  // The answer is used for every post with this alias until ClearScripts; a second call for the
  // same alias replaces it.
  void AnswerJob(const std::string& alias, rdgtest::ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobAnswers_[alias] = response;
  }
  // The counters and the recorded requests stay, so later ids go on from the earlier ones and the
  // lists keep growing.
  void ClearScripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    refusedUploads_.clear();
    jobAnswers_.clear();
  }

  std::vector<rdgtest::RecordedRequest> Posts() const { return Requests("/jobs"); }
  std::vector<rdgtest::RecordedRequest> Uploads() const { return Requests("/upload2"); }
  // Aliases travel as code units and are turned back into text here, in the order the posts came
  // in.
  std::vector<std::string> PostedAliases() const {
    std::vector<std::string> aliases;
    for (const auto& post : Posts()) aliases.push_back(TextOf(json::parse(post.body)["alias"]));
    return aliases;
  }
  std::vector<std::string> UploadedNames() const {
    std::vector<std::string> names;
    for (const auto& upload : Uploads()) names.push_back(Query(upload.target, "filename"));
    return names;
  }
  // Counts requests to any path, so it also reveals those that are neither uploads nor jobs.
  size_t RequestCount() const { return server_.Requests().size(); }

  // Returns the value with its escapes decoded, so tests can compare plain file names. "<absent>"
  // tells a missing parameter from an empty one. The parser is from httplib's internal namespace,
  // so a library update may change it.
  static std::string Query(const std::string& target, const std::string& name) {
    httplib::Params params;
    const size_t query = target.find('?');
    if (query != std::string::npos) httplib::detail::parse_query_text(target.substr(query + 1), params);
    const auto found = params.find(name);
    return found == params.end() ? "<absent>" : found->second;
  }

 private:
  // A number is used up only by an accepted upload or by a job answered without a script. If the
  // first job is accepted and the second gets a scripted answer, the third becomes "job-2".
  rdgtest::ScriptedResponse Answer(const rdgtest::RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/upload2") {
      const std::string name = Query(request.target, "filename");
      if (refusedUploads_.count(name)) return {500, "text/plain", "disk full"};
      ++uploads_;
      json answer;
      // The number in the link records the upload order, which lets a test match each link to its
      // file and its turn.
      answer["file"] = Units("http://queue/files/" + std::to_string(uploads_) + "/" + name);
      answer["id"] = "u" + std::to_string(uploads_);
      return {200, "application/json", answer.dump()};
    }
    if (request.path == "/jobs") {
      const std::string alias = TextOf(json::parse(request.body)["alias"]);
      const auto scripted = jobAnswers_.find(alias);
      if (scripted != jobAnswers_.end()) return scripted->second;
      ++jobs_;
      return {200, "application/json", json{{"id", "job-" + std::to_string(jobs_)}}.dump()};
    }
    // A question about the upload extension ends here too, as from a server that does not offer
    // it.
    return {404, "text/plain", "not found"};
  }

  std::vector<rdgtest::RecordedRequest> Requests(const std::string& path) const {
    std::vector<rdgtest::RecordedRequest> matching;
    for (const auto& request : server_.Requests()) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }

  rdgtest::TestHttpServer server_;
  std::mutex mutex_;
  std::set<std::string> refusedUploads_;
  std::map<std::string, rdgtest::ScriptedResponse> jobAnswers_;
  int uploads_ = 0;
  int jobs_ = 0;
};

// The default task has no "file" member, so such a job is posted without any upload.
lre::VELRdgBatchJob MakeJob(const std::string& alias, const json& task = json{{"type", "plain"}}) {
  lre::VELRdgBatchJob job("ann", "lab");
  job.SetAlias(alias.c_str());
  job.AppendTask(JsonTask(task));
  return job;
}

// Adds 1 for each line that begins with the prefix; a line shorter than the prefix does not match.
size_t CountLines(const LogCapture& log, const std::string& prefix) {
  size_t count = 0;
  for (const auto& line : log.Lines()) count += line.compare(0, prefix.size(), prefix) == 0;
  return count;
}

class UploaderSend : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kEnvironmentReady); }

  lre::VELRdgBatchUploader MakeUploader(const FakeQueue& queue) const {
    return lre::VELRdgBatchUploader("127.0.0.1", static_cast<unsigned>(queue.port()));
  }

  rdgtest::ScratchDir dir_;
};

// Covers a Send without files from start to end: the log, the ids, the requests, and then a second
// Send on the emptied queue.
TEST_F(UploaderSend, PostsTheQueuedJobsInOrderAsCompactJson) {
  FakeQueue queue;
  lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(queue.port()));
  EXPECT_TRUE(uploader.GetSentJobIds().empty());
  lre::VELRdgBatchJob first = MakeJob("first", json{{"type", "plain"}, {"label", "Zoë"}});
  EXPECT_EQ(uploader.AddPayload(first), S_OK);
  // The posts below must still say "first", which shows that the uploader does not see changes
  // made to the job after AddPayload.
  first.SetAlias("changed after AddPayload");
  EXPECT_EQ(uploader.AddPayload(MakeJob("second")), S_OK);

  {
    LogCapture log;
    EXPECT_EQ(uploader.Send(), S_OK);
    auto lines = log.Lines();
    // The monitor started first writes into a log file (the tests' output is no terminal),
    // which one info line names.
    if (!lines.empty() && lines.front().rfind("info : The output of VELQelMonitor.exe goes to ", 0) == 0) {
      lines.erase(lines.begin());
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "info : Sending jobs...");
    EXPECT_EQ(lines.back(), "info : Sending jobs... done");
    // The job's own line and the uploader's, then the body and the answer, per job.
    EXPECT_EQ(CountLines(log, "debug: Job json:"), 4u);
    EXPECT_EQ(CountLines(log, "debug: Request data:"), 2u);
    EXPECT_EQ(CountLines(log, "debug: Response json:"), 2u);
    // The fake server's dump() writes no space after the colon, so the space here shows that the
    // answer was parsed and formatted again for the log.
    EXPECT_NE(log.Text().find("\"id\": \"job-2\""), std::string::npos);
    EXPECT_EQ(uploader.GetSentJobIds(), (std::vector<std::string>{"job-1", "job-2"}));
  }

  EXPECT_EQ(queue.PostedAliases(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(queue.Uploads().empty());
  for (const auto& post : queue.Posts()) {
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.Header("Content-Type"), "application/json");
    // dump() also sorts the keys, so the comparison demands ascending key order as well as no
    // blanks.
    EXPECT_EQ(post.body, json::parse(post.body).dump());  // compact, one line, UTF-8 unescaped
  }
  EXPECT_NE(queue.Posts()[0].body.find("\"label\":\"Zoë\""), std::string::npos);

  // The queue is empty now: nothing is logged or sent.
  LogCapture log;
  // An empty queue reports E_FAIL although nothing went wrong, so the result alone does not prove
  // a failed job.
  EXPECT_EQ(uploader.Send(), E_FAIL);
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(queue.RequestCount(), 2u);
}

// Follows each file from its place in the task to its upload and back: the names give the order of
// the walk, the decompressed bodies the content, and the links the place.
TEST_F(UploaderSend, UploadsEveryFileDepthFirstAndPostsTheLinksInTheirPlace) {
  FakeQueue queue;
  std::map<std::string, std::string> files;
  for (const char* name : {"root.txt", "a1.bin", "a2.txt", "b.txt", "données.txt"}) {
    // Each file holds its own name, so swapped contents would be noticed.
    files[name] = dir_.Write(name, std::string("content of ") + name + std::string(300, 'x'));
  }
  // The members are written out of order on purpose. The walk takes root.txt, then both elements
  // of "a", then the file of "b" and last the one in "inner". "file" sorts after "a" and "b", so
  // root.txt coming first shows that an object's own file goes ahead of its members.
  const json task = {
      {"type", "files"},
      {"file", FileUrl(files["root.txt"])},
      {"b", {{"inner", {{"file", FileUrl(files["données.txt"])}}}, {"file", FileUrl(files["b.txt"])}}},
      {"a", json::array({{{"file", FileUrl(files["a1.bin"])}}, {{"x", {{"file", FileUrl(files["a2.txt"])}}}}})},
      {"count", 3},
      {"name", "no file here"},
  };
  lre::VELRdgBatchUploader uploader = MakeUploader(queue);
  uploader.AddPayload(MakeJob("files", task));
  EXPECT_EQ(uploader.Send(), S_OK);

  // The object's own file first, then its members in ascending key order.
  EXPECT_EQ(queue.UploadedNames(),
            (std::vector<std::string>{"root.txt", "a1.bin", "a2.txt", "b.txt", "données.txt"}));
  for (const auto& upload : queue.Uploads()) {
    const std::string name = FakeQueue::Query(upload.target, "filename");
    const std::string& expected = rdgtest::ReadFile(files[name]);
    // The length is the uncompressed size: 319 for root.txt, 19 characters of text and 300 of
    // padding. It is asserted because the buffer below relies on the sizes agreeing.
    ASSERT_EQ(FakeQueue::Query(upload.target, "length"), std::to_string(expected.size()));
    std::string restored(expected.size(), '\0');
    // The body is a bare LZ4 block, so the room for the result must be known beforehand.
    LZ4_decompress_safe(upload.body.data(), restored.data(), static_cast<int>(upload.body.size()),
                        static_cast<int>(restored.size()));
    EXPECT_EQ(restored, expected) << name;
  }

  ASSERT_EQ(queue.Posts().size(), 1u);
  // Link number n belongs to the nth upload above, so each check ties a place in the task to one
  // file.
  const json posted = json::parse(queue.Posts()[0].body)["tasks"][0];
  EXPECT_EQ(TextOf(posted["file"]), "http://queue/files/1/root.txt");
  EXPECT_EQ(TextOf(posted["a"][0]["file"]), "http://queue/files/2/a1.bin");
  EXPECT_EQ(TextOf(posted["a"][1]["x"]["file"]), "http://queue/files/3/a2.txt");
  EXPECT_EQ(TextOf(posted["b"]["file"]), "http://queue/files/4/b.txt");
  EXPECT_EQ(TextOf(posted["b"]["inner"]["file"]), "http://queue/files/5/données.txt");
  // Members that are not files must come through unchanged.
  EXPECT_EQ(posted["count"], 3);
  EXPECT_EQ(posted["name"], "no file here");
}

// An empty link in a successful answer is not a failure: the job is still posted, with the empty
// array where the file was.
TEST_F(UploaderSend, AnEmptyLinkReplacesTheFileWithAnEmptyArray) {
  rdgtest::TestHttpServer server;
  server.SetHandler([](const rdgtest::RecordedRequest& request) -> rdgtest::ScriptedResponse {
    if (request.path == "/upload2") return {200, "application/json", R"({"file": [], "id": "u1"})"};
    return {200, "application/json", R"({"id": "j1"})"};
  });
  lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned>(server.port()));
  uploader.AddPayload(MakeJob("empty link", json{{"file", FileUrl(dir_.Write("f.txt", "data"))}}));
  EXPECT_EQ(uploader.Send(), S_OK);
  const auto requests = server.Requests();
  // One upload and then one job; the index below depends on this order.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[1].body)["tasks"][0]["file"], json::array());
}

// Each case queues three jobs and makes the second fail in its own way. The first must be
// accepted, the second dropped and the third left for the next Send.
TEST_F(UploaderSend, AFailedJobIsDroppedAndTheJobsBehindItStayQueued) {
  const std::string good = dir_.Write("good.txt", "good");
  const std::string refused = dir_.Write("refused.txt", "refused");
  using Kind = lre::VELRdgBatchFailure::Kind;
  // The scripted answer matters only if the second job gets as far as being posted. Cases that
  // fail at a file never use it, and the last case replaces it with an empty id.
  const struct Case {
    const char* name;
    json secondTask;
    std::vector<std::string> expectedLines;
    std::vector<std::string> postedByFirstSend;
    // Lists the uploads that reached the server, refused ones included. good.txt is missing where
    // an earlier file failed, because the walk stops there.
    std::vector<std::string> uploadedByFirstSend;
    Kind kind;         // of GetLastFailure
    std::string file;  // of GetLastFailure
    rdgtest::ScriptedResponse secondAnswer = {400, "text/plain", "bad job"};
  } cases[] = {
      {"unreadable file stops the walk",
       {{"inputs", json::array({{{"file", FileUrl(dir_.Join("missing.txt"))}}, {{"file", FileUrl(good)}}})}},
       {"error: Failed to upload job resources: " + dir_.Join("missing.txt") + " (file-unreadable)"},
       {"first"},
       {},
       Kind::kFileUnreadable,
       dir_.Join("missing.txt")},
      {"empty file URL", {{"file", Units("file://")}}, {"error: No file to upload", "error: Failed to upload job resources"}, {"first"}, {},
       Kind::kInvalidRequest, ""},
      {"upload refused by the server",
       {{"a", {{"file", FileUrl(refused)}}}, {"b", {{"file", FileUrl(good)}}}},
       {"error: Failed to upload job resources: " + refused + " (refused)"},
       {"first"},
       {"refused.txt"},
       Kind::kRefused,
       refused},
      {"job refused by the server", {{"file", FileUrl(good)}}, {"error: Request failed (HTTP 400)"}, {"first", "second"}, {"good.txt"},
       Kind::kRefused, ""},
      {"empty job id",
       {{"type", "plain"}},
       {"error: No job id in response"},
       {"first", "second"},
       {},
       Kind::kInvalidAnswer,
       "",
       {200, "application/json", R"({"id": ""})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQueue queue;
    queue.RefuseUpload("refused.txt");
    queue.AnswerJob("second", c.secondAnswer);
    lre::VELRdgBatchUploader uploader = MakeUploader(queue);
    uploader.AddPayload(MakeJob("first"));
    uploader.AddPayload(MakeJob("second", c.secondTask));
    uploader.AddPayload(MakeJob("third"));
    {
      LogCapture log;
      EXPECT_EQ(uploader.Send(), E_FAIL);
      for (const auto& line : c.expectedLines) EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Text();
      EXPECT_EQ(log.Lines().back(), "info : Sending jobs... done");
      // When the job itself was refused or answered badly, the log must not blame its files as
      // well.
      if (c.expectedLines.back().rfind("error: Failed to upload job resources", 0) != 0) {
        EXPECT_EQ(log.Count("error: Failed to upload job resources"), 0u);
      }
    }
    EXPECT_EQ(uploader.GetLastFailure().kind, c.kind);
    // The file is named only when one could be read or sent and was not; a refused job or an empty
    // file URL leaves it empty.
    EXPECT_EQ(uploader.GetLastFailure().file, c.file);
    EXPECT_EQ(queue.PostedAliases(), c.postedByFirstSend);
    EXPECT_EQ(queue.UploadedNames(), c.uploadedByFirstSend);
    // Only the job the server accepted has an id.
    EXPECT_EQ(uploader.GetSentJobIds(), std::vector<std::string>{"job-1"});

    // The failed job is gone; the one behind it goes out with the next Send.
    queue.ClearScripts();
    EXPECT_EQ(uploader.Send(), S_OK);
    // The fake queue still remembers the posts of the first Send, so the new one is added behind
    // them.
    auto expected = c.postedByFirstSend;
    expected.push_back("third");
    EXPECT_EQ(queue.PostedAliases(), expected);
    // The ids are those of the latest Send alone. This one is "job-2" because the failed job used
    // up no number.
    EXPECT_EQ(uploader.GetSentJobIds(), std::vector<std::string>{"job-2"});
    EXPECT_EQ(uploader.Send(), E_FAIL);
    EXPECT_TRUE(uploader.GetSentJobIds().empty());  // an empty queue accepted nothing
  }
}

// These answers leave open whether the server took the job, and Send throws. This differs from an
// empty string as id, which counts as a failure and drops the job.
TEST_F(UploaderSend, AnAnswerWithoutAStringIdRaisesTheTypeErrorAndKeepsTheJob) {
  const struct Case {
    const char* name;
    rdgtest::ScriptedResponse answer;
  } cases[] = {
      {"id of another type", {200, "application/json", R"({"id": 42})"}},
      {"no id member", {200, "application/json", R"({"job": "j"})"}},
      {"empty body", {200, "", ""}},
      {"text answer", {200, "text/plain", "accepted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQueue queue;
    queue.AnswerJob("first", c.answer);
    lre::VELRdgBatchUploader uploader = MakeUploader(queue);
    uploader.AddPayload(MakeJob("first"));
    uploader.AddPayload(MakeJob("second"));
    {
      LogCapture log;
      EXPECT_THROW(uploader.Send(), json::type_error);
      // The exception leaves Send before its closing line is logged.
      EXPECT_FALSE(log.Has("info : Sending jobs... done"));
    }
    // Still at the front: the next Send posts it again, then the job behind it.
    queue.ClearScripts();
    EXPECT_EQ(uploader.Send(), S_OK);
    // "first" appears twice because the server had already received it before its answer was
    // rejected; keeping the job means it can be posted again.
    EXPECT_EQ(queue.PostedAliases(), (std::vector<std::string>{"first", "first", "second"}));
  }
}

TEST_F(UploaderSend, AFileMemberThatIsNotACodeUnitArrayRaisesTheTypeError) {
  // In turn: a plain string, an array of strings, a negative number, a number above 65535, the
  // largest 16-bit unit, and an object.
  const json badFiles[] = {"file:///tmp/x", json::array({"f", "i"}), json::array({-1}), json::array({70000}),
                           json{{"path", "x"}}};
  for (const auto& bad : badFiles) {
    SCOPED_TRACE(bad.dump());
    FakeQueue queue;
    lre::VELRdgBatchUploader uploader = MakeUploader(queue);
    uploader.AddPayload(MakeJob("bad", json{{"file", bad}}));
    uploader.AddPayload(MakeJob("good"));
    EXPECT_THROW(uploader.Send(), json::type_error);
    EXPECT_THROW(uploader.Send(), json::type_error);  // the bad job is still at the front
    // The error is raised before anything is sent, and the good job waits behind the bad one.
    EXPECT_EQ(queue.RequestCount(), 0u);
  }
}

// The uploader is given a name, and the file of that name in the VELSettingsPath folder supplies
// address and port. Each file is therefore written before its uploader is made.
TEST(UploaderSettings, AddressAndPortComeFromTheRepository) {
  ASSERT_TRUE(kEnvironmentReady);
  rdgtest::ScratchDir settings;
  ::setenv("VELSettingsPath", settings.path().c_str(), 1);
  FakeQueue queue;
  settings.Write("Explicit.json", json{{"QueueAddress", "127.0.0.1"}, {"QueuePort", queue.port()}}.dump());
  lre::VELRdgBatchUploader explicitPort("Explicit");
  explicitPort.AddPayload(MakeJob("explicit"));
  EXPECT_EQ(explicitPort.Send(), S_OK);
  EXPECT_EQ(queue.PostedAliases(), std::vector<std::string>{"explicit"});

  // Port 0 stands for 10001. 127.0.0.2 is on the loopback interface too, so this does not meet
  // a queue server on 127.0.0.1:10001.
  httplib::Server defaultPort;
  // Written on the server's thread and read after the join, so it needs no lock.
  std::string posted;
  defaultPort.Post("/jobs", [&posted](const httplib::Request& request, httplib::Response& response) {
    posted = request.body;
    response.set_content(R"({"id": "j"})", "application/json");
  });
  // Binding before the thread starts means that Send cannot arrive too early. A port in use skips
  // the rest of the test, after the variable is removed for the tests that follow.
  if (!defaultPort.bind_to_port("127.0.0.2", 10001)) {
    ::unsetenv("VELSettingsPath");
    GTEST_SKIP() << "127.0.0.2:10001 is in use";
  }
  std::thread serving([&defaultPort] { defaultPort.listen_after_bind(); });
  settings.Write("PortZero.json", json{{"QueueAddress", "127.0.0.2"}, {"QueuePort", 0}}.dump());
  lre::VELRdgBatchUploader portZero("PortZero");
  portZero.AddPayload(MakeJob("port zero"));
  EXPECT_EQ(portZero.Send(), S_OK);
  // stop() makes listen_after_bind return; without it the join would wait for ever.
  defaultPort.stop();
  serving.join();
  ::unsetenv("VELSettingsPath");
  // Checked after the join because a failed ASSERT returns at once, and destroying a thread that
  // is still joinable ends the program.
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(TextOf(json::parse(posted)["alias"]), "port zero");
}

// "QueueUploadExtension" reaches the uploads: 2 asks even a server that never offered the
// extension (which refuses: the upload goes on as before), the default asks it nothing.
TEST(UploaderSettings, UploadsByContentHashAsTheRepositorySays) {
  ASSERT_TRUE(kEnvironmentReady);
  rdgtest::ScratchDir settings;
  ::setenv("VELSettingsPath", settings.path().c_str(), 1);
  const struct Case {
    const char* name;
    json extension;  // the key's value, null for none
    // The text "2" is not accepted as the number 2: it acts like a missing key, and no question is
    // asked.
    size_t questions;
  } cases[] = {{"Absent", nullptr, 0}, {"Always", 2, 1}, {"NotANumber", "2", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQueue queue;
    json values{{"QueueAddress", "127.0.0.1"}, {"QueuePort", queue.port()}};
    // A null stands for leaving the key out, not for writing null into the file.
    if (!c.extension.is_null()) values["QueueUploadExtension"] = c.extension;
    settings.Write(std::string(c.name) + ".json", values.dump());
    lre::VELRdgBatchUploader uploader(c.name);
    uploader.AddPayload(MakeJob(c.name, json{{"file", FileUrl(settings.Write("f.txt", "data"))}}));
    EXPECT_EQ(uploader.Send(), S_OK);
    // Whatever is neither an upload nor a job counts as a question. For "Always" that is 3
    // requests less 1 upload and 1 job, which leaves 1.
    EXPECT_EQ(queue.RequestCount() - queue.Uploads().size() - queue.Posts().size(), c.questions);  // questions
    // The refused question must not cost the upload: the file is sent exactly once in each case.
    EXPECT_EQ(queue.Uploads().size(), 1u);
  }
  ::unsetenv("VELSettingsPath");
}

}  // namespace
