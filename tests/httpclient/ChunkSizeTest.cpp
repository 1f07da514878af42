// The chunk size comes from VELRdgChunkSize, looked up once per process: each case runs the
// upload in a child process with the variable set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "HttpClientTestSupport.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/Query.h"
#include "rdgtest/ScratchDir.h"

namespace {

using httpclienttest::CompressibleText;
using httpclienttest::Decompress;
using httpclienttest::FirstChunkAnswer;
using rdgtest::EnvChange;
using rdgtest::LogLines;
using rdgtest::QueryValue;
using rdgtest::TestHttpServer;

// Each case writes a file, starts a loopback server and runs the probe program, which uploads the
// file there. The probe's standard output is split into log lines, from which results, warnings
// and errors are picked by prefix. The server's recorded requests show how the file was cut, and
// unpacking their bodies must give the file back. The setting thus passes from the case to the
// child's environment and is judged only by its effects.
const std::string kProbe = std::string(RDG_BIN_DIR) + "/rdg-httpclient-probe";

// Runs `times` uploads of one file in a single child. An absent `chunkSize` stands for a variable
// that is not set, which is a different case from one set to empty text.
rdgtest::ChildResult Probe(int port, const std::string& path, int times, std::optional<std::string> chunkSize) {
  const std::vector<EnvChange> env = {{"VELRdgChunkSize", std::move(chunkSize)},
                                      {"VELRdgDebug", std::string("1")},
                                      {"WEX_TSR_IN", std::nullopt},
                                      {"ReplayPurify", std::nullopt},
                                      {"ReplayPurcov", std::nullopt}};
  return rdgtest::RunChild(kProbe, {"upload", std::to_string(port), path, std::to_string(times)}, env);
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> matching;
  for (const auto& line : lines) {
    // compare stops at the end of a line shorter than the prefix, so such a line simply does not
    // match.
    if (line.compare(0, prefix.size(), prefix) == 0) matching.push_back(line);
  }
  return matching;
}

struct ChunkSizeCase {
  const char* name;
  std::optional<std::string> setting;
  // The lengths add up to 10000, and their number is also the expected number of requests for one
  // upload.
  std::vector<size_t> lengths;  // of the chunks of a 10000-byte file
  const char* warning;          // the one warning line, or null
};

// The warning about a value that is no chunk size.
const char* const kInvalid = "";

// GoogleTest finds this by its name and signature and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ChunkSizeCase& c, std::ostream* os) { *os << c.name; }

class ChunkSizeSetting : public ::testing::TestWithParam<ChunkSizeCase> {};

TEST_P(ChunkSizeSetting, CutsTheFileAndWarnsOnceAboutAnUnusableValue) {
  const ChunkSizeCase& c = GetParam();
  rdgtest::ScratchDir dir;
  const std::string content = CompressibleText(10000);
  const std::string path = dir.Write("f.bin", content);
  TestHttpServer server;
  server.Respond(FirstChunkAnswer(u"L", "u"));
  // Two uploads in one process: the setting is looked up once, an unusable one warned about once.
  const auto child = Probe(server.port(), path, 2, c.setting);
  ASSERT_EQ(child.exitCode, 0) << child.err;
  const auto lines = LogLines(child.out);
  EXPECT_EQ(Matching(lines, "result="), (std::vector<std::string>{"result=0 link=L", "result=0 link=L"}));
  const auto warnings = Matching(lines, "warn");
  // Compares pointers, not text, so a case must use kInvalid itself to get this branch. Such a
  // case also needs a setting, because the expected message dereferences it.
  if (c.warning == kInvalid) {
    EXPECT_EQ(warnings, std::vector<std::string>{"warn : Invalid VELRdgChunkSize '" + *c.setting +
                                                 "': using the default chunk size of 1073741824 bytes"});
  } else if (c.warning != nullptr) {
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
  } else {
    EXPECT_TRUE(warnings.empty());
  }
  EXPECT_TRUE(Matching(lines, "error").empty());

  const auto requests = server.Requests();
  // Both uploads send the same chunks, so the total is twice the list. The loop below looks at the
  // first upload only.
  ASSERT_EQ(requests.size(), 2 * c.lengths.size());
  std::string restored;
  for (size_t i = 0; i < c.lengths.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(QueryValue(requests[i].target, "length"), std::to_string(c.lengths[i]));
    // A file that fits in one chunk is sent without a chunk count; the parameter appears from two
    // chunks on.
    EXPECT_EQ(QueryValue(requests[i].target, "chunk_count"),
              c.lengths.size() > 1 ? std::to_string(c.lengths.size()) : "<absent>");
    // Each body is a block of its own and is unpacked to its own length, so the chunks must not
    // depend on one another.
    restored += Decompress(requests[i].body, c.lengths[i]);
  }
  EXPECT_EQ(restored, content);
}

// K multiplies by 1024, so 8K cuts 10000 bytes into 8192 and 1808. 64M is larger than the file and
// leaves it whole. 9999999999G is about 1.07e19, above the signed 64-bit maximum of about 9.22e18.
// For 3000 the warning counts 1048576 / 3000 = 349.5, rounded up to 350 requests.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkSizeSetting,
    ::testing::Values(
        ChunkSizeCase{"Unset", std::nullopt, {10000}, nullptr},
        ChunkSizeCase{"Zero", std::string("0"), {10000}, kInvalid},
        ChunkSizeCase{"NoNumber", std::string("abc"), {10000}, kInvalid},
        ChunkSizeCase{"Empty", std::string(""), {10000}, kInvalid},
        ChunkSizeCase{"Negative", std::string("-1"), {10000}, nullptr},
        ChunkSizeCase{"Decimal", std::string("6000"), {6000, 4000}, nullptr},
        ChunkSizeCase{"Blanks", std::string(" 5000 "), {5000, 5000}, nullptr},
        ChunkSizeCase{"Kibibytes", std::string("8K"), {8192, 1808}, nullptr},
        ChunkSizeCase{"LowerCaseSuffix", std::string("8k"), {8192, 1808}, nullptr},
        ChunkSizeCase{"Mebibytes", std::string("64M"), {10000}, nullptr},
        // Once read as a leading number ("1e30" as 1 byte, " 3000 bytes" as 3000): refused now.
        ChunkSizeCase{"Exponent", std::string("1e30"), {10000}, kInvalid},
        ChunkSizeCase{"TrailingWords", std::string(" 3000 bytes"), {10000}, kInvalid},
        ChunkSizeCase{"UnknownSuffix", std::string("64MB"), {10000}, kInvalid},
        ChunkSizeCase{"NegativeSuffix", std::string("-1K"), {10000}, kInvalid},
        ChunkSizeCase{"BeyondSixtyFourBits", std::string("99999999999999999999"), {10000}, kInvalid},
        ChunkSizeCase{"SuffixBeyondSixtyFourBits", std::string("9999999999G"), {10000}, kInvalid},
        ChunkSizeCase{"VerySmall", std::string("3000"), {3000, 3000, 3000, 1000},
                      "warn : VELRdgChunkSize '3000' is very small: a file of 1 MiB takes 350 requests"}));

TEST(ChunkSize, ChunkAboveTheCompressorsLimitFailsWithoutARequest) {
  rdgtest::ScratchDir dir;
  // Sparse: 2^31 bytes on disk cost nothing, in memory they are read once.
  const std::string path = dir.Join("big.bin");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // 2^31 is one more than the largest int and also above LZ4's input limit.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0);
  ::close(fd);
  TestHttpServer server;
  // The value -1 keeps the file in one piece. The default of 1073741824 bytes would cut it into
  // two chunks and the limit would not be met.
  const auto child = Probe(server.port(), path, 1, std::string("-1"));
  // The probe exits with 0 although the upload fails; the failure shows in its result line.
  ASSERT_EQ(child.exitCode, 0) << child.err;
  const auto lines = LogLines(child.out);
  // The order counts: the cause is logged first, then the step that gave up because of it.
  EXPECT_EQ(Matching(lines, "error"),
            (std::vector<std::string>{"error: Chunk size too large to compress", "error: Compression failed"}));
  EXPECT_EQ(Matching(lines, "result="), std::vector<std::string>{"result=1 link=none"});
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
