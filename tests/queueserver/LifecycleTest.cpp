// The server program's command line, launch script, stop and restart.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/CodeUnits.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/ScratchDir.h"

using nlohmann::json;
using rdgtest::Answer;
using rdgtest::QueueServerProcess;

namespace {

std::vector<std::string> Folders(const rdgtest::ScratchDir& dir, int port) {
  return {"-port", std::to_string(port), "-cache", dir.Join("Cache"), "-out", dir.Join("Images")};
}

json Units(const std::string& ascii) { return rdgtest::UnitsOf(std::u16string(ascii.begin(), ascii.end())); }

std::string JobWith(const std::string& link) { return json{{"captures", {{"file", Units(link)}}}}.dump(); }

TEST(QueueServerCommandLine, PrintsUsageAndRefusesBadOptions) {
  const auto help = rdgtest::RunChild(rdgtest::QueueServerProgram(), {"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: VELQelServer.exe [-v] [-cache DIR] [-out DIR] [-port N] [-bind ADDR]", 0), 0u);

  const std::vector<std::vector<std::string>> bad = {
      {"-frobnicate"}, {"-port"}, {"-port", "65536"}, {"-port", "http"}, {"-max-chunk-length", "3G"},
      {"-max-chunk-count", "0"}, {"-max-file-size", "12Q"}, {"-cache", ""}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const auto result = rdgtest::RunChild(rdgtest::QueueServerProgram(), args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("Usage: VELQelServer.exe"), std::string::npos);
  }
}

TEST(QueueServerCommandLine, LaunchScriptStartsTheServerBesideItWithItsArguments) {
  struct stat info {};
  ASSERT_EQ(::stat(rdgtest::QueueServerScript().c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);
  // Called through a link in another folder, the script still finds the program beside itself.
  rdgtest::ScratchDir elsewhere;
  const std::string link = elsewhere.Join("launch");
  std::filesystem::create_symlink(rdgtest::QueueServerScript(), link);
  QueueServerProcess server(Folders(elsewhere, 0), rdgtest::QueueServerScript());
  ASSERT_TRUE(server.started()) << server.Stderr();
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(server.pid()) + "/exe").filename(),
            "VELQelServer.exe");
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere.Join("Cache")));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  const auto help = rdgtest::RunChild("/bin/sh", {"-c", "cd / && \"$0\" -h", link});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: VELQelServer.exe"), std::string::npos);
}

TEST(QueueServerCommandLine, VerboseLogsEachRequest) {
  rdgtest::ScratchDir dir;
  std::vector<std::string> args = Folders(dir, 0);
  args.insert(args.begin(), "-v");
  QueueServerProcess server(args);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(rdgtest::Get(server.port(), "/jobs").status, 200);
  EXPECT_EQ(rdgtest::Post(server.port(), "/upload2?filename=x&length=3", "bad").status, 400);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  const auto lines = rdgtest::Lines(server.Stdout());
  ASSERT_EQ(lines.size(), 4u) << server.Stdout();
  EXPECT_NE(lines[1].find(" GET /jobs 200"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" POST /upload2?filename=x&length=3 400"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "VELQelServer stopped");

  QueueServerProcess quiet(Folders(dir, 0));
  ASSERT_TRUE(quiet.started());
  EXPECT_EQ(rdgtest::Get(quiet.port(), "/jobs").status, 200);
  EXPECT_EQ(quiet.Stop(SIGTERM), 0);
  EXPECT_EQ(rdgtest::Lines(quiet.Stdout()).size(), 1u);
}

// A monitor's polling fills the log at one -v: it is logged only at the second.
TEST(QueueServerCommandLine, LogsTheMonitorsPollingOnlyWithASecondV) {
  rdgtest::ScratchDir dir;
  const struct Case {
    std::vector<std::string> verbosity;
    bool polling;
  } cases[] = {{{"-v"}, false}, {{"-v", "-v"}, true}, {{"-vv"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbosity.size());
    std::vector<std::string> args = Folders(dir, 0);
    args.insert(args.begin(), c.verbosity.begin(), c.verbosity.end());
    QueueServerProcess server(args);
    ASSERT_TRUE(server.started()) << server.Stderr();
    const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
    rdgtest::RawExchange(server.port(), "GET /jobs HTTP/1.1\r\n" + host + "User-Agent: VELQelMonitor\r\n\r\n");
    rdgtest::RawExchange(server.port(), "GET /monitor/jobs HTTP/1.1\r\n" + host + "\r\n");
    rdgtest::RawExchange(server.port(), "GET /jobs/0123456789abcdef HTTP/1.1\r\n" + host + "User-Agent: curl/8\r\n\r\n");
    EXPECT_EQ(rdgtest::Post(server.port(), "/upload2?filename=x&length=3", "bad").status, 400);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    const std::string out = server.Stdout();
    EXPECT_NE(out.find(" GET /jobs/0123456789abcdef 404"), std::string::npos) << out;
    EXPECT_NE(out.find(" POST /upload2?filename=x&length=3 400"), std::string::npos) << out;
    EXPECT_EQ(out.find(" GET /jobs 200") != std::string::npos, c.polling) << out;
    EXPECT_EQ(out.find(" GET /monitor/jobs 200") != std::string::npos, c.polling) << out;
    EXPECT_EQ(rdgtest::Lines(out).size(), c.polling ? 6u : 4u) << out;
  }
}

TEST(QueueServerCommandLine, RefusesFoldersOrPortsInUse) {
  rdgtest::ScratchDir dir;
  QueueServerProcess first(Folders(dir, 0));
  ASSERT_TRUE(first.started());
  const auto sameFolders = rdgtest::RunChild(rdgtest::QueueServerProgram(), Folders(dir, 0));
  EXPECT_EQ(sameFolders.exitCode, 1);
  EXPECT_NE(sameFolders.err.find("used by another queue server"), std::string::npos) << sameFolders.err;
  rdgtest::ScratchDir other;
  const auto samePort = rdgtest::RunChild(rdgtest::QueueServerProgram(), Folders(other, first.port()));
  EXPECT_EQ(samePort.exitCode, 1);
  EXPECT_NE(samePort.err.find("cannot listen"), std::string::npos) << samePort.err;
}

// A stop signal ends the server at once, also with an idle connection open, and removes the
// unfinished uploads.
TEST(QueueServerLifecycle, StopsCleanlyOnSigtermAndSigint) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    rdgtest::ScratchDir dir;
    QueueServerProcess server(Folders(dir, 0));
    ASSERT_TRUE(server.started());
    ASSERT_EQ(rdgtest::Post(server.port(), rdgtest::ChunkTarget("a.bin", 4, "", 0, 2), rdgtest::Block("half")).status, 200);
    ASSERT_EQ(rdgtest::List(dir.Join("Cache/.partial")).size(), 1u);
    httplib::Client idle("127.0.0.1", server.port());
    idle.set_keep_alive(true);
    ASSERT_TRUE(idle.Get("/jobs"));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(signal), 0) << server.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_TRUE(rdgtest::List(dir.Join("Cache/.partial")).empty());
  }
}

