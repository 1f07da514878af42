// Uploads by content hash (docs/queue-protocol.md, "Uploads by content hash") against the real
// server program: the offer, the question, the hash check, contents held once, and unfinished
// uploads kept over a restart.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <xxhash.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rdgtest/CodeUnits.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"
#include "rdgtest/ScratchDir.h"

using rdgtest::Answer;
using rdgtest::Block;
using rdgtest::ChunkTarget;

namespace {

// Runs the server program, sends it files cut into LZ4 chunks, and checks both its HTTP answers
// and what lies in its cache folder. A test starts the server, asks with Lookup whether a content
// is held or half sent, and sends the chunks with Send; both build their request targets from the
// helpers here. The upload's id ties the requests together: the answer to chunk 0 supplies it, and
// later chunks must carry it, so chunk 0 goes first. Tests of resuming stop and start the server
// on the same cache folder, where finished contents lie in .content and unfinished uploads in
// .partial.
std::string HashOf(const std::string& data) { return rdgtest::ContentHashOf(data); }

// `length` is the length of the first chunk, not of the file. Just the name is percent-encoded;
// the hash and the numbers go out as given, so that the refusal cases can pass a malformed hash or
// a 0.
std::string LookupTarget(const std::string& name, size_t size, const std::string& hash, size_t length,
                         size_t count) {
  return "/upload2/lookup?filename=" + rdgtest::Encode(name) + "&size=" + std::to_string(size) + "&hash=" + hash +
         "&length=" + std::to_string(length) + "&chunk_count=" + std::to_string(count);
}

// The query of a chunk of an upload by hash: size and hash on the first chunk.
std::string HashChunkTarget(const std::string& name, size_t length, const std::string& id, size_t chunk,
                            size_t count, size_t size, const std::string& hash) {
  std::string target = ChunkTarget(name, length, id, chunk, count);
  // Later chunks carry neither value: the server knows the announced size and hash from the upload
  // that their id names.
  if (chunk == 0) target += "&size=" + std::to_string(size) + "&hash=" + hash;
  return target;
}

// Tells whether two paths are one file on the disk: hard links share an inode, and the link count
// says how many names it has. Both stay 0 when the path cannot be read, so two missing paths would
// compare equal by inode; the tests therefore check a link count as well.
struct FileId {
  ino_t inode = 0;
  nlink_t links = 0;
};

FileId Stat(const std::string& path) {
  // The word `struct` is needed here, because the function stat has the same name as the type.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_ino, info.st_nlink};
}

// Lookup and Send round the chunk count up in the same way, so the same data and chunkSize
// describe the same cut in both. That matters for resuming, as an unfinished upload is found only
// by a question with its name and its cut.
class UploadByHashTest : public rdgtest::QueueServerFixture {
 protected:
  // With an empty `hash` the question carries the true hash of `data`; a test passes its own to
  // announce something else.
  Answer Lookup(const std::string& name, const std::string& data, size_t chunkSize, const std::string& hash = "") {
    // Rounds up, so that a shorter last chunk counts: 163840 bytes in chunks of 65536 give (163840
    // + 65535) / 65536 = 3. chunkSize must not be 0.
    const size_t count = (data.size() + chunkSize - 1) / chunkSize;
    // A file shorter than one chunk is announced with its own size as the length, since the server
    // refuses a length above the size: "xyz" asked with 65536 goes out as length 3.
    return rdgtest::Post(port(), LookupTarget(name, data.size(), hash.empty() ? HashOf(data) : hash,
                                              std::min(chunkSize, data.size()), count),
                         "");
  }
  // Sends chunks `from` to `to` - 1 of `data` cut into `chunkSize` bytes, by hash; the answers.
  std::vector<Answer> Send(const std::string& name, const std::string& data, size_t chunkSize, std::string& id,
                           size_t from, size_t to, const std::string& hash = "") {
    // `id` is read and written: a run from chunk 0 starts with it empty and fills it in, while a
    // run from a later chunk needs the id of the upload it continues.
    const size_t count = (data.size() + chunkSize - 1) / chunkSize;
    std::vector<Answer> answers;
    for (size_t i = from; i < to; ++i) {
      // substr cuts the last chunk at the end of the data: of 163840 bytes in chunks of 65536,
      // chunk 2 starts at 131072 and holds 32768. The hash sent along is that of the whole file,
      // not of this piece.
      const std::string chunk = data.substr(i * chunkSize, chunkSize);
      answers.push_back(rdgtest::Post(
          port(), HashChunkTarget(name, chunk.size(), id, i, count, data.size(), hash.empty() ? HashOf(data) : hash),
          Block(chunk)));
      // A refusal ends the run and stays as the last answer, so the result can be shorter than
      // `to` - `from`. The stop comes before the id is read because a refusal's body is plain
      // text, not JSON.
      if (answers.back().status != 200) break;
      if (i == 0) id = answers.back().Json()["id"];
    }
    return answers;
  }
  // Takes just the path from the answered link and asks the port in use now, so a link answered
  // before a restart can be fetched after it.
  std::string Served(const Answer& answer) {
    return rdgtest::Get(port(), rdgtest::LinkPath(rdgtest::AsciiOfUnits(answer.Json()["file"]))).body;
  }
  std::vector<std::string> Partial() const { return rdgtest::List(cache() + "/.partial"); }
  // Also empty when the folder does not exist, as after uploads that were all refused.
  std::vector<std::string> Contents() const { return rdgtest::List(cache() + "/.content"); }
};

// Raw requests are used because the check is on the header lines, and because one case is no valid
// HTTP at all. The cases reach the server's answers by different ways: found, refused, unrouted,
// wrong host and unparsable.
TEST_F(UploadByHashTest, OffersTheExtensionOnEveryAnswer) {
  Start();
  // This local hides the fixture's port(), hence the this-> in the calls below.
  const std::string port = std::to_string(this->port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a listing", "GET /jobs HTTP/1.1\r\n" + host + "\r\n", 200},
      {"a question", "POST " + LookupTarget("a.bin", 3, HashOf("abc"), 3, 1) + " HTTP/1.1\r\n" + host +
                         "Content-Length: 0\r\n\r\n", 200},
      {"a refused chunk", "POST /upload2?filename=a.bin HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 400},
      {"no such route", "GET /nothing HTTP/1.1\r\n" + host + "\r\n", 404},
      {"no such file", "GET /files/" + std::string(32, 'a') + "/x HTTP/1.1\r\n" + host + "\r\n", 404},
      {"a rebound name", "GET /jobs HTTP/1.1\r\nHost: rebound.test:" + port + "\r\n\r\n", 403},
      {"a malformed request", "GARBAGE\r\n\r\n", 400},
      {"a method without route", "PUT /jobs HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = rdgtest::RawExchange(this->port(), c.request);
    // The + 2 keeps the line end of the last header, so the search below for a whole line also
    // matches when the extension header comes last. Without a blank line in the answer, npos + 2
    // wraps to 1 and the checks fail on a head of one character.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << head;
    // The line ends on both sides pin the whole header: a further extension or another order of
    // the names fails here.
    EXPECT_NE(head.find("\r\nVELQel-Extensions: upload-hash, job-key, farm, upload-pieces\r\n") , std::string::npos) << head;
  }
}

// The whole way of a file by hash: none, the upload, then the same content under other names
// as links of one content on the disk, kept over a restart.
TEST_F(UploadByHashTest, AFileHeldIsLinkedNotSentAgain) {
  Start();
  const size_t k = 64 * 1024;
  // 163840 bytes: two chunks of 65536 and a last one of 32768.
  const std::string data = rdgtest::RealisticData(5 * k / 2);
  const std::string hash = HashOf(data);
  // A held content is named by its hash and its size, joined by a dash.
  const std::string content = cache() + "/.content/" + hash + "-" + std::to_string(data.size());

  const Answer none = Lookup("scene.lmnx", data, k);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.contentType, "application/json");
  EXPECT_EQ(none.Json(), nlohmann::json({{"state", "none"}}));

  std::string id;
  // The middle chunk says it was compressed in pieces (of more than its length: one piece).
  std::vector<Answer> answers = Send("scene.lmnx", data, k, id, 0, 1);
  ASSERT_EQ(answers.at(0).status, 200) << answers[0].body;
  // Posted by hand since Send knows no pieces parameter. The piece length of 262144 exceeds the
  // chunk's 65536, which the server must accept.
  const Answer middle = rdgtest::Post(port(), ChunkTarget("scene.lmnx", k, id, 1, 3) + "&pieces=" + std::to_string(4 * k),
                                      Block(data.substr(k, k)));
  ASSERT_EQ(middle.status, 200) << middle.body;
  answers = Send("scene.lmnx", data, k, id, 2, 3);
  ASSERT_EQ(answers.at(0).status, 200) << answers[0].body;
  EXPECT_EQ(answers[0].Json()["complete"], true);
  EXPECT_EQ(Served(answers[0]), data);
  EXPECT_TRUE(Partial().empty());
  EXPECT_EQ(Contents(), std::vector<std::string>{hash + "-" + std::to_string(data.size())});
  // Two names for one file: the entry in .content and scene.lmnx in the upload's own folder.
  EXPECT_EQ(Stat(content).links, 2u);

  const Answer complete = Lookup("take2.lmnx", data, k);
  ASSERT_EQ(complete.status, 200) << complete.body;
  const nlohmann::json found = complete.Json();
  EXPECT_EQ(found["state"], "complete");
  EXPECT_EQ(found["complete"], true);
  // The question itself makes a finished upload with a new id and its own folder, without any
  // chunk being sent.
  const std::string id2 = found["id"];
  EXPECT_NE(id2, id);
  EXPECT_EQ(rdgtest::AsciiOfUnits(found["file"]),
            "http://127.0.0.1:" + std::to_string(port()) + "/files/" + id2 + "/take2.lmnx");
  EXPECT_EQ(Served(complete), data);
  // Equal inodes show that the new name is a hard link and not a copy; the third link is
  // take2.lmnx.
  EXPECT_EQ(Stat(cache() + "/" + id2 + "/take2.lmnx").inode, Stat(content).inode);
  EXPECT_EQ(Stat(cache() + "/" + id + "/scene.lmnx").inode, Stat(content).inode);
  EXPECT_EQ(Stat(content).links, 3u);

  // An upload without a hash of the same bytes ends as one more link of the held content.
  const rdgtest::Upload plain = rdgtest::UploadLikeClient(port(), "plain.lmnx", data, k);
  ASSERT_EQ(plain.answers.back().status, 200) << plain.answers.back().body;
  // No hash was announced here, so the server can know the content only from the bytes it
  // received.
  EXPECT_EQ(Stat(cache() + "/" + plain.id + "/plain.lmnx").inode, Stat(content).inode);
  EXPECT_EQ(Stat(content).links, 4u);
  EXPECT_EQ(Contents().size(), 1u);

  // The link of the question is a finished upload: jobs may name it.
  nlohmann::json job;
  // Jobs name files as arrays of code units, the same form in which the server answers links, so
  // the link is turned into text and back.
  job["tasks"] = nlohmann::json::array({{{"file", Units(rdgtest::AsciiOfUnits(found["file"]))}}});
  EXPECT_EQ(rdgtest::Post(port(), "/jobs", job.dump(), "application/json").status, 200);

  // The contents are found again after a restart; a content whose size is not its name's is not.
  std::ofstream(cache() + "/.content/" + HashOf("xyz") + "-4") << "xyz";
  // The planted file is closed at the end of its statement, so its 3 bytes are on view when the
  // server starts and compares them with the 4 in the name.
  Restart();
  EXPECT_EQ(Served(complete), data);
  const Answer again = Lookup("take3.lmnx", data, k);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Json()["state"], "complete");
  EXPECT_EQ(Served(again), data);
  EXPECT_EQ(Lookup("xyz.bin", "xyz", k).Json()["state"], "none");
  // Counts the real content alone: the planted entry is gone from the folder after the start.
  EXPECT_EQ(Contents().size(), 1u);

  // Another file under a name already uploaded is a new upload.
  std::string changed = data;
  // One flipped bit keeps the name and the size but changes the hash, so a match by name and size
  // alone would show up here.
  changed[100] ^= 1;
  EXPECT_EQ(Lookup("scene.lmnx", changed, k).Json()["state"], "none");
}

// A file whose bytes are not the announced hash is refused at its last chunk and leaves nothing.
TEST_F(UploadByHashTest, AFileOfAnotherHashIsRefusedAndForgotten) {
  Start();
  const std::string data = rdgtest::RealisticData(3000);
  std::string other = data;
  // The change keeps the length, so nothing but the hash can tell the files apart. Byte 2500 lies
  // in the third chunk of 1000, and the blocks are compressed after the change.
  other[2500] = static_cast<char>(other[2500] ^ 0x20);  // still a sound block, of other bytes
  struct Case {
    const char* what;
    size_t chunkSize;
  };
  for (const Case c : {Case{"one chunk", 3000}, Case{"three chunks", 1000}}) {
    SCOPED_TRACE(c.what);
    std::string id;
    // Sends the bytes of `other` but announces the hash of `data`. The chunk count is 3000 / 3000
    // = 1 or 3000 / 1000 = 3.
    const std::vector<Answer> answers = Send("bad.bin", other, c.chunkSize, id, 0, 3000 / c.chunkSize, HashOf(data));
    ASSERT_FALSE(answers.empty());
    // Chunks before the last are accepted, as the hash can be checked only once the whole file is
    // there. Writing i + 1 < size avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_EQ(answers[i].status, 200) << answers[i].body;
    const Answer& last = answers.back();
    EXPECT_EQ(last.status, 422) << last.body;
    EXPECT_EQ(last.contentType, "text/plain");
    EXPECT_EQ(last.body, "the stored file's hash " + HashOf(other) + " is not the announced " + HashOf(data) + "\n");
    // With one chunk the first answer is already the refusal, so there is no id to look up.
    if (!id.empty()) {
      EXPECT_FALSE(std::filesystem::exists(cache() + "/" + id));
      EXPECT_EQ(rdgtest::Get(port(), "/files/" + id + "/bad.bin").status, 404);
      // Forgotten: its next chunk names no upload.
      EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("bad.bin", 1000, id, 2, 3), Block(other.substr(2000))).status, 404);
    }
    EXPECT_TRUE(Partial().empty());
    EXPECT_TRUE(Contents().empty());
    // Neither hash may be known afterwards: not the announced one, whose bytes never came, nor
    // that of the bytes which did come.
    EXPECT_EQ(Lookup("bad.bin", data, c.chunkSize).Json()["state"], "none");
    EXPECT_EQ(Lookup("bad.bin", other, c.chunkSize).Json()["state"], "none");
  }
  // A refused file does not even bring the .content folder into being.
  EXPECT_EQ(rdgtest::List(cache()), (std::vector<std::string>{".lock", ".partial"}));
}

