// Uploads in pieces: the content-defined cut on its own, and uploads to the real local queue
// server (VELQelServer.exe, a child process with its folders in a scratch folder): what it serves
// is the file, a changed file sends only the pieces around its change, the hash cache spares the
// reading, and a file changed while it is read or a server restarted between pieces are handled.
#include <gtest/gtest.h>

#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VELRdgBatchCodec.h"
#include "VELRdgBatchHashCache.h"
#include "VELRdgBatchHttpClient.h"
#include "VELRdgBatchOs.h"
#include "VELRdgBatchPieceCutter.h"
#include "VELRdgBatchPieceUpload.h"
#include "VELRdgBatchUploadExtension.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/LogCapture.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/ScratchDir.h"

namespace {

using namespace lre::utilities;
using client::PieceCodec;

constexpr size_t kMiB = size_t{1} << 20;

// Fixed before any test runs, and so before the logger and the default hash cache read them:
// every level is logged and the user's cache is a folder of this run's own.
[[maybe_unused]] const bool kEnvironmentReady = [] {
  ::setenv("VELRdgDebug", "3", 1);
  ::unsetenv("ReplayPurify");
  ::unsetenv("ReplayPurcov");
  static char folder[] = "/tmp/rdg-pieces-cache.XXXXXX";
  if (::mkdtemp(folder) != nullptr) ::setenv("XDG_CACHE_HOME", folder, 1);
  return true;
}();

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t word = generator();
    std::memcpy(&bytes[i], &word, 8);
  }
  return bytes;
}

// Half random, half compressible, in runs of 64 KiB: like a batch file of images and text.
std::string MixedData(size_t size, unsigned seed) {
  std::string data = RandomBytes(size, seed);
  for (size_t at = 0; at < size; at += 128 * 1024) {
    for (size_t i = at; i < std::min(size, at + 64 * 1024); ++i) data[i] = "scene light camera "[i % 19];
  }
  return data;
}

std::vector<client::FilePiece> Cut(const std::string& path, unsigned threads) {
  os::InputFile file;
  EXPECT_TRUE(file.Open(path.c_str()));
  std::vector<client::FilePiece> pieces;
  EXPECT_EQ(client::CutFile(file, 0, static_cast<uint64_t>(file.Size()), threads, nullptr, pieces),
            client::CutStatus::kCut);
  return pieces;
}

std::set<std::pair<uint64_t, uint64_t>> Hashes(const std::vector<client::FilePiece>& pieces) {
  std::set<std::pair<uint64_t, uint64_t>> hashes;
  for (const auto& piece : pieces) hashes.insert({piece.hash.high64, piece.hash.low64});
  return hashes;
}

// The cut depends on the content only: the same pieces whatever the number of threads, within
// the bounds, and an insertion changes only the pieces around it.
TEST(PieceCutter, BoundariesAreContentDefined) {
  rdgtest::ScratchDir dir;
  const std::string data = RandomBytes(80 * kMiB, 3);
  const std::string path = dir.Write("a.bin", data);
  const auto one = Cut(path, 1);
  ASSERT_GT(one.size(), 40u);
  uint64_t offset = 0;
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].offset, offset);
    EXPECT_LE(one[i].length, client::kPieceMaximum);
    if (i + 1 < one.size()) EXPECT_GE(one[i].length, client::kPieceMinimum);
    offset += one[i].length;
  }
  EXPECT_EQ(offset, data.size());
  const double average = static_cast<double>(data.size()) / static_cast<double>(one.size());
  EXPECT_GT(average, 0.75 * kMiB);
  EXPECT_LT(average, 1.5 * kMiB);
  for (const unsigned threads : {2u, 3u, 8u}) {
    const auto parallel = Cut(path, threads);
    ASSERT_EQ(parallel.size(), one.size()) << threads;
    for (size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(parallel[i].offset, one[i].offset);
      EXPECT_TRUE(XXH128_isEqual(parallel[i].hash, one[i].hash));
    }
  }
  struct Edit {
    const char* name;
    std::string data;
  };
  const std::vector<Edit> edits = {
      {"1 KiB inserted at 4 KiB", data.substr(0, 4096) + RandomBytes(1024, 9) + data.substr(4096)},
      {"1 MiB changed in the middle", data.substr(0, 40 * kMiB) + RandomBytes(kMiB, 10) + data.substr(41 * kMiB)},
      {"256 KiB appended", data + RandomBytes(256 * 1024, 11)},
  };
  const auto before = Hashes(one);
  for (const Edit& edit : edits) {
    const auto after = Cut(dir.Write("b.bin", edit.data), 0);
    size_t fresh = 0;
    for (const auto& hash : Hashes(after)) fresh += before.count(hash) == 0 ? 1 : 0;
    EXPECT_LE(fresh, 3u) << edit.name;
  }
}

