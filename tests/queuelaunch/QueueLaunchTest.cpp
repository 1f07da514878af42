// Starting the local queue server through its launch script and the queue monitor, with
// programs of the test's own on the command path. Each case runs in a child process because
// the command path and test mode are read when the library loads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/ScratchDir.h"

namespace {

using rdgtest::EnvChange;
using rdgtest::ReadFile;
using rdgtest::RunChild;

const std::string kProbe = std::string(RDG_BIN_DIR) + "/rdg-queuelaunch-probe";
const std::string kFail = "-2147467259";  // E_FAIL, as the probe prints it

class QueueLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir_.Join("bin").c_str(), 0755);
    ::mkdir(dir_.Join("empty").c_str(), 0755);
    // A real executable called VELQelServer.exe, so that the process list shows that name.
    dir_.Write("bin/VELQelServer.exe", ReadFile("/bin/sleep"));
    ::chmod(dir_.Join("bin/VELQelServer.exe").c_str(), 0755);
  }

  void TearDown() override {
    const std::string pid = ReadFile(dir_.Join("bin/server.pid"));
    if (!pid.empty()) {
      ::kill(std::atoi(pid.c_str()), SIGKILL);
    }
  }

  // The launch script records its arguments, says on standard output that it runs, and starts
  // the server unless told not to.
  void WriteScript(bool startsServer) {
    std::string body =
        "#!/bin/sh\n"
        "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
        "printf '[%s]' \"$@\" > \"$here/args.txt\"\n"
        "echo script-output\n";
    if (startsServer) body += "echo $$ > \"$here/server.pid\"\nexec \"$here/VELQelServer.exe\" 30 >/dev/null 2>&1\n";
    dir_.Write("bin/VELQelServer.bat", body);
    ::chmod(dir_.Join("bin/VELQelServer.bat").c_str(), 0755);
  }

  rdgtest::ChildResult Run(const char* command, std::vector<EnvChange> env) {
    std::vector<EnvChange> base = {{"VELCommandPath", dir_.Join("empty") + ":" + dir_.Join("bin")},
                                   {"XDG_STATE_HOME", dir_.path()},
                                   {"WEX_TSR_IN", std::nullopt},
                                   {"WEX_TSR_TMP", std::nullopt},
                                   {"VELRdgDebug", std::nullopt},
                                   {"VELRdgShowLog", std::nullopt}};
    base.insert(base.end(), env.begin(), env.end());
    return RunChild(kProbe, {command}, base);
  }

  std::string Args() { return ReadFile(dir_.Join("bin/args.txt")); }
  // Where a shown program's output goes when the probe's output is no terminal.
  std::string ServerLog() { return dir_.Join("RenderingBatch/VELQelServer.exe.log"); }

  rdgtest::ScratchDir dir_;
};

