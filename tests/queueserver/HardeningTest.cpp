// The queue server against hostile or unlucky clients: documents nested without end, answers
// lost on the way, bodies that announce more than they hold, other users of the machine,
// control characters, and byte ranges. Every case runs the real server program over 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/CodeUnits.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"
#include "rdgtest/RawHttpServer.h"
#include "rdgtest/ScratchDir.h"

using nlohmann::json;
using rdgtest::Answer;
using rdgtest::Block;
using rdgtest::ChunkTarget;
using rdgtest::QueueServerProcess;

namespace {

// The cases share this fixture's server and folders. They begin with Start(), which takes extra
// command-line options, talk to the server through port(), and look at the disk through cache()
// and out(). One case below builds server_ itself, because it has to run without the folder
// options.
class HardeningTest : public rdgtest::QueueServerFixture {
 protected:
  // The body goes out byte for byte as given. The cases about repeated posts depend on that, since
  // a copy of the document laid out differently counts there as another job.
  Answer PostJob(const std::string& body) { return rdgtest::Post(port(), "/jobs", body, "application/json"); }
  // Whether the server still answers.
  bool Alive() { return rdgtest::Get(port(), "/jobs").status == 200; }
};

// {"a": [[[...1...]]]} with `depth` levels in all, the object included.
std::string Nested(size_t depth, const std::string& inner = "1") {
  // The object is the first level, so depth - 1 arrays follow: Nested(3) gives {"a":[[1]]}. The
  // depth must be at least 1, because 0 would wrap around in the unsigned subtraction and ask for
  // a huge string.
  return "{\"a\":" + std::string(depth - 1, '[') + inner + std::string(depth - 1, ']') + "}";
}

// Gives the permission bits together with setuid, setgid and sticky, or -1 when the path cannot be
// examined. A missing file therefore fails a comparison with any expected mode instead of passing
// as mode 0.
int Mode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// ---------------------------------------------------------------------------------------------
// Nesting

TEST_F(HardeningTest, RefusesJobsNestedBeyondTheLimitAndKeepsServing) {
  Start();
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  // The boundary is pinned from both sides: 512 levels are stored and 513 are refused. In the last
  // case the escaped quote keeps the string open, so the two braces after it are text as well and
  // the document is a single level deep.
  const Case cases[] = {
      {"26,000 levels of arrays", Nested(26000), 400},
      {"200,000 levels of objects", [] {
         // Built by hand because Nested() makes arrays only, and objects must count towards the
         // limit just as arrays do.
         std::string text;
         for (int i = 0; i < 200000; ++i) text += "{\"a\":";
         text += "1";
         text += std::string(200000, '}');
         return text;
       }(), 400},
      {"one level beyond the limit", Nested(513), 400},
      {"deep and not even JSON", std::string(100000, '['), 400},
      {"exactly the limit", Nested(512), 200},
      {"brackets in a string do not count", "{\"a\":\"" + std::string(5000, '[') + "\\\"{{\"}", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted anew for each case, because the accepted cases add folders of their own to the
    // total.
    const size_t before = JobFolders().size();
    const Answer answer = PostJob(c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 200);
    ASSERT_TRUE(Alive());
    if (c.status == 400) {
      EXPECT_EQ(answer.contentType, "text/plain");
      // A refusal has to come before anything is written, so not even an empty job folder may
      // remain.
      EXPECT_EQ(JobFolders().size(), before);
      continue;
    }
    // Listed, served with its document, and shown on the monitor page.
    const std::string id = answer.Json()["id"];
    const Answer stored = rdgtest::Get(port(), "/jobs/" + id);
    ASSERT_EQ(stored.status, 200);
    // Both sides are compared as parsed values, so the layout in which the server returns the
    // document does not matter, only its content.
    EXPECT_EQ(stored.Json()["job"], json::parse(c.body));
    EXPECT_EQ(rdgtest::Get(port(), "/monitor/jobs").status, 200);
  }
  // The loop looks only at status and content type. This extra post pins the wording, so that a
  // sender learns the limit itself and not just that the job was refused.
  const Answer refused = PostJob(Nested(26000));
  EXPECT_NE(refused.body.find("nested deeper than 512 levels"), std::string::npos) << refused.body;
}

// A recording's overloads document is any uploaded file: the monitor page reads it.
TEST_F(HardeningTest, MonitorPageReadsADeepOverloadsDocument) {
  Start();
  json recording;
  // The job document stays shallow and passes the nesting check; the depth sits in the files it
  // names. This one is valid JSON 300,001 levels deep, while the thumbnail below consists of
  // opening braces alone and cannot be parsed at all.
  recording["overloads"]["file"] = Units(Uploaded("o.json", "{\"frames\":" + std::string(300000, '[') +
                                                                std::string(300000, ']') + "}"));
  recording["thumbnail"]["file"] = Units(Uploaded("t.json", std::string(300000, '{')));
  json job;
  job["tasks"] = json::array({json{{"type", "render"}, {"recording", recording}}});
  ASSERT_EQ(PostJob(job.dump()).status, 200);
  const Answer page = rdgtest::Get(port(), "/monitor/jobs");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Alive());
}

// A job stored by an earlier server, nested beyond what is served now, is left on the disk.
TEST_F(HardeningTest, IgnoresAStoredJobNestedBeyondTheLimit) {
  Start();
  // The job is planted while no server runs, so the second Start() has to find it on the disk.
  // Nothing of it can come from a post that the first run accepted or refused.
  ASSERT_EQ(server_->Stop(SIGTERM), 0);
  const std::string folder = out() + "/0123456789abcdef";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The path written here and the folder made from out() above must name the same place. If the
  // fixture's output folder were renamed, this literal would have to follow.
  dir_.Write("Images/0123456789abcdef/job.json", Nested(100000));
  // The state is well formed and carries the same id as the folder, which leaves the nesting of
  // job.json as the reason for passing the job over.
  dir_.Write("Images/0123456789abcdef/state.json",
             R"({"id":"0123456789abcdef","state":"queued","time":"2026-01-01T00:00:00.000Z"})");
  Start();
  EXPECT_EQ(rdgtest::Get(port(), "/jobs/0123456789abcdef").status, 404);
  EXPECT_EQ(rdgtest::Get(port(), "/monitor/jobs").status, 200);
  EXPECT_TRUE(server_->WaitForStderr("nested deeper than 512 levels")) << server_->Stderr();
  // Being ignored must not mean being cleaned up: the file has to be there unchanged to the byte
  // after the server has read the folder.
  EXPECT_EQ(rdgtest::ReadFile(folder + "/job.json"), Nested(100000));
}

// ---------------------------------------------------------------------------------------------
// Posts repeated after a lost answer

TEST_F(HardeningTest, AJobPostedAgainIsStoredOnce) {
  Start();
  const std::string link = Uploaded("a.bin", "abc");
  json document;
  document["user"] = "ann";
  document["tasks"] = json::array({json{{"type", "files"}, {"inputs", json::array({json{{"file", Units(link)}}})}}});
  // Dumped once and reused below, so that the repeated posts are identical in their bytes and not
  // merely equal in meaning.
  const std::string body = document.dump();

  const Answer first = PostJob(body);
  ASSERT_EQ(first.status, 200) << first.body;
  const Answer again = PostJob(body);
  EXPECT_EQ(again.status, 200);
  // The whole answer must match, the job's id included, so a client whose first answer was lost
  // learns the id of the job that was really stored.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(JobFolders().size(), 1u);

  // The same post arriving on several connections at once is still one job.
  document["user"] = "bob";
  const std::string other = document.dump();
  // Sized before the threads start and not resized afterwards, so each thread writes to its own
  // element through the captured reference without a lock. The elements are read only after every
  // thread has been joined.
  std::vector<std::string> answers(8);
  std::vector<std::thread> posters;
  for (std::string& answer : answers) posters.emplace_back([&] { answer = PostJob(other).body; });
  for (std::thread& poster : posters) poster.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, answers[0]);
  EXPECT_NE(answers[0], first.body);
  // Eight posts that all failed alike would also give equal answers different from the first
  // job's. The folder count rules that out: ann's job and one for bob make two.
  EXPECT_EQ(JobFolders().size(), 2u);

