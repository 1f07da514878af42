// What Send starts: the local queue server through its launch script (only for the address
// "localhost") and the queue monitor (never in test mode), with programs of the test's own on
// the command path; and one whole road to the real queue server started through its script.
// Each case runs the probe in a child process, because the command path and test mode are
// read when the library loads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "VELRdgBatchDefs.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/JobDocuments.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/Ports.h"
#include "rdgtest/ScratchDir.h"
#include "rdgtest/TestHttpServer.h"

namespace {

using nlohmann::json;
using rdgtest::EnvChange;
using rdgtest::ReadFile;
using rdgtest::RunChild;

const std::string kProbe = std::string(RDG_BIN_DIR) + "/rdg-uploader-probe";
// The probe prints its result as a decimal number, so the expected code is turned into the same
// text.
const std::string kFail = std::to_string(E_FAIL);

// Processes whose executable's base name is `name`, with their command lines.
std::map<int, std::string> ProcessesNamed(const std::string& name) {
  std::map<int, std::string> found;
  DIR* proc = ::opendir("/proc");
  // Without a readable /proc the map is empty, which callers cannot tell from no such process.
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    // Entries such as "self" or "meminfo" give 0 here and are passed over; only the numbered
    // folders are processes.
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::error_code error;
    // The link names the program file really being run. A shell script therefore appears as its
    // interpreter, not under its own name. Reading the link fails for processes that have just
    // ended or belong to someone else, and those are left out.
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || exe.filename() != name) continue;
    std::string commandLine = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel separates the arguments with null bytes. As blanks they let callers search for
    // text such as "-cache X -out Y".
    for (char& c : commandLine) c = c == '\0' ? ' ' : c;
    found[pid] = commandLine;
  }
  ::closedir(proc);
  return found;
}

