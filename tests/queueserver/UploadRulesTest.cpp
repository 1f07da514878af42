// The upload rules and the job rules in process, against the storage that keeps everything in
// memory: each case is a script of chunks (or posts) and the refusal code each one must get, run
// the way the server's routes run them, without HTTP.
#include <gtest/gtest.h>
#include <lz4.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "restore/ContentHash.h"
#include "server/Store.h"
#include "storage/MemoryStorage.h"

namespace {

using velqel::ChunkParams;
using velqel::ChunkTicket;
using velqel::Limits;
using velqel::MemoryStorage;
using velqel::Refusal;
using velqel::UploadStore;

std::string Block(const std::string& data) {
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  block.resize(static_cast<size_t>(LZ4_compress_default(data.data(), &block[0], static_cast<int>(data.size()),
                                                        static_cast<int>(block.size()))));
  return block;
}

std::string Data(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + (i * 7) % 13 + (i / 97) % 5);
  return data;
}

// One chunk of a script. `id` names the upload: "" none, "first" the one the script's first chunk
// made, anything else as it is.
struct Chunk {
  std::string id;
  uint64_t chunk = 0;
  uint64_t count = 1;
  size_t from = 0;    // of the script's data
  size_t length = 0;  // of the chunk; the body restores to it unless `body` is given
  const char* code = "";  // the refusal it gets, "" when it is accepted
  std::string name = "f.bin";
  bool byHash = false;  // the first chunk announces the data's size and hash (`hash` when given)
  std::string hash = std::string();
  std::string body = std::string();  // a body of other bytes
  std::string client = "127.0.0.1";
};

// Runs one chunk as the upload route does: admit, restore into the storage's sink, commit, end.
// The refusal's code, "" when accepted; the ticket's upload id in `id`.
std::string SendChunk(UploadStore& uploads, MemoryStorage& storage, const Chunk& c, const std::string& data,
                const std::string& firstId, std::string& id) {
  ChunkParams params;
  params.name = c.name;
  params.length = c.length;
  params.chunk = c.chunk;
  params.chunkCount = c.count;
  params.id = c.id == "first" ? firstId : c.id;
  params.client = c.client;
  if (c.byHash && c.chunk == 0) {
    params.contentHash = c.hash.empty() ? velqel::HashOfBytes(data) : c.hash;
    params.size = data.size();
  }
  const std::string body = c.body.empty() ? Block(data.substr(c.from, c.length)) : c.body;
  ChunkTicket ticket;
  Refusal refusal;
  if (!uploads.BeginChunk(params, ticket, refusal)) return refusal.code;
  id = ticket.id;
  bool written = false;
  if (ticket.resend) {
    if (!storage.ChunkMatches(ticket.id, ticket.finished ? ticket.name : "", ticket.offset, ticket.length,
                              body.data(), body.size())) {
      refusal = ticket.last ? velqel::refusals::UploadComplete(ticket.id)
                            : velqel::refusals::ChunkOutOfOrder(params.chunk, params.chunk + 1);
    } else {
      written = true;
    }
  } else {
    auto sink = storage.OpenChunk(ticket.id, ticket.offset, ticket.length, refusal);
    if (sink && ticket.hashState) sink->SetHash(ticket.hashState.get());
    written = sink && uploads.Reserve(ticket, ticket.length, refusal) && sink->Arrived(body.data(), body.size(), refusal) &&
              sink->Restore(body.data(), body.size(), refusal) && sink->Commit(refusal);
  }
  if (!uploads.EndChunk(ticket, written, refusal) || !written) return refusal.code;
  return "";
}

struct Script {
  const char* what;
  size_t size;  // of the data
  std::vector<Chunk> chunks;
  bool finished;  // the data ends up as a finished upload of the first chunk's id
  Limits limits = Limits();
  bool full = false;  // the storage refuses writes from the second chunk on
};