  // Another document, even one only laid out differently, is another job.
  const Answer pretty = PostJob(json::parse(body).dump(2));
  ASSERT_EQ(pretty.status, 200);
  EXPECT_NE(pretty.body, first.body);
  EXPECT_EQ(JobFolders().size(), 3u);
  EXPECT_EQ(rdgtest::Get(port(), "/jobs").Json()["jobs"].size(), 3u);

  // Once the job is deleted, its bytes posted again make a new job, never the deleted one's id.
  const std::string firstId = json::parse(first.body)["id"];
  // The raw exchange returns the status line along with the body. Looking for the prefix with
  // rfind at position 0 accepts it only at the very start, not somewhere later in the answer.
  const std::string deleted = rdgtest::RawExchange(
      port(), "DELETE /jobs/" + firstId + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(deleted.rfind("HTTP/1.1 200", 0), 0u) << deleted;
  const Answer afterDelete = PostJob(body);
  ASSERT_EQ(afterDelete.status, 200);
  const std::string newId = afterDelete.Json()["id"];
  EXPECT_NE(newId, firstId);
  EXPECT_EQ(rdgtest::Get(port(), "/jobs/" + newId).status, 200);
  EXPECT_EQ(PostJob(body).body, afterDelete.body);  // and that one is remembered again
  // Three jobs, less the deleted one, plus its successor make three again. The second post of the
  // same bytes on the line above must not have added a fourth.
  EXPECT_EQ(JobFolders().size(), 3u);
}

// Sends a file of three chunks and repeats chunks on the way, as a client does when an answer got
// lost. A repeat of the chunk received last must get the same answer and leave the file alone;
// whatever else is out of order is refused. The .partial file is read after each step, because a
// status alone would not show bytes appended twice.
TEST_F(HardeningTest, AChunkSentAgainIsAnsweredAsTheFirstTime) {
  Start();
  const std::string data = rdgtest::RealisticData(2400);
  // Chunk i covers the bytes from i * 800 on, so part(1) is bytes 800 to 1599 and the three parts
  // together are the 2400 bytes of data.
  const auto part = [&](int i) { return data.substr(static_cast<size_t>(i) * 800, 800); };
  // An empty id starts a new upload. The answer carries the id that the later chunks have to name.
  const Answer first = rdgtest::Post(port(), ChunkTarget("f.bin", 800, "", 0, 3), Block(part(0)));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.Json()["id"];
  const Answer second = rdgtest::Post(port(), ChunkTarget("f.bin", 800, id, 1, 3), Block(part(1)));
  ASSERT_EQ(second.status, 200) << second.body;

  const Answer resent = rdgtest::Post(port(), ChunkTarget("f.bin", 800, id, 1, 3), Block(part(1)));
  EXPECT_EQ(resent.status, 200) << resent.body;
  EXPECT_EQ(resent.body, second.body);
  // 1600 bytes, not 2400: the resent chunk was recognised and not appended a second time.
  EXPECT_EQ(rdgtest::ReadFile(cache() + "/.partial/" + id), part(0) + part(1));

  // Anything else out of order stays refused, and leaves the upload as it was.
  struct Case {
    const char* what;
    std::string target;
    std::string body;
  };
  // Each case departs in one respect from a plain repeat of chunk 1: its bytes, its index or its
  // length. In the last one the body is shortened to 799 bytes as well, so that the announced
  // length and the body agree and the mismatch with the stored chunk is what remains to refuse.
  const Case refused[] = {
      {"the same index and length, other bytes", ChunkTarget("f.bin", 800, id, 1, 3), Block(part(2))},
      {"the first chunk again", ChunkTarget("f.bin", 800, id, 0, 3), Block(part(0))},
      {"the same index, another length", ChunkTarget("f.bin", 799, id, 1, 3), Block(part(1).substr(1))},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const Answer answer = rdgtest::Post(port(), c.target, c.body);
    EXPECT_GE(answer.status, 400) << answer.body;
    EXPECT_EQ(rdgtest::ReadFile(cache() + "/.partial/" + id), part(0) + part(1));
  }
  // The loop accepts any error status. This pins 409 for a chunk that has the right place and
  // length but other content.
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("f.bin", 800, id, 1, 3), Block(part(2))).status, 409);

  const Answer last = rdgtest::Post(port(), ChunkTarget("f.bin", 800, id, 2, 3), Block(part(2)));
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(last.Json()["complete"], true);
  // The upload is complete by now, so answering this repeat means that the server still knows the
  // last chunk after the upload has ended. Without that, a client that lost the final answer could
  // not tell whether its file had arrived.
  const Answer lastAgain = rdgtest::Post(port(), ChunkTarget("f.bin", 800, id, 2, 3), Block(part(2)));
  EXPECT_EQ(lastAgain.status, 200) << lastAgain.body;
  EXPECT_EQ(lastAgain.body, last.body);
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("f.bin", 800, id, 2, 3), Block(part(1))).status, 409);
  EXPECT_EQ(rdgtest::ReadFile(cache() + "/" + id + "/f.bin"), data);
}

