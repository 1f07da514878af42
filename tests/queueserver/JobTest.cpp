// POST /jobs, GET /jobs, GET /jobs/<id> and DELETE /jobs/<id> against the real server program.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rdgtest/CodeUnits.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"
#include "rdgtest/ScratchDir.h"

using nlohmann::json;
using rdgtest::Answer;
using rdgtest::QueueServerProcess;

namespace {

// Drives a running queue server over HTTP and checks both its answers and the job folders it
// leaves in its output directory. SetUp calls Start before each test body, so port(), out() and
// server_ are ready there. A test first gets upload links from Uploaded, puts them into a job
// document, posts it, then compares the listing, the single-job answer and JobFolders with what
// was sent. Delete and PostWithHeaders write the request by hand where a test needs its own header
// lines, and cut the status and body out of the raw answer.
class JobTest : public rdgtest::QueueServerFixture {
 protected:
  void SetUp() override { Start(); }
  // A job document the way the client writes it, with the given links as "file" members.
  static json Document(const std::string& captures, const std::string& thumbnail) {
    json recording;
    // A link travels as an array of numbers, one per UTF-16 code unit, not as a JSON string; a
    // string in a "file" member is refused with 400.
    recording["captures"]["file"] = Units(captures);
    recording["thumbnail"]["file"] = Units(thumbnail);
    recording["frames"] = json::array({json{{"width", 640}}});
    json task;
    task["type"] = "render";
    task["recording"] = recording;
    json job;
    // The alias uses the same number form. The emoji lies outside the 16-bit range and takes a
    // surrogate pair, so these six characters become seven units.
    job["alias"] = rdgtest::UnitsOf(u"D\u00e9mo \U0001F600");
    job["organization"] = "lab";
    job["user"] = "ann";
    job["tasks"] = json::array({task});
    return job;
  }
};

TEST_F(JobTest, StoresAJobAndListsIt) {
  const std::string captures = Uploaded("a.lmnx", "batch");
  const std::string thumbnail = Uploaded("a.jpg", "jpeg");
  // The text is kept because the stored file is compared with it byte for byte, not just as equal
  // JSON.
  const std::string body = Document(captures, thumbnail).dump();
  const Answer posted = rdgtest::Post(port(), "/jobs", body, "application/json");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(posted.contentType, "application/json");
  const std::string id = posted.Json()["id"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(rdgtest::ReadFile(out() + "/" + id + "/job.json"), body);

  // This document has no "file" member and no organization, to show how the listing treats what is
  // absent.
  const json second = json{{"alias", json::array()}, {"user", "bob"}};
  const Answer other = rdgtest::Post(port(), "/jobs", second.dump(), "application/json");
  ASSERT_EQ(other.status, 200) << other.body;

  const Answer listed = rdgtest::Get(port(), "/jobs");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.contentType, "application/json");
  const json jobs = listed.Json()["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  // A reference into the local copy of the array, so jobs must outlive it.
  const json& entry = jobs[0];
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["state"], "queued");
  // The listing turns the code units back into ordinary text, with the surrogate pair joined into
  // one character.
  EXPECT_EQ(entry["alias"], "D\u00e9mo \U0001F600");
  EXPECT_EQ(entry["user"], "ann");
  EXPECT_EQ(entry["organization"], "lab");
  // The links come back as plain strings. The JSON library sorts object keys, so "captures"
  // precedes "thumbnail" in the posted text as well as here.
  EXPECT_EQ(entry["files"], json::array({captures, thumbnail}));
  EXPECT_TRUE(entry["time"].is_string());
  // Jobs are listed in the order they were posted.
  EXPECT_EQ(jobs[1]["id"], other.Json()["id"]);
  // A job without links still has "files", as an empty array, while a missing organization leaves
  // its key out altogether.
  EXPECT_EQ(jobs[1]["files"], json::array());
  EXPECT_FALSE(jobs[1].contains("organization"));

  const Answer one = rdgtest::Get(port(), "/jobs/" + id);
  ASSERT_EQ(one.status, 200);
  // The answer for one job is its listing entry plus the whole posted document under "job", so the
  // expected value is built from the entry.
  json expected = entry;
  expected["job"] = json::parse(body);
  EXPECT_EQ(one.Json(), expected);
}

TEST_F(JobTest, RefusesJobsWhoseFilesAreNotFinishedUploadsAndStoresNothing) {
  const std::string link = Uploaded("a.lmnx", "batch");
  const Answer started = rdgtest::Post(port(), rdgtest::ChunkTarget("b.lmnx", 5, "", 0, 2), rdgtest::Block("first"));
  ASSERT_EQ(started.status, 200);
  // The server gives out a link while the upload is still incomplete, so a job can name a file
  // that is not all there yet.
  const std::string unfinished = rdgtest::AsciiOfUnits(started.Json()["file"]);
  // Keeps the slash at the end. The unknown-upload case drops 33 characters from this, the
  // 32-character folder name and that slash, and puts 32 letters 'c' in their place.
  const std::string prefix = link.substr(0, link.rfind('/') + 1);
  // The path is that of a finished upload and only the port differs, so a check of the path alone
  // would let it through.
  const std::string otherPort =
      "http://127.0.0.1:" + std::to_string(port() + 1) + rdgtest::LinkPath(link);

  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
    int status;
  };
  // Wraps a value as {"tasks": [{"file": value}]}. It takes any JSON, so the cases can pass a
  // string or a malformed array where code units belong.
  const auto withFile = [](const json& file) { return json{{"tasks", json::array({json{{"file", file}}})}}.dump(); };
  // Each row is meant to fail for one reason. The NUL row gives its length, 7, because a string
  // built from the bare literal would end at the NUL after "{}". The row with two links puts the
  // good one first, so stopping after the first link would show up. The two 415 rows send a body
  // that parses, which leaves the content type as the reason.
  const Case cases[] = {
      {"not JSON", "{\"alias\": [", "application/json", 400},
      {"JSON with a comment", "{/* c */}", "application/json", 400},
      // The JSON library stops reading at a NUL byte: what follows would be stored unread.
      {"an object, a NUL byte and more", std::string("{}\0[[[[", 7), "application/json", 400},
      {"not an object", "[1, 2]", "application/json", 400},
      {"file as a string", withFile(link), "application/json", 400},
      {"file with a non-number", withFile(json::array({104, "t"})), "application/json", 400},
      {"file with a number above 65535", withFile(json::array({104, 70000})), "application/json", 400},
      {"file with an unpaired surrogate", withFile(json::array({0xD800, 104})), "application/json", 400},
      {"a local path", withFile(Units("file:///tmp/a.lmnx")), "application/json", 400},
      {"an unknown upload", withFile(Units(prefix.substr(0, prefix.size() - 33) + std::string(32, 'c') + "/a.lmnx")),
       "application/json", 400},
      {"an unfinished upload", withFile(Units(unfinished)), "application/json", 400},
      {"another name", withFile(Units(prefix + "b.lmnx")), "application/json", 400},
      {"another server's port", withFile(Units(otherPort)), "application/json", 400},
      {"one good and one bad link", json{{"a", {{"file", Units(link)}}}, {"b", {{"file", Units(unfinished)}}}}.dump(),
       "application/json", 400},
      {"text/plain", "{}", "text/plain", 415},
      {"no content type", "{}", "", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = rdgtest::Post(port(), "/jobs", c.body, c.contentType);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.contentType, "text/plain");
    // More than one byte, so a lone newline does not pass as an explanation.
    EXPECT_GT(answer.body.size(), 1u);
  }
  // Checked once after all the cases: a refusal at any stage must leave neither a folder nor a
  // listing entry.
  EXPECT_TRUE(JobFolders().empty());
  EXPECT_EQ(rdgtest::Get(port(), "/jobs").Json()["jobs"], json::array());

