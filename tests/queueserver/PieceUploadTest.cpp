// Uploads in pieces (docs/queue-protocol.md, "Uploads in pieces") against the real server
// program: the offer, a first send in each codec, a changed file that moves only its changed
// pieces, repeats, the refusals of bad input, a restart between pieces, clients at once on one
// list, the fallback of the copy of held pieces, and idle lists forgotten with their disk.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>
#include <lz4.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "rdgtest/CodeUnits.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"
#include "rdgtest/ScratchDir.h"

using rdgtest::Answer;

namespace {

// Bytes that compress a little and never repeat a piece by chance: words drawn from a seeded
// generator.
std::string Words(size_t size, uint32_t seed) {
  static const char* kWords[] = {"light ", "shade ", "vertex ", "normal ", "sample ", "ray ", "bounce ", "0.25 ",
                                 "1.5 ",   "-3 ",    "mesh ",   "{",       "}\n",     "tex ", "uv ",     "alpha "};
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size + 16);
  while (data.size() < size) {
    const uint32_t r = random();
    if ((r & 7) == 0) {
      data += static_cast<char>(r >> 8);  // a byte of anything now and then
    } else {
      data += kWords[(r >> 3) & 15];
    }
  }
  data.resize(size);
  return data;
}

// A small content-defined cutter (gear hash), so that a change moves only the boundaries near
// it: pieces of 8 to 128 KiB, 32 KiB on average. The server never cuts; any cut is valid.
std::vector<size_t> Cut(const std::string& data) {
  static const std::vector<uint64_t> gear = [] {
    std::vector<uint64_t> table(256);
    uint64_t state = 0x5eed;
    for (uint64_t& value : table) {
      state += 0x9e3779b97f4a7c15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      value = z ^ (z >> 31);
    }
    return table;
  }();
  constexpr size_t kMin = 8 << 10, kMax = 128 << 10;
  constexpr uint64_t kMask = (uint64_t(1) << 15) - 1;
  std::vector<size_t> lengths;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = std::min(data.size(), start + kMin);
    uint64_t hash = 0;
    while (end < data.size() && end - start < kMax) {
      hash = (hash << 1) + gear[static_cast<unsigned char>(data[end])];
      ++end;
      if ((hash & (kMask << 20)) == 0) break;
    }
    lengths.push_back(end - start);
    start = end;
  }
  return lengths;
}

std::string HashOf(const std::string& data) { return rdgtest::ContentHashOf(data); }

struct Piece {
  size_t offset = 0;
  std::string bytes;
  std::string hash;
};

std::vector<Piece> PiecesOf(const std::string& data, const std::vector<size_t>& lengths) {
  std::vector<Piece> pieces;
  size_t offset = 0;
  for (const size_t length : lengths) {
    Piece piece;
    piece.offset = offset;
    piece.bytes = data.substr(offset, length);
    piece.hash = HashOf(piece.bytes);
    pieces.push_back(std::move(piece));
    offset += length;
  }
  return pieces;
}

std::string EntriesText(const std::vector<Piece>& pieces, size_t from = 0, size_t to = SIZE_MAX) {
  std::string text;
  for (size_t i = from; i < std::min(to, pieces.size()); ++i) {
    text += std::to_string(pieces[i].bytes.size()) + " " + pieces[i].hash + "\n";
  }
  return text;
}

std::string Zstd(const std::string& data) {
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 1);
  frame.resize(size);
  return frame;
}

std::string Encoded(const std::string& codec, const std::string& bytes) {
  if (codec == "zstd") return Zstd(bytes);
  if (codec == "lz4") return rdgtest::Block(bytes);
  return bytes;
}

std::vector<uint64_t> Missing(const Answer& answer) {
  std::vector<uint64_t> missing;
  const nlohmann::json body = answer.Json();
  if (body.is_object() && body.contains("missing")) missing = body["missing"].get<std::vector<uint64_t>>();
  return missing;
}

