// The queue monitor program against a scripted queue server on 127.0.0.1: the lines it prints
// for what the listings show, and when it exits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/Ports.h"
#include "rdgtest/TestHttpServer.h"

namespace {

using nlohmann::json;
using rdgtest::RunChild;

// The tests start the monitor as a program of its own and judge it by exit code, output and timing
// alone.
const std::string kMonitor = std::string(RDG_BIN_DIR) + "/VELQelMonitor.exe";

// An empty alias leaves the key out of the entry altogether. The monitor then prints "job 2:
// queued", where an entry with an alias gives "job 1 (first): queued".
json Entry(const std::string& id, const std::string& state, const std::string& alias = "") {
  json entry = {{"id", id}, {"state", state}, {"time", "2024-01-01T00:00:00Z"}, {"files", json::array()}};
  if (!alias.empty()) entry["alias"] = alias;
  return entry;
}

// The lines of standard output without their leading date and time.
std::vector<std::string> Changes(const std::string& out) {
  // A stamp such as "2024-01-01 00:00:00 " takes 19 characters and a blank, hence the 20. A line
  // of 20 characters or fewer is kept whole, so an unexpected short line still shows up in the
  // comparison.
  std::vector<std::string> lines;
  for (const auto& line : rdgtest::Lines(out)) lines.push_back(line.size() > 20 ? line.substr(20) : line);
  return lines;
}

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a build without the monitor reports
    // skipped tests, not failed ones.
    if (::access(kMonitor.c_str(), X_OK) != 0) GTEST_SKIP() << "the monitor is not built";
  }
};

