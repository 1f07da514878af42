// Reading settings: defaults, missing keys, type mismatches, repositories that do not exist
// or do not parse.
#include <gtest/gtest.h>

#include <cstdlib>

#include "VELRdgBatchUtilities.h"
#include "rdgtest/ScratchDir.h"

namespace {

using lre::utilities::client::SettingsReader;

// Points VELSettingsPath at a scratch folder for each test, writes JSON files there and opens them
// by name without the extension. Reads go into variables that already hold a default, so a test
// sees whether a value was replaced or kept. Teardown unsets the variable so that later tests do
// not look in a removed folder.
class SettingsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELSettingsPath", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VELSettingsPath"); }
  rdgtest::ScratchDir dir_;
};

// The initial values are the defaults, chosen to differ from the stored ones so that a replaced
// value can be told from a kept one.
struct Values {
  int count = 7;
  unsigned int port = 10001;
  float ratio = 0.5f;
  VELString units = "pixels";
  VELUnicodeString folder = "default";
};

// The reader is used without asking IsOpen, so reads from a repository that failed to open must
// leave the defaults alone.
Values ReadAll(const char* repository) {
  Values v;
  SettingsReader reader(repository);
  reader.Read("Count", v.count);
  reader.Read("Port", v.port);
  reader.Read("Ratio", v.ratio);
  reader.Read("Units", v.units);
  reader.Read("Folder", v.folder);
  return v;
}

TEST_F(SettingsReaderTest, StoredValuesReplaceDefaultsAndMissingKeysKeepThem) {
  dir_.Write("Repo.json", R"({"Count": 3, "Ratio": 0.25, "Units": "mm", "Folder": "caf\u00e9"})");
  const Values v = ReadAll("Repo");
  EXPECT_EQ(v.count, 3);
  EXPECT_EQ(v.port, 10001u);  // missing
  EXPECT_FLOAT_EQ(v.ratio, 0.25f);
  EXPECT_TRUE(v.units == "mm");
  EXPECT_TRUE(v.folder == "caf\xc3\xa9");
}

TEST_F(SettingsReaderTest, AValueOfAnotherTypeKeepsTheDefault) {
  // Nothing is coerced: the text "3" is no number, -1 does not fit an unsigned int and true is not
  // 1.0.
  dir_.Write("Repo.json", R"({"Count": "3", "Port": -1, "Ratio": true, "Units": 5, "Folder": ["a"]})");
  const Values v = ReadAll("Repo");
  EXPECT_EQ(v.count, 7);
  EXPECT_EQ(v.port, 10001u);
  EXPECT_FLOAT_EQ(v.ratio, 0.5f);
  EXPECT_TRUE(v.units == "pixels");
  EXPECT_TRUE(v.folder == "default");
}

TEST_F(SettingsReaderTest, NoRepositoryReadsNothing) {
  dir_.Write("Broken.json", R"({"Count": 3,)");
  dir_.Write("NotAnObject.json", R"([1, 2])");
  for (const char* name : {static_cast<const char*>(nullptr), "Missing", "Broken", "NotAnObject", "../Repo"}) {
    SCOPED_TRACE(name ? name : "(null)");
    // The capture covers one opening only. ReadAll opens the repository again after it has ended,
    // so a second warning does not enter the count.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SettingsReader(name).IsOpen());
    const std::string err = testing::internal::GetCapturedStderr();
    const Values v = ReadAll(name);
    EXPECT_EQ(v.count, 7);
    EXPECT_TRUE(v.units == "pixels");
    if (name && (std::string(name) == "Broken" || std::string(name) == "NotAnObject")) {
      // One warning naming the file.
      EXPECT_NE(err.find(dir_.Join(std::string(name) + ".json")), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    } else {
      // A null, absent or "../" name is refused quietly; only a file that exists but cannot be
      // used earns a warning.
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(SettingsReaderTest, ArrayReadFillsAtMostCountStrings) {
  dir_.Write("Repo.json", R"({"CanvasArray": ["result", "alpha", "depth"], "Mixed": ["a", 1]})");
  SettingsReader reader("Repo");
  VELUnicodeString two[2];
  EXPECT_EQ(reader.ReadArray("CanvasArray", two, 2), 2);
  EXPECT_TRUE(two[0] == "result");
  EXPECT_TRUE(two[1] == "alpha");
  VELUnicodeString five[5];
  // The result is the number of strings stored, here 3 although there is room for 5.
  EXPECT_EQ(reader.ReadArray("CanvasArray", five, 5), 3);
  VELUnicodeString untouched[1] = {VELUnicodeString("keep")};
  // The first element alone would satisfy a count of 1, but the number after it makes the whole
  // array invalid, and nothing is stored.
  EXPECT_EQ(reader.ReadArray("Mixed", untouched, 1), 0);
  EXPECT_EQ(reader.ReadArray("Missing", untouched, 1), 0);
  EXPECT_TRUE(untouched[0] == "keep");
}

TEST_F(SettingsReaderTest, SettingsAreReadWhenTheRepositoryIsOpened) {
  dir_.Write("Repo.json", R"({"Count": 1})");
  SettingsReader first("Repo");
  dir_.Write("Repo.json", R"({"Count": 2})");
  int before = 0;
  first.Read("Count", before);
  int after = 0;
  SettingsReader("Repo").Read("Count", after);
  EXPECT_EQ(before, 1);  // an opened repository keeps what it read
  EXPECT_EQ(after, 2);
}

TEST_F(SettingsReaderTest, FloatsAndIntegersConvert) {
  // A whole number may be written as 150.0 and still be read as an int, while 5000000000 exceeds
  // the int maximum of 2147483647 and keeps the default.
  dir_.Write("Repo.json", R"({"Width": 210, "Dpi": 150.0, "Big": 5000000000})");
  SettingsReader reader("Repo");
  float width = 0;
  int dpi = 0;
  int big = 9;
  reader.Read("Width", width);
  reader.Read("Dpi", dpi);
  reader.Read("Big", big);
  EXPECT_FLOAT_EQ(width, 210.0f);
  EXPECT_EQ(dpi, 150);
  EXPECT_EQ(big, 9);  // does not fit an int
}

}  // namespace