// The client library itself, through a relay that forwards every request to the server and
// drops the answer of the second chunk and of the job post the first time: its retries must
// make one job whose file is whole.
TEST_F(HardeningTest, TheClientsRetriesAfterLostAnswersMakeOneJob) {
  Start();
  const std::string probe = std::string(RDG_BIN_DIR) + "/rdg-uploader-probe";
  // A probe that has not been built fails the test with the name of its target, rather than
  // letting the case pass without having tested anything.
  ASSERT_EQ(::access(probe.c_str(), X_OK), 0) << "build the target rdg-uploader-probe: " << probe;
  // The relay's handler changes these counters while the test's own thread waits for the probe to
  // end, hence the atomics. They count every matching request, not just the dropped ones.
  std::atomic<int> droppedChunks{0};
  std::atomic<int> droppedJobs{0};
  const int serverPort = port();
  rdgtest::RawHttpServer relay([&](rdgtest::RawConnection& connection) {
    rdgtest::RawMessage request;
    if (!connection.ReadMessage(request)) return;
    std::string forwarded = request.startLine + "\r\n";
    // The headers are passed on as they came, Content-Length among them, which stays right because
    // the body is unchanged. Only Connection is replaced: with "close" the server ends the
    // connection after this one answer, and the exchange has a definite end.
    for (const auto& header : request.headers) {
      if (strcasecmp(header.first.c_str(), "Connection") != 0) forwarded += header.first + ": " + header.second + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n" + request.body;
    const std::string answer = rdgtest::RawExchange(serverPort, forwarded);
    const std::string target = request.Target();
    // The increment returns the old value, so only the first match is dropped and later ones are
    // merely counted. The ampersands on both sides make the search exact: "&chunk=1&" matches
    // neither chunk=10 nor chunk_count=1.
    if ((target.find("&chunk=1&") != std::string::npos && droppedChunks++ == 0) ||
        (target == "/jobs" && droppedJobs++ == 0)) {
      connection.Close();  // the server did the work; its answer is lost
      return;
    }
    connection.Write(answer);
    connection.Close();
  });

  // With a chunk size of 4K the 10,000 bytes do not fit into one chunk, so there is a second chunk
  // whose answer the relay can drop.
  const std::string input = dir_.Write("input.bin", rdgtest::RealisticData(10000));
  const rdgtest::ChildResult result = rdgtest::RunChild(
      probe, {"send", "127.0.0.1", std::to_string(relay.port()), input},
      {{"WEX_TSR_IN", "1"}, {"WEX_TSR_TMP", dir_.Join("test")}, {"VELTemp", dir_.path()},
       {"VELRdgChunkSize", "4K"}, {"VELRdgDebug", std::nullopt}, {"VELRdgShowLog", std::nullopt},
       {"ReplayPurify", std::nullopt}, {"ReplayPurcov", std::nullopt}});
  EXPECT_NE(result.out.find("result=0"), std::string::npos) << result.out << result.err;
  // Two means one delivery whose answer was lost and one retry. A count of 1 would show that the
  // client gave up, and 3 that it sent again after it had been answered.
  EXPECT_EQ(droppedChunks.load(), 2);
  EXPECT_EQ(droppedJobs.load(), 2);

  const json jobs = rdgtest::Get(port(), "/jobs").Json()["jobs"];
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  ASSERT_EQ(jobs[0]["files"].size(), 1u);
  const Answer file = rdgtest::Get(port(), rdgtest::LinkPath(jobs[0]["files"][0]));
  EXPECT_EQ(file.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 10,000 bytes of binary data into
  // the test log.
  EXPECT_TRUE(file.body == rdgtest::ReadFile(input));
}

// ---------------------------------------------------------------------------------------------
// Bodies that announce more than they hold

int ConnectTo(int port) {
  // The caller owns the returned socket and has to close it; -1 means that the connection failed.
  // SOCK_CLOEXEC keeps the socket out of child processes, which could otherwise hold the
  // connection open after the test has closed its own end.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// Bytes the files of the unfinished uploads take on the disk.
uint64_t AllocatedBytes(const std::string& folder) {
  uint64_t total = 0;
  for (const std::string& name : rdgtest::List(folder)) {
    struct stat info {};
    // st_blocks counts units of 512 bytes whatever the block size of the file system. Unlike
    // st_size it shows space that was set aside without being written, and does not count the
    // holes of a sparse file. A file that vanishes between the listing and stat() is passed over.
    if (::stat((folder + "/" + name).c_str(), &info) == 0) total += static_cast<uint64_t>(info.st_blocks) * 512;
  }
  return total;
}

// Sends the head and the body of each request separately and measures the disk in between and
// afterwards. The lengths in the query promise up to 256 MiB while a few bytes follow, and the
// upload folder must stay below 1 MiB throughout. The upload begun first must survive the refused
// chunks and still be finished at the end.
TEST_F(HardeningTest, NothingIsReservedBeforeTheBodyProvesItsLength) {
  Start();
  // Two of the cases continue this real upload, so their chunks get as far as the handling of an
  // upload that exists. The third starts a new one.
  const Answer first = rdgtest::Post(port(), ChunkTarget("f.bin", 10, "", 0, 2), Block("0123456789"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.Json()["id"];
  struct Case {
    const char* what;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"11 bytes for 256 MiB", ChunkTarget("f.bin", 256u << 20, id, 1, 2), Block("0123456789")},
      {"a block of the right length cut short", ChunkTarget("f.bin", 64u << 20, id, 1, 2),
       Block(std::string(64u << 20, 'z')).substr(0, 100)},
      {"a first chunk of 11 bytes for 256 MiB", ChunkTarget("g.bin", 256u << 20, "", 0, 1), Block("0123456789")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The head first, then a pause: nothing may be reserved while the body is awaited.
    const int sock = ConnectTo(port());
    ASSERT_GE(sock, 0);
    // Content-Length tells the truth about the bytes that follow; only the length in the query is
    // too large. The request is therefore complete as HTTP, and the refusal has to come from
    // comparing the block with its announced length.
    const std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(c.body.size()) + "\r\n\r\n";
    ASSERT_EQ(::send(sock, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Gives the server time to act on the head. Measured at once, the disk would look untouched
    // even if the space were reserved a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(AllocatedBytes(cache() + "/.partial"), uint64_t(1) << 20);
    ASSERT_EQ(::send(sock, c.body.data(), c.body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.body.size()));
    // Twelve characters hold "HTTP/1.1 400", and the thirteenth stays zero to end the string for
    // the comparison. MSG_WAITALL makes recv wait for all twelve even if they arrive in pieces.
    char answer[13] = {};
    EXPECT_EQ(::recv(sock, answer, 12, MSG_WAITALL), 12);
    ::close(sock);
    EXPECT_STREQ(answer, "HTTP/1.1 400");
    EXPECT_LT(AllocatedBytes(cache() + "/.partial"), uint64_t(1) << 20);
  }
  // Index 1 is still the expected chunk, so the two refused attempts neither advanced nor
  // discarded the upload. Ten bytes and these four make the 14 checked below.
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("f.bin", 4, id, 1, 2), Block("abcd")).status, 200);
  EXPECT_EQ(rdgtest::ReadFile(cache() + "/" + id + "/f.bin"), "0123456789abcd");
}

TEST_F(HardeningTest, UnfinishedUploadsTogetherStayWithinTheirQuota) {
  // 100K is 102,400 bytes. One half of 65,536 fits, but two make 131,072 and do not, whether the
  // second belongs to another upload or to the same one.
  Start({"-max-unfinished-size", "100K"});
  const std::string data = rdgtest::RealisticData(128 * 1024);
  const std::string half = data.substr(0, 64 * 1024);
  const Answer a = rdgtest::Post(port(), ChunkTarget("a.bin", half.size(), "", 0, 2), Block(half));
  ASSERT_EQ(a.status, 200) << a.body;
  const Answer b = rdgtest::Post(port(), ChunkTarget("b.bin", half.size(), "", 0, 2), Block(half));
  EXPECT_EQ(b.status, 507) << b.body;
  // The refusal names the quota in bytes, so the number to look for is 102400 and not the "100K"
  // of the option.
  EXPECT_NE(b.body.find("102400"), std::string::npos) << b.body;
  const std::string aId = a.Json()["id"];
  // Its own next chunk would pass the quota too.
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("a.bin", half.size(), aId, 1, 2), Block(half)).status, 507);
  // 65,536 + 1000 = 66,536 stays within the quota. As the second of two chunks it also completes
  // the upload, which frees the quota for the next line.
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("a.bin", 1000, aId, 1, 2), Block(data.substr(0, 1000))).status, 200);
  // A finished upload no longer counts.
  EXPECT_EQ(rdgtest::Post(port(), ChunkTarget("b.bin", half.size(), "", 0, 2), Block(half)).status, 200);
}

// ---------------------------------------------------------------------------------------------
// Other users of the machine

TEST_F(HardeningTest, KeepsJobsAndUploadsToTheServersUser) {
  // The default folders, under a cache folder that does not exist yet.
  const std::string xdg = dir_.Join("xdg/cache");
  const char* before = std::getenv("XDG_CACHE_HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable. An unset variable is kept apart from an empty one, so that it can be unset again
  // below.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
  // Neither -cache nor -out is given, so the server has to choose and create its default folders
  // under XDG_CACHE_HOME.
  server_ = std::make_unique<QueueServerProcess>(std::vector<std::string>{"-port", "0"});
  // Restored before the first ASSERT, since a failing ASSERT leaves the function at once and would
  // hand the changed environment to the tests that follow.
  if (saved) {
    ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  ASSERT_TRUE(server_->started()) << server_->Stderr();
  const std::string base = xdg + "/RenderingBatch";
  const rdgtest::Upload upload = rdgtest::UploadLikeClient(port(), "a.bin", "abc", 1 << 20);
  ASSERT_EQ(upload.answers.at(0).status, 200);
  // Left unfinished on purpose: the .partial folder must hold a file whose mode can be checked
  // next to that of the finished upload.
  const Answer unfinished = rdgtest::Post(port(), ChunkTarget("b.bin", 3, "", 0, 2), Block("abc"));
  ASSERT_EQ(unfinished.status, 200);
  json document;
  document["tasks"] = json::array({json{{"type", "files"}, {"inputs", json::array({json{{"file", Units(upload.link)}}})}}});
  const Answer job = PostJob(document.dump());
  ASSERT_EQ(job.status, 200);
  const std::string jobId = job.Json()["id"];
  const std::string partId = unfinished.Json()["id"];

  struct Case {
    std::string path;
    int mode;
  };
  // Folders must be 0700 and files 0600, down from the two parent folders that did not exist
  // before. Exact equality also catches a mode that is too strict for the server itself, and a
  // path that was not created at all shows up as -1.
  const Case cases[] = {
      {dir_.Join("xdg"), 0700}, {xdg, 0700}, {base, 0700}, {base + "/Cache", 0700}, {base + "/Images", 0700},
      {base + "/Cache/.lock", 0600}, {base + "/Images/.lock", 0600}, {base + "/Cache/.partial", 0700},
      {base + "/Cache/.partial/" + partId, 0600}, {base + "/Cache/" + upload.id, 0700},
      {base + "/Cache/" + upload.id + "/a.bin", 0600}, {base + "/Images/" + jobId, 0700},
      {base + "/Images/" + jobId + "/job.json", 0600}, {base + "/Images/" + jobId + "/state.json", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Mode(c.path), c.mode);
  }
}

TEST_F(HardeningTest, ServesTokensOnlyMasked) {
  Start();
  const std::string link = Uploaded("a.bin", "abc");
  // Tokens stand at the top, in tasks, in inputs and below keys of no known meaning, as a string,
  // an array, an object and a number. The masking therefore has to walk the whole document by key,
  // whatever the type of the value.
  json document = json::parse(R"({
    "tokens": "top-secret-1",
    "user": "ann",
    "tasks": [
      {"type": "render", "tokens": "top-secret-2", "backend": 0},
      {"type": "files", "inputs": [{"file": [], "tokens": ["top-secret-3"]}],
       "deep": {"deeper": [{"tokens": {"key": "top-secret-4"}}, {"tokens": 12345678}]}},
      {"type": "render", "tokens": ""},
      {"type": "render", "tokens": null}
    ]
  })");
  // The link is known only after the upload, so the empty array in the text is filled in here. It
  // stands right beside a tokens key, which shows later that the neighbours of a masked value are
  // left alone.
  document["tasks"][1]["inputs"][0]["file"] = Units(link);
  const std::string body = document.dump();
  const Answer posted = PostJob(body);
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string id = posted.Json()["id"];

  // The elements are spelled out as std::string because a braced list needs one common type for
  // the loop to deduce it.
  for (const std::string& target : {"/jobs/" + id, std::string("/jobs"), std::string("/monitor/jobs")}) {
    SCOPED_TRACE(target);
    const Answer answer = rdgtest::Get(port(), target);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.find("top-secret"), std::string::npos) << answer.body;
    // The numeric token does not contain "top-secret", so it needs a search of its own.
    EXPECT_EQ(answer.body.find("12345678"), std::string::npos) << answer.body;
  }
  const json shown = rdgtest::Get(port(), "/jobs/" + id).Json()["job"];
  EXPECT_EQ(shown["tokens"], "***");
  EXPECT_EQ(shown["tasks"][0]["tokens"], "***");
  EXPECT_EQ(shown["tasks"][1]["inputs"][0]["tokens"], "***");
  EXPECT_EQ(shown["tasks"][1]["deep"]["deeper"][0]["tokens"], "***");
  EXPECT_EQ(shown["tasks"][1]["deep"]["deeper"][1]["tokens"], "***");
  // An empty string and null hold nothing to hide and come back as they were posted, not as "***".
  EXPECT_EQ(shown["tasks"][2]["tokens"], "");
  EXPECT_TRUE(shown["tasks"][3]["tokens"].is_null());
  EXPECT_EQ(shown["tasks"][1]["inputs"][0]["file"], Units(link));
  // The render farm needs them: the stored job keeps them.
  EXPECT_EQ(rdgtest::ReadFile(out() + "/" + id + "/job.json"), body);
}

// ---------------------------------------------------------------------------------------------
// Control characters

TEST_F(HardeningTest, RefusesFileNamesWithControlCharacters) {
  Start();
  struct Case {
    const char* what;
    std::string encoded;
    int status;
  };
  // The check has to work on decoded characters, not on single bytes. C2 9B is U+009B, a C1
  // control, and is refused; C2 A0 is U+00A0, just past that range, and is accepted, as is the é
  // in C3 A9, although all of these bytes are above 0x7F.
  const Case cases[] = {
      {"escape", "a%1B%5B31m.bin", 400}, {"bell", "a%07.bin", 400},      {"line feed", "a%0A.bin", 400},
      {"tab", "a%09.bin", 400},          {"delete", "a%7F.bin", 400},    {"C1 CSI in UTF-8", "a%C2%9B.bin", 400},
      {"accented letters", "d%C3%A9mo.bin", 200}, {"no-break space", "a%C2%A0b.bin", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = rdgtest::Post(port(), "/upload2?filename=" + c.encoded + "&length=3", Block("abc"));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      // The whole reason is compared, which also shows that the refused name is not echoed back
      // with its control character.
      EXPECT_EQ(answer.body, "the file name holds a control character\n");
    }
  }
}

TEST_F(HardeningTest, TheRequestLogHoldsNoControlCharacters) {
  Start({"-v"});
  // The literal is split before "1m" because a hex escape takes as many digits as follow: written
  // in one piece, \x9b1 would be read as a single, too large character.
  const std::string request = "GET /jobs/\x1b]0;owned\x07\x1b[2J\x9b" "1m HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string answer = rdgtest::RawExchange(port(), request);
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  EXPECT_EQ(rdgtest::Post(port(), "/upload2?filename=a%1Bb&length=3", Block("abc")).status, 400);
  // Stopped before the log is read, so that everything the server wrote is there, the lines of the
  // last request included.
  ASSERT_EQ(server_->Stop(SIGTERM), 0);
  const std::string log = server_->Stdout();
  for (const char c : log) {
    // Where char is signed, bytes from 0x80 on are negative. The conversion lets the range test
    // and the message work with 0x9B instead of a negative number.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << int(byte) << " in " << log;
  }
  // Each control byte appears as \x and two capital hex digits, while the printable characters
  // around it stay as they were. The entry remains readable and no byte is silently lost.
  EXPECT_NE(log.find("GET /jobs/\\x1B]0;owned\\x07\\x1B[2J\\x9B1m 404"), std::string::npos) << log;
  server_.reset();
}

// ---------------------------------------------------------------------------------------------
// Ranges

struct RangeAnswer {
  // Stays 0 when no answer came at all, which equals none of the statuses that the cases expect.
  int status = 0;
  std::string contentType;
  std::string contentRange;
  std::string body;
};

RangeAnswer GetRange(int port, const std::string& path, const std::string& range) {
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers;
  // An empty range means that no Range header is sent, not a header without a value.
  if (!range.empty()) headers.emplace("Range", range);
  RangeAnswer answer;
  auto result = client.Get(path.c_str(), headers);
  if (!result) return answer;
  answer.status = result->status;
  answer.contentType = result->get_header_value("Content-Type");
  answer.contentRange = result->get_header_value("Content-Range");
  answer.body = result->body;
  return answer;
}

// The parts of a multipart/byteranges body: each part's Content-Range and bytes.
std::vector<std::pair<std::string, std::string>> Parts(const RangeAnswer& answer) {
  // Damage of any kind ends the walk and returns the parts found so far. The caller compares the
  // number of parts first, so a broken body fails there instead of being read past its end.
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string key = "boundary=";
  const size_t at = answer.contentType.find(key);
  if (answer.contentType.rfind("multipart/byteranges", 0) != 0 || at == std::string::npos) return parts;
  // The boundary is taken as everything after "boundary=", so this relies on it being the last
  // parameter of the header and standing without quotes.
  const std::string delimiter = "--" + answer.contentType.substr(at + key.size());
  size_t next = answer.body.find(delimiter);
  while (next != std::string::npos) {
    const size_t headStart = next + delimiter.size();
    // The delimiter followed by two more dashes closes the body; after any other delimiter a
    // part's headers begin.
    if (answer.body.compare(headStart, 2, "--") == 0) break;
    const size_t headEnd = answer.body.find("\r\n\r\n", headStart);
    if (headEnd == std::string::npos) break;
    const std::string head = answer.body.substr(headStart, headEnd - headStart);
    const size_t range = head.find("Content-Range: ");
    // When Content-Range is the last header of the part, there is no line end after it within
    // head. rangeEnd is then npos, and the substr below simply takes the rest.
    const size_t rangeEnd = head.find("\r\n", range);
    // The line break before a delimiter belongs to the delimiter and not to the part's bytes.
    // Searching for both together keeps those two characters out of the data.
    next = answer.body.find("\r\n" + delimiter, headEnd + 4);
    if (range == std::string::npos || next == std::string::npos) break;
    // 15 is the length of "Content-Range: " and 4 that of the blank line's "\r\n\r\n". The
    // addition of 2 after this skips the line break, so that next points at the dashes of the
    // delimiter again.
    parts.emplace_back(head.substr(range + 15, rangeEnd - range - 15), answer.body.substr(headEnd + 4, next - headEnd - 4));
    next += 2;
  }
  return parts;
}

TEST_F(HardeningTest, AnswersRangesOfAFileCorrectly) {
  Start();
  const size_t size = 2 * 1024 * 1024;
  const std::string data = rdgtest::RealisticData(size);
  const std::string path = rdgtest::LinkPath(Uploaded("big.bin", data));
  const std::string total = "/" + std::to_string(size);
  struct Case {
    const char* range;
    int status;
    std::string contentRange;  // of a single range, or "*" + total for 416
    std::vector<std::pair<size_t, size_t>> parts;  // first, length of multipart parts
  };
  // The file has 2,097,152 bytes, so its last byte is 2097151 and the suffix -10 starts at
  // 2097142. Ends beyond the file are clipped, and ranges wholly beyond it are dropped: "0-9,
  // 3000000-" leaves one range and is answered without multipart. In the last case 2097000- gives
  // 152 bytes, and the parts keep the order asked for although two of them overlap.
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9" + total, {}},
      {"bytes=-10", 206, "bytes 2097142-2097151" + total, {}},
      {"bytes=2097150-", 206, "bytes 2097150-2097151" + total, {}},
      {"bytes=1000-99999999", 206, "bytes 1000-2097151" + total, {}},
      {"bytes=-99999999", 206, "bytes 0-2097151" + total, {}},
      {"bytes=0-9, 3000000-", 206, "bytes 0-9" + total, {}},
      {"bytes=3000000-", 416, "bytes */2097152", {}},
      {"bytes=2097152-2097152", 416, "bytes */2097152", {}},
      {"bytes=-0", 416, "bytes */2097152", {}},
      // The HTTP library refuses a set it reads in part: the refusal is no range of its reason.
      {"bytes=0-1,5-4", 416, "bytes */2097152", {}},
      {"bytes=0-9,20-29", 206, "", {{0, 10}, {20, 10}}},
      {"bytes=2097000-,-5,100-100", 206, "", {{2097000, 152}, {2097147, 5}, {100, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const RangeAnswer answer = GetRange(port(), path, c.range);
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 200);
    if (c.status == 416) {
      EXPECT_EQ(answer.contentRange, c.contentRange);
      // The reason must arrive whole. If the range were applied to the refusal as well,
      // "bytes=0-1,5-4" could leave two characters of it, without the closing line break.
      EXPECT_TRUE(answer.body.size() > 2 && answer.body.back() == '\n') << "the reason \"" << answer.body << "\"";
      continue;
    }
    if (c.parts.empty()) {
      EXPECT_EQ(answer.contentType, "application/octet-stream");
      EXPECT_EQ(answer.contentRange, c.contentRange);
      const size_t dash = c.contentRange.find('-');
      // The expected bytes are derived from the expected header. For "bytes 0-9/2097152" the
      // number after the six characters of "bytes " is 0, stoul stops at the slash after 9, and 9
      // - 0 + 1 gives 10 bytes.
      const size_t first = std::stoul(c.contentRange.substr(6, dash - 6));
      const size_t last = std::stoul(c.contentRange.substr(dash + 1));
      EXPECT_TRUE(answer.body == data.substr(first, last - first + 1)) << answer.body.size();
      continue;
    }
    const auto parts = Parts(answer);
    ASSERT_EQ(parts.size(), c.parts.size()) << answer.contentType << "\n" << answer.body.substr(0, 400);
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto [first, length] = c.parts[i];
      // The header names the last byte, not the length: the part {2097147, 5} must read "bytes
      // 2097147-2097151/2097152".
      EXPECT_EQ(parts[i].first, "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + total);
      EXPECT_TRUE(parts[i].second == data.substr(first, length));
    }
  }
  // Without a Range header, or with one that is no byte range, the whole file.
  for (const char* range : {"", "lines=1-2", "bytes=x-y"}) {
    SCOPED_TRACE(range);
    const RangeAnswer whole = GetRange(port(), path, range);
    if (whole.status == 416) continue;  // a header the HTTP library itself refuses
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == data);
  }
  // An empty file has no satisfiable range; a missing file is not found, range or not.
  const Answer emptyUpload = rdgtest::Post(port(), "/upload2?filename=empty.bin&length=0", Block(""));
  ASSERT_EQ(emptyUpload.status, 200) << emptyUpload.body;
  std::string emptyLink;
  // Kept in a variable because the loop below iterates over a reference into it. A temporary made
  // within the loop's own head could be gone before the first step.
  const json emptyAnswer = emptyUpload.Json();
  for (const json& unit : emptyAnswer["file"]) emptyLink += static_cast<char>(unit.get<int>());
  const std::string empty = rdgtest::LinkPath(emptyLink);
  // Even "from byte 0" asks for a first byte that an empty file does not have. The refusal still
  // gives the size, 0, while the same file without a Range header is an ordinary answer of 200.
  const RangeAnswer none = GetRange(port(), empty, "bytes=0-");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.contentRange, "bytes */0");
  const RangeAnswer emptyWhole = GetRange(port(), empty, "");
  EXPECT_EQ(emptyWhole.status, 200);
  EXPECT_EQ(emptyWhole.body, "");
  // Several ranges are asked for, so that an error wrapped up as multipart would show in the
  // content type.
  const RangeAnswer missing = GetRange(port(), path + "x", "bytes=0-9,20-29");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.contentType, "text/plain");
  // A refusal of another route keeps its whole reason, whatever Range the request carries.
  const RangeAnswer unknownJob = GetRange(port(), "/jobs/nope", "bytes=0-1");
  EXPECT_EQ(unknownJob.status, 404);
  EXPECT_EQ(unknownJob.contentRange, "");
  // With the range applied, only "un" would be left of this text.
  EXPECT_EQ(unknownJob.body, "unknown job nope\n");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Slow clients