class PieceUploadTest : public rdgtest::QueueServerFixture {
 protected:
  Answer Open(const std::string& name, size_t size, size_t count, const std::string& hash) {
    std::string target = "/upload2/pieces?filename=" + rdgtest::Encode(name) + "&size=" + std::to_string(size) +
                         "&count=" + std::to_string(count);
    if (!hash.empty()) target += "&hash=" + hash;
    return rdgtest::Post(port(), target, "");
  }
  Answer Entries(const std::string& list, size_t first, const std::string& text) {
    return rdgtest::Post(port(), "/upload2/pieces/" + list + "/entries?first=" + std::to_string(first), text);
  }
  Answer SendPiece(const std::string& list, size_t index, const std::string& codec, const std::string& body) {
    return rdgtest::Post(port(), "/upload2/pieces/" + list + "/piece?index=" + std::to_string(index) +
                                     "&codec=" + codec, body);
  }
  Answer Assemble(const std::string& list, const std::string& hash) {
    return rdgtest::Post(port(), "/upload2/pieces/" + list + "/assemble?hash=" + hash, "");
  }
  std::string Served(const Answer& answer) {
    return rdgtest::Get(port(), rdgtest::LinkPath(rdgtest::AsciiOfUnits(answer.Json()["file"]))).body;
  }
  // Opens a list for `data` cut at `lengths` and sends its entries; the list id and what the
  // server asks for.
  std::string Begin(const std::string& name, const std::string& data, const std::vector<Piece>& pieces,
                    std::vector<uint64_t>& missing) {
    const Answer opened = Open(name, data.size(), pieces.size(), HashOf(data));
    EXPECT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.Json()["state"], "open") << opened.body;
    const std::string list = opened.Json().value("list", std::string());
    const Answer entries = Entries(list, 0, EntriesText(pieces));
    EXPECT_EQ(entries.status, 200) << entries.body;
    EXPECT_EQ(entries.Json()["entries"], pieces.size()) << entries.body;
    missing = Missing(entries);
    return list;
  }
  // Sends the whole file: the answer of the assembly and the pieces the server asked for.
  Answer SendFile(const std::string& name, const std::string& data, const std::vector<size_t>& lengths,
                  std::vector<uint64_t>& missing, const std::string& codec = "zstd") {
    const std::vector<Piece> pieces = PiecesOf(data, lengths);
    const std::string list = Begin(name, data, pieces, missing);
    for (const uint64_t i : missing) {
      const Answer sent = SendPiece(list, i, codec, Encoded(codec, pieces.at(i).bytes));
      EXPECT_EQ(sent.status, 200) << sent.body;
      EXPECT_EQ(sent.Json(), nlohmann::json({{"stored", true}})) << sent.body;
    }
    return Assemble(list, HashOf(data));
  }
  std::vector<std::string> Partial() const { return rdgtest::List(cache() + "/.partial"); }
  std::vector<std::string> ContentFolder() const { return rdgtest::List(cache() + "/.content"); }
};

TEST_F(PieceUploadTest, AFirstSendInEachCodecServesTheFileAndHoldsItOnce) {
  Start();
  const std::string head = rdgtest::RawExchange(port(), "GET /jobs HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                             std::to_string(port()) + "\r\n\r\n");
  EXPECT_NE(head.find("\r\nVELQel-Extensions: upload-hash, job-key, farm, upload-pieces\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nVELQel-Codecs: zstd, lz4\r\n"), std::string::npos) << head;

  for (const std::string codec : {"zstd", "lz4", "none"}) {
    SCOPED_TRACE(codec);
    const std::string data = Words(700 * 1024 + 17, codec[0]);
    const std::vector<size_t> lengths = Cut(data);
    ASSERT_GT(lengths.size(), 5u);
    std::vector<uint64_t> missing;
    const Answer done = SendFile(codec + ".lmnx", data, lengths, missing, codec);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(missing.size(), lengths.size());
    EXPECT_EQ(done.Json()["state"], "complete");
    EXPECT_EQ(done.Json()["complete"], true);
    EXPECT_EQ(Served(done), data);
    const std::string key = HashOf(data) + "-" + std::to_string(data.size());
    const std::vector<std::string> held = ContentFolder();
    EXPECT_EQ(std::count(held.begin(), held.end(), key), 1);
    EXPECT_EQ(std::count(held.begin(), held.end(), key + ".pieces"), 1);
    // The same file again: finished at the open, as a new upload of the held content.
    const Answer again = Open("again-" + codec + ".lmnx", data.size(), lengths.size(), HashOf(data));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.Json()["state"], "complete");
    EXPECT_NE(again.Json()["id"], done.Json()["id"]);
    EXPECT_EQ(Served(again), data);
  }
  EXPECT_TRUE(Partial().empty());
}

// A changed file: the server asks for exactly the pieces it holds nowhere, and fills the others
// from the content of the first file; no piece is a file of its own.
TEST_F(PieceUploadTest, AChangedFileMovesOnlyItsChangedPieces) {
  Start();
  const std::string original = Words(1536 * 1024, 7);
  std::vector<uint64_t> missing;
  const Answer first = SendFile("scene.lmnx", original, Cut(original), missing);
  ASSERT_EQ(first.status, 200) << first.body;
  std::set<std::tuple<std::string, size_t>> held;
  for (const Piece& piece : PiecesOf(original, Cut(original))) held.emplace(piece.hash, piece.bytes.size());

  std::string middle = original;
  for (size_t i = 0; i < 1024; ++i) middle[middle.size() / 2 + i] ^= 0x5a;
  std::string inserted = original;
  inserted.insert(4096, Words(1024, 99));
  const std::string appended = original + Words(256 * 1024, 100);
  const struct {
    const char* what;
    std::string data;
  } cases[] = {{"1 KiB changed in the middle", middle}, {"1 KiB inserted at 4 KiB", inserted},
               {"256 KiB appended", appended}};
  size_t files = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<size_t> lengths = Cut(c.data);
    const std::vector<Piece> pieces = PiecesOf(c.data, lengths);
    std::vector<uint64_t> expected;
    for (uint64_t i = 0; i < pieces.size(); ++i) {
      if (held.count({pieces[i].hash, pieces[i].bytes.size()}) == 0) expected.push_back(i);
    }
    ASSERT_FALSE(expected.empty());
    ASSERT_LT(expected.size() * 4, pieces.size());
    const Answer done = SendFile(std::string("scene-") + std::to_string(files) + ".lmnx", c.data, lengths, missing);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(missing, expected);
    EXPECT_EQ(Served(done), c.data);
    ++files;
  }
  // Every content once with its index: nothing else.
  EXPECT_EQ(ContentFolder().size(), 2 * files);
  EXPECT_TRUE(Partial().empty());
}

