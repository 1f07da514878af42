// The working directory and its files: unique names from the clock or the test-mode counter,
// directory creation, and discarding with the test-mode backup names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "RecordingTestSupport.h"
#include "VELRdgBatchWorkingFiles.h"
#include "rdgtest/ScratchDir.h"

namespace {

using recordingtest::Mode;
using recordingtest::ProbeRun;
using recordingtest::RunProbe;
using recordingtest::TestName;

namespace client = lre::utilities::client;

TEST(WorkingFileStamp, HasTwentyThreeCharactersInLocalTime) {
  const char* saved = std::getenv("TZ");
  const std::string savedValue = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(client::MakeStamp(0, 0), "1970_01_01-00-00-00-000");
  EXPECT_EQ(client::MakeStamp(1709647629, 42), "2024_03_05-14-07-09-042");
  EXPECT_EQ(client::MakeStamp(1709647629, 999).size(), 23u);
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  EXPECT_EQ(client::MakeStamp(0, 7), "1970_01_01-01-00-00-007");
  if (saved) {
    ::setenv("TZ", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(WorkingFileSystem, ExistenceDirectoriesAndRenames) {
  rdgtest::ScratchDir scratch;
  const std::string deep = scratch.Join("a/b/c/file.lmnx");
  EXPECT_FALSE(client::FileExists(deep.c_str()));
  client::CreateParentDirectories(deep.c_str());
  EXPECT_TRUE(std::filesystem::is_directory(scratch.Join("a/b/c")));
  client::CreateParentDirectories(deep.c_str());  // an existing directory is no error
  EXPECT_TRUE(client::FileExists(scratch.Join("a/b").c_str()));

  // A link whose target is missing still holds its name.
  std::filesystem::create_symlink(scratch.Join("nowhere"), scratch.Join("link"));
  EXPECT_TRUE(client::FileExists(scratch.Join("link").c_str()));
  // A query that fails (a file taken as a folder) counts as absent.
  scratch.Write("plain", "x");
  EXPECT_FALSE(client::FileExists(scratch.Join("plain/child").c_str()));

  client::RenameFile(scratch.Write("from", "content").c_str(), scratch.Join("to").c_str());
  EXPECT_FALSE(client::FileExists(scratch.Join("from").c_str()));
  EXPECT_EQ(rdgtest::ReadFile(scratch.Join("to")), "content");
}

TEST(WorkingFileNames, TestModeCountsFromResetAndSkipsNamesOnDisk) {
  ProbeRun run;
  RunProbe(run, Mode::Test,
           {"new:a", "start:a", "thumb:a", "paths:a", "reset", "reset", "unique:json", "unique:-", "reset",
            "touch:" + TestName(0, "lmnx"), "touch:" + TestName(1, "lmnx"), "unique:lmnx"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Value("paths a"),
            "[W/" + TestName(0, "lmnx") + "] [W/" + TestName(1, "json") + "] [W/" + TestName(2, "jpg") + "]");
  EXPECT_EQ(run.Only({"> unique"}),
            (std::vector<std::string>{"> unique = W/" + TestName(0, "json"), "> unique = W/" + TestName(1, ""),
                                      "> unique = W/" + TestName(2, "lmnx")}));
}

TEST(WorkingFileNames, NormalModeStampsComeFromTheClock) {
  ProbeRun run;
  std::vector<std::string> steps;
  for (int i = 0; i < 5; ++i) {
    steps.push_back("unique:lmnx");
    steps.push_back("unique:json");
  }
  const std::time_t before = std::time(nullptr);
  RunProbe(run, Mode::Normal, steps);
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  const auto lines = run.Only({"> unique"});
  ASSERT_EQ(lines.size(), 10u);
  const std::regex name(R"(> unique = W/(\d{4}_\d\d_\d\d-\d\d-\d\d-\d\d-\d{3})\.(lmnx|json))");
  bool shared = false;
  for (size_t i = 0; i < lines.size(); i += 2) {
    std::smatch first;
    std::smatch second;
    ASSERT_TRUE(std::regex_match(lines[i], first, name)) << lines[i];
    ASSERT_TRUE(std::regex_match(lines[i + 1], second, name)) << lines[i + 1];
    EXPECT_LE(first[1].str(), second[1].str());
    shared = shared || first[1] == second[1];
    // In UTC the stamp is the clock's date and time.
    std::tm utc{};
    std::time_t seconds = before;
    ::gmtime_r(&seconds, &utc);
    char low[32];
    std::strftime(low, sizeof low, "%Y_%m_%d-%H-%M-%S", &utc);
    seconds = after;
    ::gmtime_r(&seconds, &utc);
    char high[32];
    std::strftime(high, sizeof high, "%Y_%m_%d-%H-%M-%S-999", &utc);
    EXPECT_GE(first[1].str(), std::string(low));
    EXPECT_LE(first[1].str(), std::string(high));
  }
  // Paths asked for within one millisecond with different extensions share their stamp.
  EXPECT_TRUE(shared) << run.Report();
}

TEST(WorkingFileNames, NormalModeSkipsAStampThatIsTaken) {
  ProbeRun run;
  // Started within a few milliseconds: each batch file is on disk before the next name is
  // asked for, so a stamp that is taken is skipped.
  RunProbe(run, Mode::Normal, {"new:a", "start:a", "new:b", "start:b", "new:c", "start:c", "paths:a", "paths:b",
                               "paths:c"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  // The batch files exist from Start on, so no two recordings share one.
  const std::string a = run.Value("paths a").substr(0, run.Value("paths a").find(']'));
  const std::string b = run.Value("paths b").substr(0, run.Value("paths b").find(']'));
  const std::string c = run.Value("paths c").substr(0, run.Value("paths c").find(']'));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(WorkingFileDiscard, TestModeMovesToTheFirstFreeBackupName) {
  ProbeRun run;
  RunProbe(run, Mode::Test,
           {"touch:a.lmnx", "touch:a.lmnx.bak", "touch:a.lmnx1.bak", "discard:a.lmnx", "discard:missing.json"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Entries(), (std::vector<std::string>{"a.lmnx.bak", "a.lmnx1.bak", "a.lmnx2.bak"}));
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{"info : Deleting W/a.lmnx", "info : Deleting W/missing.json",
                                                   "error: Operation not permitted"}));
}

TEST(WorkingFileDiscard, NormalModeRemovesFilesAndFolders) {
  ProbeRun run;
  RunProbe(run, Mode::Normal,
           {"touch:a.lmnx", "mkdir:d.json/inner", "touch:d.json/inner/x", "discard:a.lmnx", "discard:d.json",
            "discard:missing.jpg"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_TRUE(run.Entries().empty());
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{"info : Deleting W/a.lmnx", "info : Deleting W/d.json",
                                                   "info : Deleting W/missing.jpg"}));
}

TEST(WorkingDirectory, UnderTheHostsTemporaryDirectoryWithoutVELTemp) {
  rdgtest::ScratchDir temporary;
  ProbeRun run;
  RunProbe(run, Mode::Test, {"unique:lmnx"}, {{"VELTemp", std::nullopt}, {"TMPDIR", temporary.path()}});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Value("unique"), temporary.path() + "/BatchRendering/" + TestName(0, "lmnx"));
  EXPECT_TRUE(std::filesystem::is_directory(temporary.path() + "/BatchRendering"));
}

// A working directory that cannot be made: each name is logged and returned all the same, and
// the renderer then refuses the batch file.
TEST(WorkingDirectory, ThatCannotBeMadeFailsTheStartWithoutACrash) {
  rdgtest::ScratchDir scratch;
  const std::string blocker = scratch.Write("not-a-folder", "x");
  ProbeRun run;
  RunProbe(run, Mode::Normal, {"new:a", "start:a", "isnull:a", "stop:a", "drop:a"}, {{"VELTemp", blocker}});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  // The system's text once per name; the files that could not exist go without an error.
  const auto errors = run.Only({"error: "});
  ASSERT_EQ(errors.size(), 4u) << run.Report();
  EXPECT_EQ(errors[0], "error: Not a directory");
  EXPECT_EQ(errors[1], errors[0]);
  EXPECT_EQ(errors[2].compare(0, 33, "error: Failed to create recorder:"), 0) << errors[2];
  EXPECT_EQ(errors[3], "error: Recorder was not started");
  EXPECT_EQ(run.Count("info : Deleting "), 2u);
  EXPECT_EQ(run.Value("start a"), "E_FAIL");
  EXPECT_EQ(run.Value("isnull a"), "false");
  EXPECT_EQ(rdgtest::ReadFile(blocker), "x");
}

}  // namespace