// RunChild returns only when the monitor has ended, so it runs on a thread while this one counts
// the requests and then takes the server away.
TEST_F(Monitor, PrintsEachStateChangeAndExitsWhenTheServerStops) {
  // Each look gets the next answer; the last one repeats.
  const std::vector<rdgtest::ScriptedResponse> answers = {
      {200, "application/json", json{{"jobs", json::array()}}.dump()},
      {200, "application/json", json{{"jobs", {Entry("1", "queued", "first")}}}.dump()},
      {200, "application/json", json{{"jobs", {Entry("1", "queued", "first"), Entry("2", "queued")}}}.dump()},
      {500, "text/plain", "busy"},  // an answer that is no listing changes nothing
      {200, "application/json", json{{"jobs", {Entry("1", "rendering", "first"), Entry("2", "queued")}}}.dump()},
      {200, "application/json", "not json"},
      {200, "application/json", json{{"jobs", {Entry("2", "queued"), Entry("3", "done", "bad\x1b[2Jalias")}}}.dump()},
  };
  // Held by pointer so that the server can be destroyed halfway through the test, while the
  // monitor still polls it.
  auto server = std::make_unique<rdgtest::TestHttpServer>();
  // Counted up by the handler while the test thread reads it, hence atomic.
  std::atomic<size_t> looks{0};
  server->SetHandler([&answers, &looks](const rdgtest::RecordedRequest& request) {
    if (request.method != "GET" || request.path != "/jobs") return rdgtest::ScriptedResponse{404, "text/plain", "no"};
    // The old value of the counter picks the answer: with seven answers, looks 0 to 6 get their
    // own and look 7 and later get answers[6].
    const size_t look = looks++;
    return answers[look < answers.size() ? look : answers.size() - 1];
  });
  const std::string port = std::to_string(server->port());

  rdgtest::ChildResult result;
  std::thread monitor([&] { result = RunChild(kMonitor, {"-host", "127.0.0.1", "-port", port, "-interval", "20"}); });
  // Two looks more than there are answers, nine here, make sure the last listing was taken in and
  // then seen again without a change. The loop gives up after 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && looks < answers.size() + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto stopped = std::chrono::steady_clock::now();
  server.reset();
  // The thread writes result, so nothing may read it before this join.
  monitor.join();
  const double exitAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();

  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The HTTP 500 and the body that is no JSON add no line and remove no job. In the last listing
  // job 3 is new and job 1 is missing, and the new job is printed before the removal. The escape
  // byte in the alias comes out as a question mark, so no control sequence reaches a terminal.
  EXPECT_EQ(Changes(result.out), (std::vector<std::string>{
                                     "job 1 (first): queued",
                                     "job 2: queued",
                                     "job 1 (first): queued -> rendering",
                                     "job 3 (bad?[2Jalias): done",
                                     "job 1 (first): removed",
                                 }))
      << result.out;
  EXPECT_NE(result.err.find("HTTP 500"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("stopped answering"), std::string::npos) << result.err;
  EXPECT_LT(exitAfter, 5.0);
}

// With "-wait 1" the monitor tries for about a second before it exits with 1, which the test tells
// apart from the 0 of a server that answered and then stopped.
TEST_F(Monitor, GivesUpWhenNoServerEverAnswers) {
  const int port = rdgtest::UnusedPort();
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      RunChild(kMonitor, {"-host", "127.0.0.1", "-port", std::to_string(port), "-wait", "1", "-interval", "50"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("no queue server answers"), std::string::npos) << result.err;
  // The lower bound sits a little under the one second asked for; the upper one leaves room for a
  // slow machine.
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 5.0);
}

// Started without arguments, the monitor watches the queue VELQelMonitorQueue names; -host and
// -port still win. Its requests say who asks, so that the server can log them apart.
TEST_F(Monitor, WatchesTheQueueItsEnvironmentNamesAndSaysWhoAsks) {
  // In the cases below this port is the wrong one: a monitor that took it from the environment
  // despite -port would never reach the server.
  const std::string unused = std::to_string(rdgtest::UnusedPort());
  // The queue named in the environment, and options of the server's own port.
  const struct Case {
    std::string queue;  // "PORT" stands for the server's port
    // The second case replaces both host and port of the environment; the third gives only -port,
    // so the host must still come from the environment.
    std::vector<std::string> args;
  } cases[] = {
      {"127.0.0.1:PORT", {}},
      {"[::1]:" + unused, {"-host", "127.0.0.1", "-port", "PORT"}},
      {"127.0.0.1:" + unused, {"-port", "PORT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    auto server = std::make_unique<rdgtest::TestHttpServer>();
    std::atomic<int> looks{0};
    // Guards agent, which each request overwrites. The test reads it without the lock only after
    // the server is gone and the monitor has ended.
    std::mutex mutex;
    std::string agent;
    server->SetHandler([&](const rdgtest::RecordedRequest& request) {
      if (request.path != "/jobs") return rdgtest::ScriptedResponse{404, "text/plain", "no"};
      std::lock_guard<std::mutex> lock(mutex);
      agent = request.Header("User-Agent");
      ++looks;
      return rdgtest::ScriptedResponse{200, "application/json", json{{"jobs", {Entry("7", "queued")}}}.dump()};
    });
    const std::string port = std::to_string(server->port());
    std::string queue = c.queue;
    if (queue.find("PORT") != std::string::npos) queue.replace(queue.find("PORT"), 4, port);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(arg == "PORT" ? port : arg);
    args.insert(args.end(), {"-interval", "20", "-wait", "2", "-no-browser"});
    rdgtest::ChildResult result;
    std::thread monitor([&] { result = RunChild(kMonitor, args, {{"VELQelMonitorQueue", queue}}); });
    // Three looks at the same listing must still give a single line, because only changes are
    // printed.
    for (int i = 0; i < 300 && looks < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.reset();
    monitor.join();
    EXPECT_GE(looks, 3);
    EXPECT_EQ(Changes(result.out), std::vector<std::string>{"job 7: queued"}) << result.err;
    EXPECT_NE(result.err.find("watching the queue server at http://127.0.0.1:" + port), std::string::npos) << result.err;
    EXPECT_EQ(agent, "VELQelMonitor");
  }
  // In turn: no port, port zero, a port that is no number, an IPv6 address without brackets, an
  // unclosed bracket, empty brackets, no host, and a blank in the host. Each one ends the monitor
  // with 2, and the message quotes the variable with its value.
  for (const char* bad : {"host:", "host:0", "host:x", "::1:80", "[::1", "[]:80", ":80", "a b:80"}) {
    SCOPED_TRACE(bad);
    const auto result = RunChild(kMonitor, {"-wait", "0"}, {{"VELQelMonitorQueue", std::string(bad)}});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(std::string("VELQelMonitorQueue=") + bad), std::string::npos) << result.err;
  }
}

TEST_F(Monitor, ExplainsItselfAndRefusesBadOptions) {
  // Help that was asked for goes to standard output with exit code 0; the usage after a bad option
  // goes to standard error with exit code 2.
  const auto help = RunChild(kMonitor, {"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: VELQelMonitor.exe"), std::string::npos);
  EXPECT_NE(help.out.find("GET /jobs"), std::string::npos);
  // Ports 0 and 70000 lie outside 1 to 65535, and "-port" alone lacks its value. An interval of 5
  // is refused while the tests above run with 20, so the smallest one allowed lies between them.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"-port", "0"}, {"-port", "70000"}, {"-port"}, {"-interval", "5"}, {"-wait", "x"}, {"-host", ""}, {"-x"}}) {
    SCOPED_TRACE(bad[0]);
    const auto result = RunChild(kMonitor, bad);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("Usage:"), std::string::npos);
  }
}

}  // namespace
