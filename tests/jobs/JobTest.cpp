// The job and its document: the layout, the code-unit arrays, the tasks it owns, copy and
// assignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <sstream>
#include <string>

#include "JobTestSupport.h"
#include "VELRdgBatchJob.h"
#include "VELRdgBatchLogoTask.h"
#include "VELRdgBatchVideoTask.h"

namespace {

using jobtest::Exposed;
using jobtest::TokenTask;
using jobtest::Write;
using jobtest::WriteJob;
using nlohmann::json;
using Job = Exposed<lre::VELRdgBatchJob>;

// A task whose Clone breaks its contract.
class NullCloneTask : public lre::VELRdgBatchTask {
 public:
  // AppendTask stores what Clone returns, so a null here has to be caught before it gets into the
  // job's list.
  std::unique_ptr<lre::VELRdgBatchTask> Clone() const override { return nullptr; }

 protected:
  // This is valid JSON on purpose: the null clone stays the only reason for a refusal.
  std::ostream& Serialize(std::ostream& stream) const override { return stream << "{}"; }
};

// A task whose document is not JSON.
class BrokenTask : public lre::VELRdgBatchTask {
 public:
  // Cloning works normally, so the job accepts this task and the trouble shows only when the job
  // is written.
  std::unique_ptr<lre::VELRdgBatchTask> Clone() const override { return std::make_unique<BrokenTask>(*this); }