// An unfinished upload by hash survives a stop: the question finds it, and it ends verified.
TEST_F(UploadByHashTest, AnUploadGoesOnAfterARestartBetweenTwoChunks) {
  Start();
  const size_t k = 40 * 1000;
  // 119877 bytes, so the chunks are 40000, 40000 and 39877 long; the first two are sent before the
  // restart.
  const std::string data = rdgtest::RealisticData(3 * k - 123);
  std::string id;
  const std::vector<Answer> sent = Send("long.lmnx", data, k, id, 0, 2);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1].status, 200) << sent[1].body;
  // An unfinished upload without a hash, for contrast: it is dropped at the restart, and its next
  // chunk gets 404.
  const Answer plain = rdgtest::Post(port(), ChunkTarget("plain.bin", 3, "", 0, 2), Block("abc"));  // no hash
  ASSERT_EQ(plain.status, 200);
  const std::string plainId = plain.Json()["id"];

  Restart();
  // The part file and its state file, in the order of their names; nothing of the plain upload is
  // left.
  EXPECT_EQ(Partial(), (std::vector<std::string>{id, id + ".json"}));
  const nlohmann::json state = nlohmann::json::parse(rdgtest::ReadFile(cache() + "/.partial/" + id + ".json"));
  EXPECT_EQ(state["name"], "long.lmnx");
  EXPECT_EQ(state["hash"], HashOf(data));
  EXPECT_EQ(state["size"], data.size());
  EXPECT_EQ(state["chunks"], 2);
  // The 80000 bytes of the two accepted chunks. A resume relies on this number and not on the
  // length of the part file.
  EXPECT_EQ(state["bytes"], 2 * k);
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("plain.bin", 3, plainId, 1, 2), Block("def")).status, 404);

  // Only the same file cut the same way is found.
  EXPECT_EQ(Lookup("long.lmnx", data, k / 2).Json()["state"], "none");
  EXPECT_EQ(Lookup("other.lmnx", data, k).Json()["state"], "none");
  const Answer partial = Lookup("long.lmnx", data, k);
  ASSERT_EQ(partial.status, 200) << partial.body;
  const nlohmann::json found = partial.Json();
  EXPECT_EQ(found["state"], "partial");
  EXPECT_EQ(found["complete"], false);
  // The index of the chunk to send next, which equals the number accepted so far.
  EXPECT_EQ(found["chunk"], 2);
  EXPECT_EQ(found["id"], id);
  EXPECT_EQ(rdgtest::AsciiOfUnits(found["file"]),
            "http://127.0.0.1:" + std::to_string(port()) + "/files/" + id + "/long.lmnx");

  // The chunk accepted last, sent again by a client that lost its answer, is still known.
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("long.lmnx", k, id, 1, 3), Block(data.substr(k, k))).status, 200);
  const std::vector<Answer> rest = Send("long.lmnx", data, k, id, 2, 3);
  ASSERT_EQ(rest.at(0).status, 200) << rest[0].body;
  EXPECT_EQ(rest[0].Json()["complete"], true);
  EXPECT_EQ(Served(rest[0]), data);
  EXPECT_TRUE(Partial().empty());
  EXPECT_EQ(Contents(), std::vector<std::string>{HashOf(data) + "-" + std::to_string(data.size())});

  // A kill between chunks, with the part file longer than what was accepted, goes on too.
  const std::string second = rdgtest::RealisticData(2 * k) + "tail";
  std::string id2;
  ASSERT_EQ(Send("second.bin", second, k, id2, 0, 1).at(0).status, 200);
  // SIGKILL leaves the server no chance to save anything while stopping, so the state must already
  // be on the disk when a chunk is answered.
  ASSERT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
  std::ofstream(cache() + "/.partial/" + id2, std::ios::app) << "garbage beyond the accepted chunk";
  Start();
  EXPECT_EQ(Lookup("second.bin", second, k).Json()["chunk"], 1);
  // Chunk 1 has to land at byte 40000, not behind the appended text, or the file would fail its
  // hash check.
  const std::vector<Answer> end = Send("second.bin", second, k, id2, 1, 3);
  ASSERT_EQ(end.size(), 2u);
  ASSERT_EQ(end[1].status, 200) << end[1].body;
  EXPECT_EQ(Served(end[1]), second);
}