// A piece that occurs twice in one list is asked for once, at its first index.
TEST_F(PieceUploadTest, ARepeatedPieceIsSentOnce) {
  Start();
  const std::string a = Words(40000, 1), b = Words(30000, 2);
  const std::string data = a + b + a + a;
  std::vector<uint64_t> missing;
  const Answer done = SendFile("twice.lmnx", data, {a.size(), b.size(), a.size(), a.size()}, missing, "lz4");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(missing, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(Served(done), data);
}

TEST_F(PieceUploadTest, BadInputIsRefusedAndNothingWrongIsStored) {
  Start();
  const std::string data = Words(100000, 3);
  const std::vector<size_t> lengths{30000, 30000, 40000};
  const std::vector<Piece> pieces = PiecesOf(data, lengths);
  const std::string hash = HashOf(data);
  const std::string size = std::to_string(data.size());

  // The open.
  const struct {
    const char* what;
    std::string query;
    int status;
    const char* code;
  } opens[] = {
      {"no file name", "size=" + size + "&count=3", 400, "parameter-missing"},
      {"no size", "filename=a&count=3", 400, "parameter-missing"},
      {"size twice", "filename=a&size=" + size + "&size=" + size + "&count=3", 400, "parameter-repeated"},
      {"size no number", "filename=a&size=12x&count=3", 400, "parameter-invalid"},
      {"size empty", "filename=a&size=&count=3", 400, "parameter-invalid"},
      {"size 0", "filename=a&size=0&count=1", 400, "parameter-invalid"},
      {"count 0", "filename=a&size=" + size + "&count=0", 400, "parameter-invalid"},
      {"far more pieces than the size could need", "filename=a&size=" + size + "&count=26", 400, "parameter-invalid"},
      {"more pieces than bytes", "filename=a&size=3&count=4", 400, "parameter-invalid"},
      {"a malformed hash", "filename=a&size=" + size + "&count=3&hash=" + std::string(32, 'G'), 400,
       "parameter-invalid"},
      {"an upper-case hash", "filename=a&size=" + size + "&count=3&hash=" + std::string(32, 'A'), 400,
       "parameter-invalid"},
      {"a name with a slash", "filename=a%2Fb&size=" + size + "&count=3", 400, "file-name-invalid"},
      {"larger than the server takes", "filename=a&size=" + std::to_string(uint64_t(1) << 60) + "&count=3", 413,
       "file-too-large"},
  };
  for (const auto& c : opens) {
    SCOPED_TRACE(c.what);
    const Answer answer = rdgtest::Post(port(), "/upload2/pieces?" + c.query, "");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.refusal, c.code) << answer.body;
  }
  EXPECT_EQ(rdgtest::Post(port(), "/upload2/pieces?filename=a&size=" + size + "&count=3", "x").status, 200);

  // The entries.
  const std::string list = Open("bad.lmnx", data.size(), 3, hash).Json()["list"];
  const std::string line0 = EntriesText(pieces, 0, 1);
  const struct {
    const char* what;
    size_t first;
    std::string text;
    int status;
    const char* code;
  } entries[] = {
      {"not from the count held", 1, line0, 409, "entries-out-of-order"},
      {"no line feed at the end", 0, line0.substr(0, line0.size() - 1), 400, "entries-invalid"},
      {"two blanks", 0, "30000  " + pieces[0].hash + "\n", 400, "entries-invalid"},
      {"a length of 0", 0, "0 " + pieces[0].hash + "\n", 400, "entries-invalid"},
      {"a leading zero", 0, "030000 " + pieces[0].hash + "\n", 400, "entries-invalid"},
      {"a length above 16 MiB", 0, std::to_string((16 << 20) + 1) + " " + pieces[0].hash + "\n", 400,
       "entries-invalid"},
      {"a short hash", 0, "30000 " + pieces[0].hash.substr(1) + "\n", 400, "entries-invalid"},
      {"lengths past the size", 0, "30000 " + pieces[0].hash + "\n80000 " + pieces[1].hash + "\n", 400,
       "entries-invalid"},
      {"lengths that do not add up to the size", 0, EntriesText(pieces, 0, 2) + "30000 " + pieces[2].hash + "\n", 400,
       "entries-invalid"},
      {"more entries than the count", 0, EntriesText(pieces, 0, 2) + "20000 " + pieces[2].hash + "\n20000 " +
                                             pieces[2].hash + "\n", 400, "entries-invalid"},
      {"a body above 4 MiB", 0, std::string((4 << 20) + 1, '1'), 413, "entries-too-long"},
  };
  for (const auto& c : entries) {
    SCOPED_TRACE(c.what);
    const Answer answer = Entries(list, c.first, c.text);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.refusal, c.code) << answer.body;
  }
  EXPECT_EQ(Entries(std::string(32, 'a'), 0, line0).refusal, "list-unknown");
  // A batch sent twice is answered twice; a different one in its place is not.
  const Answer firstTwo = Entries(list, 0, EntriesText(pieces, 0, 2));
  ASSERT_EQ(firstTwo.status, 200) << firstTwo.body;
  EXPECT_EQ(firstTwo.Json(), nlohmann::json({{"entries", 2}, {"missing", {0, 1}}}));
  EXPECT_EQ(Entries(list, 0, EntriesText(pieces, 0, 2)).Json(), firstTwo.Json());
  const Answer other = Entries(list, 1, EntriesText(pieces, 0, 1));
  EXPECT_EQ(other.status, 409) << other.body;
  // Not all entries yet: the assembly says what it lacks.
  const Answer early = Assemble(list, hash);
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(early.refusal, "list-incomplete");
  EXPECT_EQ(early.Json(), nlohmann::json({{"entries", 2}, {"missing", {0, 1}}}));
  ASSERT_EQ(Entries(list, 2, EntriesText(pieces, 2)).status, 200);

  // The pieces.
  std::string wrongBytes = pieces[0].bytes;
  wrongBytes[100] ^= 1;
  std::string twoFrames = Zstd(pieces[0].bytes.substr(0, 10000)) + Zstd(pieces[0].bytes.substr(10000));
  const struct {
    const char* what;
    std::string query;
    std::string body;
    int status;
    const char* code;
  } sends[] = {
      {"an index without an entry", "index=3&codec=zstd", Zstd(pieces[0].bytes), 400, "piece-index"},
      {"no index", "codec=zstd", Zstd(pieces[0].bytes), 400, "parameter-missing"},
      {"no codec", "index=0", Zstd(pieces[0].bytes), 400, "parameter-missing"},
      {"the codec twice", "index=0&codec=zstd&codec=zstd", Zstd(pieces[0].bytes), 400, "parameter-repeated"},
      {"a codec not offered", "index=0&codec=brotli", pieces[0].bytes, 400, "codec-unknown"},
      {"bytes of another hash", "index=0&codec=zstd", Zstd(wrongBytes), 400, "piece-mismatch"},
      {"raw bytes of another length", "index=0&codec=none", pieces[0].bytes + "x", 400, "block-invalid"},
      {"raw bytes too short", "index=0&codec=none", pieces[0].bytes.substr(1), 400, "piece-mismatch"},
      {"an LZ4 block of another length", "index=0&codec=lz4", rdgtest::Block(pieces[0].bytes.substr(1)), 400,
       "piece-mismatch"},
      {"two zstd frames", "index=0&codec=zstd", twoFrames, 400, "piece-mismatch"},
      {"zstd bytes sent as LZ4", "index=0&codec=lz4", Zstd(pieces[0].bytes), 400, "piece-mismatch"},
      {"a body larger than any piece of its length", "index=0&codec=zstd", std::string(40000, 'x'), 400,
       "block-invalid"},
      {"an empty body", "index=0&codec=zstd", "", 400, "block-invalid"},
  };
  for (const auto& c : sends) {
    SCOPED_TRACE(c.what);
    const Answer answer = rdgtest::Post(port(), "/upload2/pieces/" + list + "/piece?" + c.query, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.refusal, c.code) << answer.body;
  }
  // None of them counted.
  EXPECT_EQ(Missing(Assemble(list, hash)), (std::vector<uint64_t>{0, 1, 2}));
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(SendPiece(list, i, "zstd", Zstd(pieces[i].bytes)).status, 200);
  // A piece it has: the same answer, nothing rewritten.
  const Answer again = SendPiece(list, 1, "none", pieces[1].bytes);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Json(), nlohmann::json({{"stored", true}}));
  EXPECT_EQ(Assemble(list, std::string(32, 'G')).refusal, "parameter-invalid");
  EXPECT_EQ(Assemble(list, HashOf("another file")).refusal, "upload-mismatch");

  // Pieces that each match their entry, but a file that is not the one announced at assembly:
  // refused and forgotten.
  const std::string noHashList = Open("nohash.lmnx", data.size(), 3, "").Json()["list"];
  ASSERT_EQ(Entries(noHashList, 0, EntriesText(pieces)).status, 200);
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(SendPiece(noHashList, i, "none", pieces[i].bytes).status, 200);
  const Answer lying = Assemble(noHashList, HashOf("another file"));
  EXPECT_EQ(lying.status, 422) << lying.body;
  EXPECT_EQ(lying.refusal, "hash-mismatch");
  EXPECT_EQ(Assemble(noHashList, hash).refusal, "list-unknown");

  const Answer done = Assemble(list, hash);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Served(done), data);
  EXPECT_EQ(ContentFolder().size(), 2u);
  // The open list with no entries is all that remains unfinished (part and state).
  EXPECT_EQ(Partial().size(), 2u);
}

