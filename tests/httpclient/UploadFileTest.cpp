// UploadFile against a scriptable server on 127.0.0.1, with chunks of kTestChunkSize bytes: the
// requests of each chunk, their bodies, the link and id of the first answer, and the failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpClientTestSupport.h"
#include "VELRdgBatchHttpClient.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/Query.h"
#include "rdgtest/ScratchDir.h"

namespace {

using httpclienttest::CompressibleText;
using httpclienttest::Decompress;
using httpclienttest::FirstChunkAnswer;
using httpclienttest::kTestChunkSize;
using rdgtest::LogCapture;
using rdgtest::QueryValue;
using nlohmann::json;
using rdgtest::RecordedRequest;
using rdgtest::ScriptedResponse;
using rdgtest::TestHttpServer;

// What one UploadFile call left behind. The link starts as "before", so a test can tell a call
// that never wrote its out parameter (still "before") from one that wrote an empty link ("").
struct Upload {
  long result = E_FAIL;
  VELUnicodeString link = "before";
  std::vector<RecordedRequest> requests;
  std::vector<std::string> log;
};

// Runs one upload against the server's port and gathers everything the tests compare. The log
// capture is created after the client and right before the call, because some tests check the
// first line or the whole log, where a line from the setup would be a mismatch. The requests are
// read once UploadFile has returned. An exception from UploadFile passes through and no Upload
// comes back.
Upload UploadTo(TestHttpServer& server, const std::string& path) {
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  Upload upload;
  LogCapture log;
  upload.result = client.UploadFile(VELUnicodeString(path), upload.link);
  upload.requests = server.Requests();
  upload.log = log.Lines();
  return upload;
}

// Keeps the order and the duplicates of the matching lines, so callers can check counts as well as
// sequence. A line shorter than the prefix is compared over its own length and doesn't match; an
// empty prefix would match each line.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> matching;
  for (const auto& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) matching.push_back(line);
  }
  return matching;
}

TEST(UploadFile, TenByteFileGoesInOneRequest) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("ten.bin", "0123456789");
  TestHttpServer server;
  server.Respond(FirstChunkAnswer(u"abc", "u1"));
  const Upload upload = UploadTo(server, path);

  EXPECT_EQ(upload.result, S_OK);
  EXPECT_EQ(upload.link, "abc");
  ASSERT_EQ(upload.requests.size(), 1u);
  const RecordedRequest& request = upload.requests[0];
  EXPECT_EQ(request.method, "POST");
  // The length is that of the file's bytes before compression, 10 here, not of the body sent. With
  // a single chunk the query carries no id, chunk or chunk_count.
  EXPECT_EQ(request.target, "/upload2?filename=ten.bin&length=10");
  EXPECT_FALSE(request.HasHeader("Content-Type"));
  EXPECT_EQ(Decompress(request.body, 10), "0123456789");

  ASSERT_GE(upload.log.size(), 2u);
  EXPECT_EQ(upload.log.front(), "info : Uploading " + path);
  // Two kinds of line share this prefix: the one with the path and the one with the size. The size
  // is that of the compressed body, so the expected number comes from the request the server
  // received and not from the file's 10 bytes.
  EXPECT_EQ(Matching(upload.log, "info : Uploading "),
            (std::vector<std::string>{"info : Uploading " + path,
                                      "info : Uploading " + std::to_string(request.body.size()) + " bytes..."}));
  EXPECT_EQ(Matching(upload.log, "info : Chunk compression successful (elapsed: ").size(), 1u);
  EXPECT_TRUE(Matching(upload.log, "info : Creating chunk").empty());
  EXPECT_EQ(Matching(upload.log, "debug: Response json:").size(), 1u);
  // The prefix is 33 characters long; the elapsed time after it differs from run to run and is
  // left out of the comparison.
  EXPECT_EQ(upload.log.back().substr(0, 33), "info : Upload complete (elapsed: ");
  EXPECT_TRUE(Matching(upload.log, "error").empty());
}

// One way a file splits into chunks. The lengths must add up to size, since the test uses them
// both for the expected queries and to decompress each body.
struct LayoutCase {
  const char* name;
  size_t size;
  std::vector<size_t> lengths;  // of the chunks, in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase. It makes a failure show the case's name.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ChunkLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ChunkLayout, EachChunkIsOneRequestWithItsIndexAndTheIdOfTheFirstAnswer) {
  const LayoutCase& c = GetParam();
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(c.size);
  const std::string path = dir.Write("scene.lmnx", content);
  TestHttpServer server;
  server.Respond(FirstChunkAnswer(u"http://q/files/u7/scene.lmnx", "u7"));
  const Upload upload = UploadTo(server, path);