// At its start the server keeps the unfinished uploads by hash active within
// -keep-unfinished-hours and removes the older ones.
TEST_F(UploadByHashTest, AnOldUnfinishedUploadIsRemovedAtStart) {
  Start();
  const std::string data = rdgtest::RealisticData(3000);
  std::string oldId, newId;
  // Both uploads have the same content but different names, so they stay two unfinished uploads,
  // one with 1 chunk and the other with 2.
  ASSERT_EQ(Send("old.bin", data, 1000, oldId, 0, 1).at(0).status, 200);
  ASSERT_EQ(Send("new.bin", data, 1000, newId, 0, 2).at(1).status, 200);
  // The state file is edited only after the server has ended, so the running server cannot write
  // over the change.
  ASSERT_EQ(server_->Stop(SIGTERM), 0);
  const std::string statePath = cache() + "/.partial/" + oldId + ".json";
  nlohmann::json state = nlohmann::json::parse(rdgtest::ReadFile(statePath));
  state["time"] = "2020-01-01T00:00:00.000Z";
  std::ofstream(statePath, std::ios::trunc) << state.dump();
  // A state file that cannot be parsed, under a name shaped like an id: the start removes it too
  // and must not fail over it.
  std::ofstream(cache() + "/.partial/" + std::string(32, 'c') + ".json") << "{not json";

  Start();
  EXPECT_EQ(Partial(), (std::vector<std::string>{newId, newId + ".json"}));
  EXPECT_EQ(Lookup("old.bin", data, 1000).Json()["state"], "none");
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("old.bin", 1000, oldId, 1, 3), Block(data.substr(1000, 1000))).status, 404);
  EXPECT_EQ(Lookup("new.bin", data, 1000).Json()["chunk"], 2);

  // With 0 hours even the upload just active is too old to keep.
  Restart({"-keep-unfinished-hours", "0"});
  EXPECT_TRUE(Partial().empty());
  EXPECT_EQ(Lookup("new.bin", data, 1000).Json()["state"], "none");
}

