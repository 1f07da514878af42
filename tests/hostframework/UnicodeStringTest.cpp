// Host text types: UTF-8 narrow form, UTF-16 form with surrogate pairs, formatting, editing.
#include <gtest/gtest.h>

#include <vector>

#include "HostFramework/VELUnicodeString.h"

namespace {

// Exercises the two text types through their narrow and UTF-16 forms: conversion both ways,
// copying, formatting and editing. This helper asks for the length first, then converts into a
// buffer with one extra unit for the terminator, and returns the units without it. Tests that edit
// a string read the UTF-16 form again afterwards, since it must follow the narrow text.
std::vector<unsigned> CodeUnits(const VELUnicodeString& s) {
  const int n = s.ConvertToWChar();
  std::vector<char16_t> buffer(static_cast<size_t>(n) + 1, 0);
  s.ConvertToWChar(buffer.data(), n + 1);
  return std::vector<unsigned>(buffer.begin(), buffer.begin() + n);
}

struct UnitsCase {
  const char* name;
  std::string utf8;
  std::vector<unsigned> units;
};

// A code point above U+FFFF takes two units: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D
// give 0xD83D and lower ten bits 0x200 give 0xDE00. Each byte that cannot be decoded in these
// cases becomes one 0xFFFD, so the truncated sequence of two bytes gives two.
TEST(VELUnicodeString, Utf16FormHasOneCodeUnitPerUtf16Unit) {
  const std::vector<UnitsCase> cases = {
      {"empty", "", {}},
      {"ascii", "ab", {97, 98}},
      {"eAcute", "\xC3\xA9", {0xE9}},
      {"euro", "\xE2\x82\xAC", {0x20AC}},
      {"outsideBmp", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},  // U+1F600
      {"embeddedNul", std::string("a\0b", 3), {97, 0, 98}},
      {"invalidByte", "a\xFF" "b", {97, 0xFFFD, 98}},
      {"truncatedSequence", "a\xE2\x82", {97, 0xFFFD, 0xFFFD}},
      {"overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from a std::string and not a C string, so the case with an embedded NUL keeps all
    // three bytes.
    VELUnicodeString s(c.utf8);
    EXPECT_EQ(CodeUnits(s), c.units);
    EXPECT_EQ(std::string(s.CastToCharPtr(), s.GetLength()), c.utf8);  // narrow form kept byte for byte
  }
}

TEST(VELUnicodeString, BuildFromWCharRoundTripsAndReplacesLoneSurrogates) {
  const char16_t pair[] = {0x61, 0xD83D, 0xDE00, 0xE9, 0};
  VELUnicodeString s;
  s.BuildFromWChar(pair);
  EXPECT_STREQ(s.CastToCharPtr(), "a\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_EQ(CodeUnits(s), (std::vector<unsigned>{0x61, 0xD83D, 0xDE00, 0xE9}));

  const char16_t lone[] = {0xDC00, 0x62};
  // This array has no terminating zero, so the count must be passed. The lone low surrogate turns
  // into U+FFFD, three bytes in UTF-8.
  s.BuildFromWChar(lone, 2);
  EXPECT_STREQ(s.CastToCharPtr(), "\xEF\xBF\xBD" "b");
  s.BuildFromWChar(std::u16string(u"x\0y", 3));
  EXPECT_EQ(s.GetLength(), 3u);
}

TEST(VELUnicodeString, ConvertToWCharCopiesWhatFitsAndTerminates) {
  VELUnicodeString s("abcdef");
  // Filled with ones so that the zero after "abc" must have been written by the call. A capacity
  // of 4 leaves room for 3 units, and the return value does not count the terminator.
  char16_t small[4] = {1, 1, 1, 1};
  EXPECT_EQ(s.ConvertToWChar(small, 4), 3);
  EXPECT_EQ(std::u16string(small), u"abc");
  EXPECT_EQ(s.ConvertToWChar(small, 0), 0);
  EXPECT_EQ(std::u16string(s.ConvertToUCChar()), u"abcdef");
}

TEST(VELUnicodeString, ValueSemanticsAndEquality) {
  VELUnicodeString a("path");
  VELUnicodeString b = a;
  b += "/x";
  b += VELUnicodeString("y");
  EXPECT_TRUE(a == "path");
  EXPECT_TRUE(b == "path/xy");
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(VELUnicodeString("path") == a);
  // The cast gives the null a pointer type and so selects the C string constructor. Null text
  // counts as empty, in construction and in assignment.
  EXPECT_TRUE(VELUnicodeString(static_cast<const char*>(nullptr)).IsEmpty());
  a = static_cast<const char*>(nullptr);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(a == "");
  b.Reset();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.ConvertToWChar(), 0);
}

// The format has to match the type of the argument, as with printf. The last number is 2^64 - 1,
// which would not survive a pass through a signed or narrower type.
TEST(VELUnicodeString, BuildFromNumUsesThePrintfFormat) {
  VELUnicodeString s;
  EXPECT_TRUE(s.BuildFromNum(10001u, "%u") == "10001");
  EXPECT_TRUE(s.BuildFromNum(-42, "%d") == "-42");
  EXPECT_TRUE(s.BuildFromNum(7, "%03d") == "007");
  EXPECT_TRUE(s.BuildFromNum(2.5, "%.2f") == "2.50");
  EXPECT_TRUE(s.BuildFromNum(18446744073709551615ull, "%llu") == "18446744073709551615");
}

TEST(VELUnicodeString, ReplaceAllAndRemove) {
  VELUnicodeString s("C:\\a\\b\\c");
  EXPECT_EQ(s.ReplaceAll("\\", "/"), 3);
  EXPECT_TRUE(s == "C:/a/b/c");
  // An empty search text matches nowhere and gives 0 replacements; it must not loop.
  EXPECT_EQ(s.ReplaceAll("", "x"), 0);
  VELUnicodeString t("aaa");
  EXPECT_EQ(t.ReplaceAll("a", "aa"), 3);  // replacement is not scanned again
  EXPECT_TRUE(t == "aaaaaa");
  s.Remove(0, 3);
  EXPECT_TRUE(s == "a/b/c");
  // The count is cut at the end of the text, and a start beyond the end, as in the next call,
  // changes nothing.
  s.Remove(3, 100);
  EXPECT_TRUE(s == "a/b");
  s.Remove(10, 1);
  EXPECT_TRUE(s == "a/b");
  // The UTF-16 form follows every change.
  EXPECT_EQ(std::u16string(s.ConvertToUCChar()), u"a/b");
}

TEST(VELString, NarrowTextEquality) {
  VELString s("pixels");
  EXPECT_TRUE(s == "pixels");
  EXPECT_FALSE(s == "mm");
  EXPECT_STREQ(s.CastToCharPtr(), "pixels");
  EXPECT_TRUE(VELString(static_cast<const char*>(nullptr)) == "");
}

}  // namespace
