// The recording's lifecycle, its shared state and the end of that state, through the probe.
#include <gtest/gtest.h>

#include <regex>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RecordingTestSupport.h"
#include "lmnx/BatchReader.h"
#include "rdgtest/ScratchDir.h"

namespace {

using recordingtest::Mode;
using recordingtest::ProbeRun;
using recordingtest::RunProbe;
using recordingtest::TestName;

struct StateCase {
  const char* state;
  std::vector<std::string> setup;
  const char* isNull;
  const char* start;       // result of Start
  const char* startError;  // error line of Start, "" for none
  const char* stop;
  const char* stopError;
};

// Every state answers IsNull, Start and Stop as the state table says; each cell runs in its own
// process, from a fresh state.
TEST(RecordingStateTable, IsNullStartAndStopInEveryState) {
  const std::vector<StateCase> cases = {
      {"new", {"new:a"}, "true", "S_OK", "", "E_FAIL", "error: Recorder was not started"},
      {"recording", {"new:a", "start:a"}, "true", "E_FAIL", "error: Recorder already started", "S_OK", ""},
      {"stopped", {"new:a", "start:a", "stop:a"}, "false", "S_OK", "", "E_FAIL", "error: Recorder was not started"},
      {"start failed", {"new:a", "refuse", "start:a", "allow"}, "false", "S_OK", "", "E_FAIL",
       "error: Recorder was not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    for (const std::string op : {"isnull", "start", "stop"}) {
      SCOPED_TRACE(op);
      std::vector<std::string> steps = c.setup;
      steps.push_back("mark");
      steps.push_back(op + ":a");
      steps.push_back("mark");
      ProbeRun run;
      RunProbe(run, Mode::Test, steps);
      ASSERT_EQ(run.result.exitCode, 0) << run.Report();
      // What the cell's operation printed and logged: the lines between the marks.
      const auto lines = run.Lines();
      const auto mark = std::find(lines.begin(), lines.end(), "> mark");
      ASSERT_NE(mark, lines.end());
      const auto next = std::find(mark + 1, lines.end(), "> mark");
      ASSERT_NE(next, lines.end());
      const std::vector<std::string> after(mark + 1, next);
      if (op == "isnull") {
        EXPECT_EQ(after, std::vector<std::string>{"> isnull a = " + std::string(c.isNull)});
      } else {
        const std::string result = op == "start" ? c.start : c.stop;
        const std::string error = op == "start" ? c.startError : c.stopError;
        EXPECT_EQ(after.back(), "> " + op + " a = " + result) << run.Report();
        if (!error.empty()) {
          EXPECT_EQ(after, (std::vector<std::string>{error, "> " + op + " a = " + result}));
        } else if (op == "start") {
          EXPECT_EQ(after.front(), "info : Start recording");
        } else {
          EXPECT_EQ(after.end()[-2].compare(0, 30, "info : Stop recording (elapsed"), 0) << run.Report();
        }
      }
    }
  }
}

TEST(RecordingLifecycle, StopWithoutCaptureWritesNullAndCompletesTheBatchFile) {
  ProbeRun run;
  RunProbe(run, Mode::Test, {"new:a", "start:a", "stop:a", "read:" + TestName(1, "json")});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Value("read"), "null");
  EXPECT_EQ(run.Only({"info : Saved", "info : Stop recording"}),
            (std::vector<std::string>{"info : Saved: W/" + TestName(0, "lmnx"), "info : Saved: W/" + TestName(1, "json"),
                                      run.Only({"info : Stop recording (elapsed: "}).at(0)}));
  // The elapsed time is the machine's: only its form is fixed.
  EXPECT_TRUE(std::regex_match(run.Only({"info : Stop recording (elapsed: "}).at(0),
                               std::regex(R"(info : Stop recording \(elapsed: \d+\.\d\ds\))")))
      << run.Report();
  EXPECT_TRUE(run.Has("debug: Job json:")) << run.Report();

  // The test-mode backups keep what the recording held; the batch file is complete.
  auto contents = lmnx::readBatchFile(run.Work(TestName(0, "lmnx.bak")));
  ASSERT_TRUE(contents.success()) << contents.errorText();
  EXPECT_TRUE(contents.value().complete);
  EXPECT_TRUE(contents.value().steps.empty());
  EXPECT_EQ(contents.value().header["flags"], 0x8076);
  EXPECT_EQ(contents.value().header["cpuArchitecture"], 2);
  EXPECT_EQ(rdgtest::ReadFile(run.Work(TestName(1, "json.bak"))), "null");
}