TEST(UploadRules, EveryChunkGetsTheRefusalTheRulesSay) {
  const size_t k = 1000;
  Limits small;
  small.maxChunkLength = 2 * k;
  small.maxChunkCount = 4;
  small.maxFileSize = 5 * k / 2;
  Limits quota;
  quota.maxUnfinishedSize = 3 * k / 2;
  Limits twoPerClient;
  twoPerClient.maxClientUploads = 2;
  twoPerClient.idleUploadTime = std::chrono::seconds(3600);

  const std::vector<Script> scripts = {
      {"three chunks in order", 3 * k, {{"", 0, 3, 0, k}, {"first", 1, 3, k, k}, {"first", 2, 3, 2 * k, k}}, true},
      {"a chunk out of order", 3 * k,
       {{"", 0, 3, 0, k}, {"first", 2, 3, 2 * k, k, "chunk-out-of-order"}, {"first", 1, 3, k, k},
        {"first", 2, 3, 2 * k, k}},
       true},
      {"the chunk accepted last sent again, then with other bytes", 3 * k,
       {{"", 0, 3, 0, k}, {"first", 1, 3, k, k}, {"first", 1, 3, k, k}, {"first", 1, 3, 0, k, "chunk-out-of-order"},
        {"first", 2, 3, 2 * k, k}, {"first", 2, 3, 2 * k, k}, {"first", 2, 3, 0, k, "upload-complete"},
        {"first", 1, 3, k, k, "upload-complete"}},
       true},
      {"ids where they do not belong", 2 * k,
       {{"0123456789abcdef0123456789abcdef", 0, 2, 0, k, "upload-id"}, {"", 1, 2, k, k, "upload-id"},
        {"0123456789abcdef0123456789abcdef", 1, 2, k, k, "upload-unknown"}},
       false},
      {"a later chunk that says something else", 2 * k,
       [] {
         Chunk otherName{"first", 1, 2, 1000, 1000, "upload-mismatch"};
         otherName.name = "g.bin";
         return std::vector<Chunk>{{"", 0, 2, 0, 1000}, otherName, {"first", 1, 3, 1000, 1000, "upload-mismatch"},
                                   {"first", 1, 2, 1000, 1000}};
       }(),
       true},
      {"the limits", 3 * k,
       {{"", 0, 1, 0, 3 * k, "chunk-too-long"}, {"", 0, 5, 0, k, "too-many-chunks"}, {"", 0, 3, 0, k},
        {"first", 1, 3, k, 2 * k, "file-too-large"}},
       false, small},
      {"the quota of unfinished uploads", 2 * k,
       {{"", 0, 2, 0, k}, {"first", 1, 2, k, k, "unfinished-quota"}, {"", 0, 2, 0, k, "unfinished-quota"}}, false,
       quota},
      {"a client's count of unfinished uploads", 2 * k,
       [] {
         Chunk other{"", 0, 2, 0, 1000};
         other.client = "10.0.0.2";
         return std::vector<Chunk>{{"", 0, 2, 0, 1000}, {"", 0, 2, 0, 1000}, {"", 0, 2, 0, 1000, "too-many-uploads"},
                                   other, {"first", 1, 2, 1000, 1000}};
       }(),
       true, twoPerClient},
      {"by hash: the stored bytes are the announced ones", 2 * k,
       [] {
         Chunk first{"", 0, 2, 0, 1000};
         first.byHash = true;
         return std::vector<Chunk>{first, {"first", 1, 2, 1000, 1000}};
       }(),
       true},
      {"by hash: other bytes than the announced ones", 2 * k,
       [] {
         Chunk first{"", 0, 2, 0, 1000};
         first.byHash = true;
         first.hash = std::string(32, 'a');
         return std::vector<Chunk>{first, {"first", 1, 2, 1000, 1000, "hash-mismatch"},
                                   {"first", 1, 2, 1000, 1000, "upload-unknown"}};
       }(),
       false},
      {"by hash: chunks that do not add up to the size", 2 * k,
       [] {
         Chunk first{"", 0, 2, 0, 1000};
         first.byHash = true;
         Chunk again = first;
         again.count = 1;
         again.code = "upload-mismatch";
         return std::vector<Chunk>{again, first, {"first", 1, 2, 1000, 500, "upload-mismatch"},
                                   {"first", 1, 2, 1000, 1000}};
       }(),
       true},
      {"a body that is no block of its length", 2 * k,
       [] {
         Chunk shorter{"first", 1, 2, 1000, 1000, "block-invalid"};
         shorter.body = Block(Data(999, 'z'));
         return std::vector<Chunk>{{"", 0, 2, 0, 1000}, shorter, {"first", 1, 2, 1000, 1000}};
       }(),
       true},
      {"a full disk leaves the upload where it was", 2 * k,
       {{"", 0, 2, 0, k}, {"first", 1, 2, k, k, "disk-full"}}, false, Limits(), true},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.what);
    MemoryStorage storage;
    UploadStore uploads(storage, script.limits);
    uploads.Load();
    const std::string data = Data(script.size, 'a');
    std::string firstId;
    for (size_t i = 0; i < script.chunks.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      if (script.full && i == 1) storage.SetFull(true);
      std::string id;
      EXPECT_EQ(SendChunk(uploads, storage, script.chunks[i], data, firstId, id), script.chunks[i].code);
      if (firstId.empty() && !id.empty()) firstId = id;
    }
    std::string stored;
    EXPECT_EQ(storage.FinishedBytes(firstId, "f.bin", stored), script.finished);
    if (script.finished) {
      EXPECT_TRUE(stored == data);
    }
    if (script.full) {
      // What the first chunk wrote is still there: the same chunk goes again once there is room.
      std::string part;
      ASSERT_TRUE(storage.Part(firstId, part));
      EXPECT_TRUE(part == data.substr(0, k));
      storage.SetFull(false);
      std::string id;
      EXPECT_EQ(SendChunk(uploads, storage, {"first", 1, 2, k, k}, data, firstId, id), "");
    }
  }
}

