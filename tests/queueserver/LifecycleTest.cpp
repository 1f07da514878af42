// The server program's command line, launch script, stop and restart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/CodeUnits.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/ScratchDir.h"

using nlohmann::json;
using rdgtest::Answer;
using rdgtest::QueueServerProcess;

namespace {

// Runs the queue server program as a child process and judges it from outside, by exit codes, the
// text on its streams, HTTP answers and what it leaves in its folders. Servers that should stay up
// go through QueueServerProcess, and runs that should end by themselves go through RunChild. Tests
// that need folders make their own ScratchDir, so locks and stored files of one test never meet
// those of another. Port 0 lets the system choose a free port, which server.port() then gives. A
// server's log is mostly read after Stop, when its last lines have been written.
std::vector<std::string> Folders(const rdgtest::ScratchDir& dir, int port) {
  return {"-port", std::to_string(port), "-cache", dir.Join("Cache"), "-out", dir.Join("Images")};
}

// Widens each char to one UTF-16 unit without decoding, so the input must be plain ASCII; a UTF-8
// sequence would become several wrong units.
json Units(const std::string& ascii) { return rdgtest::UnitsOf(std::u16string(ascii.begin(), ascii.end())); }

// The nested braces give {"captures":{"file":[...]}}: the JSON library turns a list of pairs that
// begin with a string into an object.
std::string JobWith(const std::string& link) { return json{{"captures", {{"file", Units(link)}}}}.dump(); }

TEST(QueueServerCommandLine, PrintsUsageAndRefusesBadOptions) {
  const auto help = rdgtest::RunChild(rdgtest::QueueServerProgram(), {"-h"});
  EXPECT_EQ(help.exitCode, 0);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The same idiom is used for the error texts below.
  EXPECT_EQ(help.out.rfind("Usage: VELQelServer.exe [-v] [-cache DIR] [-out DIR] [-port N] [-bind ADDR]", 0), 0u);

  // Each says what is wrong and what to give instead.
  const struct Case {
    std::vector<std::string> args;
    // The text expected right after "VELQelServer: ". Each entry ends in a newline, so extra words
    // at the end of the message would fail the case too.
    std::string says;
  } bad[] = {
      {{"-frobnicate"}, "unknown option '-frobnicate'\n"},
      {{"-port"}, "the option '-port' needs a value\n"},
      {{"-port", "65536"}, "the port must be a number from 0 to 65535\n"},
      {{"-port", "http"}, "the port must be a number from 0 to 65535\n"},
      {{"-max-chunk-length", "3G"},
       "bad -max-chunk-length 3G (1 to 2113929216 bytes); give a number of bytes, with an optional K, M or G "
       "suffix, in that range\n"},
      {{"-max-chunk-count", "0"}, "bad -max-chunk-count 0; give a number from 1\n"},
      {{"-max-file-size", "12Q"},
       "bad -max-file-size 12Q; give a number of bytes, with an optional K, M or G suffix, from 1 to "
       "4611686018427387904\n"},
      {{"-max-client-uploads", "0"}, "bad -max-client-uploads 0; give a number from 1 to 1073741824\n"},
      {{"-body-seconds", "0"}, "bad -body-seconds 0; give a number of seconds from 1 to 31536000\n"},
      {{"-keep-unfinished-hours", "-1"}, "bad -keep-unfinished-hours -1; give a number of hours from 0 to 87600\n"},
      {{"-max-cache-size", "0"},
       "bad -max-cache-size 0; give a number of bytes, with an optional K, M or G suffix, from 1\n"},
      {{"-cache", ""}, "the option -cache needs a folder\n"}};
  for (const Case& c : bad) {
    // A case may have no second argument, as {"-port"} has none, so args[1] is read only after the
    // size check.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const auto result = rdgtest::RunChild(rdgtest::QueueServerProgram(), c.args);
    // A bad command line ends with 2, while the folder and port failures in the later tests end
    // with 1, so a caller can tell the two apart.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.rfind("VELQelServer: " + c.says, 0), 0u) << result.err;
    EXPECT_NE(result.err.find("Usage: VELQelServer.exe"), std::string::npos);
  }
}

TEST(QueueServerCommandLine, LaunchScriptStartsTheServerBesideItWithItsArguments) {
  struct stat info {};
  ASSERT_EQ(::stat(rdgtest::QueueServerScript().c_str(), &info), 0);
  // The owner's execute bit matters because the script is started directly as a program below, not
  // handed to a shell.
  EXPECT_TRUE(info.st_mode & S_IXUSR);
  // Called through a link in another folder, the script still finds the program beside itself.
  rdgtest::ScratchDir elsewhere;
  const std::string link = elsewhere.Join("launch");
  std::filesystem::create_symlink(rdgtest::QueueServerScript(), link);
  // The second argument replaces the default program, so the same folder options now have to pass
  // through the script to reach the server.
  QueueServerProcess server(Folders(elsewhere, 0), rdgtest::QueueServerScript());
  ASSERT_TRUE(server.started()) << server.Stderr();
  // /proc/PID/exe names the image the process runs now. Finding the server there and not a shell
  // shows that the script replaced itself, so the SIGTERM below reaches the server directly.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(server.pid()) + "/exe").filename(),
            "VELQelServer.exe");
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere.Join("Cache")));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // With sh -c the next argument becomes $0, so this runs the link. The cd to / makes the working
  // folder neither the script's nor the link's, so a script that looked in the current folder
  // would fail.
  const auto help = rdgtest::RunChild("/bin/sh", {"-c", "cd / && \"$0\" -h", link});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: VELQelServer.exe"), std::string::npos);
}

