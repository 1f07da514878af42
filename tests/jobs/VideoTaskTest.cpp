// The video task: its defaults, the settings it reads, its document and its copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "JobTestSupport.h"
#include "VELRdgBatchVideoTask.h"
#include "rdgtest/ScratchDir.h"

namespace {

using jobtest::Exposed;
using jobtest::Parsed;
using jobtest::Write;
using nlohmann::json;
using Video = Exposed<lre::VELRdgBatchVideoTask>;

// The settings folder comes from the process environment, so each test points it at a scratch
// folder of its own and takes the variable away afterwards. Without that, settings on the machine
// or from another suite would change the expected numbers.
class VideoTask : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELSettingsPath", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VELSettingsPath"); }
  rdgtest::ScratchDir dir_;
};

// What a task writes when nothing overrides its defaults. Text fields are arrays of character
// codes, not JSON strings, and tests below copy this document and change single members.
const json kDefaultDocument = {
    {"directory", {36, 106, 111, 98}},
    {"fps", 30},
    {"h264", false},
    {"selector", {46, 42}},
    {"type", "video"},
    {"video", {36, 106, 111, 98, 92, 112, 114, 111, 100, 117, 99, 116, 105, 111, 110}},
};

TEST_F(VideoTask, TheDocumentAtWidthZeroAndFourAndTheWidthReset) {
  const Video task(nullptr);
  std::ostringstream compact;
  task.Serialize(compact);
  EXPECT_EQ(compact.str(),
            "{\"directory\":[36,106,111,98],\"fps\":30,\"h264\":false,\"selector\":[46,42],\"type\":\"video\","
            "\"video\":[36,106,111,98,92,112,114,111,100,117,99,116,105,111,110]}");

  // The stream's width serves as the indentation and is used up by the write, as with standard
  // formatted output.
  std::ostringstream pretty;
  pretty.width(4);
  task.Serialize(pretty);
  EXPECT_EQ(pretty.width(), 0);
  // The 36 characters are 2 for the brace line, 19 for the key line, 12 for the first element and
  // 3 spaces of the next line, which shows nested levels indenting by 4 each.
  EXPECT_EQ(pretty.str().substr(0, 36), "{\n    \"directory\": [\n        36,\n   ");
  EXPECT_EQ(json::parse(pretty.str()), kDefaultDocument);
  // The task does not set the width itself: the next write is compact again.
  std::ostringstream again;
  task.Serialize(again);
  EXPECT_EQ(again.str(), compact.str());
}

TEST_F(VideoTask, SettingsGiveTheFrameRateAndTheEncoderFlag) {
  // Only the exact text "X.264" turns the flag on. A value of the wrong type leaves the default,
  // while a number is taken without a range check, so 0 and -12 reach the document.
  const struct {
    const char* name;
    const char* file;  // content of RenderingBatchSettings.json, or null for none
    int fps;
    bool h264;
  } cases[] = {
      {"no repository", nullptr, 30, false},
      {"neither key", "{}", 30, false},
      {"X.264", R"({"SequenceFramerate": 24, "Compression": "X.264"})", 24, true},
      {"H.264", R"({"Compression": "H.264"})", 30, false},
      {"empty compression", R"({"Compression": ""})", 30, false},
      {"other case", R"({"Compression": "x.264"})", 30, false},
      {"zero frame rate", R"({"SequenceFramerate": 0})", 0, false},
      {"negative frame rate", R"({"SequenceFramerate": -12, "Compression": "X.264"})", -12, true},
      {"wrong types", R"({"SequenceFramerate": "24", "Compression": 264})", 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join("RenderingBatchSettings.json");
    // Drops the file of the previous case, so that the case with a null file really runs without
    // one.
    std::remove(path.c_str());
    if (c.file) dir_.Write("RenderingBatchSettings.json", c.file);
    json expected = kDefaultDocument;
    expected["fps"] = c.fps;
    expected["h264"] = c.h264;
    EXPECT_EQ(Parsed(Video()), expected);
    // The default constructor and this explicit name must read the same file.
    EXPECT_EQ(Parsed(Video("RenderingBatchSettings")), expected);
  }
}

TEST_F(VideoTask, ANamedRepositoryIsReadAndANullNameReadsNone) {
  dir_.Write("RenderingBatchSettings.json", R"({"SequenceFramerate": 60, "Compression": "X.264"})");
  dir_.Write("Studio.json", R"({"SequenceFramerate": 25})");
  // The file with rate 60 exists, so a result of 30 proves that null does not fall back to it.
  EXPECT_EQ(Parsed(Video(nullptr)), kDefaultDocument);
  json studio = kDefaultDocument;
  studio["fps"] = 25;
  // Settings are not merged across files: Studio.json has no compression, and the flag stays false
  // although the other file would set it.
  EXPECT_EQ(Parsed(Video("Studio")), studio);
  EXPECT_EQ(Parsed(Video("Missing")), kDefaultDocument);
}

TEST_F(VideoTask, ParametersAreCopiedAndWrittenAsGiven) {
  lre::VELRdgBatchVideoTask::Parameters parameters;
  parameters.directory = "$job\\beauty";
  // Two UTF-8 bytes that form one character; the document holds the single code point 233 for
  // them, not 195 and 169.
  parameters.selector = "\xc3\xa9*.png";
  parameters.video = "";
  parameters.fps = 12;
  parameters.h264 = true;
  const Video task(parameters);
  parameters.fps = 99;  // the task keeps its own copy
  const json document = Parsed(task);
  EXPECT_EQ(document.at("directory"), json({36, 106, 111, 98, 92, 98, 101, 97, 117, 116, 121}));
  EXPECT_EQ(document.at("selector"), json({233, 42, 46, 112, 110, 103}));
  // An empty text is a given value, so it is written as an empty array and not replaced by the
  // default.
  EXPECT_EQ(document.at("video"), json::array());
  EXPECT_EQ(document.at("fps"), 12);
  EXPECT_EQ(document.at("h264"), true);
}

TEST_F(VideoTask, CopiesAssignmentAndClonesAreIndependent) {
  lre::VELRdgBatchVideoTask::Parameters parameters;
  parameters.fps = 48;
  auto original = std::make_unique<Video>(parameters);
  const std::string written = Write(*original);

  const Video copy(*original);
  std::unique_ptr<lre::VELRdgBatchTask> clone = original->Clone();
  Video assigned(nullptr);
  assigned = *original;
  EXPECT_EQ(Write(copy), written);
  EXPECT_EQ(Write(assigned), written);

  // Self-assignment through a second name for the same object must leave the fields intact.
  lre::VELRdgBatchVideoTask& self = assigned;
  self = assigned;
  EXPECT_EQ(Write(assigned), written);

  // Change, then destroy the original: the copies stay as they were.
  static_cast<lre::VELRdgBatchVideoTask&>(*original) = lre::VELRdgBatchVideoTask(nullptr);
  EXPECT_NE(Write(*original), written);
  original.reset();
  EXPECT_EQ(Write(copy), written);
  EXPECT_EQ(Write(assigned), written);

  Exposed<lre::VELRdgBatchJob> job;
  job.AppendTask(*clone);
  // The job has to hold its own copy of the appended task, since this one is gone before the job
  // is written.
  clone.reset();
  EXPECT_EQ(json::parse(Write(job)).at("tasks").at(0), json::parse(written));
}

}  // namespace