  EXPECT_EQ(upload.result, S_OK);
  EXPECT_EQ(upload.link, "http://q/files/u7/scene.lmnx");
  const size_t n = c.lengths.size();
  ASSERT_EQ(upload.requests.size(), n);
  std::string restored;
  std::vector<std::string> creating;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const RecordedRequest& request = upload.requests[i];
    // Built in the order the client sends its parameters, as the whole target is compared. For the
    // second of three chunks this gives length, then "&id=u7", then "&chunk=1&chunk_count=3". The
    // query counts chunks from 0, while the log line for the same chunk says "Creating chunk 2/3".
    std::string expected = "/upload2?filename=scene.lmnx&length=" + std::to_string(c.lengths[i]);
    if (n > 1) {
      if (i > 0) expected += "&id=u7";
      expected += "&chunk=" + std::to_string(i) + "&chunk_count=" + std::to_string(n);
      creating.push_back("info : Creating chunk " + std::to_string(i + 1) + "/" + std::to_string(n));
    }
    EXPECT_EQ(request.target, expected);
    // Each body is decompressed on its own, so a chunk must be a complete compressed stream that
    // doesn't depend on the one before it. Joined in request order, the pieces must give the file
    // again.
    restored += Decompress(request.body, c.lengths[i]);
  }
  EXPECT_EQ(restored, content);
  EXPECT_EQ(Matching(upload.log, "info : Creating chunk"), creating);
  // The path's line, then one size line per chunk: in bytes only for a single small chunk.
  std::vector<std::string> sizes = {"info : Uploading " + path};
  for (const auto& request : upload.requests) {
    const size_t q = request.body.size();
    // The division drops the remainder: a body of 2047 bytes is logged as "1 KB...", and one of
    // 1000 bytes as "0 KB..." when there are several chunks, but as "1000 bytes..." when it is the
    // only one.
    sizes.push_back("info : Uploading " +
                    (n == 1 && q < 1024 ? std::to_string(q) + " bytes..." : std::to_string(q / 1024) + " KB..."));
  }
  EXPECT_EQ(Matching(upload.log, "info : Uploading "), sizes);
  // Only the first answer is read.
  EXPECT_EQ(Matching(upload.log, "debug: Response json:").size(), 1u);
}

// The sizes sit at the edges of the split: an exact multiple must not add an empty chunk at the
// end, and one byte more must give a last chunk of length 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkLayout,
    ::testing::Values(LayoutCase{"ExactlyOneChunk", kTestChunkSize, {kTestChunkSize}},
                      LayoutCase{"ExactlyThreeChunks", 3 * kTestChunkSize, {kTestChunkSize, kTestChunkSize, kTestChunkSize}},
                      LayoutCase{"TwoAndAHalfChunks", 5 * kTestChunkSize / 2,
                                 {kTestChunkSize, kTestChunkSize, kTestChunkSize / 2}},
                      LayoutCase{"OneByteOver", kTestChunkSize + 1, {kTestChunkSize, 1}}));

TEST(UploadFile, SeveralChunksAreCountedInKilobytesEvenWhenSmaller) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("zeros.bin", std::string(2 * kTestChunkSize, '\0'));
  TestHttpServer server;
  server.Respond(FirstChunkAnswer(u"link", "u1"));
  const Upload upload = UploadTo(server, path);
  EXPECT_EQ(upload.result, S_OK);
  ASSERT_EQ(upload.requests.size(), 2u);
  // Guards the premise of the test: the zeros must compress to less than 1024 bytes, or the "0
  // KB..." lines expected below would not follow.
  EXPECT_LT(upload.requests[0].body.size(), 1024u);
  EXPECT_EQ(Matching(upload.log, "info : Uploading "),
            (std::vector<std::string>{"info : Uploading " + path, "info : Uploading 0 KB...", "info : Uploading 0 KB..."}));
}

TEST(UploadFile, FailingSecondChunkStopsTheThird) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("three.bin", CompressibleText(3 * kTestChunkSize));
  TestHttpServer server;
  server.SetHandler([](const RecordedRequest& request) {
    // The index counts from 0, so "1" is the second chunk. The first is answered normally, which
    // means the failure comes after a link has already been received.
    if (QueryValue(request.target, "chunk") == "1") return ScriptedResponse{500, "text/plain", "disk full"};
    return FirstChunkAnswer(u"link", "u1");
  });
  const Upload upload = UploadTo(server, path);

  EXPECT_EQ(upload.result, E_FAIL);
  // The link of the first answer must not reach the caller when a later chunk fails.
  EXPECT_EQ(upload.link, "before");
  ASSERT_EQ(upload.requests.size(), 2u);
  EXPECT_EQ(QueryValue(upload.requests[1].target, "chunk"), "1");
  // The abort message names the chunk by its index from 0, unlike the "Creating chunk" lines,
  // which count from 1.
  EXPECT_EQ(Matching(upload.log, "error"), (std::vector<std::string>{"error: Request failed (HTTP 500)",
                                                                     "error: The server's reason: disk full",
                                                                     "error: Failed to send chunk 1 of " + path +
                                                                         ": Aborting upload."}));
}