TEST(UploadRules, AHeldContentAnswersTheQuestionAndIsHeldOnce) {
  MemoryStorage storage;
  UploadStore uploads(storage, Limits());
  uploads.Load();
  const std::string data = Data(3000, 'c');
  velqel::LookupParams question{"scene.lmnx", data.size(), velqel::HashOfBytes(data), 1000, 3};
  EXPECT_EQ(uploads.Lookup(question).state, velqel::LookupAnswer::State::kNone);

  Chunk first{"", 0, 3, 0, 1000};
  first.byHash = true;
  first.name = "scene.lmnx";
  std::string id;
  std::string firstId;
  ASSERT_EQ(SendChunk(uploads, storage, first, data, "", firstId), "");
  // Half sent: the question finds the upload and the chunk it needs next.
  velqel::LookupAnswer partial = uploads.Lookup(question);
  EXPECT_EQ(partial.state, velqel::LookupAnswer::State::kPartial);
  EXPECT_EQ(partial.id, firstId);
  EXPECT_EQ(partial.chunk, 1u);
  for (uint64_t chunk = 1; chunk < 3; ++chunk) {
    Chunk later{"first", chunk, 3, chunk * 1000, 1000};
    later.name = "scene.lmnx";
    ASSERT_EQ(SendChunk(uploads, storage, later, data, firstId, id), "");
  }
  const velqel::LookupAnswer complete = uploads.Lookup(question);
  ASSERT_EQ(complete.state, velqel::LookupAnswer::State::kComplete);
  EXPECT_NE(complete.id, firstId);
  std::string stored;
  EXPECT_TRUE(storage.FinishedBytes(complete.id, "scene.lmnx", stored) && stored == data);
  EXPECT_EQ(storage.ContentCount(), 1u);
  // Plain uploads of the same bytes are held as the same content too.
  Chunk plain{"", 0, 1, 0, 3000};
  plain.name = "copy.lmnx";
  ASSERT_EQ(SendChunk(uploads, storage, plain, data, "", id), "");
  EXPECT_EQ(storage.ContentCount(), 1u);
  EXPECT_EQ(uploads.CacheBytes(), data.size());
}

