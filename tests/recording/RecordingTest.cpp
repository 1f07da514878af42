// The recording's lifecycle, its shared state and the end of that state, through the probe.
#include <gtest/gtest.h>

#include <regex>

#include <algorithm>
#include <filesystem>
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
  EXPECT_EQ(run.Value("ls"), TestName(2, "jpg") + " " + TestName(3, "lmnx") + " " + TestName(4, "json"));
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
  // The two names stay reserved by their empty files while the state names them.
  const std::vector<std::string> paths = run.Paths("a");
  ASSERT_EQ(paths.size(), 3u) << run.Report();
  const std::string listed = run.Value("ls");
  EXPECT_TRUE(listed == paths[0] + " " + paths[1] || listed == paths[1] + " " + paths[0]) << run.Report();
  // Both named files are discarded with the last handle.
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

// The document is written whole under its name or not at all. A full disk is a limit on the size
// of the files the probe writes (RLIMIT_FSIZE): the write that passes it fails as on a full
// disk. A document that failed leaves the empty file that reserved its name, which the upload
// refuses, so no cut document reaches the queue.
TEST(RecordingLifecycle, StopWritesTheDocumentWholeOrNotAtAll) {
  const std::string json = TestName(1, "json");
  const struct {
    const char* what;
    std::vector<std::string> fault;  // steps between the document and Stop
    const char* stop;
    std::vector<std::string> errors;  // of Stop
    bool whole;                       // the document reached its name
  } cases[] = {
      {"fits", {"doc:a:mine:6400", "fsize:65536"}, "S_OK", {}, true},
      {"disk full in the middle", {"doc:a:mine:6400", "fsize:4096"}, "E_FAIL", {"error: Failed to write W/" + json}, false},
      {"disk full at the first byte", {"doc:a:mine:6400", "fsize:0"}, "E_FAIL", {"error: Failed to write W/" + json}, false},
      {"text that is not UTF-8", {"baddoc:a"}, "type_error", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recordingtest::AcceptingQueue queue;
    std::vector<std::string> steps = {"new:a", "start:a", "thumb:a"};
    steps.insert(steps.end(), c.fault.begin(), c.fault.end());
    steps.insert(steps.end(), {"mark", "stop:a", "mark", "fsize:inf", "ls", queue.SendStep("a")});
    ProbeRun run;
    RunProbe(run, Mode::Test, steps);
    ASSERT_EQ(run.result.exitCode, 0) << run.Report();
    EXPECT_EQ(run.Value("stop a"), c.stop);
    const auto lines = run.Lines();
    const auto mark = std::find(lines.begin(), lines.end(), "> mark");
    ASSERT_NE(mark, lines.end());
    EXPECT_EQ(rdgtest::LinesStartingWith(std::vector<std::string>(mark, std::find(mark + 1, lines.end(), "> mark")),
                                         {"error", "warn"}),
              c.errors);
    // No temporary file is left, whatever happened.
    EXPECT_EQ(run.Value("ls"), TestName(0, "lmnx") + " " + json + " " + TestName(2, "jpg")) << run.Report();
    const std::vector<std::string> uploads = queue.Uploads();
    // What the document's name held, as its test-mode backup keeps it.
    const std::string document = rdgtest::ReadFile(run.Work(TestName(1, "json.bak")));
    if (c.whole) {
      EXPECT_EQ(nlohmann::json::parse(document)["frames"][0]["tag"], "mine");
      EXPECT_EQ(run.Value("send"), "S_OK");
      ASSERT_EQ(uploads.size(), 3u) << run.Report();
      EXPECT_EQ(uploads[1], "/upload2?filename=" + json + "&length=" + std::to_string(document.size()));
      EXPECT_EQ(queue.Jobs(), 1u);
    } else {
      EXPECT_EQ(document, "");
      EXPECT_EQ(run.Value("send"), "E_FAIL");
      ASSERT_EQ(uploads.size(), 1u) << run.Report();
      EXPECT_EQ(uploads[0].rfind("/upload2?filename=" + TestName(0, "lmnx") + "&", 0), 0u) << uploads[0];
      EXPECT_EQ(queue.Jobs(), 0u);
    }
  }
}

// A link planted under a name of the recording, before its name is chosen or in the place of
// the file that reserved it, is never followed: its target keeps its bytes.
TEST(RecordingLifecycle, FilesOfTheRecordingFollowNoPlantedLink) {
  rdgtest::ScratchDir elsewhere;
  const std::string early = elsewhere.Write("early", "precious");
  const std::string late = elsewhere.Write("late", "precious");
  ProbeRun run;
  // In test mode the names are known in advance: without the links the batch file would be 0,
  // the document 1; with them the batch file is 1 and the document 2.
  RunProbe(run, Mode::Test,
           {"link:" + TestName(0, "lmnx") + ":" + early, "link:" + TestName(1, "json") + ":" + early, "new:a",
            "start:a", "paths:a", "link:" + TestName(2, "json") + ":" + late, "stop:a", "read:" + TestName(2, "json"),
            "drop:a"});
  ASSERT_EQ(run.result.exitCode, 0) << run.Report();
  EXPECT_EQ(run.Paths("a"), (std::vector<std::string>{TestName(1, "lmnx"), TestName(2, "json"), ""}));
  EXPECT_EQ(run.Value("stop a"), "S_OK");
  EXPECT_EQ(run.Value("read"), "null");
  EXPECT_EQ(rdgtest::ReadFile(early), "precious");
  EXPECT_EQ(rdgtest::ReadFile(late), "precious");
  EXPECT_EQ(std::filesystem::read_symlink(run.Work(TestName(1, "json"))), early);
  EXPECT_EQ(run.Entries(), (std::vector<std::string>{TestName(0, "lmnx"), TestName(1, "json"),
                                                     TestName(1, "lmnx.bak"), TestName(2, "json.bak")}));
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
    // The document's name was reserved at Start by an empty file, which goes to its backup too.
    EXPECT_EQ(run.Only({"info : Deleting", "error:"}),
              (std::vector<std::string>{"info : Deleting W/" + TestName(0, "lmnx"),
                                        "info : Deleting W/" + TestName(1, "json")}));
    EXPECT_EQ(run.Entries(), (std::vector<std::string>{TestName(0, "lmnx.bak"), TestName(1, "json.bak")}));
    EXPECT_EQ(rdgtest::ReadFile(run.Work(TestName(1, "json.bak"))), "");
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