// Two clients sending the same file at once both succeed, and the disk holds it once.
TEST_F(UploadByHashTest, TwoClientsSendingOneFileAtOnceStoreItOnce) {
  Start();
  const size_t k = 256 * 1024;
  // 2097157 bytes: eight full chunks and a ninth of 5 bytes, hence the 9 chunks sent below.
  const std::string data = rdgtest::RealisticData(8 * k + 5);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string data2 = data;
    // Without a new content the second round would find the file held already, and the two clients
    // would no longer race to store it first.
    data2[0] = static_cast<char>('a' + round);  // a new content each round
    // Both vectors have their full size before the threads start. Each client writes only its own
    // element, so no lock is needed, and the results are read after the joins.
    std::vector<std::string> ids(2);
    std::vector<std::vector<Answer>> answers(2);
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
      // `c` is captured by value because the loop changes it while the threads run.
      clients.emplace_back([&, c] {
        answers[c] = Send("client" + std::to_string(c) + ".bin", data2, k, ids[c], 0, 9);
      });
    }
    for (auto& client : clients) client.join();
    for (int c = 0; c < 2; ++c) {
      ASSERT_EQ(answers[c].size(), 9u);
      ASSERT_EQ(answers[c].back().status, 200) << answers[c].back().body;
      EXPECT_EQ(Served(answers[c].back()), data2);
    }
    const std::string content = cache() + "/.content/" + HashOf(data2) + "-" + std::to_string(data2.size());
    EXPECT_EQ(Stat(cache() + "/" + ids[0] + "/client0.bin").inode, Stat(content).inode);
    EXPECT_EQ(Stat(cache() + "/" + ids[1] + "/client1.bin").inode, Stat(content).inode);
    // The entry in .content and one name for each client. Had both stored their own copy, the
    // inodes above would differ.
    EXPECT_EQ(Stat(content).links, 3u);
  }
  EXPECT_EQ(Contents().size(), 3u);
}

