// The logo task: its defaults, the setting it reads, its document and its copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "JobTestSupport.h"
#include "VELRdgBatchLogoTask.h"
#include "rdgtest/ScratchDir.h"

namespace {

using jobtest::Exposed;
using jobtest::Parsed;
using jobtest::Write;
using nlohmann::json;
using Logo = Exposed<lre::VELRdgBatchLogoTask>;

// Each test gets a scratch folder of its own and points the settings path at it before any task is
// built, so the machine's real settings cannot influence the logo name. The variable is removed
// again before the folder member is destroyed.
class LogoTask : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELSettingsPath", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VELSettingsPath"); }
  rdgtest::ScratchDir dir_;
};

// Only the logo differs between the settings cases; the rest are the defaults, with "$job" and
// ".*" spelled out as code units.
json DocumentWithLogo(const std::string& logo) {
  return {{"directory", {36, 106, 111, 98}}, {"logo", logo}, {"position", 0}, {"selector", {46, 42}}, {"type", "logo"}};
}

// With a width of 0 a logo task is written on one line, and a width of 4 gives an indentation of
// four. This differs from the job, which uses two whatever the width. A null repository name leads
// to the default logo.
TEST_F(LogoTask, TheCompactDocumentInKeyOrder) {
  EXPECT_EQ(Write(Logo(nullptr)),
            "{\"directory\":[36,106,111,98],\"logo\":\"Orwen\",\"position\":0,\"selector\":[46,42],\"type\":\"logo\"}");
  std::ostringstream pretty;
  pretty.width(4);
  Logo(nullptr).Serialize(pretty);
  EXPECT_EQ(pretty.width(), 0);
  EXPECT_NE(pretty.str().find("\n    \"logo\": \"Orwen\",\n"), std::string::npos) << pretty.str();
}

// A stored empty name is a real value and is kept, while a missing file or key falls back to
// "Orwen". With a null or different repository name, the stored "Acme" must not be picked up.
TEST_F(LogoTask, TheLogoNameComesFromTheSettings) {
  const struct {
    const char* name;
    const char* file;  // content of RenderingBatchSettings.json, or null for none
    const char* repository;
    std::string logo;
  } cases[] = {
      {"no repository", nullptr, "RenderingBatchSettings", "Orwen"},
      {"no key", R"({"SequenceFramerate": 24})", "RenderingBatchSettings", "Orwen"},
      {"stored name", R"({"LogoName": "Acme"})", "RenderingBatchSettings", "Acme"},
      {"non-ASCII name", R"({"LogoName": "Caf\u00e9"})", "RenderingBatchSettings", "Caf\xc3\xa9"},
      {"empty name", R"({"LogoName": ""})", "RenderingBatchSettings", ""},
      {"null repository name", R"({"LogoName": "Acme"})", nullptr, "Orwen"},
      {"another repository", R"({"LogoName": "Acme"})", "Missing", "Orwen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join("RenderingBatchSettings.json");
    // The file of the previous case is deleted first, so that a case without a file really has
    // none. The result is ignored because nothing exists yet in the first round.
    std::remove(path.c_str());
    if (c.file) dir_.Write("RenderingBatchSettings.json", c.file);
    EXPECT_EQ(Parsed(Logo(c.repository)), DocumentWithLogo(c.logo));
  }
  dir_.Write("RenderingBatchSettings.json", R"({"LogoName": "Acme"})");
  EXPECT_EQ(Parsed(Logo()), DocumentWithLogo("Acme"));  // the default repository name
}

// Directory and logo receive the same text, which makes the difference visible: the accented
// letter is the single unit 233 in the directory but stays two UTF-8 bytes in the logo string. A
// negative position is passed through unchanged.
TEST_F(LogoTask, TheLogoIsTextWhileTheFoldersAreCodeUnits) {
  lre::VELRdgBatchLogoTask::Parameters parameters;
  parameters.directory = "$job\\\xc3\xa9";
  parameters.selector = "*.png";
  parameters.logo = "$job\\\xc3\xa9";
  parameters.position = -7;
  const json document = Parsed(Logo(parameters));
  EXPECT_EQ(document.at("directory"), json({36, 106, 111, 98, 92, 233}));
  EXPECT_EQ(document.at("logo"), "$job\\\xc3\xa9");
  EXPECT_EQ(document.at("selector"), json({42, 46, 112, 110, 103}));
  EXPECT_EQ(document.at("position"), -7);
}

TEST_F(LogoTask, ALogoNameThatIsNotUtf8RaisesTheTypeError) {
  lre::VELRdgBatchLogoTask::Parameters parameters;
  // The logo is written as a JSON string, so its bytes must be valid UTF-8; the dump raises error
  // 316 otherwise.
  parameters.logo = "bad\xff";
  try {
    Write(Logo(parameters));
    ADD_FAILURE() << "no exception";
  } catch (const json::type_error& error) {
    EXPECT_EQ(error.id, 316);
  }
}

TEST_F(LogoTask, CopiesAssignmentAndClonesAreIndependent) {
  lre::VELRdgBatchLogoTask::Parameters parameters;
  parameters.logo = "Acme";
  parameters.position = 2;
  auto original = std::make_unique<Logo>(parameters);
  const std::string written = Write(*original);

  const Logo copy(*original);
  // Clone returns the base type, whose Serialize is protected, so this copy can be checked only
  // through a job further down.
  std::unique_ptr<lre::VELRdgBatchTask> clone = original->Clone();
  Logo assigned(nullptr);
  assigned = *original;
  // Self-assignment through the base reference must leave the values intact, which the later
  // comparison with the written text confirms.
  lre::VELRdgBatchLogoTask& self = assigned;
  self = assigned;

  static_cast<lre::VELRdgBatchLogoTask&>(*original) = lre::VELRdgBatchLogoTask(nullptr);
  // The original must really have changed, or the comparisons after it would prove nothing about
  // independence.
  EXPECT_NE(Write(*original), written);
  original.reset();
  EXPECT_EQ(Write(copy), written);
  EXPECT_EQ(Write(assigned), written);

  Exposed<lre::VELRdgBatchJob> job;
  job.AppendTask(*clone);
  // The job made its own clone when the task was appended, so this one can go before the job is
  // written.
  clone.reset();
  // The job indents the task differently, so the parsed values are compared and not the texts.
  EXPECT_EQ(json::parse(Write(job)).at("tasks").at(0), json::parse(written));
}

}  // namespace
