// The shared JSON helpers: code-unit arrays both ways, embedding a document, and the log dump
// that masks "tokens".
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "VELRdgBatchJson.h"

namespace {

using lre::utilities::client::CodeUnitArray;
using lre::utilities::client::DumpForLog;
using lre::utilities::client::EmbedDocument;
using lre::utilities::client::TextFromCodeUnits;
using nlohmann::json;

// The character outside the BMP takes two units in the array, and they must be joined again into
// its four UTF-8 bytes. The empty text must give an empty array, not null.
TEST(CodeUnits, TextRoundTripsThroughItsArray) {
  for (const char* text : {"", "ab", "\xc3\xa9", "\xf0\x9f\x98\x80 x", "$job\\$layer.png"}) {
    SCOPED_TRACE(text);
    const json units = CodeUnitArray(text);
    EXPECT_TRUE(units.is_array());
    EXPECT_TRUE(TextFromCodeUnits(units) == text);
    // Also after a trip through text, where the numbers come back unsigned.
    EXPECT_TRUE(TextFromCodeUnits(json::parse(units.dump())) == text);
  }
  EXPECT_TRUE(TextFromCodeUnits(json({104, 105})) == "hi");  // signed integers are accepted too
}

TEST(CodeUnits, AnythingButAnArrayOfCodeUnitsIsATypeError) {
  // The numbers sit just outside the range 0 to 65535. Cut down to 16 bits, -1 would pass as 65535
  // and 65536 as 0, so the range has to be checked before any narrowing. The valid 97 before the
  // -1 shows that each element is examined, not only the first. Fractions and strings inside an
  // array are refused as well.
  for (const json& bad : {json("file:///x"), json(nullptr), json::object(), json({97, -1}), json({65536}),
                          json({97.5}), json({"a"})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(TextFromCodeUnits(bad), json::type_error);
  }
}

TEST(EmbedDocument, ParsesWhatTheWriterWroteIntoAFreshStream) {
  const json embedded = EmbedDocument([](std::ostream& stream) -> std::ostream& {
    // A JSON writer reads the width as its indentation and plain text would be padded by it, so
    // the writer must find it at 0.
    EXPECT_EQ(stream.width(), 0);
    return stream << "{\n   \"b\": [1, 2],\n \"a\": \"\xc3\xa9\"}";
  });
  // Only the content survives embedding: the writer's spacing and key order play no part in the
  // comparison.
  EXPECT_EQ(embedded, json({{"a", "\xc3\xa9"}, {"b", {1, 2}}}));
}

TEST(EmbedDocument, InvalidTextAndTheWritersErrorsPropagate) {
  // Empty text, text after the end of the value, a comment and a trailing comma are all errors, as
  // the parser runs in its strict form.
  for (const char* text : {"", "{\"a\": 1} x", "{\"a\": /* note */ 1}", "{\"a\": 1,}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(EmbedDocument([&](std::ostream& stream) -> std::ostream& { return stream << text; }),
                 json::parse_error);
  }
  // An exception from the writer keeps its type and is not turned into a parse error.
  EXPECT_THROW(EmbedDocument([](std::ostream&) -> std::ostream& { throw std::runtime_error("writer"); }),
               std::runtime_error);
}

TEST(DumpForLog, MasksEveryNonEmptyStringNamedTokensAtAnyDepth) {
  // Each value that has to be hidden contains the word "secret", so a single search over the dump
  // finds a leak at any depth. The other members test the limits of the rule: an empty string, a
  // number, an object, a key that is merely similar, and a value that is merely called "tokens".
  const json document = json::parse(R"({
    "tokens": "top-secret",
    "tasks": [
      {"tokens": "nested-secret", "type": "render", "recording": {"tokens": "deep-secret"}},
      {"tokens": ""},
      {"tokens": 7},
      {"tokens": {"tokens": "inside-secret", "other": "visible"}},
      [{"tokens": "in-array-secret"}]
    ],
    "token": "not-a-token-member",
    "note": "tokens"
  })");
  const json before = document;
  const std::string dump = DumpForLog(document);
  EXPECT_EQ(document, before);  // the document itself keeps its tokens
  EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
  const json logged = json::parse(dump);
  EXPECT_EQ(logged.at("tokens"), "***");
  EXPECT_EQ(logged.at("tasks")[0].at("tokens"), "***");
  EXPECT_EQ(logged.at("tasks")[0].at("recording").at("tokens"), "***");
  EXPECT_EQ(logged.at("tasks")[1].at("tokens"), "");
  EXPECT_EQ(logged.at("tasks")[2].at("tokens"), 7);
  // An object under the key "tokens" is not replaced as a whole. It is walked like any other, so
  // its own "tokens" string is masked and "other" stays readable.
  EXPECT_EQ(logged.at("tasks")[3].at("tokens"), json({{"other", "visible"}, {"tokens", "***"}}));
  EXPECT_EQ(logged.at("tasks")[4][0].at("tokens"), "***");
  EXPECT_EQ(logged.at("token"), "not-a-token-member");
  EXPECT_EQ(logged.at("note"), "tokens");
}

TEST(DumpForLog, IndentsByTwoKeepsNonAsciiAndReplacesInvalidUtf8) {
  json document;
  document["name"] = "caf\xc3\xa9";
  // The literal is split because b is a hex digit and would be taken into the \xff escape. Logging
  // must not fail on such text, so the bad byte becomes U+FFFD where a strict dump would throw.
  document["bad"] = "a\xff" "b";
  document["list"] = {1};
  EXPECT_EQ(DumpForLog(document),
            "{\n"
            "  \"bad\": \"a\xef\xbf\xbd" "b\",\n"
            "  \"list\": [\n"
            "    1\n"
            "  ],\n"
            "  \"name\": \"caf\xc3\xa9\"\n"
            "}");
  // A null value has no members to walk and is dumped as it is.
  EXPECT_EQ(DumpForLog(json()), "null");
  // A masked token that is not valid UTF-8 is hidden as well.
  EXPECT_EQ(DumpForLog(json({{"tokens", "\xff"}})), "{\n  \"tokens\": \"***\"\n}");
}

TEST(DumpForLog, ShowsAnyDepthCutBeyond128LevelsAndStillMasks) {
  // What a server may answer: 100,000 levels, which the dump would recurse through one by one.
  const std::string deep = "{\"tokens\":\"secret\",\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The outer object is level 1 and the arrays fill levels 2 to 128, so the array on level 129 is
  // where the marker goes. The token beside the arrays is still masked.
  const std::string dump = DumpForLog(json::parse(deep));
  EXPECT_NE(dump.find("\"tokens\": \"***\""), std::string::npos);
  EXPECT_EQ(dump.find("secret"), std::string::npos);
  EXPECT_NE(dump.find("\"<nested deeper than 128 levels>\""), std::string::npos);

  // 128 levels are shown whole; the container on the 129th becomes the marker.
  const auto nested = [](int levels) { return json::parse(std::string(levels, '[') + std::string(levels, ']')); };
  // At exactly 128 levels the result equals the library's ordinary dump with an indentation of 2.
  EXPECT_EQ(DumpForLog(nested(128)), nested(128).dump(2));
  json cut = nested(128);
  json* innermost = &cut;
  // The pointer starts on level 1 and takes 127 steps, which ends on the empty array of level 128.
  // The marker is added there, in the place where the 129th array would be.
  for (int level = 1; level < 128; ++level) innermost = &(*innermost)[0];
  innermost->push_back("<nested deeper than 128 levels>");
  EXPECT_EQ(DumpForLog(nested(129)), cut.dump(2));
}

}  // namespace