TEST(QueueServerCommandLine, VerboseLogsEachRequest) {
  rdgtest::ScratchDir dir;
  std::vector<std::string> args = Folders(dir, 0);
  args.insert(args.begin(), "-v");
  QueueServerProcess server(args);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(rdgtest::Get(server.port(), "/jobs").status, 200);
  // The body is three bytes of plain text, not a compressed block, which gives the log a refused
  // request beside the accepted one.
  EXPECT_EQ(rdgtest::Post(server.port(), "/upload2?filename=x&length=3", "bad").status, 400);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  const auto lines = rdgtest::Lines(server.Stdout());
  // One line from the start, one for each of the two requests and one for the stop make four; the
  // requests are therefore lines[1] and lines[2].
  ASSERT_EQ(lines.size(), 4u) << server.Stdout();
  EXPECT_NE(lines[1].find(" GET /jobs 200"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" POST /upload2?filename=x&length=3 400"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "VELQelServer stopped");

  // Takes the same folders again, which works only because the first server has stopped and no
  // longer holds their locks.
  QueueServerProcess quiet(Folders(dir, 0));
  ASSERT_TRUE(quiet.started());
  EXPECT_EQ(rdgtest::Get(quiet.port(), "/jobs").status, 200);
  EXPECT_EQ(quiet.Stop(SIGTERM), 0);
  EXPECT_EQ(rdgtest::Lines(quiet.Stdout()).size(), 1u);
}

// A monitor's polling fills the log at one -v: it is logged only at the second.
TEST(QueueServerCommandLine, LogsTheMonitorsPollingOnlyWithASecondV) {
  rdgtest::ScratchDir dir;
  const struct Case {
    std::vector<std::string> verbosity;
    // Whether the two polling requests should appear in the log at this verbosity.
    bool polling;
  } cases[] = {{{"-v"}, false}, {{"-v", "-v"}, true}, {{"-vv"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbosity.size());
    std::vector<std::string> args = Folders(dir, 0);
    args.insert(args.begin(), c.verbosity.begin(), c.verbosity.end());
    QueueServerProcess server(args);
    ASSERT_TRUE(server.started()) << server.Stderr();
    // "Connection: close" makes the server end the connection after its answer, so that each raw
    // exchange comes to an end.
    const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
    // For /jobs it is the User-Agent that marks polling: the test above gets the same path logged
    // at one -v without this agent. The /monitor/jobs request that follows sends no agent and is
    // still held back.
    rdgtest::RawExchange(server.port(), "GET /jobs HTTP/1.1\r\n" + host + "User-Agent: VELQelMonitor\r\n\r\n");
    rdgtest::RawExchange(server.port(), "GET /monitor/jobs HTTP/1.1\r\n" + host + "\r\n");
    // A request for a single job from another agent is not polling, so its 404 must be logged at
    // either verbosity.
    rdgtest::RawExchange(server.port(), "GET /jobs/0123456789abcdef HTTP/1.1\r\n" + host + "User-Agent: curl/8\r\n\r\n");
    EXPECT_EQ(rdgtest::Post(server.port(), "/upload2?filename=x&length=3", "bad").status, 400);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    const std::string out = server.Stdout();
    EXPECT_NE(out.find(" GET /jobs/0123456789abcdef 404"), std::string::npos) << out;
    EXPECT_NE(out.find(" POST /upload2?filename=x&length=3 400"), std::string::npos) << out;
    EXPECT_EQ(out.find(" GET /jobs 200") != std::string::npos, c.polling) << out;
    EXPECT_EQ(out.find(" GET /monitor/jobs 200") != std::string::npos, c.polling) << out;
    // Start line, four requests and stop line make 6; without the two polling requests 4 are left.
    EXPECT_EQ(rdgtest::Lines(out).size(), c.polling ? 6u : 4u) << out;
  }
}

// A second server on the same folders is told which process holds them and what to do: from
// the process id the first one wrote into the lock, or, when the lock holds none, from the
// processes that have it open.
TEST(QueueServerCommandLine, RefusesFoldersInUseNamingTheHolder) {
  rdgtest::ScratchDir dir;
  QueueServerProcess first(Folders(dir, 0));
  ASSERT_TRUE(first.started());
  // The lock holds the process id in decimal and a newline, and the messages below must repeat
  // that same number.
  EXPECT_EQ(rdgtest::ReadFile(dir.Join("Cache/.lock")), std::to_string(first.pid()) + "\n");
  // Port 0 rules out a clash over the port, so the refusal can come only from the folders.
  const auto sameFolders = rdgtest::RunChild(rdgtest::QueueServerProgram(), Folders(dir, 0));
  EXPECT_EQ(sameFolders.exitCode, 1);
  // Both folders are in use here, yet the whole message names just the cache folder. This is why
  // the output folder needs the separate case that follows.
  EXPECT_EQ(sameFolders.err, "VELQelServer: the folder " + dir.Join("Cache") + " is used by another queue server (process " +
                                 std::to_string(first.pid()) + "); stop that server (kill " +
                                 std::to_string(first.pid()) +
                                 "), or give -cache DIR and -out DIR of other folders\n");
  // Only the output folder shared: that is the one named.
  rdgtest::ScratchDir other;
  const auto sameOut = rdgtest::RunChild(rdgtest::QueueServerProgram(),
      {"-port", "0", "-cache", other.Join("Cache"), "-out", dir.Join("Images")});
  EXPECT_EQ(sameOut.exitCode, 1);
  EXPECT_NE(sameOut.err.find("the folder " + dir.Join("Images") + " is used by another queue server (process " +
                             std::to_string(first.pid()) + ")"), std::string::npos) << sameOut.err;
  EXPECT_EQ(first.Stop(SIGTERM), 0);

  // A lock held by a process that wrote nothing into it (this test).
  rdgtest::ScratchDir bare;
  std::filesystem::create_directories(bare.Join("Cache"));
  // O_CLOEXEC keeps the descriptor out of the child started below. Otherwise that server would
  // itself have the locked file open, and the search for the holder could find the wrong process.
  const int fd = ::open(bare.Join("Cache/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so the child's own open of the same file
  // conflicts with it. The descriptor is closed only after RunChild has returned, which keeps the
  // lock held for the whole run.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto held = rdgtest::RunChild(rdgtest::QueueServerProgram(), Folders(bare, 0));
  ::close(fd);
  EXPECT_EQ(held.exitCode, 1);
  EXPECT_NE(held.err.find("is used by another queue server (process " + std::to_string(::getpid()) + ")"),
            std::string::npos) << held.err;
}

// "cannot listen" says where, why in the system's words, and which option changes it.
TEST(QueueServerCommandLine, RefusesPortsItCannotListenOnWithTheCause) {
  // A port held by a plain socket, not a queue server.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialization, so the system picks a free one; getsockname
  // below reads back which, and no fixed port can clash with other programs.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = std::to_string(ntohs(address.sin_port));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Only the beginning of the message after "VELQelServer: ", so some cases stop before its
    // closing advice.
    std::string says;
  };
  std::vector<Case> cases = {
      {"port in use", {"-port", taken},
       "cannot listen on 127.0.0.1:" + taken + ": address already in use: another program listens on port " + taken +
           "; stop it, or give -port N to use another port"},
      {"port in use, on every address", {"-port", taken, "-bind", "0.0.0.0"},
       "cannot listen on 0.0.0.0:" + taken + ": address already in use"},
      {"address of another machine", {"-port", "0", "-bind", "192.0.2.1"},
       "cannot listen on 192.0.2.1:0: Cannot assign requested address: 192.0.2.1 is not an address of this machine; "
       "give -bind"},
      {"address that is no address", {"-port", "0", "-bind", "no-such-host.invalid"},
       "cannot listen on no-such-host.invalid:0: the address cannot be resolved"},
  };
  // Root may bind ports below 1024, so as root this case would start a server instead of being
  // refused.
  if (::geteuid() != 0) {
    cases.push_back({"privileged port", {"-port", "1"},
                     "cannot listen on 127.0.0.1:1: Permission denied: ports below 1024 are for privileged programs "
                     "only; give -port N with N from 1024 to 65535"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh folders for each case leave the address as the only thing that can be refused.
    rdgtest::ScratchDir dir;
    std::vector<std::string> args = {"-cache", dir.Join("Cache"), "-out", dir.Join("Images")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = rdgtest::RunChild(rdgtest::QueueServerProgram(), args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("VELQelServer: " + c.says, 0), 0u) << run.err;
    // Exactly one line: unlike a bad option, a port that cannot be used does not bring the usage
    // text.
    EXPECT_EQ(rdgtest::Lines(run.err).size(), 1u) << run.err;
  }
  ::close(sock);
}

// A server that cannot use its folders says why and what the operator can do, in one line, and
// exits with 1. (A port or folders in use are told apart above.)
TEST(QueueServerCommandLine, RefusesFoldersItCannotUseSayingWhatToDo) {
  rdgtest::ScratchDir dir;
  const std::string file = dir.Write("file", "not a folder");
  const std::string cache = dir.Join("Cache");
  const std::string images = dir.Join("Images");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Puts the obstacle in place. It runs after the loop has removed the folders of the case
    // before, so whatever it makes is there when the server starts.
    std::function<void()> prepare;
    std::string says;
  };
  std::vector<Case> cases = {
      {"a file above the cache folder", {"-cache", file + "/Cache", "-out", images}, [] {},
       "cannot use the folder " + file + "/Cache: Not a directory; a part of " + file +
           "/Cache is a file, not a folder: choose another folder with -cache DIR"},
      {"the out folder is a file", {"-cache", cache, "-out", file}, [] {},
       "cannot use the folder " + file + ": it is not a folder; remove or rename " + file +
           ", which is not a folder, or choose another folder with -out DIR"},
      {"the lock is a folder", {"-cache", cache, "-out", images},
       [&] { std::filesystem::create_directories(cache + "/.lock"); },
       "cannot open " + cache + "/.lock: Is a directory; remove " + cache +
           "/.lock, which is not a plain file, or choose another folder with -cache DIR"},
      {"the out folder's lock is a link", {"-cache", cache, "-out", images},
       [&] {
         std::filesystem::create_directories(images);
         // The link leads to an existing plain file, so opening it would succeed if links were
         // followed. The expected error shows that the server refuses a link as its lock instead
         // of writing to its target.
         std::filesystem::create_symlink(file, images + "/.lock");
       },
       "cannot open " + images + "/.lock: Too many levels of symbolic links; remove " + images +
           "/.lock, which is not a plain file, or choose another folder with -out DIR"},
      {"the unfinished uploads' folder is a file", {"-cache", cache, "-out", images},
       [&] { dir.Write("Cache/.partial", ""); },
       "cannot create the folder " + cache + "/.partial; remove or rename " + cache +
           "/.partial, which is not a folder, or choose another folder with -cache DIR"},
  };
  // Permissions do not hold back root.
  if (::geteuid() != 0) {
    // Mode 0500 lets the owner list and enter the folder but not create in it, so the lock file is
    // the first thing that fails.
    cases.push_back({"an unwritable cache folder", {"-cache", cache, "-out", images},
                     [&] {
                       std::filesystem::create_directories(cache);
                       ::chmod(cache.c_str(), 0500);
                     },
                     "cannot open " + cache + "/.lock: Permission denied; give the server's user write access to " +
                         cache + ", or choose another folder with -cache DIR"});
    // Neither ro/a nor ro/a/Images exists, so the advice must name ro, the nearest folder that
    // does exist and whose permissions the operator can change.
    cases.push_back({"an unwritable folder above the out folder", {"-cache", cache, "-out", dir.Join("ro/a/Images")},
                     [&] {
                       std::filesystem::create_directories(dir.Join("ro"));
                       ::chmod(dir.Join("ro").c_str(), 0500);
                     },
                     "cannot use the folder " + dir.Join("ro/a/Images") +
                         ": Permission denied; give the server's user write access to " + dir.Join("ro") +
                         ", or choose another folder with -out DIR"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Permissions come back first, because the entries of a folder with mode 0500 cannot be
    // removed. The chmod result is ignored since a folder may not exist yet. The plain file is not
    // in this list, as several cases need it.
    for (const std::string& made : {cache, images, dir.Join("ro")}) {
      ::chmod(made.c_str(), 0700);
      std::filesystem::remove_all(made);
    }
    c.prepare();
    const auto run = rdgtest::RunChild(rdgtest::QueueServerProgram(), c.args);
    EXPECT_EQ(run.exitCode, 1);
    // Compares the whole of standard error, so a second line or a usage text would fail the case.
    EXPECT_EQ(run.err, "VELQelServer: " + c.says + "\n");
  }
  ::chmod(cache.c_str(), 0700);
  ::chmod(dir.Join("ro").c_str(), 0700);
}

// The options of the launch command in their two-dash spellings start the same server.
TEST(QueueServerCommandLine, TakesOptionsWithTwoDashesAndJoinedValues) {
  rdgtest::ScratchDir dir;
  // Mixes both forms on purpose: --port=0 joins its value, while --out takes the next argument.
  // The later checks show that each option took effect and was not merely accepted.
  QueueServerProcess server({"--port=0", "--cache=" + dir.Join("Cache"), "--out", dir.Join("Images"),
                             "--max-chunk-length=1K", "--v"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("Cache")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("Images")));
  // 2048 bytes exceed the 1K limit of 1024, so a 413 proves that the joined value was read with
  // its suffix.
  const auto refused = rdgtest::Post(server.port(), rdgtest::ChunkTarget("a.bin", 2048, "", 0, 1), rdgtest::Block(std::string(2048, 'x')));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // A logged request shows that --v was taken as -v.
  EXPECT_NE(server.Stdout().find(" POST /upload2"), std::string::npos) << server.Stdout();
}

// A stop signal ends the server at once, also with an idle connection open, and removes the
// unfinished uploads. SIGHUP, which closing the terminal sends, is one.
TEST(QueueServerLifecycle, StopsCleanlyOnEachStopSignal) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    rdgtest::ScratchDir dir;
    QueueServerProcess server(Folders(dir, 0));
    ASSERT_TRUE(server.started());
    // The empty id starts a new upload, and this is chunk 0 of 2. The second never comes, so the
    // upload is still unfinished when the signal arrives.
    ASSERT_EQ(rdgtest::Post(server.port(), rdgtest::ChunkTarget("a.bin", 4, "", 0, 2), rdgtest::Block("half")).status, 200);
    ASSERT_EQ(rdgtest::List(dir.Join("Cache/.partial")).size(), 1u);
    // This client lives until the end of the loop body, so its connection is still open during
    // Stop.
    httplib::Client idle("127.0.0.1", server.port());
    idle.set_keep_alive(true);
    ASSERT_TRUE(idle.Get("/jobs"));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(signal), 0) << server.Stderr();
    // The client does not hang up by itself, so a stop that waited for it would overrun the two
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_TRUE(rdgtest::List(dir.Join("Cache/.partial")).empty());
  }
}

// Started with SIGHUP ignored (nohup), the server outlives the terminal's closing.
TEST(QueueServerLifecycle, KeepsRunningThroughSighupWhenStartedWithItIgnored) {
  rdgtest::ScratchDir dir;
  // An empty trap ignores the signal, and ignored signals stay ignored across exec, so the server
  // starts with SIGHUP ignored. exec also keeps the process id, so server.pid() is the server and
  // not a shell in front of it.
  const std::string nohup = dir.Write("nohup", "#!/bin/sh\ntrap '' HUP\nexec \"" + rdgtest::QueueServerProgram() +
                                                   "\" \"$@\"\n");
  ASSERT_EQ(::chmod(nohup.c_str(), 0755), 0);
  QueueServerProcess server(Folders(dir, 0), nohup);
  ASSERT_TRUE(server.started()) << server.Stderr();
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  // Gives the signal time to take effect; without the pause the request below could be answered by
  // a server about to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rdgtest::Get(server.port(), "/jobs").status, 200);
  // Only SIGHUP is ignored: SIGTERM must still stop the server in the normal way.
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Stderr();
}

TEST(QueueServerLifecycle, RestartKeepsWhatWasFinishedAndForgetsTheRest) {
  rdgtest::ScratchDir dir;
  std::string link;
  std::string jobId;
  std::string unfinishedId;
  // Kept so that the second server can listen on the same port, since the link given out by the
  // first is used again there.
  int port = 0;
  {
    QueueServerProcess server(Folders(dir, 0));
    ASSERT_TRUE(server.started());
    port = server.port();
    const rdgtest::Upload upload = rdgtest::UploadLikeClient(port, "kept.lmnx", "kept bytes", 4);
    // "kept bytes" is 10 bytes, sent in chunks of 4, 4 and 2, hence three answers.
    ASSERT_EQ(upload.answers.size(), 3u);
    link = upload.link;
    const Answer job = rdgtest::Post(port, "/jobs", JobWith(link), "application/json");
    ASSERT_EQ(job.status, 200) << job.body;
    jobId = job.Json()["id"];
    // Chunk 0 of 2 again: its id is kept to ask the second server for the missing chunk.
    const Answer unfinished = rdgtest::Post(port, rdgtest::ChunkTarget("lost.bin", 4, "", 0, 2), rdgtest::Block("lost"));
    unfinishedId = unfinished.Json()["id"];
    ASSERT_EQ(server.Stop(SIGTERM), 0);
  }
  QueueServerProcess server(Folders(dir, port));
  ASSERT_TRUE(server.started()) << server.Stderr();
  EXPECT_EQ(rdgtest::Get(port, rdgtest::LinkPath(link)).body, "kept bytes");
  const json jobs = rdgtest::Get(port, "/jobs").Json()["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], jobId);
  EXPECT_EQ(jobs[0]["files"], json::array({link}));
  // The second chunk under the old id finds no upload, because a normal stop drops unfinished
  // ones; a client has to begin again.
  EXPECT_EQ(rdgtest::Post(port, rdgtest::ChunkTarget("lost.bin", 4, unfinishedId, 1, 2), rdgtest::Block("more")).status, 404);
  // A file finished before the restart can still be named by a new job, not just downloaded.
  EXPECT_EQ(rdgtest::Post(port, "/jobs", JobWith(link), "application/json").status, 200);
}

// After a crash, the next start removes what was half done: an unfinished upload, an upload
// folder that never got its file, a job that was being stored.
TEST(QueueServerLifecycle, StartAfterACrashRemovesHalfDoneWork) {
  rdgtest::ScratchDir dir;
  std::string unfinishedId;
  {
    QueueServerProcess server(Folders(dir, 0));
    ASSERT_TRUE(server.started());
    const Answer unfinished =
        rdgtest::Post(server.port(), rdgtest::ChunkTarget("lost.bin", 4, "", 0, 2), rdgtest::Block("lost"));
    unfinishedId = unfinished.Json()["id"];
    // SIGKILL cannot be caught, so the server gets no chance to clean up. The status follows the
    // shell's rule of 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(server.Stop(SIGKILL), 128 + SIGKILL);
  }
  // The leftover bears the id the client was given. This check makes sure that there is something
  // to remove, without which the empty listing below would prove nothing.
  ASSERT_EQ(rdgtest::List(dir.Join("Cache/.partial")), std::vector<std::string>{unfinishedId});
  const std::string emptyUpload(32, 'e');
  std::filesystem::create_directory(dir.Join("Cache/" + emptyUpload));
  std::filesystem::create_directory(dir.Join("Images/.incoming-0123456789abcdef"));
  // The temporary stream is closed at the end of the statement, so job.json is on disk before the
  // server starts.
  std::ofstream(dir.Join("Images/.incoming-0123456789abcdef/job.json")) << "{}";
  std::filesystem::create_directory(dir.Join("Images/renders"));  // not the server's: left alone

  QueueServerProcess server(Folders(dir, 0));
  ASSERT_TRUE(server.started());
  EXPECT_TRUE(rdgtest::List(dir.Join("Cache/.partial")).empty());
  // The finished-looking folder without a file is gone too, while .partial itself stays for new
  // uploads.
  EXPECT_EQ(rdgtest::List(dir.Join("Cache")), (std::vector<std::string>{".lock", ".partial"}));
  EXPECT_EQ(rdgtest::List(dir.Join("Images")), (std::vector<std::string>{".farm", ".lock", "renders"}));
  // The half-stored job had a job.json, yet it must not turn up as a job.
  EXPECT_EQ(rdgtest::Get(server.port(), "/jobs").Json()["jobs"], json::array());
}

}  // namespace