TEST(RecordingLifecycle, SecondStartFailsAndTheRecordingGoesOn) {
  ProbeRun run;
  RunProbe(run, Mode::Test, {"new:a", "start:a", "start:a", "isnull:a", "stop:a", "paths:a"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Only({"> start", "error:", "> stop"}),
            (std::vector<std::string>{"> start a = S_OK", "error: Recorder already started", "> start a = E_FAIL",
                                      "> stop a = S_OK"}));
  EXPECT_EQ(run.Count("info : Start recording"), 1u);
  EXPECT_EQ(run.Value("isnull a"), "true");
  // The failed Start named nothing new.
  EXPECT_EQ(run.Value("paths a"), "[W/" + TestName(0, "lmnx") + "] [W/" + TestName(1, "json") + "] []");
}

TEST(RecordingLifecycle, RestartDeletesThePreviousFilesAndKeepsTheThumbnail) {
  ProbeRun run;
  RunProbe(run, Mode::Test, {"new:a", "start:a", "thumb:a", "stop:a", "start:a", "paths:a", "ls", "stop:a", "drop:a"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Only({"debug: Deleting"}),
            (std::vector<std::string>{"debug: Deleting W/" + TestName(0, "lmnx"), "debug: Deleting W/" + TestName(1, "json")}));
  EXPECT_EQ(run.Value("paths a"),
            "[W/" + TestName(3, "lmnx") + "] [W/" + TestName(4, "json") + "] [W/" + TestName(2, "jpg") + "]");
  // Deleted through the host, not discarded: the first recording's files leave no backup.
  EXPECT_EQ(run.Value("ls"), TestName(2, "jpg") + " " + TestName(3, "lmnx"));
  EXPECT_EQ(run.Entries(), (std::vector<std::string>{TestName(2, "jpg.bak"), TestName(3, "lmnx.bak"),
                                                     TestName(4, "json.bak")}));
}

TEST(RecordingLifecycle, StartFailingAtTheRecorderLeavesNamedPathsAndNothingOnDisk) {
  ProbeRun run;
  RunProbe(run, Mode::Normal, {"new:a", "refuse", "start:a", "isnull:a", "stop:a", "paths:a", "ls", "drop:a"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_TRUE(run.Has("error: Failed to create recorder: Access is denied")) << run.Report();
  EXPECT_EQ(run.Value("start a"), "E_FAIL");
  EXPECT_EQ(run.Value("isnull a"), "false");
  EXPECT_TRUE(run.Has("error: Recorder was not started"));
  EXPECT_EQ(run.Value("stop a"), "E_FAIL");
  EXPECT_NE(run.Value("paths a").find(".lmnx] [W/"), std::string::npos) << run.Report();
  EXPECT_EQ(run.Value("ls"), "");
  // Both named files are discarded; missing ones are no error in normal mode.
  EXPECT_EQ(run.Count("info : Deleting W/"), 2u);
  EXPECT_EQ(run.Count("error:"), 2u) << run.Report();
  EXPECT_TRUE(run.Entries().empty());
}

// The mended fault: an overloads document that cannot be written is reported, and the
// recording is stopped all the same.
TEST(RecordingLifecycle, StopReportsAnUnwritableOverloadsDocument) {
  ProbeRun run;
  // A folder where the document is to be written makes opening it fail.
  RunProbe(run, Mode::Normal, {"new:a", "start:a", "block:a", "stop:a", "isnull:a", "stop:a", "drop:a"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  const auto lines = run.Only({"error:", "> stop", "info : Saved", "info : Stop recording"});
  ASSERT_EQ(lines.size(), 4u) << run.Report();
  EXPECT_EQ(lines[0].compare(0, 26, "error: Failed to write W/2"), 0) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 5), ".json");
  EXPECT_EQ(lines[1], "> stop a = E_FAIL");
  EXPECT_EQ(lines[2], "error: Recorder was not started");  // stopped: the recorder was released
  EXPECT_EQ(lines[3], "> stop a = E_FAIL");
  EXPECT_EQ(run.Value("isnull a"), "false");
  // The last handle took the batch file and the folder in the way.
  EXPECT_TRUE(run.Entries().empty()) << run.Report();
}

TEST(RecordingHandles, CopiesShareTheStateAndTheLastOneDiscardsTheFiles) {
  ProbeRun run;
  RunProbe(run, Mode::Normal,
           {"new:a", "start:a", "thumb:a", "stop:a", "copy:b:a", "drop:a", "isnull:b", "ls", "new:c", "assign:c:b",
            "self:c", "drop:b", "isnull:c", "ls", "drop:c", "ls"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Value("isnull b"), "false");
  EXPECT_EQ(run.Value("isnull c"), "false");
  // Nothing went while a handle was left; then the three files, in this order.
  const auto events = run.Only({"> ls", "info : Deleting"});
  ASSERT_EQ(events.size(), 6u) << run.Report();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(events[i].find(".jpg"), std::string::npos) << events[i];
    EXPECT_EQ(events[i].find(".bak"), std::string::npos) << events[i];
  }
  EXPECT_EQ(events[2].substr(events[2].rfind('.')), ".lmnx");
  EXPECT_EQ(events[3].substr(events[3].rfind('.')), ".json");
  EXPECT_EQ(events[4].substr(events[4].rfind('.')), ".jpg");
  EXPECT_EQ(events[5], "> ls =");
  // c's own fresh state ended unstarted when b was assigned to it: it had nothing to discard.
  EXPECT_EQ(run.Count("info : Deleting"), 3u);
  EXPECT_EQ(run.Count("info : Using Lumenix "), 1u);
}

TEST(RecordingHandles, DroppedInProgressDiscardsTheBatchFileAndTheUnwrittenDocument) {
  {
    ProbeRun run;
    RunProbe(run, Mode::Test, {"new:a", "start:a", "drop:a"});
    ASSERT_EQ(run.result.exitCode, 0) << run.Report();
    EXPECT_EQ(run.Only({"info : Deleting", "error:"}),
              (std::vector<std::string>{"info : Deleting W/" + TestName(0, "lmnx"),
                                        "info : Deleting W/" + TestName(1, "json"), "error: Operation not permitted"}));
    EXPECT_EQ(run.Entries(), std::vector<std::string>{TestName(0, "lmnx.bak")});
  }
  {
    ProbeRun run;
    RunProbe(run, Mode::Normal, {"new:a", "start:a", "drop:a"});
    ASSERT_EQ(run.result.exitCode, 0) << run.Report();
    EXPECT_EQ(run.Count("info : Deleting W/"), 2u);
    EXPECT_EQ(run.Count("error:"), 0u) << run.Report();
    EXPECT_TRUE(run.Entries().empty());
  }
}

TEST(RecordingHandles, VersionIsAnnouncedOnceOrNotAtAll) {
  ProbeRun run;
  RunProbe(run, Mode::Test, {"new:a", "new:b", "copy:c:a", "new:d"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Count("info : Using Lumenix "), 1u);
  EXPECT_EQ(run.Lines().at(0).compare(0, 20, "info : Using Lumenix"), 0) << run.Report();

  ProbeRun silent;
  RunProbe(silent, Mode::Test, {"noversion", "new:a", "new:b"});
  EXPECT_EQ(silent.Count("info : Using Lumenix"), 0u) << silent.Report();
}

// Handles of one stopped recording copied, assigned and dropped on several threads: the
// state lives until the last one and ends once (run under the thread sanitizer too).
TEST(RecordingHandles, HandlesCopiedAndDroppedOnSeveralThreads) {
  ProbeRun run;
  RunProbe(run, Mode::Normal, {"new:a", "start:a", "thumb:a", "stop:a", "threads:a:8", "isnull:a", "ls", "drop:a"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Value("threads"), "8");
  EXPECT_EQ(run.Value("isnull a"), "false");
  const std::string listed = run.Value("ls");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '.'), 3) << run.Report();
  EXPECT_EQ(run.Count("info : Deleting"), 3u);
  EXPECT_TRUE(run.Entries().empty());
}

TEST(RecordingManifest, NamesTheFilesOfTheStateWithTheStreamsWidth) {
  ProbeRun run;
  RunProbe(run, Mode::Test, {"new:a", "manifest:a", "start:a", "stop:a", "manifest:a:2"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  const std::string bare = "[102,105,108,101,58,47,47]";
  EXPECT_EQ(run.Value("manifest a 0"),
            "{\"captures\":{\"file\":" + bare + ",\"type\":\"application/octet-stream\"},\"overloads\":{\"file\":" +
                bare + ",\"type\":\"application/json\"},\"thumbnail\":{\"file\":" + bare +
                ",\"type\":\"application/octet-stream\"}}");
  EXPECT_EQ(run.Value("width a"), "0");

  // Width 2: indented by two spaces per level; the probe's line is followed by the rest.
  const std::string& out = run.result.out;
  const std::string head = "> manifest a 2 = {\n  \"captures\": {\n    \"file\": [\n      102,\n";
  const size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << run.Report();
  const size_t begin = at + head.find('{');
  const size_t end = out.find("\n}\n", at);
  ASSERT_NE(end, std::string::npos);
  const auto parsed = nlohmann::json::parse(out.substr(begin, end + 2 - begin));
  const auto url = [&](const char* key) {
    std::string text;
    for (const auto& unit : parsed[key]["file"]) text.push_back(static_cast<char>(unit.get<int>()));
    return text;
  };
  EXPECT_EQ(url("captures"), "file://" + run.Work(TestName(0, "lmnx")));
  EXPECT_EQ(url("overloads"), "file://" + run.Work(TestName(1, "json")));
  EXPECT_EQ(url("thumbnail"), "file://");
  EXPECT_EQ(parsed["overloads"]["type"], "application/json");
}

TEST(RecordingFatal, ConstructionWithoutMemoryStopsThroughTheFatalAssertion) {
  const auto result = rdgtest::RunChild(recordingtest::kProbe, {"fatal", "recording"});
  EXPECT_NE(result.signal, 0) << result.out;
  EXPECT_NE(result.err.find("AssertionFailed:impl_ != nullptr"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchRecording:"), std::string::npos)
      << result.err;
  const auto control = rdgtest::RunChild(recordingtest::kProbe, {"fatal", "nothing"});
  EXPECT_EQ(control.exitCode, 0) << control.err;
  EXPECT_NE(control.out.find("made\n"), std::string::npos);
}

}  // namespace