// An unfinished upload by hash is kept over a restart only when its state adds up: its chunks
// are whole chunks of the first one's length, all of them in its part.
TEST(UploadRules, AStateThatDoesNotAddUpIsForgottenAtLoad) {
  const std::string data = Data(3000, 'r');
  struct Case {
    const char* what;
    const char* member;
    uint64_t value;
    bool kept;
  };
  const Case cases[] = {
      {"as written", "", 0, true},
      {"bytes between its chunks", "bytes", 1500, false},
      {"fewer chunks than its bytes", "chunks", 1, false},
      {"a last chunk of another length", "last_length", 500, false},
      {"more chunks than the size holds", "chunk_count", 7, false},
      {"a first length of 0", "first_length", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStorage storage;
    std::string id;
    {
      UploadStore uploads(storage, Limits());
      uploads.Load();
      Chunk first{"", 0, 3, 0, 1000};
      first.byHash = true;
      ASSERT_EQ(SendChunk(uploads, storage, first, data, "", id), "");
      std::string same;
      ASSERT_EQ(SendChunk(uploads, storage, {"first", 1, 3, 1000, 1000}, data, id, same), "");
    }
    if (*c.member != '\0') {
      const auto states = storage.PartStates();
      ASSERT_EQ(states.size(), 1u);
      nlohmann::json state = nlohmann::json::parse(states[0].second);
      state[c.member] = c.value;
      std::string error;
      ASSERT_TRUE(storage.WritePartState(id, state.dump(), error));
    }
    UploadStore restarted(storage, Limits());
    restarted.Load();
    const velqel::LookupAnswer answer =
        restarted.Lookup({"f.bin", data.size(), velqel::HashOfBytes(data), 1000, 3});
    EXPECT_EQ(answer.state == velqel::LookupAnswer::State::kPartial, c.kept);
    if (c.kept) {
      EXPECT_EQ(answer.chunk, 2u);
    }
    std::string part;
    EXPECT_EQ(storage.Part(id, part), c.kept) << "a state forgotten takes its part with it";
  }
}

// A file name is bytes, not always UTF-8, and the state of an upload by hash is JSON, which
// cannot hold such a name: the upload goes on as after a state that could not be written, and
// only a restart forgets it.
TEST(UploadRules, AFileNameOutsideUtf8GoesByHashButIsNotKeptOverARestart) {
  const std::string data = Data(3000, 'u');
  const std::string name = "take\xCD\xCD.bin";
  MemoryStorage storage;
  {
    UploadStore uploads(storage, Limits());
    uploads.Load();
    Chunk first{"", 0, 3, 0, 1000};
    first.byHash = true;
    first.name = name;
    std::string id;
    ASSERT_EQ(SendChunk(uploads, storage, first, data, "", id), "");
    Chunk second{"first", 1, 3, 1000, 1000};
    second.name = name;
    std::string same;
    ASSERT_EQ(SendChunk(uploads, storage, second, data, id, same), "");
    EXPECT_EQ(uploads.Lookup({name, data.size(), velqel::HashOfBytes(data), 1000, 3}).chunk, 2u);
    EXPECT_TRUE(storage.PartStates().empty());
  }
  UploadStore restarted(storage, Limits());
  restarted.Load();
  EXPECT_EQ(restarted.Lookup({name, data.size(), velqel::HashOfBytes(data), 1000, 3}).state,
            velqel::LookupAnswer::State::kNone);
}

// The job rules, and where they meet the upload rules.
TEST(JobRules, JobsAreStoredOnceListedMaskedAndRemovedWithWhatOnlyTheyName) {
  MemoryStorage storage;
  velqel::Store store(storage, Limits());
  std::string error;
  ASSERT_TRUE(store.Open(error)) << error;
  const auto upload = [&](const std::string& name, char seed) {
    Chunk whole{"", 0, 1, 0, 1000};
    whole.name = name;
    std::string id;
    EXPECT_EQ(SendChunk(store.uploads(), storage, whole, Data(1000, seed), "", id), "");
    return "http://127.0.0.1:10001" + UploadStore::LinkPath(id, name);
  };
  const std::string a = upload("a.lmnx", 'a');
  const std::string b = upload("b.lmnx", 'b');
  const auto post = [&](const std::vector<std::string>& links, const std::string& user, std::string& id) {
    nlohmann::json job{{"user", user}, {"tasks", nlohmann::json::array()}};
    for (const std::string& link : links) {
      nlohmann::json units = nlohmann::json::array();
      for (const char c : link) units.push_back(static_cast<int>(c));
      job["tasks"].push_back({{"type", "render"}, {"tokens", "secret"}, {"recording", {{"captures", {{"file", units}}}}}});
    }
    Refusal refusal;
    const bool stored = store.AddJob(job.dump(), job, links, "", id, refusal);
    return stored ? std::string() : refusal.code;
  };

  std::string first;
  std::string again;
  std::string second;
  EXPECT_EQ(post({a, b}, "ann", first), "");
  EXPECT_EQ(post({a, b}, "ann", again), "") << "the same bytes posted again";
  EXPECT_EQ(again, first);
  EXPECT_EQ(post({b}, "bob", second), "");
  EXPECT_NE(second, first);
  EXPECT_EQ(storage.JobCount(), 2u);
  const nlohmann::json listing = store.jobs().List();
  ASSERT_EQ(listing["jobs"].size(), 2u);
  EXPECT_NE(listing["jobs"][0]["user"], listing["jobs"][1]["user"]);
  EXPECT_EQ(store.jobs().Get(first)->at("job")["tasks"][0]["tokens"], "***");

  Refusal refusal;
  ASSERT_TRUE(store.RemoveJob(first, refusal));
  EXPECT_FALSE(store.uploads().ResolveLink(a, 10001)) << "named by the removed job only";
  EXPECT_TRUE(store.uploads().ResolveLink(b, 10001)) << "still named by another job";
  EXPECT_FALSE(store.RemoveJob(first, refusal));
  EXPECT_EQ(refusal.code, "job-unknown");
  // A job that names an upload no longer held is refused, and stores nothing.
  std::string gone;
  EXPECT_EQ(post({a}, "ann", gone), "link-unknown");
  EXPECT_EQ(storage.JobCount(), 1u);
  ASSERT_TRUE(store.RemoveJob(second, refusal));
  EXPECT_EQ(storage.ContentCount(), 0u);
  EXPECT_EQ(store.uploads().CacheBytes(), 0u);
}

TEST(UploadRules, UnreferencedUploadsGoAfterTheirKeepTimeAndTheLeastRecentlyUsedAboveTheLimit) {
  struct Case {
    const char* what;
    Limits limits;
    std::vector<bool> kept;  // of the three uploads, after a sweep
  };
  Limits shortKeep;
  shortKeep.keepUnreferenced = std::chrono::milliseconds(50);
  Limits twoAndAHalf;
  twoAndAHalf.maxCacheSize = 2500;
  const Case cases[] = {
      {"the keep time", shortKeep, {true, false, false}},  // the first is named by a job
      {"the size limit", twoAndAHalf, {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStorage storage;
    velqel::Store store(storage, c.limits);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    std::vector<std::string> links;
    for (int i = 0; i < 3; ++i) {
      const std::string name = std::to_string(i) + ".lmnx";
      Chunk whole{"", 0, 1, 0, 1000};
      whole.name = name;
      std::string id;
      ASSERT_EQ(SendChunk(store.uploads(), storage, whole, Data(1000, static_cast<char>('a' + i)), "", id), "");
      links.push_back("http://127.0.0.1:1" + UploadStore::LinkPath(id, name));
      if (i == 0) {
        std::string job;
        Refusal refusal;
        ASSERT_TRUE(store.AddJob("{}", nlohmann::json::object(), {links[0]}, "", job, refusal));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    store.uploads().Sweep();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(store.uploads().ResolveLink(links[i], 1).has_value(), c.kept[i]) << i;
  }
}

// A chunk holds of the quota what its body has brought, not what it announced; when a chunk needs
// room, unfinished uploads that stopped progressing give theirs, never one receiving a chunk; and
// a question about an upload is no progress of it.
TEST(UploadRules, TheQuotaHoldsWhatArrivedAndUploadsThatStoppedMakeRoom) {
  Limits limits;
  limits.maxUnfinishedSize = 3000;
  limits.idleUploadTime = std::chrono::seconds(0);
  MemoryStorage storage;
  UploadStore uploads(storage, limits);
  uploads.Load();
  const std::string data = Data(4000, 'q');
  ChunkParams first;
  first.name = "a.bin";
  first.length = 2000;
  first.chunkCount = 2;
  first.client = "127.0.0.1";
  ChunkTicket a;
  ChunkTicket b;
  Refusal refusal;
  // Two announced chunks that together exceed the quota are both admitted while nothing came.
  ASSERT_TRUE(uploads.BeginChunk(first, a, refusal)) << refusal.reason;
  ASSERT_TRUE(uploads.BeginChunk(first, b, refusal)) << refusal.code;
  EXPECT_TRUE(uploads.Reserve(a, 2000, refusal));
  EXPECT_FALSE(uploads.Reserve(b, 2000, refusal));  // `a` receives: it is not taken
  EXPECT_EQ(refusal.code, "unfinished-quota");
  EXPECT_TRUE(uploads.Reserve(b, 1000, refusal));
  EXPECT_TRUE(uploads.EndChunk(b, false, refusal));
  const std::string block = Block(data.substr(0, 2000));
  auto sink = storage.OpenChunk(a.id, a.offset, a.length, refusal);
  ASSERT_TRUE(sink && sink->Restore(block.data(), block.size(), refusal) && sink->Commit(refusal));
  ASSERT_TRUE(uploads.EndChunk(a, true, refusal));

  // `a` holds 2000 and stopped: a new upload of 2000 takes its room.
  std::string id;
  Chunk fresh{"", 0, 1, 0, 2000};
  fresh.name = "b.bin";
  EXPECT_EQ(SendChunk(uploads, storage, fresh, data, "", id), "");
  Chunk next{a.id, 1, 2, 2000, 2000};
  next.name = "a.bin";
  EXPECT_EQ(SendChunk(uploads, storage, next, data, "", id), "upload-unknown");

  // Questions every 100 ms do not keep an upload by hash from giving its place to a new one.
  Limits onePerClient;
  onePerClient.maxClientUploads = 1;
  onePerClient.idleUploadTime = std::chrono::seconds(1);
  MemoryStorage other;
  UploadStore asked(other, onePerClient);
  asked.Load();
  Chunk byHash{"", 0, 2, 0, 2000};
  byHash.byHash = true;
  std::string askedId;
  ASSERT_EQ(SendChunk(asked, other, byHash, data, "", askedId), "");
  const velqel::LookupParams question{"f.bin", data.size(), velqel::HashOfBytes(data), 2000, 2};
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(1300)) {
    EXPECT_EQ(asked.Lookup(question).state, velqel::LookupAnswer::State::kPartial);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Chunk another{"", 0, 1, 0, 1000};
  another.name = "c.bin";
  EXPECT_EQ(SendChunk(asked, other, another, data, "", id), "");
  EXPECT_EQ(asked.Lookup(question).state, velqel::LookupAnswer::State::kNone);
}

}  // namespace
