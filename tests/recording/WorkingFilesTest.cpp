// The working directory and its files: unique names from the clock or the test-mode counter,
// directory creation, and discarding with the test-mode backup names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "RecordingTestSupport.h"
#include "VELRdgBatchWorkingFiles.h"
#include "lmnx/BatchReader.h"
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
  // Extensions of their own for each pair: a name reserved by an earlier pair would make the
  // next one wait for the following millisecond.
  for (int i = 0; i < 5; ++i) {
    steps.push_back("unique:lmnx" + std::to_string(i));
    steps.push_back("unique:json" + std::to_string(i));
  }
  const std::time_t before = std::time(nullptr);
  RunProbe(run, Mode::Normal, steps);
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  const auto lines = run.Only({"> unique"});
  ASSERT_EQ(lines.size(), 10u);
  const std::regex name(R"(> unique = W/(\d{4}_\d\d_\d\d-\d\d-\d\d-\d\d-\d{3})\.(lmnx|json)\d)");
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
  const struct {
    std::vector<std::string> backups;  // on disk before the discard
    std::string taken;                 // the backup name the discard takes
  } cases[] = {
      {{}, "a.lmnx.bak"},
      {{"a.lmnx.bak"}, "a.lmnx1.bak"},
      {{"a.lmnx.bak", "a.lmnx1.bak"}, "a.lmnx2.bak"},
      {{"a.lmnx.bak", "a.lmnx2.bak"}, "a.lmnx1.bak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken + " after " + std::to_string(c.backups.size()) + " backups");
    std::vector<std::string> steps = {"touch:a.lmnx"};
    for (const std::string& backup : c.backups) steps.push_back("touch:" + backup);
    steps.insert(steps.end(), {"discard:a.lmnx", "discard:missing.json"});
    ProbeRun run;
    RunProbe(run, Mode::Test, steps);
    ASSERT_EQ(run.result.exitCode, 0) << run.Report();
    std::vector<std::string> expected = c.backups;
    expected.push_back(c.taken);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run.Entries(), expected);
    EXPECT_EQ(run.Lines(), (std::vector<std::string>{"info : Deleting W/a.lmnx", "info : Deleting W/missing.json",
                                                     "error: Operation not permitted"}));
  }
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

// A working directory that cannot be made fails the Start before any file is named.
TEST(WorkingDirectory, ThatCannotBeMadeFailsTheStartWithoutACrash) {
  rdgtest::ScratchDir scratch;
  const std::string blocker = scratch.Write("not-a-folder", "x");
  ProbeRun run;
  RunProbe(run, Mode::Normal, {"new:a", "start:a", "isnull:a", "paths:a", "stop:a", "drop:a"}, {{"VELTemp", blocker}});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Only({"error: "}), (std::vector<std::string>{"error: Not a directory",
                                                             "error: Recording file name is empty",
                                                             "error: Recorder was not started"}));
  EXPECT_EQ(run.Count("info : Deleting "), 0u);
  EXPECT_EQ(run.Value("start a"), "E_FAIL");
  EXPECT_EQ(run.Value("isnull a"), "true");
  EXPECT_EQ(run.Paths("a"), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(rdgtest::ReadFile(blocker), "x");
}