 protected:
  std::ostream& Serialize(std::ostream& stream) const override { return stream << "{\"type\": /* no */ 1}"; }
};

// "J1" becomes its code units 74 and 49, and the keys come out in alphabetical order. A job
// without tasks has no "tasks" key, not an empty array.
TEST(Job, TheExampleDocumentByteForByte) {
  Job job("ann", "lab");
  EXPECT_EQ(job.SetAlias("J1"), S_OK);
  EXPECT_EQ(Write(job),
            "{\n"
            "  \"alias\": [\n"
            "    74,\n"
            "    49\n"
            "  ],\n"
            "  \"organization\": \"lab\",\n"
            "  \"user\": \"ann\"\n"
            "}");
}

// The result codes and constructors as a host uses them.
static_assert(E_FAIL < 0, "a failure test of the form result < 0 must see E_FAIL");
static_assert(S_OK == 0, "S_OK is 0");
// The cast keeps the low 32 bits only, so this holds for a negative E_FAIL in a wider type as
// well.
static_assert(static_cast<uint32_t>(E_FAIL) == 0x80004005u, "E_FAIL keeps its 32-bit pattern");
// is_convertible is true only for a constructor that is not explicit. The copy initialisations in
// the next test need the same property.
static_assert(std::is_convertible_v<const char*, lre::VELRdgBatchVideoTask>, "a video task from a repository name");
static_assert(std::is_convertible_v<const char*, lre::VELRdgBatchLogoTask>, "a logo task from a repository name");

TEST(Job, CopyListInitialisationAsTheInterfaceDeclaresIt) {
  const lre::VELRdgBatchJob plain = {"ann", "lab"};
  Job job;
  // Serialize is protected in the library class, so the plain job is assigned to the base part of
  // an Exposed one, which can be written.
  static_cast<lre::VELRdgBatchJob&>(job) = plain;
  EXPECT_NE(Write(job).find("\"user\": \"ann\""), std::string::npos);
  const lre::VELRdgBatchVideoTask video = "RenderingBatchSettings";
  const lre::VELRdgBatchLogoTask logo = "RenderingBatchSettings";
  EXPECT_EQ(plain.AppendTask(video), S_OK);
  EXPECT_EQ(plain.AppendTask(logo), S_OK);
}

TEST(Job, WithoutArgumentsOrNullOnesTheTextsAreEmptyAndThereAreNoTasks) {
  const std::string expected = "{\n  \"alias\": [],\n  \"organization\": \"\",\n  \"user\": \"\"\n}";
  EXPECT_EQ(Write(Job()), expected);
  // Null names must be read as empty texts, with the same document as the default constructor. The
  // next check shows that one null does not affect the other name.
  EXPECT_EQ(Write(Job(nullptr, nullptr)), expected);
  EXPECT_EQ(Write(Job(nullptr, "lab")), "{\n  \"alias\": [],\n  \"organization\": \"lab\",\n  \"user\": \"\"\n}");
}

// U+1F600 shows the split into surrogates: minus 0x10000 it is 0xF600, whose upper ten bits give
// 0xD800 + 0x3D = 55357 and lower ten 0xDC00 + 0x200 = 56832. The three bytes with a NUL in the
// middle give only 97, since the text ends at the NUL. The "$job" placeholder is written as it
// stands, not expanded.
TEST(Job, AliasIsWrittenAsUtf16CodeUnits) {
  const struct {
    const char* name;
    VELUnicodeString alias;
    // A braced list of numbers turns into a JSON array even with one element, so {233} means
    // [233]. Empty braces would give null instead, hence json::array() for the empty alias.
    json units;
  } cases[] = {
      {"empty", "", json::array()},
      {"ascii", "ab", {97, 98}},
      {"latin", "\xc3\xa9", {233}},                             // U+00E9
      {"outside the BMP", "\xf0\x9f\x98\x80", {55357, 56832}},  // U+1F600 as its surrogate pair
      {"embedded NUL", VELUnicodeString(std::string("a\0b", 3)), {97}},
      {"placeholder", "$job\\x", {36, 106, 111, 98, 92, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    job.SetAlias(c.alias);
    const json alias = json::parse(Write(job)).at("alias");
    EXPECT_EQ(alias, c.units);
    // Comparing JSON numbers ignores whether they are signed, so the kind is checked separately.
    // The parser yields an unsigned number only for an integer without a minus sign.
    for (const auto& unit : alias) EXPECT_TRUE(unit.is_number_unsigned());
  }
}

TEST(Job, AlwaysIndentsByTwoFillCharactersAndResetsTheWidth) {
  Job job("ann");
  // The JSON library takes a stream's width as its indentation, but the job must ignore it: 0, 4
  // and 9 all give two characters.
  for (int width : {0, 4, 9}) {
    SCOPED_TRACE(width);
    std::ostringstream stream;
    stream.width(width);
    job.Serialize(stream);
    EXPECT_EQ(stream.str(), "{\n  \"alias\": [],\n  \"organization\": \"\",\n  \"user\": \"ann\"\n}");
    // A width left on the stream would pad whatever the caller prints next.
    EXPECT_EQ(stream.width(), 0);
  }
  // Unlike the width, the stream's fill character is respected and becomes the indentation
  // character.
  EXPECT_EQ(Write(job, 0, '.'), "{\n..\"alias\": [],\n..\"organization\": \"\",\n..\"user\": \"ann\"\n}");
}

// The job parses each task's own document and writes it again as part of its own, so a task that
// serializes compactly still appears indented. Tasks keep the order of the calls while the keys
// inside each are sorted. The directory and selector were left at their defaults, "$job" and ".*",
// shown here as code units.
TEST(Job, TasksAreEmbeddedInOrderInTheJobsLayout) {
  Job job("ann", "lab");
  lre::VELRdgBatchLogoTask::Parameters logo;
  logo.logo = "Acme";
  logo.position = 3;
  job.AppendTask(lre::VELRdgBatchLogoTask(logo));
  job.AppendTask(TokenTask("t"));
  EXPECT_EQ(Write(job),
            "{\n"
            "  \"alias\": [],\n"
            "  \"organization\": \"lab\",\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"directory\": [\n"
            "        36,\n"
            "        106,\n"
            "        111,\n"
            "        98\n"
            "      ],\n"
            "      \"logo\": \"Acme\",\n"
            "      \"position\": 3,\n"
            "      \"selector\": [\n"
            "        46,\n"
            "        42\n"
            "      ],\n"
            "      \"type\": \"logo\"\n"
            "    },\n"
            "    {\n"
            "      \"inner\": {\n"
            "        \"tokens\": \"t\"\n"
            "      },\n"
            "      \"label\": \"\",\n"
            "      \"tokens\": \"t\",\n"
            "      \"type\": \"token\"\n"
            "    }\n"
            "  ],\n"
            "  \"user\": \"ann\"\n"
            "}");
}

TEST(Job, KeepsItsOwnCloneOfEachAppendedTask) {
  Job job;
  TokenTask task("one", "first");
  EXPECT_EQ(job.AppendTask(task), S_OK);
  // Appending the same task twice makes two entries; duplicates are not merged.
  EXPECT_EQ(job.AppendTask(task), S_OK);
  // Both clones were made before this change, so they must still read "first".
  task.label = "changed";
  {
    auto temporary = std::make_unique<TokenTask>("two", "second");
    job.AppendTask(*temporary);
  }  // destroyed: the job's clone stays
  const json tasks = json::parse(Write(job)).at("tasks");
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].at("label"), "first");
  EXPECT_EQ(tasks[1].at("label"), "first");
  EXPECT_EQ(tasks[2].at("label"), "second");
  // The same document again: writing changes nothing.
  EXPECT_EQ(Write(job), Write(job));
}

// Both setters are const members: they change state that the job holds indirectly, so a const
// reference does not protect a job from changes. The handle refers to the same object, and the
// result is therefore visible through job.
TEST(Job, AConstHandleStillTakesTasksAndAnAlias) {
  Job job;
  const lre::VELRdgBatchJob& handle = job;
  EXPECT_EQ(handle.SetAlias("x"), S_OK);
  EXPECT_EQ(handle.AppendTask(lre::VELRdgBatchVideoTask(nullptr)), S_OK);
  const json document = json::parse(Write(job));
  EXPECT_EQ(document.at("alias"), json({120}));
  EXPECT_EQ(document.at("tasks").at(0).at("type"), "video");
}

TEST(Job, ATaskThatClonesToNullIsRefused) {
  Job job;
  // The refusal is logged to standard output, so capturing has to start before the call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(job.AppendTask(NullCloneTask()), E_FAIL);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error: "), std::string::npos) << out;
  // The refused task leaves no trace, not even an empty "tasks" array.
  EXPECT_FALSE(json::parse(Write(job)).contains("tasks"));
}

TEST(Job, ATaskDocumentThatIsNotJsonRaisesTheParseError) {
  Job job;
  // Appending does not look at the task's document; the comment inside it is rejected only when
  // the job parses it during writing.
  job.AppendTask(BrokenTask());
  EXPECT_THROW(Write(job), json::parse_error);
}

TEST(Job, UserOrOrganizationThatIsNotUtf8RaisesTheTypeError) {
  // The first pair breaks the user and the second the organization. The byte FF never occurs in
  // UTF-8, and C3 needs a continuation byte, which "(" is not.
  for (const auto& names : {std::make_pair("a\xff", "lab"), std::make_pair("ann", "\xc3(")}) {
    Job job(names.first, names.second);
    try {
      Write(job);
      ADD_FAILURE() << "no exception";
    } catch (const json::type_error& error) {
      // The id is checked because type_error covers many faults; 316 is the one for invalid UTF-8.
      EXPECT_EQ(error.id, 316);
    }
  }
}

TEST(Job, ACopyIsDeep) {
  auto original = std::make_unique<Job>("ann", "lab");
  original->SetAlias("A");
  original->AppendTask(TokenTask("t", "kept"));
  // The copy needs clones of its own. If it shared state with the original, the new alias and the
  // added task would show up in it, and destroying the original would leave it dangling.
  const Job copy(*original);
  const std::string before = Write(*original);
  EXPECT_EQ(Write(copy), before);

  original->SetAlias("B");
  original->AppendTask(TokenTask("t", "added"));
  original.reset();
  EXPECT_EQ(Write(copy), before);
}

TEST(Job, AssignmentReplacesEverythingAndSelfAssignmentChangesNothing) {
  Job target("old", "org");
  target.SetAlias("old");
  target.AppendTask(TokenTask("x", "old-1"));
  target.AppendTask(TokenTask("x", "old-2"));
  auto source = std::make_unique<Job>("ann", "lab");
  source->SetAlias("new");
  source->AppendTask(lre::VELRdgBatchVideoTask(nullptr));

  // The target starts with other names, another alias and two tasks, so anything that is merged
  // instead of replaced would show in the comparison.
  target = *source;
  const std::string assigned = Write(*source);
  EXPECT_EQ(Write(target), assigned);

  source->AppendTask(TokenTask("x", "later"));
  // The source is changed and then destroyed, so the target can match only if it owns its tasks.
  source.reset();
  EXPECT_EQ(Write(target), assigned);

  // The base reference leads to the library's own assignment operator with the same object on both
  // sides. An operator that released the old tasks before cloning the new ones would lose them
  // here.
  lre::VELRdgBatchJob& self = target;
  self = target;
  EXPECT_EQ(Write(target), assigned);

  // Assigning a job without tasks removes the tasks.
  target = Job("solo");
  EXPECT_FALSE(json::parse(Write(target)).contains("tasks"));
}

}  // namespace
