// Who may ask the queue server: web pages of other origins and names rebound to this machine
// must not reach what it holds, while the client library and the server's own monitor page go
// on as before. Raw requests show each rule; headless Chromium shows the attacks as a browser
// makes them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/CodeUnits.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/RawHttpServer.h"
#include "rdgtest/ScratchDir.h"

using nlohmann::json;
using rdgtest::QueueServerProcess;

namespace {

class OriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<QueueServerProcess>(
        std::vector<std::string>{"-v", "-port", "0", "-cache", dir_.Join("cache"), "-out", dir_.Join("out")});
    ASSERT_TRUE(server_->started()) << server_->Stderr();
  }
  void TearDown() override {
    if (server_ && server_->started()) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Stderr();
    }
  }
  int port() const { return server_->port(); }
  std::string Port() const { return std::to_string(port()); }
  // The folders of finished uploads and the files of unfinished ones.
  std::vector<std::string> StoredUploads() const {
    std::vector<std::string> stored;
    for (const std::string& name : rdgtest::List(dir_.Join("cache"))) {
      if (name == ".partial") {
        for (const std::string& part : rdgtest::List(dir_.Join("cache/.partial"))) stored.push_back(".partial/" + part);
      } else if (name != ".lock" && name != ".content") {  // .content: what the uploads link to
        stored.push_back(name);
      }
    }
    return stored;
  }

  rdgtest::ScratchDir dir_;
  std::unique_ptr<QueueServerProcess> server_;
};

// The status line and the named header of a raw answer.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};
RawAnswer Parse(const std::string& raw) {
  RawAnswer answer;
  const size_t end = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, end);
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  if (raw.size() > 12) answer.status = std::atoi(raw.c_str() + 9);
  return answer;
}

TEST_F(OriginTest, AnswersOnlyUnderItsOwnNamesAndToItsOwnPages) {
  const std::string data = "0123456789";
  const std::string upload = "POST /upload2?filename=a.bin&length=10 HTTP/1.1\r\n";
  const std::string body = "Content-Length: " + std::to_string(rdgtest::Block(data).size()) + "\r\n\r\n" +
                           rdgtest::Block(data);
  const std::string list = "GET /jobs HTTP/1.1\r\n";
  const std::string own = "Host: 127.0.0.1:" + Port() + "\r\n";
  const std::string other = std::to_string(port() == 65535 ? 65534 : port() + 1);
  struct Case {
    std::string what;
    std::string request;  // without Connection and the blank line when no body
    int status;
  };
  const std::vector<Case> cases = {
      // The client library's names, and requests without a Host (HTTP/1.0).
      {"127.0.0.1 and the port", upload + own + body, 200},
      {"localhost", upload + "Host: localhost:" + Port() + "\r\n" + body, 200},
      {"a name in capitals", list + "Host: LocalHost:" + Port() + "\r\n\r\n", 200},
      {"[::1]", list + "Host: [::1]:" + Port() + "\r\n\r\n", 200},
      {"a relay's port", list + "Host: 127.0.0.1:" + other + "\r\n\r\n", 200},
      {"no Host", "GET /jobs HTTP/1.0\r\n\r\n", 200},
      // Names rebound to this machine.
      {"another name", list + "Host: rebound.test:" + Port() + "\r\n\r\n", 403},
      {"a name that starts like localhost", list + "Host: localhost.rebound.test:" + Port() + "\r\n\r\n", 403},
      {"a name that starts like the address", list + "Host: 127.0.0.1.rebound.test:" + Port() + "\r\n\r\n", 403},
      {"another loopback address", list + "Host: 127.0.0.2:" + Port() + "\r\n\r\n", 403},
      {"an empty Host, as none", list + "Host: \r\n\r\n", 200},
      {"two Hosts", list + own + "Host: rebound.test:" + Port() + "\r\n\r\n", 403},
      {"a rebound name's upload", upload + "Host: rebound.test:" + Port() + "\r\n" + body, 403},
      // Pages: the server's own, and others.
      {"its own page", upload + own + "Origin: http://127.0.0.1:" + Port() + "\r\n" + body, 200},
      {"its own page under localhost", upload + "Host: localhost:" + Port() + "\r\nOrigin: http://localhost:" + Port() + "\r\n" + body, 200},
      {"its own page through a relay", list + "Host: localhost:" + other + "\r\nOrigin: http://localhost:" + other + "\r\n\r\n", 200},
      {"its own page, same origin", upload + own + "Sec-Fetch-Site: same-origin\r\n" + body, 200},
      {"a page on another port", upload + own + "Origin: http://127.0.0.1:" + other + "\r\n" + body, 403},
      {"a page on another port reading", list + own + "Origin: http://127.0.0.1:" + other + "\r\n\r\n", 403},
      {"a page elsewhere", upload + own + "Origin: http://attacker.test\r\n" + body, 403},
      {"a page of no origin", upload + own + "Origin: null\r\n" + body, 403},
      {"its address over https", upload + own + "Origin: https://127.0.0.1:" + Port() + "\r\n" + body, 403},
      {"an origin with a path", upload + own + "Origin: http://127.0.0.1:" + Port() + "/x\r\n" + body, 403},
      {"a cross-site request without Origin", upload + own + "Sec-Fetch-Site: cross-site\r\n" + body, 403},
      {"a cross-site read", list + own + "Sec-Fetch-Site: cross-site\r\n\r\n", 200},
  };
  size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "Connection: close" goes first among the headers, so that every case ends its exchange.
    const size_t line = c.request.find("\r\n") + 2;
    const std::string request = c.request.substr(0, line) + "Connection: close\r\n" + c.request.substr(line);
    const RawAnswer answer = Parse(rdgtest::RawExchange(port(), request));
    EXPECT_EQ(answer.status, c.status) << answer.head << "\n" << answer.body;
    if (c.status == 403) {
      EXPECT_NE(answer.head.find("Content-Type: text/plain"), std::string::npos) << answer.head;
      ASSERT_FALSE(answer.body.empty());
      EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << answer.body;
    }
    if (answer.status == 200 && c.request.rfind("POST", 0) == 0) ++accepted;
  }
  EXPECT_EQ(StoredUploads().size(), accepted);
}