  // The same document with the finished link is taken.
  EXPECT_EQ(rdgtest::Post(port(), "/jobs", withFile(Units(link)), "application/json").status, 200);
}

TEST_F(JobTest, AnswersUnknownJobsWithNotFound) {
  // The first id has the 16 characters of a real one but was never given out. In the second, %2F
  // decodes to a slash, which makes it "../.lock". Both that and the dot name must be answered
  // like any unknown id.
  for (const std::string target : {"/jobs/0123456789abcdef", "/jobs/..%2F.lock", "/jobs/.lock"}) {
    SCOPED_TRACE(target);
    const Answer answer = rdgtest::Get(port(), target);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.contentType, "text/plain");
  }
}

// A DELETE of a job, as raw bytes: the status and the body of the answer.
std::pair<int, std::string> Delete(int port, const std::string& target, const std::string& headers = "") {
  const std::string raw = rdgtest::RawExchange(
      port, "DELETE " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nConnection: close\r\n" + headers + "\r\n");
  // The blank line ends the headers; the body starts four bytes after it.
  const size_t end = raw.find("\r\n\r\n");
  // "HTTP/1.1 " is nine characters, so the status digits start at offset 9. An answer too short to
  // hold them gives status 0, which matches no expected value.
  return {raw.size() > 12 ? std::atoi(raw.c_str() + 9) : 0, end == std::string::npos ? "" : raw.substr(end + 4)};
}

TEST_F(JobTest, DeletesAJobWithItsFolderAndRefusesUnknownIdsAndOtherPages) {
  const std::string captures = Uploaded("a.lmnx", "batch");
  const std::string thumbnail = Uploaded("a.jpg", "jpeg");
  const std::string body = Document(captures, thumbnail).dump();
  const std::string kept = rdgtest::Post(port(), "/jobs", body, "application/json").Json().value("id", "");
  // Names the captures twice so that its bytes differ from the first document; equal posts without
  // a key are merged into one job. Both jobs share the captures upload, which the check after the
  // removal relies on.
  const std::string gone = rdgtest::Post(port(), "/jobs", Document(captures, captures).dump(), "application/json")
                               .Json()
                               .value("id", "");
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(gone.empty());

  // Requests from another page, or of another site, change nothing.
  for (const std::string& header : std::vector<std::string>{
           "Origin: http://attacker.test\r\n", "Sec-Fetch-Site: cross-site\r\n",
           "Origin: http://127.0.0.1:" + std::to_string(port() + 1) + "\r\n"}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(Delete(port(), "/jobs/" + gone, header).first, 403);
  }
  EXPECT_EQ(JobFolders().size(), 2u);

  const auto removed = Delete(port(), "/jobs/" + gone);
  EXPECT_EQ(removed.first, 200) << removed.second;
  // Parsing with exceptions off yields a discarded value for bad JSON, so the comparison fails
  // instead of the test throwing.
  EXPECT_EQ(json::parse(removed.second, nullptr, false), (json{{"id", gone}, {"removed", true}}));
  // A job's folder is named by its id, so this shows which of the two was removed.
  EXPECT_EQ(JobFolders(), std::vector<std::string>{kept});
  EXPECT_EQ(rdgtest::Get(port(), "/jobs/" + gone).status, 404);
  const json listing = rdgtest::Get(port(), "/jobs").Json()["jobs"];
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["id"], kept);
  EXPECT_EQ(rdgtest::Get(port(), "/monitor/jobs").Json()["total"], 1);
  // The uploads it named stay: another job may name them too.
  EXPECT_EQ(rdgtest::Get(port(), rdgtest::LinkPath(captures)).status, 200);

  // The first target is the job just deleted: a repeated DELETE gets 404, not a second success.
  for (const std::string& target : {"/jobs/" + gone, std::string("/jobs/0123456789abcdef"), std::string("/jobs/.lock"),
                                   std::string("/jobs/..%2F.lock"), std::string("/jobs/.incoming-") + gone}) {
    SCOPED_TRACE(target);
    const auto answer = Delete(port(), target);
    EXPECT_EQ(answer.first, 404);
    EXPECT_EQ(answer.second.back(), '\n');
  }
  EXPECT_EQ(JobFolders(), std::vector<std::string>{kept});

  // A restart serves what is left.
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  // The same cache and output folders are passed again, so the listing below can only come from
  // what is on disk. The old server has to be stopped first, because the new one is started before
  // the assignment destroys the old object.
  server_ = std::make_unique<QueueServerProcess>(
      std::vector<std::string>{"-port", "0", "-cache", dir_.Join("Cache"), "-out", out()});
  ASSERT_TRUE(server_->started()) << server_->Stderr();
  const json again = rdgtest::Get(port(), "/jobs").Json()["jobs"];
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], kept);
}