// A full cache during a resume refuses the chunk with 507; the upload stays for a later resume.
TEST_F(UploadByHashTest, AFullCacheDuringAResumeLeavesTheUploadToGoOn) {
  // The limit counts the bytes received for unfinished uploads: 1000 of a.bin and 1500 of the
  // filler fit into 3000, but the next 1000 would make 3500.
  Start({"-max-unfinished-size", "3000"});
  const std::string data = rdgtest::RealisticData(3000);
  std::string id;
  ASSERT_EQ(Send("a.bin", data, 1000, id, 0, 1).at(0).status, 200);
  const std::string filler = rdgtest::RealisticData(1500);
  ASSERT_EQ(rdgtest::Post(port(), ChunkTarget("filler.bin", 1500, "", 0, 2), Block(filler)).status, 200);
  const std::vector<Answer> full = Send("a.bin", data, 1000, id, 1, 2);
  ASSERT_EQ(full.at(0).status, 507) << full[0].body;
  // The refused chunk leaves no trace: the upload still waits for chunk 1.
  EXPECT_EQ(Lookup("a.bin", data, 1000).Json()["chunk"], 1);
  // The filler (no hash) goes with the restart; the upload by hash stays and ends.
  Restart({"-max-unfinished-size", "3000"});
  EXPECT_EQ(Lookup("a.bin", data, 1000).Json()["chunk"], 1);
  // With the filler gone, the two remaining chunks bring the total to exactly 3000, which the
  // limit allows.
  const std::vector<Answer> rest = Send("a.bin", data, 1000, id, 1, 3);
  ASSERT_EQ(rest.size(), 2u);
  ASSERT_EQ(rest[1].status, 200) << rest[1].body;
  EXPECT_EQ(Served(rest[1]), data);
}