// A list opened without a count, as a client opens it before its cut has ended: the entries come
// in batches bounded by the size, the count is fixed once they add up to it, and the list is
// never found again by a later open.
TEST_F(PieceUploadTest, AListOpenedWithoutCountTakesEntriesUpToItsSize) {
  Start();
  const std::string data = Words(1024 * 1024 + 12345, 'n');
  const std::vector<Piece> pieces = PiecesOf(data, Cut(data));
  ASSERT_GE(pieces.size(), 3u);
  const std::string hash = HashOf(data);
  const auto openWithoutCount = [&](const std::string& name) {
    return rdgtest::Post(port(), "/upload2/pieces?filename=" + name + "&size=" + std::to_string(data.size()), "");
  };

  // Refused: entries past the size, more entries than a file of the size could need (the bound
  // of a count), an assembly before the entries add up to the size.
  {
    const std::string list = openWithoutCount("lies.lmnx").Json()["list"];
    const std::string past = std::to_string(data.size()) + " " + pieces[0].hash + "\n" + "1 " + pieces[1].hash + "\n";
    const Answer tooLong = Entries(list, 0, past);
    EXPECT_EQ(tooLong.status, 400) << tooLong.body;
    EXPECT_EQ(tooLong.refusal, "entries-invalid");
    EXPECT_NE(tooLong.body.find("add up past the size"), std::string::npos) << tooLong.body;
    std::string many;
    for (size_t i = 0; i < data.size() / 4096 + 2; ++i) many += "1 " + pieces[0].hash + "\n";
    const Answer tooMany = Entries(list, 0, many);
    EXPECT_EQ(tooMany.status, 400) << tooMany.body;
    EXPECT_EQ(tooMany.refusal, "entries-invalid");
    EXPECT_NE(tooMany.body.find("at most"), std::string::npos) << tooMany.body;
    ASSERT_EQ(Entries(list, 0, EntriesText(pieces, 0, 1)).status, 200);
    ASSERT_EQ(SendPiece(list, 0, "none", pieces[0].bytes).status, 200);
    const Answer early = Assemble(list, hash);
    EXPECT_EQ(early.status, 409) << early.body;
    EXPECT_EQ(early.refusal, "list-incomplete");
  }

  // A first send: two batches, the second one adds up to the size and fixes the count.
  const Answer opened = openWithoutCount("scene.lmnx");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string list = opened.Json()["list"];
  const Answer firstBatch = Entries(list, 0, EntriesText(pieces, 0, 2));
  ASSERT_EQ(firstBatch.status, 200) << firstBatch.body;
  EXPECT_EQ(Missing(firstBatch), (std::vector<uint64_t>{0, 1}));  // piece 0 of the other list is no content
  const Answer rest = Entries(list, 2, EntriesText(pieces, 2));
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(rest.Json()["entries"], pieces.size());
  const Answer more = Entries(list, pieces.size(), "1 " + pieces[0].hash + "\n");
  EXPECT_EQ(more.status, 400) << more.body;
  EXPECT_EQ(more.refusal, "entries-invalid");
  for (size_t i = 0; i < pieces.size(); ++i) ASSERT_EQ(SendPiece(list, i, "lz4", Encoded("lz4", pieces[i].bytes)).status, 200);
  const Answer done = Assemble(list, hash);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Served(done), data);

  // Not found again: another open without count makes a new list, and one with the count and
  // hash finds the finished content.
  const Answer again = openWithoutCount("scene.lmnx");
  EXPECT_EQ(again.Json()["state"], "open") << again.body;
  EXPECT_NE(again.Json()["list"], list);
  EXPECT_EQ(Open("scene.lmnx", data.size(), pieces.size(), hash).Json()["state"], "complete");
}