// A file name and a server-given id as they are, each with the form it must take in the query.
struct EncodingCase {
  const char* name;
  std::string fileName;
  std::string id;
  std::string encodedName;
  std::string encodedId;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class QueryEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(QueryEncoding, NameAndIdCannotChangeTheQuery) {
  const EncodingCase& c = GetParam();
  rdgtest::ScratchDir dir;
  // Two chunks are needed, because the id is sent only from the second request on.
  const std::string path = dir.Write(c.fileName, CompressibleText(2 * kTestChunkSize));
  TestHttpServer server;
  server.Respond(FirstChunkAnswer(u"link", c.id));
  const Upload upload = UploadTo(server, path);

  EXPECT_EQ(upload.result, S_OK);
  ASSERT_EQ(upload.requests.size(), 2u);
  const std::string length = "&length=" + std::to_string(kTestChunkSize);
  EXPECT_EQ(upload.requests[0].target, "/upload2?filename=" + c.encodedName + length + "&chunk=0&chunk_count=2");
  EXPECT_EQ(upload.requests[1].target,
            "/upload2?filename=" + c.encodedName + length + "&id=" + c.encodedId + "&chunk=1&chunk_count=2");
}

// Left as it is, the "&" in "x&chunk=9#" would start a second chunk parameter and the "#" would
// begin a fragment; encoded, it stays one value, "x%26chunk%3D9%23". A "%" becomes "%25", a blank
// "%20" and not "+", and other characters are encoded byte by byte from UTF-8, so the euro sign
// gives "%E2%82%AC".
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryEncoding,
    ::testing::Values(
        // The library's own working files are named like this: they pass unchanged.
        EncodingCase{"TimeStampedName", "BatchRendering_20240131_120000_042.lmnx", "0f3a-9c_~.1",
                     "BatchRendering_20240131_120000_042.lmnx", "0f3a-9c_~.1"},
        EncodingCase{"QueryCharacters", "a&b=c#d%e?f+g.json", "x&chunk=9#", "a%26b%3Dc%23d%25e%3Ff%2Bg.json",
                     "x%26chunk%3D9%23"},
        EncodingCase{"BlankAndNonAscii", "my sc\xC3\xA8ne \xE2\x82\xAC.jpg", "id with blanks",
                     "my%20sc%C3%A8ne%20%E2%82%AC.jpg", "id%20with%20blanks"}));

struct NoLinkCase {
  const char* name;
  ScriptedResponse answer;
};

void PrintTo(const NoLinkCase& c, std::ostream* os) { *os << c.name; }

class FirstAnswerWithoutLink : public ::testing::TestWithParam<NoLinkCase> {};

// A missing link is logged as an error but doesn't fail the upload: the second chunk is still
// sent, without an id, and the caller's link is overwritten with an empty one.
TEST_P(FirstAnswerWithoutLink, SucceedsWithAnEmptyLinkAndSendsNoId) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("two.bin", CompressibleText(2 * kTestChunkSize));
  TestHttpServer server;
  server.Respond(GetParam().answer);
  const Upload upload = UploadTo(server, path);

  EXPECT_EQ(upload.result, S_OK);
  EXPECT_EQ(upload.link, "");
  ASSERT_EQ(upload.requests.size(), 2u);
  EXPECT_EQ(QueryValue(upload.requests[1].target, "id"), "<absent>");
  EXPECT_EQ(Matching(upload.log, "error"), std::vector<std::string>{"error: No resource link in response"});
}

// The answers range from no body through text and JSON that is no object to an object whose link
// has no code units; the last counts as no link too.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstAnswerWithoutLink,
    ::testing::Values(NoLinkCase{"EmptyBody", {200, "application/json", ""}},
                      NoLinkCase{"TextAnswer", {200, "text/plain", "stored"}},
                      NoLinkCase{"ArrayAnswer", {200, "application/json", "[1,2]"}},
                      NoLinkCase{"EmptyLink", {200, "application/json", R"({"file":[]})"}}));