// The state letter follows the program name, which stands in parentheses and may itself contain
// some, so the last one is looked for. In "412 (a b) Z 1" it is at 8 and the state at 10. A zombie
// counts as gone: only its parent can collect it, and that is not this process.
bool IsGone(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Ends a process that is not our child and waits until it is gone.
void Stop(int pid) {
  ::kill(pid, SIGTERM);
  // Up to 5 s for a polite end, then SIGKILL and up to 2 s more. The function returns after that
  // even if the process is still there.
  for (int i = 0; i < 100 && !IsGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!IsGone(pid)) ::kill(pid, SIGKILL);
  for (int i = 0; i < 100 && !IsGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Returns as soon as the file exists, so only a file that stays away costs the whole time. The
// last check catches one that appeared during the final sleep.
bool WaitForFile(const std::string& path, int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::access(path.c_str(), F_OK) == 0;
}

// For "result=0 seconds=9.5" this gives 9.5; the 8 is the length of "seconds=". Output without the
// word gives -1, which fails a lower bound.
double Seconds(const std::string& out) {
  const size_t at = out.find("seconds=");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 8);
}

// Answers uploads with a link and jobs with an id.
void ServeAsQueue(rdgtest::TestHttpServer& server) {
  // Every path other than the upload gets the job answer with status 200, so a request that was
  // not expected shows only in the number of requests.
  server.SetHandler([](const rdgtest::RecordedRequest& request) -> rdgtest::ScriptedResponse {
    if (request.path == "/upload2") {
      // The link is sent as an array of code units, the form the uploader expects for file
      // members, not as a plain string.
      return {200, "application/json", json{{"file", rdgtest::Units("http://queue/f")}, {"id", "u"}}.dump()};
    }
    return {200, "application/json", R"({"id": "j"})"};
  });
}

class UploaderLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // These cases are about whether Send starts a server, so one already running under that name
    // would blur the result.
    if (!ProcessesNamed("VELQelServer.exe").empty()) GTEST_SKIP() << "a queue server already runs on this machine";
    ::mkdir(dir_.Join("bin").c_str(), 0755);
    // A real executable called VELQelServer.exe, so that the process list shows that name.
    dir_.Write("bin/VELQelServer.exe", ReadFile("/bin/sleep"));
    ::chmod(dir_.Join("bin/VELQelServer.exe").c_str(), 0755);
    dir_.Write("bin/VELQelMonitor.exe", "#!/bin/sh\ntouch \"$(dirname \"$0\")/monitor-ran\"\n");
    ::chmod(dir_.Join("bin/VELQelMonitor.exe").c_str(), 0755);
    file_ = dir_.Write("input.txt", "input");
  }

  void TearDown() override {
    for (const auto& process : ProcessesNamed("VELQelServer.exe")) {
      if (process.second.find(dir_.path()) != std::string::npos) Stop(process.first);
    }
  }

  // The launch script records its arguments and starts the stand-in server unless told not to.
  void WriteScript(bool startsServer) {
    // The shell's printf repeats its format for each argument, so -port 4000 is recorded as
    // "[-port][4000]" and an argument with a blank in it stays visibly one argument.
    std::string body =
        "#!/bin/sh\n"
        "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
        "printf '[%s]' \"$@\" > \"$here/args.txt\"\n";
    // With exec the shell becomes the copied sleep, so the process carries the server's name and
    // the scratch path. It ends by itself after 30 s should the clean-up not reach it, and the
    // redirection frees the output it inherited.
    if (startsServer) body += "exec \"$here/VELQelServer.exe\" 30 >/dev/null 2>&1\n";
    dir_.Write("bin/VELQelServer.bat", body);
    ::chmod(dir_.Join("bin/VELQelServer.bat").c_str(), 0755);
  }

  rdgtest::ChildResult Probe(const std::vector<std::string>& args, std::vector<EnvChange> env = {}) {
    const char* path = std::getenv("PATH");
    std::vector<EnvChange> base = {{"VELCommandPath", dir_.Join("bin")},
                                   {"PATH", dir_.Join("bin") + ":" + (path ? path : "/usr/bin:/bin")},
                                   {"WEX_TSR_IN", std::nullopt},
                                   {"WEX_TSR_TMP", std::nullopt},
                                   {"VELRdgDebug", std::nullopt},
                                   {"VELRdgShowLog", std::nullopt},
                                   {"ReplayPurify", std::nullopt},
                                   {"ReplayPurcov", std::nullopt}};
    // The changes of a case come after the base list and must win over it: WEX_TSR_IN, for
    // example, is removed above and set again by the cases in test mode.
    base.insert(base.end(), env.begin(), env.end());
    return RunChild(kProbe, args, base);
  }

  // The script writes args.txt before it starts anything, so the file proves the launch even when
  // no server follows.
  bool ScriptRan() const { return ::access(dir_.Join("bin/args.txt").c_str(), F_OK) == 0; }
  std::string Marker() const { return dir_.Join("bin/monitor-ran"); }

  rdgtest::ScratchDir dir_;
  std::string file_;
};

TEST_F(UploaderLaunch, OnlyLocalhostStartsTheServerAndOnlyTestModeSkipsTheMonitor) {
  // With another monitor already running, whether a new one starts says nothing here, so that
  // check is left out below.
  const bool realMonitorRuns = !ProcessesNamed("VELQelMonitor.exe").empty();
  const struct Case {
    const char* address;
    bool testMode;
    bool script;
    // The blank in "/tmp/rdg t" shows that the folders reach the script as single arguments.
    std::string scriptArguments;  // after "-port <the queue's port>"
    bool monitor;
  } cases[] = {
      {"localhost", false, true, "", true},
      {"127.0.0.1", false, false, "", true},
      {"localhost", true, true, "[-cache][/tmp/rdg t/Cache][-out][/tmp/rdg t/Images]", false},
      {"127.0.0.1", true, false, "", false},
  };
  WriteScript(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.testMode ? " in test mode" : ""));
    rdgtest::TestHttpServer queue;
    ServeAsQueue(queue);
    std::vector<EnvChange> env;
    if (c.testMode) env = {{"WEX_TSR_IN", std::string("1")}, {"WEX_TSR_TMP", std::string("/tmp/rdg t")}};
    const auto result = Probe({"send", c.address, std::to_string(queue.port()), file_}, env);
    EXPECT_NE(result.out.find("result=0 "), std::string::npos) << result.out;
    EXPECT_EQ(queue.Requests().size(), 2u);  // the upload and the job
    // The queue is not on 10001, so the server is told the port the uploader sends to.
    const std::string port = std::to_string(queue.port());
    // Where the script must not run, args.txt does not exist and reading it has to give an empty
    // string.
    EXPECT_EQ(ReadFile(dir_.Join("bin/args.txt")), c.script ? "[-port][" + port + "]" + c.scriptArguments : "");
    if (!realMonitorRuns) {
      // A monitor that should start gets up to 3 s to leave its mark. Its absence can only be
      // shown by waiting, so there the wait is a short 300 ms.
      EXPECT_EQ(WaitForFile(Marker(), c.monitor ? 3000 : 300), c.monitor);
    }
    TearDown();
    ::unlink(dir_.Join("bin/args.txt").c_str());
    ::unlink(Marker().c_str());
  }
}