// A list opened without count and hash learns the hash from an entries batch (the client's cut
// ended): once its entries fix the count it is found again by an open with them, also after a
// restart, and a send that broke off goes on with the pieces that had not arrived.
TEST_F(PieceUploadTest, AListToldItsHashIsFoundAgainByAnOpenWithCountAndHash) {
  Start();
  const std::string data = Words(700 * 1024 + 321, 'h');
  const std::vector<Piece> pieces = PiecesOf(data, Cut(data));
  ASSERT_GE(pieces.size(), 6u);
  const std::string hash = HashOf(data);
  const std::string other = HashOf("other bytes");
  const auto openWithoutCount = [&](const std::string& name) {
    const Answer opened =
        rdgtest::Post(port(), "/upload2/pieces?filename=" + name + "&size=" + std::to_string(data.size()), "");
    EXPECT_EQ(opened.status, 200) << opened.body;
    return opened.Json().value("list", std::string());
  };
  const auto entries = [&](const std::string& list, size_t first, const std::string& query, const std::string& text) {
    return rdgtest::Post(port(), "/upload2/pieces/" + list + "/entries?first=" + std::to_string(first) + query, text);
  };

  // The refusals of the hash; nothing is added by a refused batch.
  {
    const std::string told = openWithoutCount("told.lmnx");
    ASSERT_EQ(entries(told, 0, "&hash=" + hash, "").status, 200);  // an empty list may be told too
    const Answer opened = Open("given.lmnx", data.size(), pieces.size(), hash);
    const std::string given = opened.Json().value("list", std::string());
    const struct {
      const char* what;
      std::string list;
      std::string query;
      int status;
      const char* refusal;
    } cases[] = {
        {"malformed", told, "&hash=" + hash.substr(1), 400, "parameter-invalid"},
        {"upper case", told, "&hash=" + std::string(32, 'A'), 400, "parameter-invalid"},
        {"empty", told, "&hash=", 400, "parameter-invalid"},
        {"twice", told, "&hash=" + hash + "&hash=" + hash, 400, "parameter-repeated"},
        {"another than the one told", told, "&hash=" + other, 400, "upload-mismatch"},
        {"another than the one opened with", given, "&hash=" + other, 400, "upload-mismatch"},
    };
    for (const auto& c : cases) {
      const Answer refused = entries(c.list, 0, c.query, EntriesText(pieces, 0, 2));
      EXPECT_EQ(refused.status, c.status) << c.what << ": " << refused.body;
      EXPECT_EQ(refused.refusal, c.refusal) << c.what;
      const Answer held = entries(c.list, 0, "", "");
      EXPECT_EQ(held.Json()["entries"], 0) << c.what << ": " << held.body;
    }
    // The same hash again is no change.
    const Answer same = entries(given, 0, "&hash=" + hash, EntriesText(pieces, 0, 2));
    EXPECT_EQ(same.status, 200) << same.body;
  }

  // A first send that breaks off: entries in two batches, the hash told with an empty batch
  // after the last one, then a few pieces before the server stops.
  const std::string list = openWithoutCount("scene.lmnx");
  ASSERT_EQ(entries(list, 0, "", EntriesText(pieces, 0, 3)).status, 200);
  // Not found while its count is not fixed: an open with count and hash makes a list of its own.
  {
    const Answer early = Open("scene.lmnx", data.size(), pieces.size(), hash);
    EXPECT_NE(early.Json()["list"], list) << early.body;
  }
  ASSERT_EQ(entries(list, 3, "", EntriesText(pieces, 3)).status, 200);
  const Answer told = entries(list, pieces.size(), "&hash=" + hash, "");
  ASSERT_EQ(told.status, 200) << told.body;
  EXPECT_EQ(told.Json(), nlohmann::json({{"entries", pieces.size()}, {"missing", nlohmann::json::array()}}));
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(SendPiece(list, i, "none", pieces[i].bytes).status, 200);
  Restart();

  // The next send opens with count and hash and finds the list, kept over the restart.
  const Answer opened = Open("scene.lmnx", data.size(), pieces.size(), hash);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.Json(), nlohmann::json({{"state", "open"}, {"list", list}, {"entries", pieces.size()}}));
  const Answer again = entries(list, 0, "", EntriesText(pieces));
  ASSERT_EQ(again.status, 200) << again.body;
  std::vector<uint64_t> expected;
  for (uint64_t i = 3; i < pieces.size(); ++i) expected.push_back(i);
  EXPECT_EQ(Missing(again), expected);
  for (const uint64_t i : expected) ASSERT_EQ(SendPiece(list, i, "zstd", Zstd(pieces[i].bytes)).status, 200);
  const Answer done = Assemble(list, hash);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Served(done), data);
}