TEST(UploadFile, LinkIsTheTextOfTheCodeUnits) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("a.bin", "abc");
  TestHttpServer server;
  // The link travels as UTF-16 code units and is compared as UTF-8. U+20AC is one unit and three
  // bytes; U+1F600 is a surrogate pair, which must be joined into one character of four bytes.
  server.Respond(FirstChunkAnswer(u"/files/\u20AC\U0001F600", "u"));
  const Upload upload = UploadTo(server, path);
  EXPECT_EQ(upload.result, S_OK);
  EXPECT_EQ(upload.link, "/files/\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// A server that speaks of completeness must say the last chunk completed the file, and a link
// must be text; a server that says nothing of it (the answers above) is taken at its status.
TEST(UploadFile, ALastChunkAnsweredIncompleteOrALinkThatIsNoTextFailsTheUpload) {
  rdgtest::ScratchDir dir;
  // The 10-byte cases send one request, so their first answer is also the last one and the other
  // stays empty. 55296 (0xD800) is a high surrogate with nothing after it, 56320 (0xDC00) a low
  // one with no high one before it.
  const struct {
    const char* name;
    size_t size;
    std::string first;  // the first chunk's answer
    std::string last;   // the later chunks' answers
    std::string error;
  } cases[] = {
      {"OneChunkIncomplete", 10, R"({"complete":false,"file":[97],"id":"u1"})", "", "did not take"},
      {"LastOfTwoIncomplete", 2 * kTestChunkSize, R"({"complete":false,"file":[97],"id":"u1"})",
       R"({"complete":false,"file":[97],"id":"u1"})", "did not take"},
      {"CompleteOfAnotherType", 2 * kTestChunkSize, R"({"file":[97],"id":"u1"})", R"({"complete":"yes"})",
       "did not take"},
      {"ALoneHighSurrogate", 10, R"({"complete":true,"file":[97,55296],"id":"u1"})", "", "is not valid text"},
      {"ALoneLowSurrogate", 10, R"({"complete":true,"file":[56320,97],"id":"u1"})", "", "is not valid text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(std::string(c.name) + ".bin", CompressibleText(c.size));
    TestHttpServer server;
    server.SetHandler([&c](const RecordedRequest& request) {
      // A single-chunk upload sends no chunk parameter, so the test is for "not 1": a comparison
      // with "0" would hand that request the later answer.
      const bool first = QueryValue(request.target, "chunk") != "1";
      return ScriptedResponse{200, "application/json", first ? c.first : c.last};
    });
    const Upload upload = UploadTo(server, path);
    EXPECT_EQ(upload.result, E_FAIL);
    EXPECT_EQ(upload.link, "before");
    const std::vector<std::string> errors = Matching(upload.log, "error");
    // Must stop the test here, since the next line reads errors[0].
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(upload.log);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  }
  // Said complete, the same upload goes through.
  const std::string path = dir.Write("good.bin", CompressibleText(2 * kTestChunkSize));
  TestHttpServer server;
  // The units 55357 and 56832 (0xD83D, 0xDE00) form a valid pair, U+1F600, in contrast to the lone
  // surrogates above.
  server.Respond({200, "application/json", R"({"complete":true,"file":[97,55357,56832],"id":"u1"})"});
  const Upload upload = UploadTo(server, path);
  EXPECT_EQ(upload.result, S_OK);
  EXPECT_EQ(upload.link, "a\xF0\x9F\x98\x80");
}

TEST(UploadFile, MembersOfTheWrongTypeRaiseTheTypeError) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("a.bin", "abc");
  // In turn: a string in place of the array of units, a string as a unit, and a number as the id.
  for (const char* answer : {R"({"file":"abc"})", R"({"file":["a"]})", R"({"file":[97],"id":7})"}) {
    SCOPED_TRACE(answer);
    TestHttpServer server;
    server.Respond({200, "application/json", answer});
    lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
    // Declared here and the client called directly, because the exception would keep UploadTo from
    // returning the link. In the third answer the link itself is well formed, so it must not be
    // stored before the id has been read.
    VELUnicodeString link = "before";
    LogCapture log;
    EXPECT_THROW(client.UploadFile(VELUnicodeString(path), link), json::type_error);
    EXPECT_EQ(link, "before");
  }
}

TEST(UploadFile, NothingToReadFailsBeforeAnyRequest) {
  rdgtest::ScratchDir dir;
  const std::string empty = dir.Write("empty.bin", "");
  struct Case {
    std::string path;
    std::vector<std::string> log;
  };
  // An empty path gets an error line and no "Uploading" line. For a missing file, an empty file
  // and a directory it is the other way round: the path is logged and only the result tells of the
  // failure.
  const std::vector<Case> cases = {
      {"", {"error: No file to upload"}},
      {dir.Join("missing.bin"), {"info : Uploading " + dir.Join("missing.bin")}},
      {empty, {"info : Uploading " + empty}},
      {dir.path(), {"info : Uploading " + dir.path()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TestHttpServer server;
    const Upload upload = UploadTo(server, c.path);
    EXPECT_EQ(upload.result, E_FAIL);
    EXPECT_EQ(upload.link, "before");
    EXPECT_TRUE(upload.requests.empty());
    // The whole log is compared, so an additional line of any level fails the case.
    EXPECT_EQ(upload.log, c.log);
  }
}

}  // namespace