TEST_F(UploaderLaunch, AnEmptyQueueLogsAndStartsNothing) {
  WriteScript(true);
  rdgtest::TestHttpServer queue;
  // No file argument means no job is queued. Debug output is turned up so that a line logged by
  // mistake would show.
  const auto result = Probe({"send", "localhost", std::to_string(queue.port())}, {{"VELRdgDebug", std::string("3")}});
  // The exact comparison rules out log lines as well as any noticeable waiting.
  EXPECT_EQ(result.out, "result=" + kFail + " seconds=0.0\n");
  EXPECT_FALSE(ScriptRan());
  EXPECT_FALSE(WaitForFile(Marker(), 300));
  EXPECT_TRUE(queue.Requests().empty());
}

TEST_F(UploaderLaunch, AServerThatNeverAppearsIsWaitedForThenTheRequestsFail) {
  WriteScript(false);
  // The script runs but brings up no server, and the port is free, so both the wait and the post
  // run to their end. Test mode keeps the monitor out of it.
  const auto result = Probe({"send", "localhost", std::to_string(rdgtest::UnusedPort()), "-"}, {{"WEX_TSR_IN", std::string("1")}});
  EXPECT_NE(result.out.find("result=" + kFail), std::string::npos) << result.out;
  EXPECT_TRUE(ScriptRan());
  // About 5 s of waiting for the server, then about 4.5 s of retries of the post.
  EXPECT_GE(Seconds(result.out), 9.0) << result.out;
  // The closing line is logged after a failure too, so it tells that Send has finished, not that
  // it succeeded.
  const auto lines = rdgtest::LogLines(result.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info : Sending jobs... done"), lines.end()) << result.out;
}

TEST(UploaderFatalAssertion, BothConstructorsStopWithTheSourcePath) {
  for (const char* what : {"address", "settings"}) {
    SCOPED_TRACE(what);
    const auto result = RunChild(kProbe, {"fatal", what});
    // An assertion that ends the process shows as a signal, not as an exit code, which is why each
    // constructor is tried in a child.
    EXPECT_NE(result.signal, 0) << result.out;
    EXPECT_NE(result.err.find("AssertionFailed:impl_ != nullptr"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchUploader:"), std::string::npos)
        << result.err;
  }
  // The counterpart: without either constructor the probe ends normally, so the signals above come
  // from the constructors.
  EXPECT_EQ(RunChild(kProbe, {"fatal", "nothing"}).out, "made\n");
}

// The whole road: the default address, the real queue server started through its launch
// script from the build's folder, the files uploaded and the job listed by the server.
TEST(UploaderEndToEnd, SendsAJobToTheRealQueueServerStartedThroughItsScript) {
  const std::string bin = RDG_BIN_DIR;
  if (::access((bin + "/VELQelServer.exe").c_str(), X_OK) != 0 || ::access((bin + "/VELQelServer.bat").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "the queue server is not built";
  }
  if (!ProcessesNamed("VELQelServer.exe").empty()) GTEST_SKIP() << "a queue server already runs on this machine";
  {
    // A server under another program name could still hold the port. Any HTTP answer counts,
    // whatever its status, and the connection attempt is limited to one second.
    httplib::Client probe("127.0.0.1", 10001);
    probe.set_connection_timeout(1);
    if (probe.Get("/jobs")) GTEST_SKIP() << "port 10001 is in use";
  }

  rdgtest::ScratchDir dir;
  ::mkdir(dir.Join("tmp").c_str(), 0755);
  ::mkdir(dir.Join("settings").c_str(), 0755);
  std::string binary(200000, '\0');
  // The fixed seed gives the same bytes on each run. Random bytes hardly compress and include
  // nulls, while the repeated letter in the other file compresses very well.
  std::mt19937 random(7);
  for (char& c : binary) c = static_cast<char>(random());
  const std::map<std::string, std::string> files = {
      {"scène.bin", binary},
      {"notes.txt", std::string(5000, 'n') + "\nend\n"},
  };
  std::string job;
  // The paths are joined with commas into one argument, which the probe turns into one job with
  // two files.
  for (const auto& file : files) job += (job.empty() ? "" : ",") + dir.Write(file.first, file.second);

  // The probe writes its lines to this file, which is read further down once the servers to be
  // stopped are known.
  const std::string log = dir.Join("probe.log");
  RunChild(kProbe, {"-out", log, "default", job},
           {{"VELCommandPath", bin},
            {"WEX_TSR_IN", std::string("1")},
            {"WEX_TSR_TMP", dir.Join("tmp")},
            {"VELSettingsPath", dir.Join("settings")},
            {"VELRdgDebug", std::nullopt},
            {"VELRdgShowLog", std::nullopt},
            {"ReplayPurify", std::nullopt},
            {"ReplayPurcov", std::nullopt}});
  std::map<int, std::string> servers;
  for (const auto& process : ProcessesNamed("VELQelServer.exe")) {
    // The server's cache and output folders lie inside the scratch folder, so its command line
    // tells it from any other.
    if (process.second.find(dir.path()) != std::string::npos) servers.insert(process);
  }
  // The destructor also runs when an ASSERT leaves the test early, which is why it stands before
  // the first one. Being declared after dir, it stops the server before the scratch folder is
  // removed.
  struct StopAtEnd {
    std::map<int, std::string> servers;
    ~StopAtEnd() {
      for (const auto& server : servers) Stop(server.first);
    }
  } stopAtEnd{servers};
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_NE(servers.begin()->second.find("-cache " + dir.Join("tmp/Cache") + " -out " + dir.Join("tmp/Images")),
            std::string::npos)
      << servers.begin()->second;
  const std::string output = ReadFile(log);
  ASSERT_NE(output.find("result=0 "), std::string::npos) << output;

  httplib::Client client("127.0.0.1", 10001);
  const auto listing = client.Get("/jobs");
  ASSERT_TRUE(listing) << output;
  ASSERT_EQ(listing->status, 200);
  const json jobs = json::parse(listing->body)["jobs"];
  ASSERT_EQ(jobs.size(), 1u) << listing->body;
  EXPECT_EQ(jobs[0]["alias"], "job1");
  ASSERT_EQ(jobs[0]["files"].size(), files.size()) << listing->body;
  std::map<std::string, std::string> served;
  for (const auto& link : jobs[0]["files"]) {
    const std::string text = link.get<std::string>();
    // Only the path is taken from the link, so the download goes to the local client whatever host
    // the server wrote into it.
    const size_t path = text.find("/files/");
    ASSERT_NE(path, std::string::npos) << text;
    const auto file = client.Get(text.substr(path));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->status, 200) << text;
    // The last part of the link is percent-decoded, with plus signs left as they are, so that
    // "scène.bin" can be compared with the name it was sent under.
    served[httplib::detail::decode_url(text.substr(text.rfind('/') + 1), false)] = file->body;
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200,000 random bytes.
  EXPECT_TRUE(served == files) << "the server does not hold the files as they were";
}

}  // namespace