// A stop of the server between pieces: the list is found again by the open, its entries kept,
// the pieces that arrived found from the part's bytes (one spoiled on the disk is asked again).
TEST_F(PieceUploadTest, ASendGoesOnAfterARestart) {
  Start();
  const std::string data = Words(600 * 1024, 4);
  const std::vector<size_t> lengths = Cut(data);
  const std::vector<Piece> pieces = PiecesOf(data, lengths);
  ASSERT_GT(pieces.size(), 6u);
  std::vector<uint64_t> missing;
  const std::string list = Begin("resumed.lmnx", data, pieces, missing);
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(SendPiece(list, i, "lz4", rdgtest::Block(pieces[i].bytes)).status, 200);
  // Killed, not stopped: nothing is written at a stop that a kill would miss.
  ASSERT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
  Start();
  {
    // Piece 1's bytes spoiled while the server was away.
    std::fstream part(cache() + "/.partial/" + list, std::ios::in | std::ios::out | std::ios::binary);
    part.seekp(static_cast<std::streamoff>(pieces[1].offset + 10));
    part.put('\x01');
  }
  Restart();
  const Answer opened = Open("resumed.lmnx", data.size(), pieces.size(), HashOf(data));
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.Json(), nlohmann::json({{"state", "open"}, {"list", list}, {"entries", pieces.size()}}));
  // The entries again (the resumed client's way to learn what is lacking).
  const Answer entries = Entries(list, 0, EntriesText(pieces));
  ASSERT_EQ(entries.status, 200) << entries.body;
  std::vector<uint64_t> expected{1};
  for (uint64_t i = 4; i < pieces.size(); ++i) expected.push_back(i);
  EXPECT_EQ(Missing(entries), expected);
  for (const uint64_t i : expected) ASSERT_EQ(SendPiece(list, i, "zstd", Zstd(pieces[i].bytes)).status, 200);
  const Answer done = Assemble(list, HashOf(data));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Served(done), data);
}

