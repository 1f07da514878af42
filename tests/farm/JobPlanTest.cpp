// How a job document becomes tasks, and how many steps a batch file has, on the batch files the
// reader's fuzz corpus keeps (written by the recorder, whole and cut off).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "farm/JobPlan.h"
#include "storage/Storage.h"

namespace {

using velqel::CountBatchSteps;
using velqel::PlanJob;
using velqel::PlanSettings;
using velqel::TaskSpec;

// Serves bytes held in memory through the FileReader interface, so CountBatchSteps can be given
// whole, cut and made-up batch files without writing them to disk.
class StringReader : public velqel::FileReader {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  long long Read(uint64_t offset, char* out, size_t length) override {
    // This test has to come before the subtraction below: the sizes are unsigned, so an offset
    // past the end would wrap to a huge length. Reading at the end gives 0 bytes, not an error.
    if (offset >= bytes_.size()) return 0;
    // A read that runs over the end is shortened. With 10 bytes held, offset 8 and length 4 give 2
    // bytes.
    const size_t n = std::min(length, bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(out, bytes_.data() + offset, n);
    return static_cast<long long>(n);
  }

 private:
  std::string bytes_;
};

// Reads one corpus file in binary mode, so line feeds and byte counts stay exactly as stored; the
// step counts depend on where lines end.
std::string Corpus(const std::string& name) {
  std::ifstream in(std::string(RDG_TEST_DATA_DIR) + "/../fuzz/corpus/fuzz_batch_reader/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // A file that could not be opened also leaves the buffer empty, so this catches a missing file
  // too. The check is not fatal, because gtest's fatal ones need a function that returns void; the
  // caller goes on with an empty string.
  EXPECT_FALSE(bytes.str().empty()) << name;
  return bytes.str();
}

TEST(BatchSteps, AreCountedFromTheEndLineOrFromTheWholeStepLines) {
  // An empty `steps` means the bytes must be refused, which is not the same as 0: a file with just
  // its header is a valid batch of no steps.
  struct Case {
    std::string bytes;
    std::optional<uint64_t> steps;
  };
  const std::string box = Corpus("box.lmnx");
  // Two cases are built from the whole file. One drops its last byte, the line feed. The other
  // keeps the header line with its line feed and adds an end line with a negative count, so it is
  // the end line that causes the refusal, not the header.
  const Case cases[] = {
      {box, 3},
      {Corpus("box-without-end.lmnx"), 3},
      {Corpus("box-cut.lmnx"), 1},   // the second step line is cut short
      {Corpus("header-only.lmnx"), 0},
      {box.substr(0, box.size() - 1), 3},  // the end line without its line feed is not whole
      {"", std::nullopt},
      {"{\"type\":\"scene\"}\n", std::nullopt},
      {"GIF89a\n\x01\x02", std::nullopt},
      {box.substr(0, box.find('\n') + 1) + "{\"type\":\"end\",\"steps\":-1}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    StringReader reader(c.bytes);
    std::string why;
    const auto steps = CountBatchSteps(reader, why);
    // The message shows at most 60 bytes of the input, enough to tell which case failed without
    // printing a whole batch file.
    EXPECT_EQ(steps, c.steps) << c.bytes.substr(0, 60);
    if (!c.steps) {
      EXPECT_FALSE(why.empty());
    }
  }
}

// A job document as the server stores it: texts as code units, links in the "file" members.
nlohmann::json Units(const std::string& text) {
  // Starting from an explicit array matters for empty text: it gives an empty list, where a
  // default json value would stay null.
  nlohmann::json units = nlohmann::json::array();
  // Going through unsigned char keeps bytes above 127 positive, as 128 to 255; a signed char would
  // put negative numbers in the list.
  for (unsigned char c : text) units.push_back(c);
  return units;
}

// Builds a render task whose three links share one stem: a.lmnx gives a.lmnx, a.lmnx.json and
// a.lmnx.jpg. The connection members are there so that a test can check that "tokens" does not get
// into the planned task.
nlohmann::json RenderTask(const std::string& batch) {
  return {{"type", "render"},
          {"backend", 0},
          {"host", ""},
          {"port", 9000},
          {"tokens", "secret"},
          {"recording",
           {{"captures", {{"type", "application/octet-stream"}, {"file", Units(batch)}}},
            {"overloads", {{"type", "application/json"}, {"file", Units(batch + ".json")}}},
            {"thumbnail", {{"type", "application/octet-stream"}, {"file", Units(batch + ".jpg")}}}}}};
}

TEST(JobPlanTest, RenderStepsAreCutIntoTasksThatTheVideoAndLogoWaitFor) {
  // Step counts by link. 5 does not divide evenly into tasks of 2, and 1 is less than a full task,
  // so both kinds of remainder are covered.
  const std::map<std::string, uint64_t> steps = {{"http://127.0.0.1:1/files/a/a.lmnx", 5},
                                                 {"http://127.0.0.1:1/files/b/b.lmnx", 1}};
  // Takes the place of reading the batch file behind a link. An unknown link gives no count and
  // fills `why`, which the assertion on PlanJob would then print.
  const auto counter = [&](const std::string& link, std::string& why) -> std::optional<uint64_t> {
    const auto found = steps.find(link);
    if (found == steps.end()) {
      why = "unknown";
      return std::nullopt;
    }
    return found->second;
  };
  // The order of the list is part of the test. The logo stands between the two recordings, so its
  // dependencies show whether it waits for what comes before it or for every render of the job.
  const nlohmann::json job = {
      {"tasks",
       {RenderTask("http://127.0.0.1:1/files/a/a.lmnx"),
        {{"type", "logo"}, {"directory", Units("$job")}, {"logo", "Orwen"}, {"position", 2}, {"selector", Units(".*")}},
        RenderTask("http://127.0.0.1:1/files/b/b.lmnx"),
        {{"type", "video"}, {"directory", Units("$job")}, {"fps", 24}, {"h264", true}, {"selector", Units(".*")},
         {"video", Units("$job\\production")}}}}};
  std::vector<TaskSpec> tasks;
  std::string why;
  ASSERT_TRUE(PlanJob(job, counter, PlanSettings{2}, tasks, why)) << why;
  // 5 steps in tasks of 2: 3 tasks; the logo; 1 step; the video.
  ASSERT_EQ(tasks.size(), 6u);
  std::vector<std::string> kinds;
  for (const auto& task : tasks) kinds.push_back(task.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"render", "render", "render", "logo", "render", "video"}));
  // Steps count from 0: the first two tasks take steps 0 to 3, so the third starts at 4 and has
  // the one step left.
  const auto third = nlohmann::json::parse(tasks[2].parameters);
  EXPECT_EQ(third["firstStep"], 4);
  EXPECT_EQ(third["stepCount"], 1);
  EXPECT_EQ(third["batch"], "http://127.0.0.1:1/files/a/a.lmnx");
  EXPECT_EQ(third["overloads"], "http://127.0.0.1:1/files/a/a.lmnx.json");
  EXPECT_FALSE(third.contains("tokens")) << "a worker never sees the service's credentials";
  // The weight follows the number of steps in the task, 2 for a full one and 1 for the remainder.
  EXPECT_EQ(tasks[2].weight, 1u);
  EXPECT_EQ(tasks[0].weight, 2u);
  EXPECT_TRUE(tasks[4].dependsOn.empty()) << "renders wait for nothing";
  // Dependencies are positions in `tasks`. The logo waits for the three renders before it but not
  // for the one at 4; the video, last in the list, waits for everything, the logo included.
  EXPECT_EQ(tasks[3].dependsOn, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(tasks[5].dependsOn, (std::vector<size_t>{0, 1, 2, 3, 4}));
  const auto video = nlohmann::json::parse(tasks[5].parameters);
  EXPECT_EQ(video["fps"], 24);
  EXPECT_EQ(video["h264"], true);
  // The code units are joined back to text, but "$job" is passed on as it stands; planning does
  // not replace it.
  EXPECT_EQ(video["video"], "$job\\production");
  EXPECT_EQ(nlohmann::json::parse(tasks[3].parameters)["position"], 2);
}

TEST(JobPlanTest, AJobThatCannotRunIsRefusedWithItsReason) {
  // Refuses whatever link it is given, so the first case shows how the counter's reason is placed
  // inside the planner's own sentence.
  const auto counter = [](const std::string&, std::string& why) -> std::optional<uint64_t> {
    why = "it is not a batch file (its first line is not a batch header)";
    return std::nullopt;
  };
  struct Case {
    nlohmann::json job;
    std::string reason;
  };
  // The reasons are compared word for word, so a change of wording in PlanJob has to be made here
  // too. Tasks are numbered from 1 in them, although the list counts from 0.
  const Case cases[] = {
      {{{"tasks", {RenderTask("http://127.0.0.1:1/files/x/x.lmnx")}}},
       "The batch file of task 1 cannot be rendered: it is not a batch file (its first line is not a batch header)."},
      {{{"tasks", {{{"type", "bake"}}}}}, "task 1 is of a type the farm does not run (\"bake\")"},
      {{{"tasks", {{{"type", "render"}}}}}, "task 1 names no batch file"},
      {{{"tasks", {42}}}, "task 1 has no type"},
      {{{"tasks", "render"}}, "its \"tasks\" member is not a list"},
  };
  for (const auto& c : cases) {
    std::vector<TaskSpec> tasks;
    std::string why;
    EXPECT_FALSE(PlanJob(c.job, counter, PlanSettings{}, tasks, why));
    EXPECT_EQ(why, c.reason);
  }
  // Members of another type fall back to the defaults rather than throw.
  std::vector<TaskSpec> tasks;
  std::string why;
  // The counter still refuses everything here, yet the plan succeeds: a video task needs no step
  // count.
  ASSERT_TRUE(PlanJob({{"tasks", {{{"type", "video"}, {"fps", "fast"}, {"h264", 1}}}}}, counter, PlanSettings{}, tasks,
                      why));
  EXPECT_EQ(nlohmann::json::parse(tasks[0].parameters)["fps"], 30);
  // `tasks` still holds the video task of the call above, so finding it empty afterwards shows
  // that PlanJob replaces the old contents rather than adding to them. A document without "tasks"
  // is a valid job with nothing to do.
  ASSERT_TRUE(PlanJob(nlohmann::json::object(), counter, PlanSettings{}, tasks, why));
  EXPECT_TRUE(tasks.empty());
}

}  // namespace

namespace {

// The environment images sent with a recording reach every render task of it under the names its
// batch file uses; entries without a name or a link are left out.
TEST(JobPlanTest, EveryRenderTaskOfARecordingGetsItsEnvironmentImages) {
  const std::string sky = "http://127.0.0.1:1/files/s/sky.hdr";
  nlohmann::json render = RenderTask("http://127.0.0.1:1/files/a/a.lmnx");
  // Just the first entry has both a name and a link. The others have an empty name, no link, a
  // link that is a number, and no object at all; each must be skipped without failing the job.
  render["environments"] = {{{"name", Units("C:\\hdr\\sky.hdr")}, {"file", Units(sky)}},
                            {{"name", Units("")}, {"file", Units(sky)}},
                            {{"name", Units("no-link.hdr")}},
                            {{"name", Units("bad-link.hdr")}, {"file", 7}},
                            "not an object"};
  const nlohmann::json job = {{"tasks", {render, RenderTask("http://127.0.0.1:1/files/b/b.lmnx")}}};
  const auto counter = [](const std::string& link, std::string&) -> std::optional<uint64_t> {
    // With one step per task, the first recording becomes tasks 0 and 1 and the second becomes
    // task 2.
    return link.find("/a/") != std::string::npos ? 2 : 1;
  };
  std::vector<TaskSpec> tasks;
  std::string why;
  ASSERT_TRUE(PlanJob(job, counter, PlanSettings{1}, tasks, why)) << why;
  ASSERT_EQ(tasks.size(), 3u);
  // In the task the name and link are plain text again, and the "file" member of the job document
  // has become "link".
  const nlohmann::json expected = {{{"name", "C:\\hdr\\sky.hdr"}, {"link", sky}}};
  EXPECT_EQ(nlohmann::json::parse(tasks[0].parameters)["environments"], expected);
  EXPECT_EQ(nlohmann::json::parse(tasks[1].parameters)["environments"], expected);
  // A recording without images gets no "environments" member at all, not an empty list.
  EXPECT_FALSE(nlohmann::json::parse(tasks[2].parameters).contains("environments"));
}

}  // namespace
