// Environment lookup, path search, join and split, file deletion, fatal errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "HostFramework/VELSystem.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/ScratchDir.h"

namespace {

// Checks the host's helpers for the environment, paths, files and fatal errors against the real
// system, mostly with scratch folders and tables of cases. Returned C strings are owned by the
// library, and several checks compare the pointers themselves to show that a value is kept and
// handed out again. The fatal error is run in a child process because it ends the process that
// calls it.
TEST(VELGetEnv, ValuesStayValidAfterTheVariableChanges) {
  ::setenv("RDG_TEST_VAR", "first", 1);
  const char* first = VELGetEnv("RDG_TEST_VAR");
  ASSERT_NE(first, nullptr);
  ::setenv("RDG_TEST_VAR", "second", 1);
  const char* second = VELGetEnv("RDG_TEST_VAR");
  ::unsetenv("RDG_TEST_VAR");
  EXPECT_STREQ(first, "first");
  EXPECT_STREQ(second, "second");
  EXPECT_EQ(VELGetEnv("RDG_TEST_VAR"), nullptr);
  EXPECT_EQ(VELGetEnv(nullptr), nullptr);
  ::setenv("RDG_TEST_VAR", "first", 1);
  EXPECT_EQ(VELGetEnv("RDG_TEST_VAR"), first);  // the same value is kept once
  ::unsetenv("RDG_TEST_VAR");
}

TEST(VELFindPath, FindsTheFirstRegularFileOnTheList) {
  rdgtest::ScratchDir dir;
  dir.Write("b/tool.sh", "b");
  dir.Write("c/tool.sh", "c");
  ::mkdir(dir.Join("a").c_str(), 0755);
  ::mkdir(dir.Join("a/tool.sh").c_str(), 0755);  // a folder of that name does not count
  // The list holds a missing folder, an empty entry, `a` where the name is a folder, `b` with a
  // trailing slash, then `c`. The search must pass the first three and stop at `b`, and the slash
  // must not be doubled in the result.
  const std::string list = dir.Join("missing") + "::" + dir.Join("a") + ":" + dir.Join("b") + "/:" + dir.Join("c");
  const char* found = VELFindPath("tool.sh", list.c_str());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), dir.Join("b") + "/tool.sh");
  EXPECT_EQ(VELFindPath("other.sh", list.c_str()), nullptr);
  EXPECT_EQ(VELFindPath("tool.sh", ""), nullptr);
  EXPECT_EQ(VELFindPath("tool.sh", nullptr), nullptr);
}

// A separator on either side is used as it is and one is added only when both lack it. An empty
// directory gets none, so "x" stays relative and does not become "/x".
TEST(VELMakePath, AppendsOneComponentWithOneSeparator) {
  struct Case {
    const char* directory;
    const char* name;
    const char* joined;
  } cases[] = {{"/tmp", "BatchRendering", "/tmp/BatchRendering"},
               {"/tmp/", "BatchRendering", "/tmp/BatchRendering"},
               {"/tmp", "/x.json", "/tmp/x.json"},
               {"", "x", "x"},
               {"/", "x", "/x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    VELUnicodeString dir(c.directory);
    VELMakePath(dir, c.name);
    EXPECT_STREQ(dir.CastToCharPtr(), c.joined);
  }
}

// The last slash is the dividing point. It is dropped from the directory, except for "/a.lmnx",
// where the directory would otherwise be empty and the path would no longer be absolute.
TEST(VELSplitPath, GivesTheFileNameWithoutItsDirectory) {
  struct Case {
    const char* path;
    const char* directory;
    const char* file;
  } cases[] = {{"/tmp/BatchRendering/a.lmnx", "/tmp/BatchRendering", "a.lmnx"},
               {"a.lmnx", "", "a.lmnx"},
               {"/a.lmnx", "/", "a.lmnx"},
               {"/tmp/dir/", "/tmp/dir", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both outputs start with text, so a part that comes out empty proves it was written and not
    // just skipped.
    VELUnicodeString dir("unchanged");
    VELUnicodeString file("unchanged");
    VELSplitPath(c.path, &dir, &file);
    EXPECT_STREQ(dir.CastToCharPtr(), c.directory);
    EXPECT_STREQ(file.CastToCharPtr(), c.file);
  }
}

TEST(VELDeleteFile, RemovesAFile) {
  rdgtest::ScratchDir dir;
  const std::string file = dir.Write("x.json", "{}");
  EXPECT_EQ(_VELDeleteFile(file.c_str()), 0);
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  // Deleting a file that is no longer there is an error, not a silent success.
  EXPECT_NE(_VELDeleteFile(file.c_str()), 0);
}

TEST(VELGetTempDirectory, IsAnExistingFolder) {
  struct stat st {};
  ASSERT_EQ(::stat(VELGetTempDirectory(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // EXPECT_EQ on two C strings compares addresses, so repeated calls must return the same pointer.
  EXPECT_EQ(VELGetTempDirectory(), VELGetTempDirectory());
}

TEST(VELFatalError, EndsTheProcessWithMessageFileAndLine) {
  const auto result = rdgtest::RunChild(std::string(RDG_BIN_DIR) + "/rdg-hostframework-probe", {"fatal"});
  // The process must end by a signal. Had VELFatalError returned, the probe would exit with 2 and
  // no signal.
  EXPECT_NE(result.signal, 0);
  EXPECT_NE(result.err.find("Something broke"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("RenderingBatch/Some/File:42"), std::string::npos) << result.err;
}

}  // namespace