TEST_F(QueueLaunch, StartsTheServerWithTheArgumentsAndWindowOfEachMode) {
  struct Case {
    const char* name;
    std::vector<EnvChange> env;
    std::string args;
    bool shown;
  } cases[] = {
      {"plain", {}, "[]", false},
      {"debug", {{"VELRdgDebug", std::string("0")}}, "[-v]", false},
      {"showLog", {{"VELRdgShowLog", std::string("")}}, "[]", true},
      {"testMode", {{"WEX_TSR_IN", std::string("1")}, {"WEX_TSR_TMP", std::string("/tmp/t s")}},
       "[-cache][/tmp/t s/Cache][-out][/tmp/t s/Images]", true},
      {"testModeAndDebug",
       {{"WEX_TSR_IN", std::string("1")}, {"WEX_TSR_TMP", std::string("/tmp/t")}, {"VELRdgDebug", std::string("2")}},
       "[-v][-cache][/tmp/t/Cache][-out][/tmp/t/Images]", true},
  };
  WriteScript(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Run("server", c.env);
    EXPECT_NE(result.out.find("result=0 "), std::string::npos) << result.out;
    EXPECT_EQ(Args(), c.args);
    // Shown, the script writes into the log file, never into the probe's pipe.
    EXPECT_EQ(result.out.find("script-output"), std::string::npos) << result.out;
    EXPECT_EQ(ReadFile(ServerLog()).find("script-output") != std::string::npos, c.shown);
    const bool infoShown = c.env.size() > 1 || (!c.env.empty() && c.env[0].first == "WEX_TSR_IN");
    if (c.shown && infoShown) {
      EXPECT_NE(result.out.find("info : The output of VELQelServer.exe goes to " + ServerLog()), std::string::npos)
          << result.out;
    }
    TearDown();
    ::unlink(ServerLog().c_str());
    ::unlink(dir_.Join("bin/server.pid").c_str());
    ::unlink(dir_.Join("bin/args.txt").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the killed server leaves the list
  }
}

TEST_F(QueueLaunch, ARunningServerIsNotStartedAgain) {
  WriteScript(true);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string exe = dir_.Join("bin/VELQelServer.exe");
    ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto result = Run("server", {});
  // A server that answers on the queue's port: nothing to say.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(10001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         ::listen(listener, 4) == 0;
  const auto answered = Run("server", {});
  ::close(listener);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(result.out.find("result=1 "), std::string::npos) << result.out;
  EXPECT_EQ(Args(), "");  // the script never ran
  // The one that runs does not answer on the queue's port: the warning names it and the port.
  EXPECT_NE(result.out.find("warn : No local queue server was started: VELQelServer.exe runs on this machine "
                            "(process " + std::to_string(pid) + "), but nothing answers at localhost:10001 ("),
            std::string::npos)
      << result.out;
  ASSERT_TRUE(listening) << "port 10001 is taken on this machine";
  EXPECT_NE(answered.out.find("result=1 "), std::string::npos) << answered.out;
  EXPECT_EQ(answered.out.find("warn"), std::string::npos) << answered.out;
}

TEST_F(QueueLaunch, NothingIsStartedWithoutCommandPathOrScript) {
  WriteScript(true);
  for (const auto& path : std::vector<std::optional<std::string>>{std::nullopt, dir_.Join("empty"), std::string("")}) {
    SCOPED_TRACE(path ? *path : "(unset)");
    const auto result = Run("server", {{"VELCommandPath", path}});
    EXPECT_NE(result.out.find("result=" + kFail + " seconds=0.0"), std::string::npos) << result.out;
    EXPECT_EQ(Args(), "");
    // The warning says why and what to do.
    const std::string why = path ? "no VELQelServer.bat in the folders of VELCommandPath (" + *path + ")"
                                 : std::string("VELCommandPath is not set; set it to the folder of VELQelServer.bat");
    EXPECT_NE(result.out.find("warn : The local queue server was not started: " + why), std::string::npos)
        << result.out;
  }
}

TEST_F(QueueLaunch, AServerThatNeverAppearsFailsAfterElevenChecks) {
  WriteScript(false);
  const auto result = Run("server", {});
  ASSERT_NE(result.out.find("result=" + kFail), std::string::npos) << result.out;
  const double seconds = std::atof(result.out.substr(result.out.find("seconds=") + 8).c_str());
  EXPECT_GE(seconds, 4.9);  // ten pauses of 500 ms
  EXPECT_LT(seconds, 8.0);
  EXPECT_EQ(Args(), "[]");
  EXPECT_NE(result.out.find("warn : The local queue server did not start: " + dir_.Join("bin/VELQelServer.bat") +
                            " was run but no VELQelServer.exe appeared within 5 seconds"),
            std::string::npos)
      << result.out;
}

// The monitor is started without arguments and learns its queue from VELQelMonitorQueue.
TEST_F(QueueLaunch, TheMonitorIsStartedOutsideTestModeOnlyAndToldTheQueueInItsEnvironment) {
  dir_.Write("bin/VELQelMonitor.exe",
             "#!/bin/sh\nprintf '%s [%s]' \"$#\" \"$VELQelMonitorQueue\" > \"$(dirname \"$0\")/monitor-ran\"\n");
  ::chmod(dir_.Join("bin/VELQelMonitor.exe").c_str(), 0755);
  const std::string marker = dir_.Join("bin/monitor-ran");
  const std::string path = dir_.Join("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");

  Run("monitor", {{"PATH", path}, {"WEX_TSR_IN", std::string("1")}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  const struct Case {
    std::vector<std::string> queue;
    const char* told;
  } cases[] = {
      {{}, "0 [localhost:10001]"},
      {{"queue.example.org", "8080"}, "0 [queue.example.org:8080]"},
      {{"::1", "4711"}, "0 [[::1]:4711]"},
      {{"10.1.2.3", "10001"}, "0 [10.1.2.3:10001]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.told);
    std::vector<std::string> args = {"monitor"};
    args.insert(args.end(), c.queue.begin(), c.queue.end());
    // The caller's own value never reaches the monitor in place of the uploader's queue.
    rdgtest::RunChild(kProbe, args,
                      {{"PATH", path}, {"WEX_TSR_IN", std::nullopt}, {"VELQelMonitorQueue", std::string("other:1")},
                       {"XDG_STATE_HOME", dir_.path()}});
    std::string told;
    for (int i = 0; i < 300 && told.empty(); ++i) {
      told = ReadFile(marker);
      if (told.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(told, c.told);
    ::unlink(marker.c_str());
  }
}

// Runs the probe with its standard output and error on a new terminal, with the environment
// changes, and returns what reaches the terminal within `seconds` (also after the probe ended).
std::string RunOnTerminal(const std::vector<std::string>& args, const std::vector<EnvChange>& env, double seconds) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    return "(no terminal: " + std::string(std::strerror(errno)) + ")";
  }
  const std::string slave = ::ptsname(master);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const int terminal = ::open(slave.c_str(), O_RDWR);
    if (terminal < 0) ::_exit(126);
    ::dup2(terminal, 1);
    ::dup2(terminal, 2);
    ::close(terminal);
    for (const EnvChange& change : env) {
      if (change.second) {
        ::setenv(change.first.c_str(), change.second->c_str(), 1);
      } else {
        ::unsetenv(change.first.c_str());
      }
    }
    std::vector<char*> argv = {const_cast<char*>(kProbe.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(kProbe.c_str(), argv.data());
    ::_exit(127);
  }
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool reaped = false;
  while (std::chrono::steady_clock::now() < end) {
    if (!reaped && ::waitpid(child, nullptr, WNOHANG) == child) reaped = true;
    pollfd wait{master, POLLIN, 0};
    if (::poll(&wait, 1, 20) > 0 && (wait.revents & POLLIN)) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<size_t>(n));
    }
  }
  if (!reaped) ::waitpid(child, nullptr, 0);
  ::close(master);
  return seen;
}

// A host on a terminal: the programs it starts write into their log files, never onto its
// terminal, neither while it runs nor after it ended; the terminal sees the line that says where
// the output goes.
TEST_F(QueueLaunch, StartedProgramsNeverWriteToTheHostsTerminal) {
  // Each program writes a line at once and another one after the probe has ended.
  const std::string chatter = "#!/bin/sh\necho started-output\nsleep 0.4\necho later-output\n";
  dir_.Write("bin/VELQelMonitor.exe", chatter);
  ::chmod(dir_.Join("bin/VELQelMonitor.exe").c_str(), 0755);
  WriteScript(true);
  const std::string path = dir_.Join("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  const std::vector<EnvChange> env = {{"VELCommandPath", dir_.Join("bin")},
                                      {"XDG_STATE_HOME", dir_.path()},
                                      {"PATH", path},
                                      {"WEX_TSR_IN", std::nullopt},
                                      {"VELRdgDebug", std::string("1")},
                                      {"VELRdgShowLog", std::string("")}};
  const struct {
    std::vector<std::string> args;
    const char* program;
    const char* output;
  } cases[] = {
      {{"monitor"}, "VELQelMonitor.exe", "later-output"},
      {{"server"}, "VELQelServer.exe", "script-output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string log = dir_.Join(std::string("RenderingBatch/") + c.program + ".log");
    const std::string terminal = RunOnTerminal(c.args, env, 1.0);
    EXPECT_EQ(terminal.find("-output"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("The output of " + std::string(c.program) + " goes to " + log), std::string::npos)
        << terminal;
    std::string logged;
    for (int i = 0; i < 100 && logged.find(c.output) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      logged = ReadFile(log);
    }
    EXPECT_NE(logged.find(c.output), std::string::npos) << logged;
    TearDown();
    ::unlink(dir_.Join("bin/server.pid").c_str());
  }
}

TEST(GetProcessName, NamesAProcessItCannotReadUnknown) {
  const auto result = RunChild(kProbe, {"name", "0"});
  EXPECT_EQ(result.out, "<unknown>\n");
  const auto self = RunChild(kProbe, {"name", std::to_string(::getpid())});
  EXPECT_EQ(self.out, "queuelaunch_tests\n");
}

}  // namespace