TEST(QueueServerLifecycle, RestartKeepsWhatWasFinishedAndForgetsTheRest) {
  rdgtest::ScratchDir dir;
  std::string link;
  std::string jobId;
  std::string unfinishedId;
  int port = 0;
  {
    QueueServerProcess server(Folders(dir, 0));
    ASSERT_TRUE(server.started());
    port = server.port();
    const rdgtest::Upload upload = rdgtest::UploadLikeClient(port, "kept.lmnx", "kept bytes", 4);
    ASSERT_EQ(upload.answers.size(), 3u);
    link = upload.link;
    const Answer job = rdgtest::Post(port, "/jobs", JobWith(link), "application/json");
    ASSERT_EQ(job.status, 200) << job.body;
    jobId = job.Json()["id"];
    const Answer unfinished = rdgtest::Post(port, rdgtest::ChunkTarget("lost.bin", 4, "", 0, 2), rdgtest::Block("lost"));
    unfinishedId = unfinished.Json()["id"];
    ASSERT_EQ(server.Stop(SIGTERM), 0);
  }
  QueueServerProcess server(Folders(dir, port));
  ASSERT_TRUE(server.started()) << server.Stderr();
  EXPECT_EQ(rdgtest::Get(port, rdgtest::LinkPath(link)).body, "kept bytes");
  const json jobs = rdgtest::Get(port, "/jobs").Json()["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], jobId);
  EXPECT_EQ(jobs[0]["files"], json::array({link}));
  EXPECT_EQ(rdgtest::Post(port, rdgtest::ChunkTarget("lost.bin", 4, unfinishedId, 1, 2), rdgtest::Block("more")).status, 404);
  EXPECT_EQ(rdgtest::Post(port, "/jobs", JobWith(link), "application/json").status, 200);
}

// After a crash, the next start removes what was half done: an unfinished upload, an upload
// folder that never got its file, a job that was being stored.
TEST(QueueServerLifecycle, StartAfterACrashRemovesHalfDoneWork) {
  rdgtest::ScratchDir dir;
  std::string unfinishedId;
  {
    QueueServerProcess server(Folders(dir, 0));
    ASSERT_TRUE(server.started());
    const Answer unfinished =
        rdgtest::Post(server.port(), rdgtest::ChunkTarget("lost.bin", 4, "", 0, 2), rdgtest::Block("lost"));
    unfinishedId = unfinished.Json()["id"];
    EXPECT_EQ(server.Stop(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_EQ(rdgtest::List(dir.Join("Cache/.partial")), std::vector<std::string>{unfinishedId});
  const std::string emptyUpload(32, 'e');
  std::filesystem::create_directory(dir.Join("Cache/" + emptyUpload));
  std::filesystem::create_directory(dir.Join("Images/.incoming-0123456789abcdef"));
  std::ofstream(dir.Join("Images/.incoming-0123456789abcdef/job.json")) << "{}";
  std::filesystem::create_directory(dir.Join("Images/renders"));  // not the server's: left alone

  QueueServerProcess server(Folders(dir, 0));
  ASSERT_TRUE(server.started());
  EXPECT_TRUE(rdgtest::List(dir.Join("Cache/.partial")).empty());
  EXPECT_EQ(rdgtest::List(dir.Join("Cache")), (std::vector<std::string>{".lock", ".partial"}));
  EXPECT_EQ(rdgtest::List(dir.Join("Images")), (std::vector<std::string>{".lock", "renders"}));
  EXPECT_EQ(rdgtest::Get(server.port(), "/jobs").Json()["jobs"], json::array());
}

}  // namespace
