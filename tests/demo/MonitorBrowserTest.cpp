// The queue monitor opens the server's monitor page with xdg-open in a graphical session, once,
// and keeps its line-per-change output in every case.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "DemoTestSupport.h"
#include "rdgtest/TestHttpServer.h"

namespace {

using nlohmann::json;

// Runs the monitor once per row against its own HTTP server, lets it poll several times, takes the
// server away and then compares the recorded xdg-open calls with the row. Polling repeatedly is
// what shows that the page is opened once and not at each look.
TEST(MonitorBrowser, OpensThePageOnceOnlyInAGraphicalSessionWithAServerThatHasOne) {
  const struct {
    const char* name;
    // Unset and empty are separate cases: nullopt stands for no variable, "" for one that is
    // present but empty, and neither counts as a graphical session.
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool noBrowser;
    bool serverHasPage;
    bool opens;
  } cases[] = {
      {"X display", ":0", std::nullopt, false, true, true},
      {"Wayland display", std::nullopt, "wayland-0", false, true, true},
      {"no graphical session", std::nullopt, std::nullopt, false, true, false},
      {"empty display", "", "", false, true, false},
      {"asked not to", ":0", std::nullopt, true, true, false},
      {"server without a page", ":0", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const demotest::StandIns standIns;
    // Held by pointer so that the server can be destroyed while the monitor is still running.
    auto server = std::make_unique<rdgtest::TestHttpServer>();
    // Atomic because the handler counts while the loop below reads.
    std::atomic<int> looks{0};
    const bool hasPage = c.serverHasPage;
    server->SetHandler([&looks, hasPage](const rdgtest::RecordedRequest& request) {
      if (request.method == "GET" && request.path == "/jobs") {
        ++looks;
        // The answer stays the same at each poll, so the monitor has one change to report however
        // often it looks.
        return rdgtest::ScriptedResponse{
            200, "application/json",
            json{{"jobs", {{{"id", "1"}, {"state", "queued"}, {"alias", "first"}, {"files", json::array()}}}}}.dump()};
      }
      if (request.method == "GET" && request.path == "/" && hasPage) {
        return rdgtest::ScriptedResponse{200, "text/html; charset=utf-8", "<!DOCTYPE html><title>queue</title>"};
      }
      return rdgtest::ScriptedResponse{404, "text/plain", "Not Found"};
    });
    const std::string port = std::to_string(server->port());
    const char* path = std::getenv("PATH");
    std::vector<rdgtest::EnvChange> env = {{"PATH", standIns.path() + ":" + (path ? path : "/usr/bin:/bin")},
                                           {"DISPLAY", c.display},
                                           {"WAYLAND_DISPLAY", c.wayland}};
    std::vector<std::string> args = {"-host", "127.0.0.1", "-port", port, "-interval", "20"};
    if (c.noBrowser) args.push_back("-no-browser");

    rdgtest::ChildResult result;
    // RunChild hands over its result when the child has ended, so it runs on a thread while this
    // one watches the polls.
    std::thread monitor([&] { result = rdgtest::RunChild(RDG_MONITOR_PROGRAM, args, env); });
    // Waits for five polls, at most about 5 seconds (500 times 10 ms), so a monitor that never
    // polls cannot hang this loop.
    for (int i = 0; i < 500 && looks < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Losing its server is what makes the monitor end, so this has to come before the join. It
    // also stops the handler before looks, which it holds by reference, goes out of scope.
    server.reset();
    monitor.join();

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // xdg-open runs on its own; give it the time to note its call.
    for (int i = 0; i < 500 && c.opens && standIns.BrowserCalls().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<std::string> lines = rdgtest::Lines(result.out);
    // At least five equal answers must have produced a single line.
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_NE(lines[0].find("job 1 (first): queued"), std::string::npos);
    const std::vector<std::string> expected =
        c.opens ? std::vector<std::string>{"http://127.0.0.1:" + port + "/"} : std::vector<std::string>{};
    // Comparing the whole list checks the address and the number of calls together: a second call
    // would add an entry.
    EXPECT_EQ(standIns.BrowserCalls(), expected) << result.err;
    EXPECT_EQ(result.err.find("opening the monitor page") != std::string::npos, c.opens) << result.err;
  }
}

}  // namespace