// A job post with the given extra header lines ("Name: value\r\n" each), on a connection of its
// own: the answer's status, its refusal code and its body.
struct KeyedAnswer {
  // Stays 0 when the answer does not begin with an HTTP/1.1 status line.
  int status = 0;
  std::string refusal;
  std::string body;
};

// The extra headers are pasted in directly before "Connection: close", so each must end with its
// own line break or it would run into that line.
KeyedAnswer PostWithHeaders(int port, const std::string& body, const std::string& headers) {
  const std::string raw = rdgtest::RawExchange(
      port, "POST /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n" + headers + "Connection: close\r\n\r\n" + body);
  KeyedAnswer answer;
  if (raw.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(raw.c_str() + 9);
  const size_t code = raw.find("\r\nVELQel-Refusal: ");
  if (code != std::string::npos) {
    // 18 is the length of the searched text, with its leading line break and the space after the
    // colon. The code then runs up to the next line break.
    const size_t start = code + 18;
    answer.refusal = raw.substr(start, raw.find("\r\n", start) - start);
  }
  const size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  return answer;
}

// A post with a job key is one job with every post of that key, and another job than any post
// of another key or of none; posts without a key are merged by their bytes as before.
TEST_F(JobTest, AJobKeyMakesRepeatsExact) {
  const std::string body = Document(Uploaded("a.lmnx", "batch"), Uploaded("a.jpg", "jpeg")).dump();
  const std::string other = json{{"alias", json::array()}, {"user", "bob"}}.dump();
  const auto key = [](const std::string& value) { return "VELQel-Job-Key: " + value + "\r\n"; };
  const auto idOf = [](const KeyedAnswer& answer) { return json::parse(answer.body, nullptr, false).value("id", ""); };

  // The server offers the extension in every answer.
  const std::string listing = rdgtest::RawExchange(port(), "GET /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The match takes in the line breaks on both sides, so the header must hold exactly this list in
  // this order.
  EXPECT_NE(listing.find("\r\nVELQel-Extensions: upload-hash, job-key, farm, upload-pieces\r\n"), std::string::npos) << listing;

  const KeyedAnswer first = PostWithHeaders(port(), body, key("k1"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = idOf(first);
  // The rows run in order and build on each other: "k1" is already taken by the first post, and
  // "k2" is first used here and repeated after the loop.
  const struct {
    const char* what;
    std::string document;
    std::string headers;
    int status;
    std::string refusal;
    bool sameJob;  // answered with the first post's id
  } cases[] = {
      {"the same key again (a lost answer)", body, key("k1"), 200, "", true},
      {"a new key, the same bytes", body, key("k2"), 200, "", false},
      {"no key, the same bytes as keyed posts", body, "", 200, "", false},
      {"the same key for another document", other, key("k1"), 409, "job-key-reused", false},
      {"a key with a character outside the set", body, key("k/1"), 400, "job-key-invalid", false},
      {"a key longer than 64 characters", body, key(std::string(65, 'k')), 400, "job-key-invalid", false},
      {"two keys", body, key("k1") + key("k1"), 400, "job-key-invalid", false},
  };
  // Starts at 1 for the first post. The new key makes it 2 and the post without a key makes it 3;
  // the repeat and the refused rows leave it alone.
  size_t jobs = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const KeyedAnswer answer = PostWithHeaders(port(), c.document, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.refusal, c.refusal);
    if (c.status == 200) {
      // Compares two truth values, so a wrongly merged job fails just as a wrongly separate one
      // does.
      EXPECT_EQ(idOf(answer) == id, c.sameJob);
      if (!c.sameJob) ++jobs;
    }
    // Counted after every row, so a folder left by a refused post is reported under that row's
    // name.
    EXPECT_EQ(JobFolders().size(), jobs);
  }
  // The keyless post is merged with its keyless repeat, and a key never names a keyless job.
  const KeyedAnswer keyless = PostWithHeaders(port(), body, "");
  const KeyedAnswer keyed = PostWithHeaders(port(), body, key("k2"));
  // Both posts repeat rows of the table, so the count stays at 3. Their bytes are the same, yet
  // the ids below must differ.
  EXPECT_EQ(JobFolders().size(), jobs);
  EXPECT_NE(idOf(keyless), idOf(keyed));
}

}  // namespace