// The base directory is shared by every user; the working directory in it is the user's own:
// made with the owner's rights only, and an existing entry of that name that is no real
// directory of this user is never written into.
TEST(WorkingDirectory, IsPrivateAndAnEntryInItsPlaceFailsTheStart) {
  {
    ProbeRun run;
    RunProbe(run, Mode::Normal, {"new:a", "start:a", "stop:a"});
    ASSERT_EQ(run.result.exitCode, 0) << run.Report();
    EXPECT_EQ(std::filesystem::status(run.Work()).permissions(), std::filesystem::perms::owner_all);
    for (const std::string& name : run.Entries()) {
      EXPECT_EQ(std::filesystem::status(run.Work(name)).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << name;
    }
  }
  const struct {
    const char* what;
    void (*plant)(const std::string& work, const std::string& elsewhere);
  } cases[] = {
      {"a link to a folder", [](const std::string& work, const std::string& elsewhere) {
         std::filesystem::create_directory_symlink(elsewhere, work);
       }},
      {"a dangling link", [](const std::string& work, const std::string& elsewhere) {
         std::filesystem::create_symlink(elsewhere + "/missing", work);
       }},
      {"a file", [](const std::string& work, const std::string&) { std::ofstream(work) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rdgtest::ScratchDir elsewhere;
    ProbeRun run;
    c.plant(run.Work(), elsewhere.path());
    RunProbe(run, Mode::Normal, {"new:a", "start:a", "stop:a", "drop:a"});
    ASSERT_EQ(run.result.exitCode, 0) << run.Report();
    EXPECT_EQ(run.Only({"error: "}), (std::vector<std::string>{"error: Working directory W cannot be used: Not a directory",
                                                               "error: Recording file name is empty",
                                                               "error: Recorder was not started"}));
    EXPECT_EQ(run.Value("start a"), "E_FAIL");
    EXPECT_TRUE(rdgtest::List(elsewhere.path()).empty());
  }
}

// Another user of the machine recorded first: the shared working directory is theirs (only
// root can give a folder to another user here). This user records in a folder of their own
// beside it, said once; when that one is taken too, the error names the owner and VELTemp.
TEST(WorkingDirectory, OfAnotherUserGivesWayToAFolderOfTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const std::string own = "W-" + std::to_string(::geteuid());
  {
    ProbeRun run;
    std::filesystem::create_directory(run.Work());
    ASSERT_EQ(::chown(run.Work().c_str(), 65534, 65534), 0);
    RunProbe(run, Mode::Normal, {"new:a", "start:a", "stop:a", "paths:a", "new:b", "start:b", "paths:b"});
    ASSERT_EQ(run.result.exitCode, 0) << run.Report();
    EXPECT_EQ(run.Value("start a"), "S_OK");
    EXPECT_EQ(run.Value("start b"), "S_OK");
    EXPECT_TRUE(run.Only({"error: "}).empty()) << run.Report();
    const std::string owner = "nobody, user 65534";
    EXPECT_EQ(run.Only({"warn : "}),
              (std::vector<std::string>{"warn : The working folder W belongs to " + owner +
                                        ": this program's recordings go to " + own +
                                        ", a folder of your own beside it"}));
    EXPECT_EQ(run.Value("paths a").compare(0, own.size() + 2, "[" + own + "/"), 0) << run.Value("paths a");
    EXPECT_EQ(run.Value("paths b").compare(0, own.size() + 2, "[" + own + "/"), 0) << run.Value("paths b");
    EXPECT_EQ(std::filesystem::status(run.Work() + own.substr(1)).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(run.Entries().empty());  // nothing written into the other user's folder
  }
  {
    ProbeRun run;
    for (const std::string& folder : {run.Work(), run.Work() + own.substr(1)}) {
      std::filesystem::create_directory(folder);
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    RunProbe(run, Mode::Normal, {"new:a", "start:a"});
    ASSERT_EQ(run.result.exitCode, 0) << run.Report();
    EXPECT_EQ(run.Value("start a"), "E_FAIL");
    EXPECT_EQ(run.Only({"error: "}),
              (std::vector<std::string>{"error: Working directory " + own +
                                            " cannot be used: Operation not permitted (W belongs to nobody, user "
                                            "65534, this one to nobody, user 65534); set VELTemp to a folder of "
                                            "your own",
                                        "error: Recording file name is empty"}));
  }
}

// A host killed without a handler leaves its files; the next Start of any program of the same
// user removes those of processes that have ended (a process id given again to a new process
// included), never those of a running one, one no record names, or another user's.
TEST(WorkingDirectory, StartRemovesTheFilesOfEndedProcessesOnly) {
  rdgtest::ScratchDir base;
  const std::string work = base.path() + "/BatchRendering/";
  const std::string records = base.path() + "/state/RenderingBatch/processes/";
  const std::vector<rdgtest::EnvChange> env = {{"VELTemp", base.path()},
                                               {"XDG_STATE_HOME", base.path() + "/state"},
                                               {"WEX_TSR_IN", std::nullopt},
                                               {"VELRdgDebug", std::string("2")}};
  auto paths = [&](const rdgtest::ChildResult& result, const std::string& handle) {
    std::vector<std::string> names;
    const std::regex line("> paths " + handle + R"( = \[([^\]]*)\] \[([^\]]*)\] \[([^\]]*)\])");
    for (const std::string& text : rdgtest::Lines(result.out)) {
      std::smatch match;
      if (!std::regex_match(text, match, line)) continue;
      for (int i = 1; i <= 3; ++i) {
        if (!match[i].str().empty()) names.push_back(std::filesystem::path(match[i].str()).filename().string());
      }
    }
    return names;
  };
  // A host that runs while the next one starts.
  const std::string go = base.path() + "/go";
  rdgtest::ChildResult running;
  std::thread host([&] {
    running = rdgtest::RunChild(recordingtest::kProbe, {"new:b", "start:b", "stop:b", "paths:b", "await:" + go}, env);
  });
  // Lets the host end however this test leaves.
  struct Release {
    std::thread& host;
    std::string go;
    ~Release() {
      std::ofstream(go) << "go";
      if (host.joinable()) host.join();
    }
  } release{host, go};
  for (int i = 0; i < 2000 && rdgtest::List(records).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Killed: no handle was destroyed, so all three files stay, with two temporary documents.
  const rdgtest::ChildResult killed =
      rdgtest::RunChild(recordingtest::kProbe, {"new:a", "start:a", "thumb:a", "stop:a", "paths:a", "keep"}, env);
  ASSERT_EQ(killed.exitCode, 0) << killed.out << killed.err;
  std::vector<std::string> gone = paths(killed, "a");
  ASSERT_EQ(gone.size(), 3u) << killed.out;
  for (const std::string& tmp : {gone[1] + ".tmp", gone[1] + "1.tmp"}) {
    std::ofstream(work + tmp) << "x";
    gone.push_back(tmp);
  }
  // Records of other processes, named "<id>_<boot>.<process table>.<start>" as the library
  // names them, each with a file of its own.
  std::string boot;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
  const std::string table = std::filesystem::read_symlink("/proc/self/ns/pid").string();
  const std::string thisTable = boot + "." + table.substr(5, table.size() - 6);
  const std::string self = std::to_string(::getpid());
  const struct {
    std::string record;
    std::string file;
    bool removed;
  } planted[] = {
      {self + "_" + thisTable + ".1", "reused.lmnx", true},                      // the id runs, started another time
      {self + "_00000000-0000-0000-0000-000000000000.1.1", "rebooted.lmnx", true},  // before the machine started again
      {"4000000_" + boot + ".1.1", "container.lmnx", false},                     // another process table's
  };
  std::vector<std::string> kept;
  for (const auto& p : planted) {
    std::ofstream(records + p.record) << work << p.file << "\n";
    std::ofstream(work + p.file) << "x";
    (p.removed ? gone : kept).push_back(p.file);
  }
  // Kept: a file no record names, a name a record gives only as the start of another ("...x").
  for (const std::string& name : {std::string("unnamed.lmnx"), gone[0] + "x"}) {
    std::ofstream(work + name) << "x";
    kept.push_back(name);
  }
  if (::geteuid() == 0) {
    // A file of another user in the folder, named by an ended process's record.
    std::ofstream(records + "1_" + thisTable + ".0") << work << "theirs.lmnx\n";
    std::ofstream(work + "theirs.lmnx") << "x";
    ASSERT_EQ(::chown((work + "theirs.lmnx").c_str(), 65534, 65534), 0);
    kept.push_back("theirs.lmnx");
  }
  const rdgtest::ChildResult next =
      rdgtest::RunChild(recordingtest::kProbe, {"new:c", "start:c", "paths:c", "keep"}, env);
  const std::vector<std::string> left = rdgtest::List(work);
  std::ofstream(go) << "go";
  host.join();
  ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
  ASSERT_EQ(running.exitCode, 0) << running.out << running.err;
  const std::vector<std::string> live = paths(running, "b");
  ASSERT_EQ(live.size(), 2u) << running.out;
  kept.insert(kept.end(), live.begin(), live.end());
  const std::vector<std::string> made = paths(next, "c");
  kept.insert(kept.end(), made.begin(), made.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept) << next.out;
  for (const std::string& name : gone) {
    EXPECT_NE(next.out.find("info : Deleting " + work + name), std::string::npos) << name << "\n" << next.out;
  }
  // The ended processes' records went with their files; the live ones stay.
  const std::vector<std::string> after = rdgtest::List(records);
  for (const auto& p : planted) {
    EXPECT_EQ(std::count(after.begin(), after.end(), p.record), p.removed ? 0 : 1) << p.record;
  }
}

// Recordings started in pairs within a millisecond, in one process and in two at once, each get
// three names of their own, and each document holds its own frames.
TEST(WorkingFileNames, RecordingsStartedTogetherGetFilesOfTheirOwn) {
  const int kPairs = 60;
  rdgtest::ScratchDir base;
  auto steps = [](const std::string& process, bool wait) {
    std::vector<std::string> list;
    if (wait) list.push_back("await:go");
    for (int i = 0; i < kPairs; ++i) {
      const std::string a = process + "a" + std::to_string(i);
      const std::string b = process + "b" + std::to_string(i);
      list.insert(list.end(), {"new:" + a, "new:" + b, "start:" + a, "start:" + b, "thumb:" + a, "thumb:" + b,
                               "doc:" + a + ":" + a + ":0", "doc:" + b + ":" + b + ":0", "stop:" + a, "stop:" + b,
                               "paths:" + a, "paths:" + b});
    }
    list.push_back("keep");
    return list;
  };
  // Each process keeps the record of its files in a state folder of its own, so that a Start
  // of a later one leaves the files of one that ended for the checks below.
  auto env = [&](const std::string& process) {
    return std::vector<rdgtest::EnvChange>{{"VELTemp", base.path()},
                                           {"XDG_STATE_HOME", base.path() + "/state-" + process},
                                           {"WEX_TSR_IN", std::nullopt},
                                           {"VELRdgDebug", std::nullopt}};
  };
  // One process alone, then two at once in the same working directory.
  rdgtest::ChildResult single = rdgtest::RunChild(recordingtest::kProbe, steps("s", false), env("s"));
  rdgtest::ChildResult first;
  rdgtest::ChildResult second;
  {
    std::thread one([&] { first = rdgtest::RunChild(recordingtest::kProbe, steps("p", true), env("p")); });
    std::thread two([&] { second = rdgtest::RunChild(recordingtest::kProbe, steps("q", true), env("q")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(base.path() + "/BatchRendering/go") << "go";
    one.join();
    two.join();
  }
  const std::string work = base.path() + "/BatchRendering/";
  std::set<std::string> names;
  size_t recordings = 0;
  for (const rdgtest::ChildResult* result : {&single, &first, &second}) {
    ASSERT_EQ(result->exitCode, 0) << result->out << result->err;
    for (const std::string& line : rdgtest::Lines(result->out)) {
      const std::regex paths(R"(> paths (\w+) = \[([^\]]*)\] \[([^\]]*)\] \[([^\]]*)\])");
      std::smatch match;
      if (!std::regex_match(line, match, paths)) continue;
      ++recordings;
      const std::string handle = match[1];
      SCOPED_TRACE(handle);
      for (int i = 2; i <= 4; ++i) {
        EXPECT_TRUE(names.insert(match[i]).second) << "given twice: " << match[i];
        EXPECT_EQ(match[i].str().compare(0, work.size(), work), 0) << match[i];
      }
      const auto batch = lmnx::readBatchFile(match[2]);
      ASSERT_TRUE(batch.success()) << batch.errorText();
      EXPECT_TRUE(batch.value().complete);
      const std::string document = rdgtest::ReadFile(match[3]);
      ASSERT_FALSE(document.empty());
      EXPECT_EQ(nlohmann::json::parse(document)["frames"][0]["tag"], handle);
      EXPECT_EQ(rdgtest::ReadFile(match[4]), "thumbnail");
    }
  }
  EXPECT_EQ(recordings, size_t{6 * kPairs});
  // Nothing else in the folder: no file lost its name to another.
  EXPECT_EQ(rdgtest::List(work).size(), names.size() + 1);  // and "go"
}

}  // namespace