// Clients that send their request's head a byte at a time, slower than anything real, must
// neither take every worker nor keep theirs for long.
TEST_F(HardeningTest, SlowClientsStopNoOneElse) {
  Start();
  constexpr int kSlow = 20;
  std::vector<int> slow;
  // Every slow connection is open before the first byte goes out, and before the thread exists. A
  // failing ASSERT in this loop can therefore still leave the function without a running thread
  // behind it.
  for (int i = 0; i < kSlow; ++i) {
    const int sock = ConnectTo(port());
    ASSERT_GE(sock, 0);
    slow.push_back(sock);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (size_t at = 0; !stop; ++at) {
      for (const int sock : slow) {
        // After the prepared text comes an endless value for X-Slow. The blank line that would end
        // the head is not sent, so the server sees steady progress but no complete request.
        const char c = at < head.size() ? head[at] : 'a';
        ::send(sock, &c, 1, MSG_NOSIGNAL);
      }
      // About one byte a second goes to each connection. The pause is cut into ten pieces so that
      // the thread notices stop within about 100 ms and the join below does not take long.
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Lets the slow connections reach the server first, so that the upload below really competes
  // with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Served while the slow clients go on.
  httplib::Client client("127.0.0.1", port());
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  const std::string data = rdgtest::RealisticData(3000);
  auto answer = client.Post(("/upload2?filename=a.bin&length=" + std::to_string(data.size())).c_str(), Block(data), "");
  // EXPECT and not ASSERT from here on: an early return would destroy the trickle thread before it
  // was joined, and that ends the whole test program.
  EXPECT_TRUE(answer) << "no answer while slow clients send their heads";
  EXPECT_EQ(answer ? answer->status : 0, 200);

  // Each slow head is cut off once its time is up.
  int closed = 0;
  for (const int sock : slow) {
    pollfd entry{sock, POLLIN, 0};
    char buffer[512];
    // An answer that refuses the request and a plain close both count, the latter as a recv of 0
    // bytes; an error does not. The bytes keep trickling meanwhile, so it is not silence that ends
    // these connections.
    if (::poll(&entry, 1, 20000) > 0 && ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++closed;
  }
  EXPECT_EQ(closed, kSlow);
  // Only now may the sending stop, and the sockets are closed after the join. Otherwise the thread
  // could write to a descriptor number that has already been given to something else.
  stop = true;
  trickle.join();
  for (const int sock : slow) ::close(sock);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Slow bodies and idle uploads

// Sends `request` from the source address `source` of the loopback network and returns
// everything the server answered until it closed.
std::string ExchangeFrom(const char* source, int port, const std::string& request) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // The bind comes before the connect because that fixes the address the server sees. The port in
  // from is zero, which lets the system pick a free one.
  if (::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Reads until the server closes, so the request has to carry "Connection: close". On a
    // connection kept alive this would wait until the server gave up on it.
    for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(sock);
  return answer;
}

struct Reply {
  int status = 0;
  std::string body;
  // With exceptions switched off, text that is not JSON yields a discarded value instead of
  // throwing.
  json Json() const { return json::parse(body, nullptr, false); }
};

// One chunk of a two-chunk upload of ten bytes, from `source`.
Reply Chunk(const char* source, int port, const std::string& id, size_t chunk) {
  // An empty id with chunk 0 starts an upload, and chunk 1 with its id finishes it. Several cases
  // below use that second call to find out whether an upload still exists.
  const std::string block = Block("0123456789");
  const std::string raw = ExchangeFrom(
      source, port,
      "POST " + ChunkTarget("f.bin", 10, id, chunk, 2) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nConnection: close\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n" + block);
  Reply reply;
  // "HTTP/1.1 " has nine characters, so the number starts at index 9 and atoi stops at the space
  // after it. The length check makes sure that all three digits are there; otherwise the status
  // stays 0.
  if (raw.size() > 12) reply.status = std::atoi(raw.c_str() + 9);
  const size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos) reply.body = raw.substr(end + 4);
  return reply;
}

std::string Started(const char* source, int port) {
  const Reply first = Chunk(source, port, "", 0);
  EXPECT_EQ(first.status, 200) << source << ": " << first.body;
  return first.Json().value("id", "");
}

// A body must keep to its floor over every window: a large body at a steady pace gets through,
// a small one trickled in is cut off instead of holding its worker for as long as each byte
// comes within the read timeout.
TEST_F(HardeningTest, ATrickledBodyIsCutOffAndASteadyOneStored) {
  // The window is one second and the floor 10K in it, small enough for both sides of the rule to
  // be seen within a few seconds.
  Start({"-body-seconds", "1", "-min-body-rate", "10K"});
  // 300,000 bytes in 3 s: 30 KB every 300 ms, well above 10 KB in every second.
  std::string data(300000, '\0');
  uint32_t state = 12345;
  // A linear congruential generator with a fixed seed gives the same bytes on every run. The
  // unsigned product wraps by definition, and the top byte is taken because the low bits of such a
  // generator repeat in short cycles.
  for (char& c : data) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  const std::string block = Block(data);
  const int steady = ConnectTo(port());
  ASSERT_GE(steady, 0);
  const std::string head = "POST /upload2?filename=big.bin&length=" + std::to_string(data.size()) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(block.size()) + "\r\n\r\n";
  ASSERT_EQ(::send(steady, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Rounded up, so that ten pieces are enough. For 300,000 bytes a piece is 30,001: nine of them
  // make 270,009, and the last has the remaining 29,991.
  const size_t piece = block.size() / 10 + 1;
  for (size_t at = 0; at < block.size(); at += piece) {
    const size_t n = std::min(piece, block.size() - at);
    ASSERT_EQ(::send(steady, block.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Zeroed and filled to one byte less than its size, so it stays a terminated string for the
  // failure message.
  char buffer[512] = {};
  pollfd entry{steady, POLLIN, 0};
  ASSERT_GT(::poll(&entry, 1, 5000), 0);
  ASSERT_GT(::recv(steady, buffer, sizeof buffer - 1, 0), 12);
  EXPECT_EQ(std::string(buffer, 12), "HTTP/1.1 200") << buffer;
  ::close(steady);

  // A job of 20,000 bytes, a byte every 300 ms (well within the 30 s per read): below the
  // floor, cut off after its first window of a second.
  const int slow = ConnectTo(port());
  ASSERT_GE(slow, 0);
  // The text stops inside a JSON string, so each x that follows is a plausible next byte of the
  // document. What is wrong with this request is its pace.
  const std::string jobHead = "POST /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 20000\r\n\r\n{\"a\":\"";
  ASSERT_EQ(::send(slow, jobHead.data(), jobHead.size(), MSG_NOSIGNAL), static_cast<ssize_t>(jobHead.size()));
  const auto began = std::chrono::steady_clock::now();
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - began < std::chrono::seconds(8)) {
    ::send(slow, "x", 1, MSG_NOSIGNAL);
    pollfd wait{slow, POLLIN, 0};
    // The wait for an answer sets the pace as well: without one, poll returns after 300 ms and the
    // next byte goes out. Both an answer and a closed connection make the socket readable and end
    // the loop.
    ended = ::poll(&wait, 1, 300) > 0;
  }
  EXPECT_TRUE(ended) << "the trickled body still held its connection after 8 s";
  // At a byte every 300 ms, 20,000 bytes would take about 100 minutes. Five seconds leave room for
  // a slow machine around the window of one second.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  ::close(slow);
  EXPECT_TRUE(JobFolders().empty());
  EXPECT_TRUE(Alive());
}

// One client address may keep a few uploads unfinished, not the whole table: another client
// still starts uploads, and the client's own upload idle for longest makes room for its next.
TEST_F(HardeningTest, OneClientsUnfinishedUploadsAreLimited) {
  Start({"-max-client-uploads", "3", "-idle-upload-seconds", "2"});
  // Started before all the others and therefore the oldest upload in the table. It must still
  // outlive the eviction below, which shows that room is made among the client's own uploads.
  const std::string other = Started("127.0.0.2", port());
  std::vector<std::string> own;
  for (int i = 0; i < 3; ++i) own.push_back(Started("127.0.0.1", port()));
  // Everything up to here has to happen within the two idle seconds. On a machine that took
  // longer, the client's first upload would count as idle and give way, and this one would be
  // accepted.
  const Reply refused = Chunk("127.0.0.1", port(), "", 0);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "the client 127.0.0.1 has 3 unfinished uploads, the most one client may have (none idle for 2 s)\n");
  EXPECT_FALSE(Started("127.0.0.3", port()).empty());

  // A finished upload no longer counts.
  EXPECT_EQ(Chunk("127.0.0.1", port(), own[2], 1).status, 200);
  // Brings the client back to its limit of three with own[0], own[1] and this one, so the next
  // start after the pause again needs room.
  own.push_back(Started("127.0.0.1", port()));

  // Idle beyond 2 s: the client's oldest goes, the other client's older upload stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_FALSE(Started("127.0.0.1", port()).empty());
  EXPECT_EQ(Chunk("127.0.0.1", port(), own[0], 1).status, 404);
  // Only one upload had to go. This one was idle beyond the limit too, but not for as long as
  // own[0].
  EXPECT_EQ(Chunk("127.0.0.1", port(), own[1], 1).status, 200);
  EXPECT_EQ(Chunk("127.0.0.2", port(), other, 1).status, 200);
}

// A full table of unfinished uploads refuses new ones only while they are all active: once
// idle beyond the short time, the upload idle for longest makes room.
TEST_F(HardeningTest, AFullTableOfUploadsGivesWayToTheLongestIdle) {
  Start({"-max-unfinished-uploads", "4", "-idle-upload-seconds", "2"});
  std::vector<std::string> ids;
  // Four addresses with one upload each, so that it is the size of the whole table that is reached
  // and not the limit for a single client.
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) ids.push_back(Started(source, port()));
  const Reply refused = Chunk("127.0.0.6", port(), "", 0);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many unfinished uploads (4, none idle for 2 s)\n");

  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  const std::string fresh = Started("127.0.0.6", port());
  EXPECT_FALSE(fresh.empty());
  EXPECT_EQ(Chunk("127.0.0.2", port(), ids[0], 1).status, 404);  // idle for longest: dropped
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(Chunk("127.0.0.1", port(), ids[i], 1).status, 200) << i;
  EXPECT_EQ(Chunk("127.0.0.6", port(), fresh, 1).status, 200);
}

// ---------------------------------------------------------------------------------------------
// Parameters given twice

// Every parameter of both routes that take them, given a second time: with the same value (which
// the HTTP library keeps only once), with another, and under a percent-encoded name. Each is
// refused before anything is stored; the same requests without the copy are served.
TEST_F(HardeningTest, RefusesAParameterGivenTwiceOnEveryRoute) {
  Start();
  const std::string data = rdgtest::RealisticData(1000);
  const std::string hash = rdgtest::ContentHashOf(data);
  using Params = std::vector<std::pair<std::string, std::string>>;
  // Joins the pairs in the order given and encodes nothing, so repeated keys, their order and
  // names that are already encoded reach the server untouched. The pairs are kept in a vector
  // because a map would drop the copies.
  const auto target = [](const std::string& path, const Params& params) {
    std::string text = path;
    for (size_t i = 0; i < params.size(); ++i) text += (i ? "&" : "?") + params[i].first + "=" + params[i].second;
    return text;
  };
  const Params chunk = {{"filename", "a.bin"}, {"length", "1000"}, {"chunk", "0"}, {"chunk_count", "1"},
                        {"size", "1000"},      {"hash", hash}};
  const Params question = {{"filename", "a.bin"}, {"size", "1000"}, {"hash", hash}, {"length", "1000"},
                           {"chunk_count", "1"}};
  struct Case {
    std::string what;
    std::string target;
  };
  std::vector<Case> cases;
  for (const auto& [path, params] : {std::pair{std::string("/upload2"), chunk}, std::pair{std::string("/upload2/lookup"), question}}) {
    for (const auto& [key, value] : params) {
      Params same = params;
      same.emplace_back(key, value);
      cases.push_back({path + ": " + key + " twice alike", target(path, same)});
      Params other = params;
      // Placed in front, so that a reader taking the first value and one taking the last would
      // disagree. The replacement differs from the original: "1" becomes "2", and anything else
      // becomes "1".
      other.insert(other.begin(), {key, value == "1" ? "2" : "1"});
      cases.push_back({path + ": " + key + " twice, another value first", target(path, other)});
      Params encoded = params;
      // Room for the percent sign, two hex digits and the terminator. Only the first letter is
      // encoded: "size" becomes "%73ize", which is the same name once decoded.
      char first[4];
      std::snprintf(first, sizeof first, "%%%02X", static_cast<unsigned char>(key[0]));
      encoded.emplace_back(first + key.substr(1), value);
      cases.push_back({path + ": " + key + " twice, once percent-encoded", target(path, encoded)});
    }
  }
  // The chunk's optional parameters.
  cases.push_back({"id twice", target("/upload2", {{"filename", "a.bin"}, {"length", "1000"}, {"id", std::string(32, 'a')},
                                                   {"id", std::string(32, 'a')}, {"chunk", "1"}, {"chunk_count", "2"}})});
  cases.push_back({"pieces twice", target("/upload2", {{"filename", "a.bin"}, {"length", "1000"}, {"pieces", "500"},
                                                       {"pieces", "500"}})});
  cases.push_back({"cuts twice", target("/upload2", {{"filename", "a.bin"}, {"length", "1000"}, {"pieces", "500"},
                                                     {"cuts", "10:500"}, {"cuts", "10:500"}})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = rdgtest::Post(port(), c.target, c.target.rfind("/upload2/lookup", 0) == 0 ? "" : Block(data));
    EXPECT_EQ(answer.status, 400) << answer.body;
    // Status 400 alone would not be enough, because some of these requests could be refused for
    // their values too. The code shows that it was the repetition that was noticed.
    EXPECT_EQ(answer.refusal, "parameter-repeated") << answer.body;
  }
  // The lock file and the empty work folder are what a started server has in its cache. Any
  // further entry would come from a request that was acted on before it was refused.
  EXPECT_EQ(rdgtest::List(cache()), (std::vector<std::string>{".lock", ".partial"}));
  EXPECT_EQ(rdgtest::Post(port(), target("/upload2/lookup", question), "").status, 200);
  EXPECT_EQ(rdgtest::Post(port(), target("/upload2", chunk), Block(data)).status, 200);
}

// ---------------------------------------------------------------------------------------------
// Folders and contents that another user could change

constexpr uid_t kNobody = 65534;

// Runs the server on `cache` and `out`, where it is expected to refuse them: its exit code (or
// 128 + SIGTERM when it started after all, and was stopped) and its standard error.
rdgtest::ChildResult StartOn(const std::string& cache, const std::string& out) {
  QueueServerProcess server({"-port", "0", "-cache", cache, "-out", out});
  rdgtest::ChildResult result;
  // Stopped before the output is read, so that standard error is complete. A server that did start
  // would end with 0 here; the line below turns that into 143, which cannot be mistaken for the
  // refusal's own exit code of 1.
  result.exitCode = server.Stop(SIGTERM);
  if (server.started()) result.exitCode = 128 + SIGTERM;
  result.err = server.Stderr();
  return result;
}

// A folder that another user can write into, or a link where the server's own folder belongs,
// fails the start with one line that says what to do.
TEST(QueueServerFolders, RefuseFoldersOtherUsersCanWrite) {
  rdgtest::ScratchDir dir;
  const std::string cache = dir.Join("Cache");
  const std::string images = dir.Join("Images");
  const std::string elsewhere = dir.Join("elsewhere");
  // These texts repeat the server's messages word for word and are compared in full, so a change
  // of wording there has to be made here as well. The mode is passed as text because the message
  // shows it with four octal digits.
  const auto writable = [](const std::string& path, const std::string& mode, const std::string& option) {
    return "cannot use the folder " + path + ": users other than the server's can write into it (mode " + mode +
           ") and could change what it holds; take their write access away (chmod go-w " + path +
           "), or choose another folder with " + option + " DIR";
  };
  const auto link = [](const std::string& path) {
    return "cannot use the folder " + path + ": it is not a folder; remove " + path +
           " (the server makes it again), or choose another folder with -cache DIR";
  };
  struct Case {
    std::string name;
    // A function rather than a finished folder, because the cases share the same three paths and
    // each must be set up after the previous one has been cleared away.
    std::function<void()> prepare;
    std::string says;  // empty: the server starts
  };
  const auto made = [](const std::string& path, mode_t mode) {
    std::filesystem::create_directories(path);
    // The mode given when a folder is created is cut down by the umask; chmod sets exactly the
    // bits that the case is about.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  // A write bit for the group or for others is enough: 0770 and 0703 are refused like 0777, and
  // the sticky bit of 1777 does not excuse it. Read access is accepted. A link is refused for the
  // folders the server makes inside the cache, but not for the cache folder that was named on the
  // command line.
  const std::vector<Case> cases = {
      {"a cache folder of mode 0777", [&] { made(cache, 0777); }, writable(cache, "0777", "-cache")},
      {"a cache folder its group can write", [&] { made(cache, 0770); }, writable(cache, "0770", "-cache")},
      {"an out folder others can write", [&] { made(images, 0703); }, writable(images, "0703", "-out")},
      {"a sticky cache folder of mode 1777", [&] { made(cache, 01777); }, writable(cache, "1777", "-cache")},
      {".partial of mode 0777", [&] { made(cache, 0700); made(cache + "/.partial", 0777); },
       writable(cache + "/.partial", "0777", "-cache")},
      {".content of mode 0775", [&] { made(cache, 0700); made(cache + "/.content", 0775); },
       writable(cache + "/.content", "0775", "-cache")},
      {".partial a link to a folder", [&] {
         made(cache, 0700);
         made(elsewhere, 0700);
         std::filesystem::create_directory_symlink(elsewhere, cache + "/.partial");
       }, link(cache + "/.partial")},
      {".content a link to a folder", [&] {
         made(cache, 0700);
         made(elsewhere, 0700);
         std::filesystem::create_directory_symlink(elsewhere, cache + "/.content");
       }, link(cache + "/.content")},
      {".content a file", [&] { made(cache, 0700); dir.Write("Cache/.content", ""); }, link(cache + "/.content")},
      {"the farm's .farm of mode 0777", [&] { made(images, 0700); made(images + "/.farm", 0777); },
       writable(images + "/.farm", "0777", "-out")},
      // Readable by others is the operator's choice; a cache folder named through a link is used.
      {"folders of mode 0755", [&] { made(cache, 0755); made(cache + "/.content", 0755); made(images, 0755); }, ""},
      {"a cache folder named through a link", [&] {
         made(elsewhere, 0700);
         std::filesystem::create_directory_symlink(elsewhere, cache);
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all takes away a symbolic link itself and not what it points to, so elsewhere has to
    // be listed separately.
    for (const std::string& path : {cache, images, elsewhere}) std::filesystem::remove_all(path);
    c.prepare();
    if (c.says.empty()) {
      QueueServerProcess server({"-port", "0", "-cache", cache, "-out", images});
      EXPECT_TRUE(server.started()) << server.Stderr();
      EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Stderr();
      continue;
    }
    const rdgtest::ChildResult run = StartOn(cache, images);
    EXPECT_EQ(run.exitCode, 1);
    // Compared as a whole, so a second line or a stray warning on standard error fails the case
    // too.
    EXPECT_EQ(run.err, "VELQelServer: " + c.says + "\n");
  }
}

// A folder of another user (among them a .content of mode 0777 that nobody made before the
// start) fails the start the same way. Only root can give a folder away.
TEST(QueueServerFolders, RefuseFoldersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  rdgtest::ScratchDir dir;
  const std::string cache = dir.Join("Cache");
  const std::string images = dir.Join("Images");
  // The text can name root and uid 0 outright because the test has been skipped for any other
  // user.
  const auto foreign = [](const std::string& path, const std::string& option) {
    return "cannot use the folder " + path + ": it belongs to nobody (uid 65534), not to the server's user root (uid 0), "
           "who could change what it holds; give it to the server's user (chown -R root " + path +
           "), or choose another folder with " + option + " DIR";
  };
  struct Case {
    std::string name;
    std::string folder;
    mode_t mode;
    std::string option;
  };
  // The last folder is both foreign and writable by all, and the message expected is the one about
  // its owner. The owner thus has to be reported ahead of the write bits.
  const std::vector<Case> cases = {
      {"the cache folder", cache, 0700, "-cache"},
      {"the out folder", images, 0700, "-out"},
      {".partial", cache + "/.partial", 0700, "-cache"},
      {".content of mode 0777", cache + "/.content", 0777, "-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {cache, images}) std::filesystem::remove_all(path);
    // Both folders are first made properly, so that each case spoils just one. The mkdir after
    // this fails harmlessly when the case is about one of these two, and its result is not looked
    // at; the checked chmod would notice a folder that is really missing.
    for (const std::string& path : {cache, images}) ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ::mkdir(c.folder.c_str(), 0700);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(c.folder.c_str(), kNobody, kNobody), 0);
    const rdgtest::ChildResult run = StartOn(cache, images);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "VELQelServer: " + foreign(c.folder, c.option) + "\n");
  }
}

// A content replaced by a symbolic link, or (as root) by a file of another user with other bytes
// of the same size, while the server runs or while it is stopped: the question does not answer
// "complete" with it, the log says why, and the file uploaded again becomes the content.
TEST_F(HardeningTest, ServesNoContentThatTheServerDidNotMake) {
  Start();
  const std::string data = rdgtest::RealisticData(3000);
  const std::string hash = rdgtest::ContentHashOf(data);
  // A stored content is named after its hash and its size. The test plants its replacements under
  // this very name, where the server would look for the genuine one.
  const std::string key = cache() + "/.content/" + hash + "-3000";
  const std::string question = "/upload2/lookup?filename=a.bin&size=3000&hash=" + hash + "&length=3000&chunk_count=1";
  const std::string chunk = "/upload2?filename=a.bin&length=3000&size=3000&hash=" + hash;
  // The same 3000 bytes in length as the real content, so comparing sizes cannot reveal the
  // exchange.
  const std::string other = dir_.Write("other.bin", std::string(3000, 'X'));
  // Uploads the file and fetches it through the link in the answer. After a replacement was
  // planted, this shows that the real bytes are served and not the planted ones.
  const auto upload = [&] {
    const Answer answer = rdgtest::Post(port(), chunk, Block(data));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(rdgtest::Get(port(), rdgtest::LinkPath(rdgtest::AsciiOfUnits(answer.Json()["file"]))).body, data);
  };
  const auto state = [&] { return rdgtest::Post(port(), question, "").Json().value("state", std::string()); };
  upload();
  ASSERT_EQ(state(), "complete");

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string why;
    bool root;
  };
  const std::vector<Case> cases = {
      {"a symbolic link", [&] { std::filesystem::create_symlink(other, key); }, "it is a symbolic link", false},
      {"a file of another user", [&] {
         std::filesystem::copy_file(other, key);
         ASSERT_EQ(::chown(key.c_str(), kNobody, kNobody), 0);
       }, "it belongs to nobody (uid 65534)", true},
  };
  for (const Case& c : cases) {
    if (c.root && ::geteuid() != 0) {
      std::printf("skipped \"%s\": needs root to give a file to another user\n", c.name.c_str());
      continue;
    }
    // While running, the server may remember that it has the content; after a restart it knows
    // only what lies on the disk. Both ways have to notice the replacement.
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(c.name + (restart ? ", planted while the server was stopped" : ", planted while it runs"));
      if (restart) {
        ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->Stderr();
      }
      // Asserted, because each round relies on the one before: the upload() at its end puts a
      // genuine content back under this name for the next round to remove.
      ASSERT_EQ(::unlink(key.c_str()), 0);
      c.plant();
      if (restart) Start();
      EXPECT_EQ(state(), "none");
      EXPECT_TRUE(server_->WaitForStderr(key + ": " + c.why)) << server_->Stderr();
      upload();
      struct stat info {};
      // lstat and not stat, which would follow a link and report the regular file behind it. The
      // planted name has to be gone, replaced by a regular file that belongs to the server's user.
      ASSERT_EQ(::lstat(key.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_uid, ::geteuid());
      EXPECT_EQ(state(), "complete");
    }
  }
}

}  // namespace