// Bad sizes and hashes, of the question and of chunks: 400 (413 above the file limit) with one
// line of reason, and nothing stored.
TEST_F(UploadByHashTest, RefusesBadSizesAndHashes) {
  Start({"-max-file-size", "100000"});
  const std::string data = rdgtest::RealisticData(3000);
  const std::string hash = HashOf(data);
  const std::string upper = [&] {
    std::string text = hash;
    // toupper is undefined for negative values, so the character goes through unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  const std::string first = ChunkTarget("a.bin", 1000, "", 0, 3);
  // Without an id or chunk numbers the request is a whole upload in one chunk.
  const std::string one = "/upload2?filename=a.bin&length=3000";
  const std::string addUp = "the chunks do not add up to the announced size of 3000 bytes";
  const std::string badCuts = "the parameter cuts is not a list of increasing position:output pairs";
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    int status;
    std::string reason;  // empty: any one line
  };
  // Each case breaks one rule and leaves the rest valid, so the reason can be compared exactly. A
  // cut pairs a position in the body with an offset in the output: pieces of 500 make two of a
  // 1000-byte chunk, so three cuts are too many, and a cut at output 1000 would start nothing. The
  // cut at 7 is well formed and fails only in decoding. The 413 case sends just 3000 bytes, so the
  // announced size alone decides.
  const Case cases[] = {
      {"a question without hash", "/upload2/lookup?filename=a.bin&size=3000&length=1000&chunk_count=3", "", 400, "missing parameter hash"},
      {"a question without size", "/upload2/lookup?filename=a.bin&hash=" + hash + "&length=1000&chunk_count=3", "", 400, "missing parameter size"},
      {"a question without chunk_count", "/upload2/lookup?filename=a.bin&size=3000&hash=" + hash + "&length=1000", "", 400, "missing parameter chunk_count"},
      {"a question without filename", "/upload2/lookup?size=3000&hash=" + hash + "&length=1000&chunk_count=3", "", 400, "missing parameter filename"},
      {"an upper-case hash", LookupTarget("a.bin", 3000, upper, 1000, 3), "", 400, "the parameter hash is not 32 lowercase hexadecimal digits"},
      {"a short hash", LookupTarget("a.bin", 3000, hash.substr(1), 1000, 3), "", 400, "the parameter hash is not 32 lowercase hexadecimal digits"},
      {"a hash of other letters", LookupTarget("a.bin", 3000, "g" + hash.substr(1), 1000, 3), "", 400, "the parameter hash is not 32 lowercase hexadecimal digits"},
      {"an empty hash", "/upload2/lookup?filename=a.bin&size=3000&hash=&length=1000&chunk_count=3", "", 400, "the parameter hash is not 32 lowercase hexadecimal digits"},
      {"a hash twice", LookupTarget("a.bin", 3000, hash, 1000, 3) + "&hash=" + HashOf("x"), "", 400, "the parameter hash is given more than once"},
      {"a size of 0", LookupTarget("a.bin", 0, hash, 1000, 3), "", 400, "the parameter size is 0"},
      {"a size not a number", "/upload2/lookup?filename=a.bin&size=3k&hash=" + hash + "&length=1000&chunk_count=3", "", 400, "the parameter size is not a decimal number"},
      {"a length of 0", LookupTarget("a.bin", 3000, hash, 0, 3), "", 400, "the parameter length is not from 1 to the size of 3000 bytes"},
      {"a length above the size", LookupTarget("a.bin", 3000, hash, 3001, 1), "", 400, "the parameter length is not from 1 to the size of 3000 bytes"},
      {"too few chunks", LookupTarget("a.bin", 3000, hash, 1000, 2), "", 400, ""},
      {"too many chunks", LookupTarget("a.bin", 3000, hash, 1000, 4), "", 400, ""},
      {"no chunks", LookupTarget("a.bin", 3000, hash, 1000, 0), "", 400, ""},
      {"a bad name", LookupTarget("../a.bin", 3000, hash, 1000, 3), "", 400, ""},
      {"a chunk with a bad hash", first + "&size=3000&hash=" + upper, Block(data.substr(0, 1000)), 400, "the parameter hash is not 32 lowercase hexadecimal digits"},
      {"a chunk with a size of 0", first + "&size=0&hash=" + hash, Block(data.substr(0, 1000)), 400, "the parameter size is 0"},
      {"a chunk with a size only", first + "&size=3000", Block(data.substr(0, 1000)), 400, "the parameters size and hash go together"},
      {"a chunk with a hash only", first + "&hash=" + hash, Block(data.substr(0, 1000)), 400, "the parameters size and hash go together"},
      {"pieces of 0", first + "&size=3000&hash=" + hash + "&pieces=0", Block(data.substr(0, 1000)), 400, "the parameter pieces is 0"},
      {"pieces not a number", first + "&size=3000&hash=" + hash + "&pieces=-1", Block(data.substr(0, 1000)), 400, "the parameter pieces is not a decimal number"},
      {"cuts without pieces", first + "&size=3000&hash=" + hash + "&cuts=10:500", Block(data.substr(0, 1000)), 400, "the parameter cuts needs pieces"},
      {"cuts not in pairs", first + "&size=3000&hash=" + hash + "&pieces=500&cuts=10", Block(data.substr(0, 1000)), 400, badCuts},
      {"cuts going back", first + "&size=3000&hash=" + hash + "&pieces=100&cuts=20:500,10:600", Block(data.substr(0, 1000)), 400, badCuts},
      {"cuts with a trailing comma", first + "&size=3000&hash=" + hash + "&pieces=500&cuts=10:500,", Block(data.substr(0, 1000)), 400, badCuts},
      {"cuts empty", first + "&size=3000&hash=" + hash + "&pieces=500&cuts=", Block(data.substr(0, 1000)), 400, badCuts},
      {"a cut at the chunk's end", first + "&size=3000&hash=" + hash + "&pieces=500&cuts=10:1000", Block(data.substr(0, 1000)), 400, badCuts},
      {"more cuts than pieces", first + "&size=3000&hash=" + hash + "&pieces=500&cuts=10:100,20:200,30:300", Block(data.substr(0, 1000)), 400, badCuts},
      {"a cut beyond the body", first + "&size=3000&hash=" + hash + "&pieces=500&cuts=100000:500", Block(data.substr(0, 1000)), 400, "the parameter cuts goes beyond the body"},
      {"a cut that starts no sequence", first + "&size=3000&hash=" + hash + "&pieces=500&cuts=7:500", Block(data.substr(0, 1000)), 400, "the body is not an LZ4 block of exactly 1000 bytes"},
      {"one chunk shorter than the size", "/upload2?filename=a.bin&length=2999&size=3000&hash=" + hash, Block(data.substr(0, 2999)), 400, addUp},
      {"a first chunk longer than the size", ChunkTarget("a.bin", 3001, "", 0, 2) + "&size=3000&hash=" + hash, Block(data + "x"), 400, addUp},
      {"a chunk of a file above the limit", one + "&size=100001&hash=" + hash, Block(data), 413, "the file is larger than the limit of 100000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = rdgtest::Post(port(), c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.contentType, "text/plain");
    // Must stop the case here, as size() - 1 below would wrap on an empty body.
    ASSERT_FALSE(answer.body.empty());
    // The first line break is also the last character, so the reason is exactly one line.
    EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << answer.body;
    if (!c.reason.empty()) {
      EXPECT_EQ(answer.body, c.reason + "\n");
    }
  }
  EXPECT_TRUE(Partial().empty());
  // A file above the limit is refused at its first chunk (above), not by the question: a client
  // would take a refused question for a server without the extension.
  EXPECT_EQ(rdgtest::Post(port(), LookupTarget("a.bin", 100001, hash, 1000, 101), "").Json()["state"], "none");

  // Later chunks that break the announced size; each leaves the upload where it was.
  std::string id;
  // A valid upload of 3000 bytes in three chunks, with the first 1000 accepted, for the bad later
  // chunks to be tried against.
  ASSERT_EQ(Send("a.bin", data, 1000, id, 0, 1).at(0).status, 200);
  // 1000 + 2001 is one byte beyond the announced 3000, so it is refused before the last chunk; the
  // second case says 2 chunks where the upload began with 3.
  const struct {
    const char* what;
    std::string target;
    std::string block;
  } later[] = {
      {"a middle chunk beyond the size", ChunkTarget("a.bin", 2001, id, 1, 3), Block(data.substr(0, 2001))},
      {"a chunk count other than the upload's", ChunkTarget("a.bin", 1000, id, 1, 2), Block(data.substr(1000, 1000))},
  };
  for (const auto& c : later) {
    SCOPED_TRACE(c.what);
    const Answer answer = rdgtest::Post(port(), c.target, c.block);
    EXPECT_EQ(answer.status, 400) << answer.body;
  }
  // This chunk is a good one and brings the upload to 2000 bytes. The last chunk must then be
  // exactly 1000 long: 999 ends at 2999 and 1001 at 3001, and both are refused.
  const Answer middleShort = rdgtest::Post(port(), ChunkTarget("a.bin", 1000, id, 1, 3), Block(data.substr(1000, 1000)));
  ASSERT_EQ(middleShort.status, 200) << middleShort.body;
  const Answer lastShort = rdgtest::Post(port(), ChunkTarget("a.bin", 999, id, 2, 3), Block(data.substr(2000, 999)));
  EXPECT_EQ(lastShort.status, 400);
  EXPECT_EQ(lastShort.body, addUp + "\n");
  const Answer lastLong = rdgtest::Post(port(), ChunkTarget("a.bin", 1001, id, 2, 3), Block(data.substr(2000) + "x"));
  EXPECT_EQ(lastLong.status, 400);
  EXPECT_EQ(lastLong.body, addUp + "\n");
  // The bytes and the length are right here; what is refused is a hash other than the one
  // announced with chunk 0.
  const Answer otherHash = rdgtest::Post(port(), ChunkTarget("a.bin", 1000, id, 2, 3) + "&size=3000&hash=" + HashOf("x"),
                                         Block(data.substr(2000)));
  EXPECT_EQ(otherHash.status, 400);
  // Still waiting for chunk 2 after three refused tries at it.
  EXPECT_EQ(Lookup("a.bin", data, 1000).Json()["chunk"], 2);
  // The same chunk without the wrong hash completes the file, so the refused tries did not spoil
  // the stored bytes.
  const Answer end = rdgtest::Post(port(), ChunkTarget("a.bin", 1000, id, 2, 3), Block(data.substr(2000)));
  ASSERT_EQ(end.status, 200) << end.body;
  EXPECT_EQ(Served(end), data);
}

}  // namespace
