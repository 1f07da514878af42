// Process listing, executable names and detached launch, with real processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "System/VELProcess.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/ScratchDir.h"

namespace {

using vel::sys::WindowMode;

// Polls for at most about five seconds. It shows only that the file exists, not that its writer
// has finished.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The execute bit matters because the script is launched directly and the kernel picks the shell
// from its first line.
std::string Script(const rdgtest::ScratchDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ListProcesses, IncludesThisProcessAndStopsAtTheLimit) {
  std::vector<uint32_t> ids;
  ASSERT_TRUE(vel::sys::ListProcesses(ids, 1024));
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<uint32_t>(::getpid())), ids.end());
  // Reuses the filled vector, so entries left over from the first call would count against the
  // limit too.
  ASSERT_TRUE(vel::sys::ListProcesses(ids, 2));
  EXPECT_LE(ids.size(), 2u);
}

TEST(GetProcessExecutableName, IsTheBaseNameOfTheExecutableNotTheCutCommandName) {
  std::string name;
  ASSERT_TRUE(vel::sys::GetProcessExecutableName(static_cast<uint32_t>(::getpid()), name));
  // The expected name is that of this test binary, so renaming the build target breaks the check.
  EXPECT_EQ(name, "system_tests");
  // A name longer than the kernel's 15-character command name.
  rdgtest::ScratchDir dir;
  // The name has 24 characters; the kernel's command name would keep only "VELQelServerLon". The
  // copy of sleep gives a real executable that stays alive long enough to be looked up.
  const std::string copy = dir.Join("VELQelServerLongName.exe");
  dir.Write("VELQelServerLongName.exe", rdgtest::ReadFile("/bin/sleep"));
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  const pid_t pid = ::fork();
  // A failed exec must leave through _exit, or the child would go on running the tests as a second
  // copy of this process.
  if (pid == 0) {
    ::execl(copy.c_str(), copy.c_str(), "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string child;
  // Until the exec has happened the child still runs the test binary and reports its name, so the
  // lookup is repeated for about a second.
  for (int i = 0; i < 200 && child != "VELQelServerLongName.exe"; ++i) {
    vel::sys::GetProcessExecutableName(static_cast<uint32_t>(pid), child);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(child, "VELQelServerLongName.exe");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Valid only after waitpid: a killed but unreaped process would still hold its pid.
  EXPECT_FALSE(vel::sys::GetProcessExecutableName(static_cast<uint32_t>(pid), child));  // gone
}

TEST(LaunchDetached, PassesEveryArgumentUnchangedAndLeavesNoChild) {
  rdgtest::ScratchDir dir;
  const std::string out = dir.Join("args.txt");
  // Brackets and one line for each argument make a split, joined or altered argument visible in
  // the output.
  const std::string script = Script(dir, "echo-args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" + out + "\"\n");
  // Values a shell would interpret stay plain arguments.
  const std::vector<std::string> args = {"-v", "-cache", "/tmp/a b/Cache", "$(touch " + dir.Join("pwned") + ")", "; rm -rf x"};
  ASSERT_EQ(vel::sys::LaunchDetached(script, args, WindowMode::kHidden), 0);
  ASSERT_TRUE(WaitForFile(out));
  // The shell creates the file when it opens the redirection, before the loop writes, so existence
  // alone is too early to compare the text.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rdgtest::ReadFile(out),
            "[-v]\n[-cache]\n[/tmp/a b/Cache]\n[$(touch " + dir.Join("pwned") + ")]\n[; rm -rf x]\n");
  // The file would exist if a shell had expanded the argument holding the touch command.
  EXPECT_NE(::access(dir.Join("pwned").c_str(), F_OK), 0);
  // Cleared so that an ECHILD left by an earlier call cannot satisfy the check below. waitpid(-1)
  // covers every child of this process, so a child left unreaped by an earlier test would fail it
  // as well.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing of ours to reap
  EXPECT_EQ(errno, ECHILD);
}

// The start error must come back to the caller as an errno value, although the program is
// detached. The cases are a missing path, a bare name not on PATH, a file without the execute bit
// and an empty name.
TEST(LaunchDetached, ReportsAProgramThatCannotBeStarted) {
  rdgtest::ScratchDir dir;
  EXPECT_EQ(vel::sys::LaunchDetached(dir.Join("missing"), {}, WindowMode::kHidden), ENOENT);
  EXPECT_EQ(vel::sys::LaunchDetached("rdg-no-such-program-anywhere", {}, WindowMode::kHidden), ENOENT);
  const std::string notExecutable = dir.Write("plain.txt", "text");
  EXPECT_EQ(vel::sys::LaunchDetached(notExecutable, {}, WindowMode::kHidden), EACCES);
  EXPECT_EQ(vel::sys::LaunchDetached("", {}, WindowMode::kHidden), EINVAL);
}

TEST(LaunchDetached, AddsEnvironmentEntriesForTheProgramOnly) {
  rdgtest::ScratchDir dir;
  const std::string out = dir.Join("env.txt");
  // ${NAME-unset} prints "unset" only when the variable is absent, so a dropped variable differs
  // from an empty one.
  const std::string script = Script(dir, "env.sh",
                                    "printf '[%s][%s][%s]\\n' \"$RDG_ADDED\" \"${RDG_REPLACED-unset}\" "
                                    "\"${RDG_KEPT-unset}\" > \"" + out + "\"\n");
  ::setenv("RDG_REPLACED", "caller", 1);
  ::setenv("RDG_KEPT", "caller", 1);
  // A value may hold '=' and spaces; an added name replaces the caller's value, once.
  EXPECT_EQ(vel::sys::LaunchDetached(script, {}, WindowMode::kHidden, "", nullptr,
                                     {"RDG_ADDED=a=b c", "RDG_REPLACED=child"}),
            0);
  ASSERT_TRUE(WaitForFile(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first entry is split at its first '=' only, leaving "a=b c" as the value.
  EXPECT_EQ(rdgtest::ReadFile(out), "[a=b c][child][caller]\n");
  const char* replaced = std::getenv("RDG_REPLACED");
  EXPECT_STREQ(replaced, "caller");  // the caller's own environment is untouched
  // An entry needs a '=' with a name before it; otherwise the launch is refused.
  for (const char* bad : {"NOVALUE", "=value"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(vel::sys::LaunchDetached(script, {}, WindowMode::kHidden, "", nullptr, {bad}), EINVAL);
  }
  ::unsetenv("RDG_REPLACED");
  ::unsetenv("RDG_KEPT");
}

TEST(LaunchDetached, FindsABareNameOnPath) {
  rdgtest::ScratchDir dir;
  const std::string marker = dir.Join("ran");
  // The script is found only through PATH, as the launch below passes its name without a folder.
  Script(dir, "rdg-bare-tool", "touch \"" + marker + "\"\n");
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
  // PATH is restored right after this call and before the marker is awaited, so the lookup has to
  // rely on the value in force during the call.
  EXPECT_EQ(vel::sys::LaunchDetached("rdg-bare-tool", {}, WindowMode::kHidden), 0);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(WaitForFile(marker));
}

// Waits until the file holds every one of `texts`, for at most five seconds; returns its text.
std::string WaitForText(const std::string& path, const std::vector<std::string>& texts) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = ::access(path.c_str(), F_OK) == 0 ? rdgtest::ReadFile(path) : std::string();
    // Waits for all texts together, because the program writes its lines separately and a read may
    // fall between them. When time runs out, the text read last is returned for the caller's check
    // to report.
    if (std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return text.find(t) != std::string::npos; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

TEST(LaunchDetached, ShownNeverWritesIntoTheCallersPipesAndHiddenDropsEverything) {
  rdgtest::ScratchDir dir;
  // The program goes on running: a caller whose output is a pipe must still finish at once.
  const std::string script = Script(dir, "talk.sh", "echo to-out; echo to-err >&2; sleep 5\n");
  const std::string probe = std::string(RDG_BIN_DIR) + "/rdg-system-probe";
  const std::string log = dir.Join("program.log");
  // The probe prints "log=1" only if the launch used the log. Of the three cases only the shown
  // one with a log does; the hidden one is given the same path and must ignore it.
  struct Case {
    const char* mode;
    std::optional<std::string> log;
    const char* out;
  } cases[] = {{"shown", log, "launch=0\nlog=1\n"}, {"shown", std::nullopt, "launch=0\n"}, {"hidden", log, "launch=0\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.log ? " with a log" : ""));
    // The capture ends when every writer of the pipes is gone: a program holding them would
    // show its lines here.
    const auto child = rdgtest::RunChild(probe, {"launch", c.mode, script}, {{"RDG_PROBE_LOG", c.log}});
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.err, "");
  }
  // Read after all three cases, so output of the hidden run would appear here as extra lines.
  const std::string text = WaitForText(log, {"to-out", "to-err"});
  EXPECT_EQ(text, "to-out\nto-err\n");  // from the shown run only
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must allow only the owner to read and write
  // the log.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A blocked signal and an ignored one both survive exec, so a launch that did not reset them would
// pass on the probe's SIGTERM block and ignored SIGUSR1. cat then prints its own status, as
// /proc/self is the process that reads it.
TEST(LaunchDetached, TheProgramStartsWithNoSignalBlockedOrIgnored) {
  rdgtest::ScratchDir dir;
  const std::string log = dir.Join("status.log");
  const std::string probe = std::string(RDG_BIN_DIR) + "/rdg-system-probe";
  const auto child = rdgtest::RunChild(probe, {"launch", "shown", "/bin/cat", "/proc/self/status"},
                                       {{"RDG_PROBE_LOG", log}, {"RDG_PROBE_BLOCK", std::string("1")}});
  ASSERT_EQ(child.out, "launch=0\nlog=1\n");
  const std::string status = WaitForText(log, {"SigBlk:", "SigIgn:"});
  // Each mask is hexadecimal with signal n at bit n-1. An inherited block of SIGTERM, signal 15,
  // would show as 0000000000004000.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
}

}  // namespace
