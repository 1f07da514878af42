// The operating system seam: the file operations that must neither follow links nor take over
// existing files, reading by position, and the processor and time queries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "VELRdgBatchOs.h"
#include "rdgtest/ScratchDir.h"

namespace os = lre::utilities::os;

namespace {

// Each refusal is checked three ways: the false result, the errno value handed back, and a file
// object that stays closed. The new file at the end shows that the same call succeeds on a free
// name, and that the error pointer may be left out.
TEST(OsSeamTest, CreateNewRefusesEveryExistingEntryAndFollowsNoLink) {
  rdgtest::ScratchDir dir;
  const std::string target = dir.Write("target.txt", "keep me");
  ASSERT_EQ(::symlink(target.c_str(), dir.Join("link").c_str()), 0);
  // An ordinary create would follow this link and make the file "missing", so the folder is
  // checked after the loop as well as the error.
  ASSERT_EQ(::symlink(dir.Join("missing").c_str(), dir.Join("dangling").c_str()), 0);

  struct Case {
    const char* name;
    int error;
  } cases[] = {{"target.txt", EEXIST}, {"link", EEXIST}, {"dangling", EEXIST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::OutputFile file;
    int error = 0;
    EXPECT_FALSE(file.CreateNew(dir.Join(c.name).c_str(), &error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(file.IsOpen());
  }
  EXPECT_EQ(rdgtest::ReadFile(target), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));  // the dangling link made nothing

  os::OutputFile file;
  const std::string created = dir.Join("new.json");
  ASSERT_TRUE(file.CreateNew(created.c_str()));
  ASSERT_TRUE(file.Write("{}", 2));
  EXPECT_TRUE(file.Sync());
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(rdgtest::ReadFile(created), "{}");
  struct stat info {};
  ASSERT_EQ(::stat(created.c_str(), &info), 0);
  // The mask drops the file type bits. Under the common umask 022 a file asked for as 0666 would
  // show 0644 here, so 0600 has to come from the create itself.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(OsSeamTest, RenameReplacesInOneStepAndRemoveTakesTheLinkNotItsTarget) {
  rdgtest::ScratchDir dir;
  const std::string temporary = dir.Write("doc.json.tmp", "whole");
  const std::string final = dir.Write("doc.json", "old");
  ASSERT_TRUE(os::RenameEntry(temporary.c_str(), final.c_str()));
  EXPECT_EQ(rdgtest::ReadFile(final), "whole");
  EXPECT_FALSE(std::filesystem::exists(temporary));

  int error = 0;
  // A failed rename must leave the destination alone, so "whole" is read again afterwards.
  EXPECT_FALSE(os::RenameEntry(dir.Join("absent").c_str(), final.c_str(), &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(rdgtest::ReadFile(final), "whole");

  ASSERT_EQ(::symlink(final.c_str(), dir.Join("link").c_str()), 0);
  EXPECT_TRUE(os::RemoveFile(dir.Join("link").c_str()));
  EXPECT_EQ(rdgtest::ReadFile(final), "whole");
  EXPECT_TRUE(os::RemoveFile(dir.Join("link").c_str()));  // already gone counts as removed
  EXPECT_FALSE(os::RemoveFile(dir.path().c_str()));       // a directory is not a file
}

TEST(OsSeamTest, PrivateDirectoryIsMadeForTheOwnerAndRefusesWhatIsNoOwnDirectory) {
  rdgtest::ScratchDir dir;
  const std::string made = dir.Join("BatchRendering");
  ASSERT_TRUE(os::MakePrivateDirectory(made.c_str()));
  struct stat info {};
  // lstat reports on the entry itself, so a link in the folder's place would not pass with its
  // target's mode.
  ASSERT_EQ(::lstat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(os::MakePrivateDirectory(made.c_str()));  // an own directory is accepted again

  // The link leads to the directory that was just accepted, so only its being a link can be the
  // reason for the refusal.
  ASSERT_EQ(::symlink(made.c_str(), dir.Join("planted").c_str()), 0);
  dir.Write("file", "x");
  struct Case {
    std::string path;
    // ENOENT for "no/parent" shows that only the last folder of a path is made, not the ones above
    // it.
    int error;
  } cases[] = {{dir.Join("planted"), ENOTDIR}, {dir.Join("file"), ENOTDIR}, {dir.Join("no/parent"), ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int error = 0;
    EXPECT_FALSE(os::MakePrivateDirectory(c.path.c_str(), &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(OsSeamTest, InputFileReadsByPositionAndTellsAShortFile) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Write("data.bin", "0123456789");
  os::InputFile file;
  EXPECT_FALSE(file.Open(dir.path().c_str()));  // a directory is no regular file
  EXPECT_FALSE(file.Open(dir.Join("absent").c_str()));
  ASSERT_TRUE(file.Open(path.c_str()));
  EXPECT_EQ(file.Size(), 10);
  char buffer[4] = {};
  // Bytes 6 to 9 end exactly at the size of 10, the last position where four bytes fit; from 8
  // only two remain, and a partial read counts as failure.
  ASSERT_TRUE(file.ReadAt(6, buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_FALSE(file.ReadAt(8, buffer, 4));  // ends before the bytes asked for
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  // -1 keeps a closed file apart from an open empty one.
  EXPECT_EQ(file.Size(), -1);
}

TEST(OsSeamTest, ProcessorThreadAndTimeQueries) {
  EXPECT_GE(os::UsableCores(), 1u);

  uint32_t other = 0;
  // The join comes before the comparison, so the write to `other` is finished. The system may
  // reuse the ended thread's id, but not for this thread, which was alive all along.
  std::thread([&] { other = os::CurrentThreadId(); }).join();
  EXPECT_NE(os::CurrentThreadId(), other);
  EXPECT_EQ(os::CurrentThreadId(), os::CurrentThreadId());

  std::tm local{};
  ASSERT_TRUE(os::LocalTime(0, local));
  std::tm expected{};
  const std::time_t zero = 0;
  // The expected fields come from the C library because they depend on the machine's time zone:
  // time 0 is hour 0 of year 70 in UTC, but hour 19 of year 69 at UTC-5.
  ASSERT_NE(::localtime_r(&zero, &expected), nullptr);
  EXPECT_EQ(local.tm_year, expected.tm_year);
  EXPECT_EQ(local.tm_hour, expected.tm_hour);
  EXPECT_EQ(local.tm_min, expected.tm_min);
}

TEST(OsSeamTest, ConnectToLocalPortTellsWhetherSomethingListens) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // The bind asked for port 0, which lets the system pick a free one; this reads back its number.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const unsigned port = ntohs(address.sin_port);
  EXPECT_NE(os::ConnectToLocalPort(port, 1000), 0);  // bound, not listening
  ASSERT_EQ(::listen(listener, 4), 0);
  // No accept is needed, as the system completes connections into the listen queue by itself.
  EXPECT_EQ(os::ConnectToLocalPort(port, 1000), 0);
  ::close(listener);
  EXPECT_EQ(os::ConnectToLocalPort(port, 1000), ECONNREFUSED);
}

TEST(OsSeamTest, LargeBufferOfEverySizeIsWritable) {
  // The sizes are nothing, one byte, 4 MiB, and 8 MiB plus 3 bytes, which is no whole number of
  // pages.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4} << 20, (size_t{8} << 20) + 3}) {
    SCOPED_TRACE(size);
    os::LargeBuffer buffer(size);
    ASSERT_NE(buffer.data(), nullptr);
    // For size 0 the pointer must still not be null, but there is no byte to touch and size - 1
    // would wrap around.
    if (size > 0) {
      buffer.data()[0] = 1;
      buffer.data()[size - 1] = 2;
      // Only the last byte is compared, since at size 1 it is also the first and the 2 has
      // replaced the 1.
      EXPECT_EQ(buffer.data()[size - 1], 2);
    }
  }
}

// A process that ends while its start mark is read (its /proc entry goes between the open and
// the read) gives no mark: the read's error is not an exception out of a recording's Start.
TEST(OsSeamTest, TheStartMarkOfAProcessThatEndsMeanwhileIsNoneAndNoException) {
  // The outcome depends on timing, so many rounds give the child's end a chance to fall at
  // different points of a read.
  for (int round = 0; round < 300; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and the flushing of output buffers that the child copied from
    // the test program.
    if (child == 0) ::_exit(0);
    // An ended child keeps its /proc entry until it is waited for. Waiting on another thread lets
    // the entry vanish while the loop below is reading it.
    std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
    std::string mark;
    for (int i = 0; i < 2000; ++i) {
      bool found = false;
      ASSERT_NO_THROW(found = os::ProcessStartMark(static_cast<uint32_t>(child), mark)) << "round " << round;
      if (!found) break;
    }
    reaper.join();
  }
}

}  // namespace