// Several clients send the same pieces of one list at once: each piece is stored once, each
// answer is "stored" or "busy", and the file assembles right. Two lists of one file at once too.
TEST_F(PieceUploadTest, ClientsAtOnceOnOverlappingPieces) {
  Start();
  const std::string data = Words(1024 * 1024, 5);
  const std::vector<Piece> pieces = PiecesOf(data, Cut(data));
  std::vector<uint64_t> missing;
  const std::string one = Begin("both.lmnx", data, pieces, missing);
  const std::string other = Begin("both-again.lmnx", data, pieces, missing);
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      const std::string& list = c % 2 == 0 ? one : other;
      for (size_t k = 0; k < pieces.size(); ++k) {
        const size_t i = c < 3 ? k : pieces.size() - 1 - k;
        const Answer answer = SendPiece(list, i, "zstd", Zstd(pieces[i].bytes));
        if (!(answer.status == 200 || (answer.status == 409 && answer.refusal == "piece-busy"))) ++wrong;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  const Answer a = Assemble(one, HashOf(data));
  const Answer b = Assemble(other, HashOf(data));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(Served(a), data);
  EXPECT_EQ(Served(b), data);
  EXPECT_EQ(ContentFolder().size(), 2u);  // one content, one index
}

// The copy of held pieces goes by reads and writes where the kernel's fast call fails, and a
// fast call that says it copied but wrote other bytes is caught by the pieces' hashes and made
// good by hand: what is served is the file either way, whether the held pieces are copied as
// soon as their entries are answered or at the assembly.
TEST_F(PieceUploadTest, HeldPiecesAreCopiedRightWhenTheFastCopyFails) {
  for (const auto& [mode, early] : std::vector<std::pair<const char*, const char*>>{
           {"fail", "on"}, {"corrupt", "on"}, {"fail", "off"}, {"corrupt", "off"}}) {
    SCOPED_TRACE(std::string(mode) + ", early copy " + early);
    const std::string original = Words(1024 * 1024, static_cast<uint32_t>(mode[0] + early[1]));
    ::setenv("VELQEL_TEST_FAST_COPY", mode, 1);
    ::setenv("VELQelEarlyCopy", early, 1);
    Start();
    ::unsetenv("VELQEL_TEST_FAST_COPY");
    ::unsetenv("VELQelEarlyCopy");
    std::vector<uint64_t> missing;
    ASSERT_EQ(SendFile(std::string("orig-") + mode + ".lmnx", original, Cut(original), missing).status, 200);
    std::string changed = original;
    changed.replace(500000, 3, std::string("XYZ") + mode);
    const Answer done = SendFile(std::string("changed-") + mode + ".lmnx", changed, Cut(changed), missing);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_LT(missing.size(), 4u);
    EXPECT_EQ(Served(done), changed);
    ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->Stderr();
    const bool warned = server_->Stderr().find("copying them again by reads and writes") != std::string::npos;
    EXPECT_EQ(warned, std::string(mode) == "corrupt") << server_->Stderr();
    server_.reset();
  }
}

// The whole hash is taken from the part as the received pieces arrive in order, and the
// assembly reads only the rest: a file whose received pieces come before and between held ones
// (held ones copied at the assembly, here wrongly by the fast copy and again by hand) is served
// as it is, and a file whose every piece was received and hashed early but whose hash is another
// is still refused with 422, nothing of it kept.
TEST_F(PieceUploadTest, TheEarlyHashCoversWhatIsCopiedLaterAndStillRefusesAMismatch) {
  ::setenv("VELQEL_TEST_FAST_COPY", "corrupt", 1);
  Start();
  ::unsetenv("VELQEL_TEST_FAST_COPY");
  const std::string original = Words(3 * 1024 * 1024, 'e');
  std::vector<uint64_t> missing;
  ASSERT_EQ(SendFile("orig.lmnx", original, Cut(original), missing).status, 200);
  std::string changed = original;
  changed.replace(10, 4, "HEAD");
  changed.replace(original.size() / 2, 4, "MIDL");
  const std::vector<size_t> lengths = Cut(changed);
  const Answer done = SendFile("changed.lmnx", changed, lengths, missing);
  ASSERT_EQ(done.status, 200) << done.body;
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(missing.front(), 0u);            // received first: the prefix
  EXPECT_LT(missing.size(), lengths.size());  // and held pieces after it
  EXPECT_EQ(Served(done), changed);

  const std::string other = Words(1024 * 1024 + 7, 'm');
  const std::vector<Piece> pieces = PiecesOf(other, Cut(other));
  const std::string list = Open("other.lmnx", other.size(), pieces.size(), "").Json()["list"];
  ASSERT_EQ(Entries(list, 0, EntriesText(pieces)).status, 200);
  for (size_t i = 0; i < pieces.size(); ++i) ASSERT_EQ(SendPiece(list, i, "none", pieces[i].bytes).status, 200);
  const Answer lying = Assemble(list, HashOf("another file"));
  EXPECT_EQ(lying.status, 422) << lying.body;
  EXPECT_EQ(lying.refusal, "hash-mismatch");
  EXPECT_EQ(Assemble(list, HashOf(other)).refusal, "list-unknown");
  const std::vector<std::string> held = ContentFolder();
  EXPECT_EQ(std::count(held.begin(), held.end(), HashOf(other) + "-" + std::to_string(other.size())), 0);

  ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->Stderr();
  EXPECT_NE(server_->Stderr().find("copying them again by reads and writes"), std::string::npos) << server_->Stderr();
  server_.reset();
}

// A content removed (here by -max-cache-size) takes its index with it: its pieces are asked
// for again, also by a list that was told they were held before they went. With the early copy,
// the list copies them as soon as their entries are answered: copied before they went, it is
// assembled from its own part.
TEST_F(PieceUploadTest, ARemovedContentTakesItsPiecesWithIt) {
  for (const char* early : {"off", "on"}) {
    SCOPED_TRACE(std::string("early copy ") + early);
    ::setenv("VELQelEarlyCopy", early, 1);
    Start({"-max-cache-size", "1500000"});
    ::unsetenv("VELQelEarlyCopy");
    const bool copiesEarly = std::string(early) == "on";
    const std::string a = Words(1024 * 1024, 10 + early[1]), b = Words(1024 * 1024, 11 + early[1]);
    std::vector<uint64_t> missing;
    ASSERT_EQ(SendFile("a.lmnx", a, Cut(a), missing).status, 200);
    std::string changed = a;
    changed[300000] ^= 1;
    const std::vector<Piece> pieces = PiecesOf(changed, Cut(changed));
    const std::string list = Begin("a2.lmnx", changed, pieces, missing);
    ASSERT_LT(missing.size(), 3u);
    const std::vector<uint64_t> sent = missing;
    for (const uint64_t i : sent) ASSERT_EQ(SendPiece(list, i, "lz4", rdgtest::Block(pieces[i].bytes)).status, 200);
    if (copiesEarly) {
      // The held pieces are copied into the part without any further request: waited for here,
      // so that they are there before their content goes.
      const std::string part = cache() + "/.partial/" + list;
      bool copied = false;
      for (int tries = 0; !copied && tries < 1000; ++tries) {
        std::ifstream in(part, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        copied = bytes == changed;
        if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(copied) << "the held pieces were not copied before the assembly";
    }

    // b's upload makes the cache too large: a, used least recently, goes with its index.
    ASSERT_EQ(SendFile("b.lmnx", b, Cut(b), missing).status, 200);
    const std::string keyA = HashOf(a) + "-" + std::to_string(a.size());
    const std::vector<std::string> held = ContentFolder();
    EXPECT_EQ(std::count(held.begin(), held.end(), keyA), 0);
    EXPECT_EQ(std::count(held.begin(), held.end(), keyA + ".pieces"), 0);

    const Answer assembled = Assemble(list, HashOf(changed));
    if (copiesEarly) {
      ASSERT_EQ(assembled.status, 200) << assembled.body;
      EXPECT_EQ(Served(assembled), changed);
    } else {
      // The list's held pieces are lacking now.
      EXPECT_EQ(assembled.status, 409) << assembled.body;
      std::vector<uint64_t> expected;
      for (uint64_t i = 0; i < pieces.size(); ++i) {
        if (std::find(sent.begin(), sent.end(), i) == sent.end()) expected.push_back(i);
      }
      const std::vector<uint64_t> asked = Missing(assembled);
      EXPECT_EQ(asked, expected);
      for (const uint64_t i : asked) ASSERT_EQ(SendPiece(list, i, "zstd", Zstd(pieces[i].bytes)).status, 200);
      const Answer done = Assemble(list, HashOf(changed));
      ASSERT_EQ(done.status, 200) << done.body;
      EXPECT_EQ(Served(done), changed);
    }
    ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->Stderr();
    server_.reset();
  }
}

// A list nobody goes on with gives its room and its disk back: to another list's piece beyond
// -max-unfinished-size once idle, and at a restart beyond -keep-unfinished-hours.
TEST_F(PieceUploadTest, IdleListsAreForgottenWithTheirDisk) {
  Start({"-max-unfinished-size", "150000", "-idle-upload-seconds", "0"});
  const std::string a = Words(100000, 8), b = Words(100000, 9);
  std::vector<uint64_t> missing;
  const std::vector<Piece> piecesA = PiecesOf(a, {100000});
  const std::vector<Piece> piecesB = PiecesOf(b, {100000});
  const std::string listA = Begin("a.lmnx", a, piecesA, missing);
  ASSERT_EQ(SendPiece(listA, 0, "none", piecesA[0].bytes).status, 200);
  const std::string listB = Begin("b.lmnx", b, piecesB, missing);
  ASSERT_EQ(SendPiece(listB, 0, "none", piecesB[0].bytes).status, 200);
  const std::vector<std::string> partial = Partial();
  EXPECT_EQ(std::count(partial.begin(), partial.end(), listA), 0);
  EXPECT_EQ(Assemble(listA, HashOf(a)).refusal, "list-unknown");
  ASSERT_EQ(Assemble(listB, HashOf(b)).status, 200);

  const std::string listC = Begin("c.lmnx", a, piecesA, missing);
  ASSERT_EQ(Partial().size(), 2u);
  Restart({"-keep-unfinished-hours", "0"});
  EXPECT_TRUE(Partial().empty());
  EXPECT_EQ(Assemble(listC, HashOf(a)).refusal, "list-unknown");
}

}  // namespace