// A codec the server does not list is never chosen.
TEST(PieceCodec, OnlyAnOfferedCodecIsChosen) {
  const struct {
    const char* setting;
    const char* offered;
    PieceCodec chosen;
  } cases[] = {
      {"auto", "zstd, lz4", PieceCodec::kZstd}, {"auto", "lz4", PieceCodec::kLz4},
      {"zstd", "lz4", PieceCodec::kLz4},        {"lz4", "zstd, lz4", PieceCodec::kLz4},
      {"lz4", "zstd", PieceCodec::kNone},       {"auto", "", PieceCodec::kNone},
      {"none", "zstd, lz4", PieceCodec::kNone}, {"auto", "zstdx,lz", PieceCodec::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(client::ChooseCodec(c.setting, c.offered), c.chosen) << c.setting << " / " << c.offered;
}

class Server {
 public:
  explicit Server(const rdgtest::ScratchDir& dir, int port = 0) : dir_(dir) { Start(port); }
  void Start(int port) {
    process_.reset();
    process_ = std::make_unique<rdgtest::QueueServerProcess>(std::vector<std::string>{
        "-v", "-cache", dir_.Join("cache"), "-out", dir_.Join("out"), "-port", std::to_string(port), "-bind",
        "127.0.0.1"});
  }
  int Stop() { return process_->Stop(SIGTERM); }
  void Restart() {
    const int port = process_->port();
    process_->Stop(SIGTERM);
    Start(port);
  }
  bool started() const { return process_->started(); }
  int port() const { return process_->port(); }
  std::string Stderr() { return process_->Stderr(); }

  // The bytes the server serves under `link`.
  std::string Served(const std::u16string& link) {
    const std::string text(link.begin(), link.end());
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port());
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    httplib::Client reader("127.0.0.1", port());
    const auto served = reader.Get(text.substr(prefix.size()).c_str());
    return served && served->status == 200 ? served->body : std::string("<not served>");
  }

 private:
  const rdgtest::ScratchDir& dir_;
  std::unique_ptr<rdgtest::QueueServerProcess> process_;
};

client::PieceUploadSettings SettingsFor(const Server& server, PieceCodec codec, client::HashCache* cache) {
  client::PieceUploadSettings settings;
  settings.host = "127.0.0.1";
  settings.port = static_cast<uint32_t>(server.port());
  settings.codec = codec;
  settings.cache = cache;
  return settings;
}

client::PieceUploadResult Send(const client::PieceUploadSettings& settings, const std::string& path,
                               const client::PieceProgress& progress = nullptr) {
  return client::UploadInPieces(settings, path, "scene.lmnx", progress);
}

void Rewrite(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct CodecCase {
  const char* name;
  PieceCodec codec;
};

class PieceUpload : public ::testing::TestWithParam<CodecCase> {};

// A first send moves every piece, compressed; each changed file then moves only the pieces
// around its change; the server serves exactly the file every time.
TEST_P(PieceUpload, AChangedFileSendsOnlyThePiecesAroundItsChange) {
  rdgtest::ScratchDir dir;
  Server server(dir);
  ASSERT_TRUE(server.started()) << server.Stderr();
  const client::PieceUploadSettings settings = SettingsFor(server, GetParam().codec, nullptr);
  const std::string data = MixedData(24 * kMiB, 5);
  const std::string path = dir.Write("upload/scene.lmnx", data);

  const auto first = Send(settings, path);
  ASSERT_TRUE(first.done) << first.failure.reason;
  EXPECT_EQ(server.Served(first.link), data);
  EXPECT_GT(first.piecesSent, 15u);
  if (GetParam().codec != PieceCodec::kNone) EXPECT_LT(first.bodyBytes, data.size() * 3 / 4) << "compressed";

  const std::vector<std::pair<const char*, std::string>> edits = {
      {"1 MiB changed in the middle", data.substr(0, 12 * kMiB) + RandomBytes(kMiB, 6) + data.substr(13 * kMiB)},
      {"1 KiB inserted at 4 KiB", data.substr(0, 4096) + RandomBytes(1024, 7) + data.substr(4096)},
      {"256 KiB appended", data + RandomBytes(256 * 1024, 8)},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.first);
    Rewrite(path, edit.second);
    const auto again = Send(settings, path);
    ASSERT_TRUE(again.done) << again.failure.reason;
    EXPECT_EQ(server.Served(again.link), edit.second);
    EXPECT_LE(again.piecesSent, 4u);
    EXPECT_LE(again.bodyBytes, 4 * client::kPieceMaximum);
  }
  // The same bytes again: the server holds them, nothing is sent.
  const auto same = Send(settings, path);
  ASSERT_TRUE(same.done);
  EXPECT_EQ(same.piecesSent, 0u);
}

// The adaptive zstd level moves one step per window of pieces, up while the wire is the limit
// and down while compression is, and never leaves [start, max(start, most)].
TEST(PieceCodec, TheAdaptiveZstdLevelStaysWithinItsBounds) {
  const struct {
    const char* name;
    int start;
    std::vector<std::pair<uint64_t, uint64_t>> phases;  // (compress, wire) times, 40 pieces each
    std::vector<int> after;                             // the level after each phase
  } cases[] = {
      {"the wire limits: up to the bound and no further", 1, {{1, 10}}, {6}},
      {"compression limits: never below the start", 1, {{10, 1}}, {1}},
      {"up, then down to the start again", 1, {{1, 10}, {10, 1}}, {6, 1}},
      {"in between: the level holds", 3, {{3, 5}}, {3}},
      {"a start above the bound is kept", 8, {{1, 10}, {10, 1}}, {8, 8}},
      {"a start out of range counts as 1", 0, {{10, 1}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::ZstdLevelControl control(c.start, client::kZstdAdaptMost, 4);
    const int low = std::max(1, c.start);
    for (size_t phase = 0; phase < c.phases.size(); ++phase) {
      for (int piece = 0; piece < 40; ++piece) {
        control.Note(control.level(), c.phases[phase].first, c.phases[phase].second);
        EXPECT_GE(control.level(), low);
        EXPECT_LE(control.level(), std::max(low, client::kZstdAdaptMost));
      }
      EXPECT_EQ(control.level(), c.after[phase]) << "phase " << phase;
    }
    EXPECT_LE(control.highest(), std::max(low, client::kZstdAdaptMost));
  }
  // One step per full window, and a piece compressed at another level does not count.
  client::ZstdLevelControl control(1, client::kZstdAdaptMost, 4);
  for (int piece = 0; piece < 3; ++piece) control.Note(1, 1, 10);
  EXPECT_EQ(control.level(), 1);
  control.Note(5, 1, 10);
  EXPECT_EQ(control.level(), 1);
  control.Note(1, 1, 10);
  EXPECT_EQ(control.level(), 2);
}

// Whatever the level a piece is compressed at, fixed low, fixed high or adapting, and whether the
// next pieces are compressed while others are on the wire or each sender compresses and posts in
// turn, the server serves exactly the file, and every piece goes once in one round (a piece lost
// between compressing and posting would go in a second round after the assembly's refusal).
TEST(PieceUploadCodec, EveryZstdLevelServesTheFileExactly) {
  rdgtest::ScratchDir dir;
  Server server(dir);
  ASSERT_TRUE(server.started()) << server.Stderr();
  const struct {
    const char* name;
    int level;
    bool adapt;
    bool inTurn;
  } cases[] = {{"fixed 1", 1, false, false},           {"fixed 6", 6, false, false},
               {"fixed 19", 19, false, false},         {"adapting from 1", 1, true, false},
               {"fixed 1, in turn", 1, false, true},  {"adapting from 1, in turn", 1, true, true}};
  unsigned seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inTurn) {
      ::setenv("VELRdgCompressAhead", "off", 1);
    } else {
      ::unsetenv("VELRdgCompressAhead");
    }
    client::PieceUploadSettings settings = SettingsFor(server, PieceCodec::kZstd, nullptr);
    settings.zstdLevel = c.level;
    settings.zstdAdapt = c.adapt;
    const std::string data = MixedData(12 * kMiB, ++seed);  // new bytes each time: every piece goes
    const std::string path = dir.Write(std::string("upload/level-") + std::to_string(seed) + ".lmnx", data);
    rdgtest::LogCapture log;
    const auto sent = Send(settings, path);
    ::unsetenv("VELRdgCompressAhead");
    ASSERT_TRUE(sent.done) << sent.failure.reason;
    EXPECT_EQ(server.Served(sent.link), data);
    EXPECT_EQ(sent.piecesSent, Cut(path, 1).size());
    EXPECT_LT(sent.bodyBytes, data.size());
    EXPECT_EQ(log.Text().find("opening the list again"), std::string::npos) << log.Text();
    if (c.adapt) {
      EXPECT_GE(sent.zstdLevelMost, 1);
      EXPECT_LE(sent.zstdLevelMost, client::kZstdAdaptMost);
    } else {
      EXPECT_EQ(sent.zstdLevelMost, c.level);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PieceUpload,
                         ::testing::Values(CodecCase{"zstd", PieceCodec::kZstd}, CodecCase{"lz4", PieceCodec::kLz4},
                                           CodecCase{"none", PieceCodec::kNone}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the hash cache an unchanged file is not read at all, and a file that only grew is read
// from its last piece on; a record whose file was rewritten in place is not trusted.
TEST(PieceUploadHashCache, AnUnchangedFileIsNotReadAndAGrownOneOnlyFromItsLastPiece) {
  rdgtest::ScratchDir dir;
  Server server(dir);
  ASSERT_TRUE(server.started()) << server.Stderr();
  client::HashCache cache(dir.Join("hashes"));
  const client::PieceUploadSettings settings = SettingsFor(server, PieceCodec::kZstd, &cache);
  const std::string data = MixedData(32 * kMiB, 12);
  const std::string path = dir.Write("upload/scene.lmnx", data);

  const auto first = Send(settings, path);
  ASSERT_TRUE(first.done) << first.failure.reason;
  ASSERT_TRUE(cache.Find(path).has_value());

  const auto unchanged = Send(settings, path);
  ASSERT_TRUE(unchanged.done);
  EXPECT_EQ(unchanged.bytesRead, 0u);
  EXPECT_EQ(unchanged.piecesSent, 0u);
  EXPECT_EQ(server.Served(unchanged.link), data);

  const std::string grown = data + RandomBytes(256 * 1024, 13);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(grown.data() + data.size(), 256 * 1024);
  }
  const auto appended = Send(settings, path);
  ASSERT_TRUE(appended.done) << appended.failure.reason;
  EXPECT_EQ(server.Served(appended.link), grown);
  // The last recorded piece checked, then it and the new bytes cut and hashed, and the new
  // pieces sent: a few MiB of the 32.
  EXPECT_LE(appended.bytesRead, 4 * (client::kPieceMaximum + 256 * 1024));
  EXPECT_LE(appended.piecesSent, 2u);

  // Rewritten with other bytes of the same size: size or time differ from the record, so the
  // file is read again and what is served is the new content.
  const std::string rewritten = MixedData(grown.size(), 14);
  Rewrite(path, rewritten);
  const auto fresh = Send(settings, path);
  ASSERT_TRUE(fresh.done) << fresh.failure.reason;
  EXPECT_EQ(server.Served(fresh.link), rewritten);
  EXPECT_GE(fresh.bytesRead, rewritten.size());
}

// The record of one process serves another: a file that grew is sent by a later process from
// the record's hash state, and the whole hash it gives is the file's.
TEST(PieceUploadHashCache, ARecordOfAnotherProcessContinuesTheHashOfAGrownFile) {
  rdgtest::ScratchDir dir;
  Server server(dir);
  ASSERT_TRUE(server.started()) << server.Stderr();
  client::HashCache cache(dir.Join("hashes"));
  const std::string data = MixedData(12 * kMiB, 90);
  const std::string path = dir.Write("upload/scene.lmnx", data);
  const auto first = Send(SettingsFor(server, PieceCodec::kZstd, &cache), path);
  ASSERT_TRUE(first.done) << first.failure.reason;
  const std::string grown = data + RandomBytes(256 * 1024, 91);
  Rewrite(path, grown);  // the same inode, more bytes

  // The probe's first upload teaches it the offer (and goes in chunks), its second goes in pieces.
  const auto result = rdgtest::RunChild(std::string(RDG_BIN_DIR) + "/rdg-httpclient-probe",
                                        {"upload", std::to_string(server.port()), path, "2", "1"},
                                        {{"VELRdgHashCache", dir.Join("hashes")}, {"VELRdgDebug", std::string("3")},
                                         {"VELRdgChunkSize", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("up to byte"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("result=1"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result.out;
}

// A file that changes after it was cut is read afresh once; one that keeps changing fails the
// upload with a clear line, and nothing wrong is stored.
TEST(PieceUploadFaults, AFileChangedWhileItIsReadIsReadAgainOnceThenFails) {
  rdgtest::ScratchDir dir;
  Server server(dir);
  ASSERT_TRUE(server.started()) << server.Stderr();
  const client::PieceUploadSettings settings = SettingsFor(server, PieceCodec::kLz4, nullptr);
  const std::string data = RandomBytes(12 * kMiB, 20);
  const std::string path = dir.Write("upload/scene.lmnx", data);
  std::string current = data;
  int changes = 0;
  // The first report comes once the list is open, after the cut: the file changes there.
  const auto changeOnce = [&](uint64_t, uint64_t, bool) {
    if (changes == 0) {
      ++changes;
      current = RandomBytes(12 * kMiB, 21);
      Rewrite(path, current);
    }
    return true;
  };
  const auto once = Send(settings, path, changeOnce);
  ASSERT_TRUE(once.done) << once.failure.reason;
  EXPECT_EQ(server.Served(once.link), current);

  Rewrite(path, RandomBytes(12 * kMiB, 29));  // bytes the server does not hold
  unsigned round = 0;
  const auto changeAlways = [&](uint64_t done, uint64_t, bool) {
    if (done == 0) Rewrite(path, RandomBytes(12 * kMiB, 30 + ++round));
    return true;
  };
  rdgtest::LogCapture log;
  const auto always = Send(settings, path, changeAlways);
  EXPECT_FALSE(always.done);
  EXPECT_EQ(always.failure.kind, lre::VELRdgBatchFailure::Kind::kFileUnreadable);
  EXPECT_EQ(always.failure.reason, "the file changed while it was being read");
  EXPECT_EQ(log.Only({"error"}).size(), 1u) << log.Text();
}

// The server restarted while pieces go: the senders wait for it, the list it kept is found
// again, and the file is assembled whole.
TEST(PieceUploadFaults, AServerRestartedBetweenPiecesIsWaitedForAndTheListGoesOn) {
  rdgtest::ScratchDir dir;
  Server server(dir);
  ASSERT_TRUE(server.started()) << server.Stderr();
  client::PieceUploadSettings settings = SettingsFor(server, PieceCodec::kNone, nullptr);
  settings.connections = 1;
  const std::string data = RandomBytes(96 * kMiB, 40);
  const std::string path = dir.Write("upload/scene.lmnx", data);
  bool restarted = false;
  const auto restart = [&](uint64_t done, uint64_t held, bool) {
    if (!restarted && done > held) {
      restarted = true;
      server.Restart();
    }
    return true;
  };
  const auto sent = Send(settings, path, restart);
  ASSERT_TRUE(restarted) << "the upload ended before a piece went";
  ASSERT_TRUE(server.started()) << server.Stderr();
  ASSERT_TRUE(sent.done) << sent.failure.reason;
  EXPECT_EQ(server.Served(sent.link), data);
}

// Clients at once with pieces in common: the same file twice (one list found by both) and a
// changed copy of it, each in a thread of its own. Every upload ends with its own bytes served.
TEST(PieceUploadFaults, ClientsSendingOverlappingPiecesAtOnceEachGetTheirFile) {
  rdgtest::ScratchDir dir;
  Server server(dir);
  ASSERT_TRUE(server.started()) << server.Stderr();
  const client::PieceUploadSettings settings = SettingsFor(server, PieceCodec::kLz4, nullptr);
  const std::string data = MixedData(24 * kMiB, 80);
  const std::string changed = data.substr(0, 8 * kMiB) + RandomBytes(kMiB, 81) + data.substr(9 * kMiB);
  const std::vector<std::pair<std::string, std::string>> files = {
      {dir.Write("a/scene.lmnx", data), data},
      {dir.Write("b/scene.lmnx", data), data},
      {dir.Write("c/scene.lmnx", changed), changed},
  };
  std::vector<client::PieceUploadResult> results(files.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < files.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = Send(settings, files[i].first); });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    ASSERT_TRUE(results[i].done) << results[i].failure.reason << "\n" << server.Stderr();
    EXPECT_EQ(server.Served(results[i].link), files[i].second);
  }
}

// Cancelled between pieces, once a third of the file went: the upload ends as cancelled, and the
// next send of the file, by a new client with the hash cache of the first (a process started
// again), sends only the pieces that had not arrived: from a list opened with its count and hash
// (a cut that ended before the open, here by VELRdgPieceStream=off) and from one opened while the
// cut went on, which was told the hash when the cut ended. Without a record of the file in the
// cache, a send opened while the cut goes on cannot name the list and sends every piece again.
TEST(PieceUploadFaults, ACancelledUploadEndsBetweenPiecesAndIsResumed) {
  const struct {
    const char* what;
    bool openEarly;
    bool cache;
    bool resumed;
  } cases[] = {
      {"opened after the cut", false, false, true},
      {"opened while cutting", true, true, true},
      {"opened while cutting, no cache", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.openEarly) {
      unsetenv("VELRdgPieceStream");
    } else {
      setenv("VELRdgPieceStream", "off", 1);
    }
    rdgtest::ScratchDir dir;
    Server server(dir);
    ASSERT_TRUE(server.started()) << server.Stderr();
    const std::string data = RandomBytes(48 * kMiB, 50);
    const std::string path = dir.Write("upload/scene.lmnx", data);
    client::PieceUploadResult cancelled;
    {
      client::HashCache cache(c.cache ? dir.Join("hashes") : std::string());
      client::PieceUploadSettings settings = SettingsFor(server, PieceCodec::kNone, &cache);
      settings.connections = 1;
      // Once the server knows the list's whole hash (the cut ended and the client told it): a
      // list's state on the server's disk names it.
      const auto knowsHash = [&] {
        std::error_code error;
        for (std::filesystem::directory_iterator it(dir.Join("cache/.partial"), error), end; !error && it != end;
             it.increment(error)) {
          if (it->path().extension() != ".json") continue;
          std::ifstream in(it->path());
          const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
          if (state.is_object() && state.value("hash", std::string()).size() == 32) return true;
        }
        return false;
      };
      cancelled = Send(settings, path, [&](uint64_t done, uint64_t held, bool) {
        return done < held + data.size() / 3 || !knowsHash();
      });
    }
    ASSERT_FALSE(cancelled.done);
    EXPECT_EQ(cancelled.failure.kind, lre::VELRdgBatchFailure::Kind::kCancelled);
    client::HashCache cache(c.cache ? dir.Join("hashes") : std::string());
    client::PieceUploadSettings settings = SettingsFor(server, PieceCodec::kNone, &cache);
    settings.connections = 1;
    const auto resumed = Send(settings, path);
    ASSERT_TRUE(resumed.done) << resumed.failure.reason;
    const size_t count = Cut(path, 0).size();
    EXPECT_GT(cancelled.piecesSent, 0u);
    EXPECT_LT(cancelled.piecesSent, count);
    if (c.resumed) {
      EXPECT_LT(resumed.piecesSent, count);
      EXPECT_LT(resumed.bodyBytes, data.size() - data.size() / 4);
      // A piece whose answer the cancel cut off may have been stored, uncounted: one at most.
      EXPECT_LE(resumed.piecesSent + cancelled.piecesSent, count);
      EXPECT_GE(resumed.piecesSent + cancelled.piecesSent + 1, count);
    } else {
      EXPECT_EQ(resumed.piecesSent, count);
    }
    EXPECT_EQ(server.Served(resumed.link), data);
  }
  unsetenv("VELRdgPieceStream");
}

// Through UploadFile: a server that offered uploads in pieces gets the file in pieces.
TEST(PieceUploadClient, UploadFileGoesInPiecesToAServerThatOfferedThem) {
  rdgtest::ScratchDir dir;
  Server server(dir);
  ASSERT_TRUE(server.started()) << server.Stderr();
  const std::string small = dir.Write("upload/first.txt", "the first file teaches the client the offer");
  const std::string data = MixedData(8 * kMiB, 60);
  const std::string path = dir.Write("upload/scene.lmnx", data);
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(server.port()));
  client.SetUploadCodec("lz4");
  VELUnicodeString link;
  ASSERT_EQ(client.UploadFile(VELUnicodeString(small), link), S_OK);
  rdgtest::LogCapture log;
  ASSERT_EQ(client.UploadFile(VELUnicodeString(path), link), S_OK);
  EXPECT_TRUE(log.Has("info : Uploading in pieces (codec lz4)")) << log.Text();
  const std::string text = link.str();
  EXPECT_EQ(server.Served(std::u16string(text.begin(), text.end())), data);
}

// A plain queue on a port where a server that offered pieces answered before (the memory of
// that answer made here as its answer would have made it): the open is refused without an error
// line, the file goes as that queue takes files, and the next one is sent to it as always,
// without asking for pieces again.
TEST(PieceUploadClient, APlainQueueThatTakesOverThePortGetsTheFileAsBefore) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("upload/scene.lmnx", MixedData(2 * kMiB, 70));
  std::mutex mutex;
  std::vector<std::string> targets;
  httplib::Server plain;
  plain.set_keep_alive_timeout(1);
  plain.Post(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      targets.push_back(request.path);
    }
    if (request.path != "/upload2") {
      response.status = 404;
      return;
    }
    const std::string link = "http://queue/files/up1/scene.lmnx";
    nlohmann::json units = nlohmann::json::array();
    for (const char c : link) units.push_back(static_cast<int>(c));
    response.set_content(nlohmann::json{{"file", units}, {"id", "up1"}}.dump(), "application/json");
  });
  const int port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  client::NotePiecesOffer("127.0.0.1:" + std::to_string(port), "upload-hash, job-key, upload-pieces", "zstd, lz4");
  lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(port));
  std::thread serving([&] { plain.listen_after_bind(); });
  rdgtest::LogCapture log;
  for (int upload = 0; upload < 2; ++upload) {
    VELUnicodeString plainLink;
    EXPECT_EQ(client.UploadFile(VELUnicodeString(path), plainLink), S_OK);
    EXPECT_EQ(plainLink.str(), "http://queue/files/up1/scene.lmnx");
  }
  plain.stop();
  serving.join();
  EXPECT_TRUE(log.Only({"error", "warn "}).empty()) << log.Text();
  const std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/upload2/pieces"), 1) << targets.size();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/upload2"), 2);
}

}  // namespace
