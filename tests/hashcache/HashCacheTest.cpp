// The hash cache of cut files: records come back whole or not at all, whatever happened to the
// file that holds them, and nothing of another user is taken.
#include "VELRdgBatchHashCache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rdgtest/LogCapture.h"
#include "rdgtest/ScratchDir.h"

namespace {

using lre::utilities::client::HashCache;
using lre::utilities::client::HashCachePiece;
using lre::utilities::client::HashCacheRecord;

// A record of `pieces` pieces of 1000 bytes and a last one of 17, every field set.
HashCacheRecord MakeRecord(size_t pieces, uint64_t stamp = 1) {
  HashCacheRecord record;
  for (size_t i = 0; i < pieces; ++i) {
    // Sixteen hex digits of the stamp and sixteen of the piece's index, plus the closing NUL, make
    // 33. Records with different stamps thus differ in every piece's hash, and a mix of two shows
    // up in Same.
    char hash[33];
    std::snprintf(hash, sizeof hash, "%016llx%016llx", static_cast<unsigned long long>(stamp),
                  static_cast<unsigned long long>(i));
    record.pieces.push_back({i + 1 < pieces ? 1000u : 17u, hash});
    // The size is summed from the pieces, as the cache keeps no record where the two disagree:
    // three pieces give 1000 + 1000 + 17 = 2017, none give 0.
    record.size += record.pieces.back().length;
  }
  record.mtimeNs = 1700000000123456789 + static_cast<int64_t>(stamp);
  record.inode = 424242 + stamp;
  record.device = 2049;
  record.cutterVersion = 1;
  record.wholeHash = "0123456789abcdef0123456789abcdef";
  // The length of 8 has to be given, since the literal starts with a NUL and would otherwise make
  // an empty string. The bytes 0x00, 0x01 and 0xff show that the state is kept as binary.
  record.stateBeforeLastPiece = std::string("\0\x01state\xff", 8) + std::string(600, 'x');
  return record;
}

bool Same(const HashCacheRecord& a, const HashCacheRecord& b) {
  // The piece counts must be equal before the loop below, which indexes both lists with the
  // positions of the first.
  if (a.size != b.size || a.mtimeNs != b.mtimeNs || a.inode != b.inode || a.device != b.device ||
      a.cutterVersion != b.cutterVersion || a.wholeHash != b.wholeHash ||
      a.stateBeforeLastPiece != b.stateBeforeLastPiece || a.pieces.size() != b.pieces.size())
    return false;
  for (size_t i = 0; i < a.pieces.size(); ++i)
    if (a.pieces[i].length != b.pieces[i].length || a.pieces[i].hash != b.pieces[i].hash) return false;
  return true;
}

// The one record file of a cache folder.
std::string OnlyRecord(const std::string& folder) {
  const std::vector<std::string> names = rdgtest::List(folder);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. An
  // empty folder therefore gives an empty path, and the test goes on, marked as failed.
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : folder + "/" + names[0];
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  // Truncating rewrites the file in place, so its owner and mode stay and a later refusal is due
  // to the bytes alone. The stream is flushed and closed on return, before the next Find.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(HashCacheTest, KeepsReplacesAndForgetsARecordPerPath) {
  rdgtest::ScratchDir dir;
  const std::string folder = dir.Join("cache/hashes");
  HashCache cache(folder);
  ASSERT_TRUE(cache.Enabled());
  struct stat info {};
  // Asked before the first Store: the folder has to be there, open to its owner only, as soon as
  // the cache is constructed.
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_FALSE(cache.Find("/data/scene.vpb"));
  const HashCacheRecord first = MakeRecord(3, 1);
  cache.Store("/data/scene.vpb", first);
  std::optional<HashCacheRecord> found = cache.Find("/data/scene.vpb");
  ASSERT_TRUE(found);
  EXPECT_TRUE(Same(*found, first));
  EXPECT_FALSE(cache.Find("/data/scene.vpb2"));

  // Another cache on the same folder (another process) sees it; a replacement wins whole.
  const HashCacheRecord second = MakeRecord(5, 2);
  // The older `cache` object must see this record in the next Find, so it may not answer from a
  // remembered copy of the first one.
  HashCache(folder).Store("/data/scene.vpb", second);
  found = cache.Find("/data/scene.vpb");
  ASSERT_TRUE(found);
  EXPECT_TRUE(Same(*found, second));

  // An empty file has no pieces and comes back so.
  HashCacheRecord empty = MakeRecord(0, 3);
  cache.Store("/data/empty", empty);
  found = cache.Find("/data/empty");
  ASSERT_TRUE(found);
  EXPECT_TRUE(Same(*found, empty));

  cache.Forget("/data/scene.vpb");
  EXPECT_FALSE(cache.Find("/data/scene.vpb"));
  EXPECT_TRUE(cache.Find("/data/empty"));
  for (const std::string& name : rdgtest::List(folder)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(HashCacheTest, ARecordWhosePiecesDoNotAddUpIsNotKept) {
  rdgtest::ScratchDir dir;
  HashCache cache(dir.Join("hashes"));
  HashCacheRecord record = MakeRecord(3);
  // The pieces still add up to 2017 while the size now says 2018. The empty folder below shows
  // that Store itself turns the record down, not just Find.
  record.size += 1;
  cache.Store("/data/a", record);
  EXPECT_FALSE(cache.Find("/data/a"));
  EXPECT_TRUE(rdgtest::List(dir.Join("hashes")).empty());
}

TEST(HashCacheTest, ARecordCutOffOrEditedInOneByteIsNeverReturned) {
  rdgtest::ScratchDir dir;
  const std::string folder = dir.Join("hashes");
  HashCache cache(folder);
  cache.Store("/data/scene.vpb", MakeRecord(4));
  const std::string file = OnlyRecord(folder);
  const std::string whole = rdgtest::ReadFile(file);
  ASSERT_GT(whole.size(), 700u);
  // Starts at the empty file and stops one byte short of the whole, which would be a valid record
  // again.
  for (size_t length = 0; length < whole.size(); ++length) {
    WriteBytes(file, whole.substr(0, length));
    ASSERT_FALSE(cache.Find("/data/scene.vpb")) << "cut off at " << length;
  }
  for (size_t at = 0; at < whole.size(); ++at) {
    std::string edited = whole;
    // Flipping one bit changes the byte whatever it was. In a letter it only changes the case, 'a'
    // (0x61) to 'A' (0x41), so even an edit that still reads as the same hex digit has to be
    // noticed.
    edited[at] = static_cast<char>(edited[at] ^ 0x20);
    WriteBytes(file, edited);
    ASSERT_FALSE(cache.Find("/data/scene.vpb")) << "edited at " << at;
  }
  // With the original bytes back the record is found again, so the refusals above came from the
  // content and left nothing behind that blocks the path.
  WriteBytes(file, whole);
  EXPECT_TRUE(cache.Find("/data/scene.vpb"));
}

TEST(HashCacheTest, TwoPathsWhoseRecordsShareANameDoNotTakeEachOthers) {
  // A collision of the names' hash cannot be found, so the record of one path is put under the
  // name of the other's, which is what a collision would leave.
  rdgtest::ScratchDir dir;
  HashCache one(dir.Join("one"));
  HashCache two(dir.Join("two"));
  one.Store("/data/a", MakeRecord(2, 1));
  two.Store("/data/b", MakeRecord(2, 2));
  const std::string nameOfB = OnlyRecord(dir.Join("two"));
  // The moved file is whole and valid in itself, so Find can only refuse it by comparing the path
  // it was stored for with the path asked.
  ASSERT_EQ(::rename(OnlyRecord(dir.Join("one")).c_str(), nameOfB.c_str()), 0);
  EXPECT_FALSE(two.Find("/data/b"));
}

TEST(HashCacheTest, ARecordOthersCanWriteOrOfAnotherUserIsNotUsed) {
  rdgtest::ScratchDir dir;
  const std::string folder = dir.Join("hashes");
  HashCache cache(folder);
  cache.Store("/data/a", MakeRecord(2));
  const std::string file = OnlyRecord(folder);
  rdgtest::LogCapture log;
  ASSERT_EQ(::chmod(file.c_str(), 0622), 0);
  EXPECT_FALSE(cache.Find("/data/a"));
  // Asked twice so that the count at the end can show that a repeated refusal does not repeat the
  // warning.
  EXPECT_FALSE(cache.Find("/data/a"));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(cache.Find("/data/a"));
  // Only root can give a file away. The mode is 0600 again by now, so the owner is the one thing
  // left to refuse.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(cache.Find("/data/a"));
  }
  EXPECT_EQ(log.Count("warn "), 1u) << log.Text();
}

TEST(HashCacheTest, AFolderOthersCanWriteOrOfAnotherUserIsNotUsed) {
  rdgtest::ScratchDir dir;
  {
    const std::string open = dir.Join("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // The umask cuts the mode given to mkdir but not that given to chmod, so the open mode needs
    // this second step.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    HashCache cache(open);
    EXPECT_FALSE(cache.Enabled());
    cache.Store("/data/a", MakeRecord(2));
    EXPECT_TRUE(rdgtest::List(open).empty());
    EXPECT_FALSE(cache.Find("/data/a"));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  const std::string theirs = dir.Join("theirs");
  {
    // Leaves a good record in the folder while it still belongs to this user, so that the last
    // Find has something it must refuse.
    HashCache(theirs).Store("/data/a", MakeRecord(2));
  }
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  HashCache cache(theirs);
  EXPECT_FALSE(cache.Enabled());
  EXPECT_FALSE(cache.Find("/data/a"));
}

TEST(HashCacheTest, TwoProcessesStoringAtOnceLeaveAWholeRecord) {
  rdgtest::ScratchDir dir;
  const std::string folder = dir.Join("hashes");
  // The lengths differ widely, so a short record written over a long one, or a mix of two, would
  // equal none of the three.
  const std::vector<HashCacheRecord> records = {MakeRecord(3, 1), MakeRecord(400, 2), MakeRecord(50, 3)};
  // Stored before the fork, so that a Find has a record to return from the first round on.
  HashCache(folder).Store("/data/shared", records[0]);
  constexpr int kRounds = 400;
  std::vector<pid_t> children;
  for (size_t child = 1; child < records.size(); ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own cache and leaves through _exit, so it neither runs on into the
      // parent's part of the test nor runs destructors such as that of `dir`.
      HashCache cache(folder);
      for (int round = 0; round < kRounds; ++round) cache.Store("/data/shared", records[child]);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  HashCache cache(folder);
  int seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The parent writes in every other round but reads in each, so its reads also meet what the
    // children stored.
    if (round % 2 == 0) cache.Store("/data/shared", records[0]);
    const std::optional<HashCacheRecord> found = cache.Find("/data/shared");
    ASSERT_TRUE(found) << "round " << round;
    bool whole = false;
    for (const HashCacheRecord& record : records) whole = whole || Same(*found, record);
    ASSERT_TRUE(whole) << "round " << round;
    ++seen;
  }
  // The children have to be done before the files are counted, as one still writing could have a
  // temporary file in the folder.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(seen, kRounds);
  EXPECT_TRUE(cache.Find("/data/shared"));
  EXPECT_EQ(rdgtest::List(folder).size(), 1u);
}

TEST(HashCacheTest, ThreadsOfOneProcessShareACache) {
  // Uploads on several threads of a host use the one cache of the process at once.
  rdgtest::ScratchDir dir;
  HashCache cache(dir.Join("hashes"));
  const std::vector<HashCacheRecord> records = {MakeRecord(3, 1), MakeRecord(40, 2)};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Neighbouring threads write different records in the same round: in round 0 threads 0 and
        // 2 store the first, 1 and 3 the second, and each swaps in the next round.
        cache.Store("/data/shared", records[static_cast<size_t>((t + round) % 2)]);
        cache.Store("/data/own-" + std::to_string(t), records[0]);
        const std::optional<HashCacheRecord> found = cache.Find("/data/shared");
        // A miss counts as torn too, since this thread has already stored the path. Failures are
        // only counted here and checked after the join.
        if (!found || !(Same(*found, records[0]) || Same(*found, records[1]))) ++torn;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn, 0);
  // One record for the shared path and one for each of the four threads' own.
  EXPECT_EQ(rdgtest::List(dir.Join("hashes")).size(), 5u);
}

TEST(HashCacheTest, TheOldestRecordsBeyondTheBoundAreRemoved) {
  rdgtest::ScratchDir dir;
  const std::string folder = dir.Join("hashes");
  {
    // The system stamps files with a coarse clock, so each record is given its age here.
    HashCache many(folder);
    std::vector<std::string> before;
    for (int i = 0; i < 12; ++i) {
      many.Store("/data/" + std::to_string(i), MakeRecord(2, i));
      const std::vector<std::string> after = rdgtest::List(folder);
      for (const std::string& name : after) {
        // The file's name does not follow from the path here, so the new record is the name that
        // was not listed before this Store. Record i is stamped 1600000000 + i, which makes 0 the
        // oldest and 11 the newest.
        if (std::find(before.begin(), before.end(), name) != before.end()) continue;
        struct timespec written[2] = {{1600000000 + i, 0}, {1600000000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), written, 0), 0);
      }
      before = after;
    }
  }
  // A temporary left by a writer killed long ago goes too.
  const std::string stale = folder + "/left.rec.123.0.tmp";
  WriteBytes(stale, "x");
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  HashCache bounded(folder, 5);
  // This makes 13 records against a bound of 5. The new one carries the current time, so it stays
  // with 11, 10, 9 and 8, while 0 to 7 and the temporary go.
  bounded.Store("/data/last", MakeRecord(2, 99));
  EXPECT_EQ(rdgtest::List(folder).size(), 5u);
  EXPECT_TRUE(bounded.Find("/data/last"));
  EXPECT_TRUE(bounded.Find("/data/11"));
  EXPECT_FALSE(bounded.Find("/data/0"));
}

// What Default() makes of the environment, in a child process (it is read once per process).
std::string DefaultFolderWith(const std::vector<std::pair<const char*, const char*>>& environment,
                              const std::string& probeFolder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("VELRdgHashCache");
    ::unsetenv("XDG_CACHE_HOME");
    // Set in the child only, so one call's variables do not reach the next. HOME is not cleared
    // above and keeps its inherited value unless given.
    for (const auto& [name, value] : environment) ::setenv(name, value, 1);
    HashCache& cache = HashCache::Default();
    // Exit code 3 stands for a cache that is off, and 4 for a record that did not land in the
    // probe folder. The parent turns them into words below.
    if (!cache.Enabled()) ::_exit(3);
    cache.Store("/data/probe", MakeRecord(1));
    ::_exit(rdgtest::List(probeFolder).size() == 1 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "crashed";
  return WEXITSTATUS(status) == 0 ? "there" : WEXITSTATUS(status) == 3 ? "off" : "elsewhere";
}

TEST(HashCacheTest, TheDefaultFolderFollowsTheEnvironment) {
  rdgtest::ScratchDir dir;
  const std::string xdg = dir.Join("xdg");
  EXPECT_EQ(DefaultFolderWith({{"XDG_CACHE_HOME", xdg.c_str()}}, xdg + "/RenderingBatch/hashes"), "there");
  const std::string home = dir.Join("home");
  EXPECT_EQ(DefaultFolderWith({{"HOME", home.c_str()}}, home + "/.cache/RenderingBatch/hashes"), "there");
  const std::string moved = dir.Join("moved");
  // The cache's own variable wins over XDG_CACHE_HOME and names the folder itself, with no
  // subfolders added.
  EXPECT_EQ(DefaultFolderWith({{"XDG_CACHE_HOME", xdg.c_str()}, {"VELRdgHashCache", moved.c_str()}}, moved),
            "there");
  EXPECT_EQ(DefaultFolderWith({{"XDG_CACHE_HOME", xdg.c_str()}, {"VELRdgHashCache", "off"}}, xdg), "off");
}

}  // namespace