std::string Chromium() {
  if (::access("/usr/bin/chromium", X_OK) == 0) return "/usr/bin/chromium";
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(path, folder, ':');) {
    if (!folder.empty() && ::access((folder + "/chromium").c_str(), X_OK) == 0) return folder + "/chromium";
  }
  return "";
}

// The DOM of `url` after its scripts ran, as headless Chromium with a fresh profile shows it.
std::string DumpDom(const std::string& chromium, const std::string& profile, const std::string& url,
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-k", "5", "60", chromium, "--headless", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--virtual-time-budget=5000",
                                   "--user-data-dir=" + profile};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--dump-dom", url});
  const rdgtest::ChildResult result = rdgtest::RunChild("/usr/bin/timeout", args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

// A page of another origin (another port of 127.0.0.1) posts a file to the server the way any
// web page can, "no-cors", and tries to read the job listing; then it writes its title.
TEST_F(OriginTest, APageOfAnotherOriginStoresAndReadsNothingInChromium) {
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (./run test installs it)";
  const json job = {{"alias", rdgtest::UnitsOf(u"secret job")}, {"tasks", {{{"type", "render"}, {"tokens", "s3cret"}}}}};
  const rdgtest::Answer posted = rdgtest::Post(port(), "/jobs", job.dump(), "application/json");
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string jobId = posted.Json()["id"];

  const std::string data(4096, 'A');
  std::string bytes;
  for (const char c : rdgtest::Block(data)) bytes += std::to_string(static_cast<unsigned char>(c)) + ",";
  const std::string queue = "http://127.0.0.1:" + Port();
  const std::string page =
      "<!DOCTYPE html><html><head><title>waiting</title></head><body><script>\n"
      "(async () => {\n"
      "  const results = [];\n"
      "  try {\n"
      "    await fetch('" + queue + "/upload2?filename=planted.bin&length=" + std::to_string(data.size()) + "',\n"
      "                {method: 'POST', mode: 'no-cors', body: new Uint8Array([" + bytes + "])});\n"
      "    results.push('upload sent');\n"
      "  } catch (e) { results.push('upload failed'); }\n"
      "  try {\n"
      "    const answer = await fetch('" + queue + "/jobs');\n"
      "    results.push('listing read: ' + await answer.text());\n"
      "  } catch (e) { results.push('listing unread'); }\n"
      "  document.title = 'done: ' + results.join('; ');\n"
      "})();\n"
      "</script></body></html>\n";
  rdgtest::RawHttpServer attacker([&](rdgtest::RawConnection& connection) {
    rdgtest::RawMessage request;
    while (connection.ReadMessage(request)) {
      const bool wanted = request.Target() == "/";
      if (!connection.Write(rdgtest::RawResponse(wanted ? 200 : 404, "text/html", wanted ? page : ""))) return;
    }
  });

  const std::string dom =
      DumpDom(chromium, dir_.Join("profile-page"), "http://127.0.0.1:" + std::to_string(attacker.port()) + "/");
  // The page ran to its end and its upload reached the server, which refused it.
  EXPECT_NE(dom.find("<title>done: upload sent; listing unread</title>"), std::string::npos) << dom;
  EXPECT_NE(server_->Stdout().find("POST /upload2?filename=planted.bin&length=4096 403"), std::string::npos)
      << server_->Stdout();
  EXPECT_EQ(StoredUploads(), std::vector<std::string>{});
  EXPECT_EQ(dom.find(jobId), std::string::npos);

  // A name that its owner rebinds to 127.0.0.1 (here by the browser's resolver) reaches the
  // server, which does not answer under it.
  const std::string rebound =
      DumpDom(chromium, dir_.Join("profile-rebound"), "http://rebound.test:" + Port() + "/jobs",
              {"--host-resolver-rules=MAP rebound.test 127.0.0.1"});
  EXPECT_NE(rebound.find("the Host rebound.test:" + Port() + " is not a name of this server"), std::string::npos)
      << rebound;
  EXPECT_EQ(rebound.find(jobId), std::string::npos) << rebound;
  EXPECT_NE(server_->Stdout().find("GET /jobs 403"), std::string::npos) << server_->Stdout();

  // The server's own listing is served as before.
  EXPECT_EQ(rdgtest::Get(port(), "/jobs").Json()["jobs"].size(), 1u);
}

}  // namespace
