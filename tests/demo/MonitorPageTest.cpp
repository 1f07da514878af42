// The queue server's monitor page: its files, the data it shows, and the page itself in headless
// Chromium after a run of the demo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <jpeglib.h>
#include <xxhash.h>

#include <httplib.h>

#include <ctime>
#include <fstream>
#include <thread>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "DemoTestSupport.h"
#include "rdgtest/CodeUnits.h"
#include "rdgtest/QueueServer.h"
#include "velqel/WireText.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each byte becomes one UTF-16 unit. That is right for ASCII only: a UTF-8 character of several
// bytes would become several wrong units.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A real JPEG of `width` x `height` pixels: a gradient tinted by `tint`.
std::string Jpeg(int width, int height, unsigned char tint) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error handler has to be in place before jpeg_create_compress, which may already report an
  // error through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  // A null buffer with length 0 makes jpeg_mem_dest allocate the memory itself and enlarge it as
  // needed. The caller then owns it, hence the free at the end.
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&info, &buffer, &length);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so in_color_space must be set before this call.
  // Settings of one's own would have to come after it.
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  // jpeg_write_scanlines advances next_scanline, which both ends this loop and gives the row
  // number for the green gradient.
  while (info.next_scanline < info.image_height) {
    for (int x = 0; x < width; ++x) {
      // Red rises from left to right and green from top to bottom. At a width of 320 the last
      // column gets 319 * 255 / 320 = 254, so the values stay within a byte.
      row[x * 3] = static_cast<unsigned char>(x * 255 / width);
      row[x * 3 + 1] = static_cast<unsigned char>(info.next_scanline * 255 / info.image_height);
      row[x * 3 + 2] = tint;
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  // Only after this call are `buffer` and `length` final, so the bytes are copied afterwards, and
  // before the buffer is freed.
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<char*>(buffer), length);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return bytes;
}

// Each test gets a queue server process of its own, with its cache and output folders in a scratch
// folder, so no jobs carry over between tests. The server is started with port 0, and the tests
// ask port() for the one in use. Members are destroyed in reverse order, so scratch_ has to stay
// declared before server_: the folder object then outlives the process object that uses it.
class MonitorPage : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<rdgtest::QueueServerProcess>(
        std::vector<std::string>{"-port", "0", "-cache", scratch_.Join("cache"), "-out", scratch_.Join("out")});
    ASSERT_TRUE(server_->started()) << server_->Stderr();
  }
  void TearDown() override {
    // TearDown runs even after a failed SetUp, so the pointer may be empty. Stopping is part of
    // each test: SIGTERM must end the server with status 0.
    if (server_) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0);
    }
  }
  int port() const { return server_->port(); }

  // Uploads `data` as `name` and gives its link.
  std::string Upload(const std::string& name, const std::string& data) {
    const rdgtest::Upload upload = rdgtest::UploadLikeClient(port(), name, data, 1 << 20);
    EXPECT_FALSE(upload.link.empty()) << name;
    return upload.link;
  }
  std::string PostJob(const json& document) {
    const rdgtest::Answer answer = rdgtest::Post(port(), "/jobs", document.dump(), "application/json");
    EXPECT_EQ(answer.status, 200) << answer.body;
    // An answer without an "id" gives an empty string here, so the failure shows up in the checks
    // of the caller.
    return answer.Json().value("id", "");
  }
  json MonitorData() {
    const rdgtest::Answer answer = rdgtest::Get(port(), "/monitor/jobs");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    return answer.Json();
  }

  rdgtest::ScratchDir scratch_;
  std::unique_ptr<rdgtest::QueueServerProcess> server_;
};

// Fetches the page, its style sheet and its script, and checks type, headers and one telling piece
// of text for each. Then it reads the monitor data of a server that has no jobs yet.
TEST_F(MonitorPage, IsServedByTheServerItselfUnderAStrictPolicy) {
  httplib::Client client("127.0.0.1", port());
  const struct {
    const char* path;
    const char* type;
    const char* holds;
  } files[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/monitor.js\" defer></script>"},
      {"/monitor.css", "text/css; charset=utf-8", ".job"},
      {"/monitor.js", "text/javascript; charset=utf-8", "/monitor/jobs"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    const auto answer = client.Get(file.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), file.type);
    EXPECT_NE(answer->body.find(file.holds), std::string::npos);
    // Nothing from elsewhere: scripts, styles, images and requests of the page's own origin only.
    const std::string policy = answer->get_header_value("Content-Security-Policy");
    // The policy is searched for single directives instead of being compared as a whole, so
    // further directives can be added without breaking this test.
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // The policy makes the browser refuse foreign content; this looks at the text itself, where an
  // absolute link would be found even if the browser never followed it. A link in a comment or a
  // namespace URI counts too.
  for (const char* page : {"/", "/monitor.css", "/monitor.js"}) {
    const std::string body = client.Get(page)->body;
    EXPECT_EQ(body.find("http://"), std::string::npos) << page;
    EXPECT_EQ(body.find("https://"), std::string::npos) << page;
  }

  // With no jobs the list is an empty array, not null or absent, and the server's own details are
  // still there.
  const json empty = MonitorData();
  EXPECT_EQ(empty.at("jobs"), json::array());
  EXPECT_EQ(empty.at("total"), 0);
  EXPECT_EQ(empty.at("server").at("pid"), server_->pid());
  // The at() above has proved that "server" exists. On a const json, operator[] with a missing key
  // is undefined behaviour, while at() throws and fails the test cleanly.
  EXPECT_EQ(empty["server"].at("port"), port());
  EXPECT_EQ(empty["server"].at("out"), scratch_.Join("out"));
  EXPECT_EQ(empty["server"].at("cache"), scratch_.Join("cache"));
  // The existing listing is as it was.
  EXPECT_EQ(rdgtest::Get(port(), "/jobs").Json(), json({{"jobs", json::array()}}));
}

// Posts one job per case. The jobs have the same three tasks and differ in their names and in the
// overloads document of the recording. The server keeps the earlier jobs, so the list grows by one
// in each round, and a bad document must affect only the recording's frames and problem text, not
// the rest of the job.
TEST_F(MonitorPage, DescribesEachJobFromItsDocumentAndItsRecordingsFiles) {
  // Text in this document is written as lists of code units, the way a client sends it. An empty
  // list stands for empty text.
  const json frame = {{"layers", {{"beauty", rdgtest::UnitsOf(u"result")}, {"alpha", json::array()}}},
                      {"output", {{"format", 11}, {"name", rdgtest::UnitsOf(u"$job\\$layer")}, {"profile", json::array()},
                                  {"exif", {{"FNumber", 8}}}}},
                      {"resolution", {640, 360}},
                      {"stereo", 0},
                      {"termination", {{"iterations", 100}, {"time", 0}, {"quality", 0.0}}},
                      {"view", 0}};
  // The same frame as the monitor data must give it: code units turned into text, empty lists into
  // "", and the "exif" block left out. Numbers keep their values.
  const json shownFrame = {{"layers", {{"alpha", ""}, {"beauty", "result"}}},
                           {"output", {{"format", 11}, {"name", "$job\\$layer"}, {"profile", ""}}},
                           {"resolution", {640, 360}},
                           {"stereo", 0},
                           {"termination", {{"iterations", 100}, {"time", 0}, {"quality", 0.0}}},
                           {"view", 0}};
  // 250 frames are more than the server lists. It must give 200 of them and still report 250 as
  // the total.
  json many = json::array();
  for (int i = 0; i < 250; ++i) many.push_back(frame);
  // `frames` counts the entries listed and `total` those in the document. A document of null is a
  // valid recording with nothing captured and brings no problem text, whereas cut-off JSON and an
  // object without "frames" both give zero frames and a message.
  const struct {
    const char* name;
    std::string overloads;
    size_t frames;
    size_t total;
    std::string problem;  // empty: none
  } cases[] = {
      {"two frames", json({{"frames", {frame, frame}}}).dump(), 2, 2, ""},
      {"more frames than shown", json({{"frames", many}}).dump(), 200, 250, ""},
      {"nothing captured", "null", 0, 0, ""},
      {"not JSON", "{\"frames\": [", 0, 0, "the overloads document cannot be read"},
      {"no frames", "{\"other\": 1}", 0, 0, "the overloads document holds no frames"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string captures = Upload("r.lmnx", "batch file of " + std::string(c.name));
    const std::string overloads = Upload("r.json", c.overloads);
    // These bytes need not be a decodable image, as this test only compares the stored file with
    // what the server hands out.
    const std::string thumbnail = Upload("r.jpg", "\xFF\xD8 thumbnail");
    auto file = [](const std::string& link, const char* type) {
      return json{{"file", rdgtest::UnitsOf(Wide(link))}, {"type", type}};
    };
    const json document = {
        {"alias", rdgtest::UnitsOf(Wide(std::string("job ") + c.name))},
        {"organization", "lab"},
        {"user", "ann"},
        {"tasks",
         {{{"type", "render"}, {"backend", 1}, {"host", ""}, {"port", 9000}, {"tokens", "s3cret"},
           {"recording",
            {{"captures", file(captures, "application/octet-stream")},
             {"overloads", file(overloads, "application/json")},
             {"thumbnail", file(thumbnail, "application/octet-stream")}}}},
          {{"type", "video"}, {"directory", rdgtest::UnitsOf(u"$job")}, {"selector", rdgtest::UnitsOf(u".*")},
           {"video", rdgtest::UnitsOf(u"$job\\production")}, {"fps", 24}, {"h264", false}},
          {{"type", "logo"}, {"directory", rdgtest::UnitsOf(u"$job")}, {"selector", rdgtest::UnitsOf(u".*")},
           {"logo", "Orwen"}, {"position", 0}}}}};
    const std::string id = PostJob(document);
    ids.push_back(id);

    // The raw answer is searched before it is parsed, so the token would be found under whatever
    // key it turned up. Further down the field itself must be present and read "***".
    const rdgtest::Answer raw = rdgtest::Get(port(), "/monitor/jobs");
    EXPECT_EQ(raw.body.find("s3cret"), std::string::npos) << "the tokens are shown";
    const json data = raw.Json();
    // An assertion that ends the test, because the first entry is read next. In the third round,
    // for example, three jobs must be listed.
    ASSERT_EQ(data.at("jobs").size(), ids.size());
    const json& job = data["jobs"][0];  // the newest first
    EXPECT_EQ(job.at("id"), id);
    EXPECT_EQ(job.at("alias"), std::string("job ") + c.name);
    EXPECT_EQ(job.at("user"), "ann");
    EXPECT_EQ(job.at("organization"), "lab");
    EXPECT_EQ(job.at("state"), "queued");
    EXPECT_EQ(job.at("folder"), scratch_.Join("out") + "/" + id);
    const json& tasks = job.at("tasks");
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].at("tokens"), "***");
    EXPECT_EQ(tasks[0].at("backend"), 1);
    EXPECT_EQ(tasks[1].at("directory"), "$job");
    EXPECT_EQ(tasks[1].at("video"), "$job\\production");
    EXPECT_EQ(tasks[2].at("logo"), "Orwen");
    const json& recording = tasks[0].at("recording");
    EXPECT_EQ(recording.at("frames").size(), c.frames);
    EXPECT_EQ(recording.at("framesTotal"), c.total);
    // A recording without frames has no first entry to compare.
    if (c.frames > 0) {
      EXPECT_EQ(recording["frames"][0], shownFrame);
    }
    if (c.problem.empty()) {
      EXPECT_FALSE(recording.contains("problem")) << recording.dump();
    } else {
      EXPECT_EQ(recording.value("problem", ""), c.problem);
    }

    // Files in document order, with their sizes, links on this server and where they are kept.
    const json& files = job.at("files");
    ASSERT_EQ(files.size(), 3u);
    const char* roles[] = {"captures", "overloads", "thumbnail"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(files[i].at("role"), roles[i]);
      // The server runs on this machine, so the path it reports can be opened directly. Size and
      // content on disk are then held against the size in the data and the body served under the
      // link.
      const std::string stored = files[i].at("stored");
      EXPECT_EQ(files[i].at("size"), fs::file_size(stored));
      const rdgtest::Answer served = rdgtest::Get(port(), files[i].at("link").get<std::string>());
      EXPECT_EQ(served.status, 200);
      EXPECT_TRUE(served.body == rdgtest::ReadFile(stored));
    }
    // The job's own thumbnail is the link of the third file, the one with the role "thumbnail".
    EXPECT_EQ(job.at("thumbnail"), files[2].at("link"));
  }
  const json data = MonitorData();
  EXPECT_EQ(data.at("total"), ids.size());
  std::vector<std::string> order;
  for (const json& job : data["jobs"]) order.push_back(job.at("id"));
  // Reading `ids` backwards gives the expected order: the last job posted comes first.
  EXPECT_EQ(order, std::vector<std::string>(ids.rbegin(), ids.rend()));
}

// This job has no "tasks" key at all. It must be listed all the same, with empty arrays for tasks
// and files and a null thumbnail, so that the page's script can loop over them without special
// cases.
TEST_F(MonitorPage, ShowsAJobWithoutTasksOrFiles) {
  const std::string id = PostJob({{"alias", json::array()}, {"organization", ""}, {"user", ""}});
  // at() refers into the temporary that MonitorData returns, so the job is copied here. A
  // reference would dangle after this line.
  const json job = MonitorData().at("jobs").at(0);
  EXPECT_EQ(job.at("id"), id);
  EXPECT_EQ(job.at("tasks"), json::array());
  EXPECT_EQ(job.at("files"), json::array());
  EXPECT_TRUE(job.at("thumbnail").is_null());
}

// The page as a browser shows it, after a run of the demo: the job is listed and its thumbnail
// has loaded. The browser is Debian's chromium, found on PATH.
TEST_F(MonitorPage, ShowsTheDemosJobWithItsThumbnailInChromium) {
  const std::string chromium = demotest::FindOnPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (./run test installs it)";

  const demotest::StandIns standIns;
  const rdgtest::ChildResult run = demotest::RunDemo({"--queue", "127.0.0.1:" + std::to_string(port())},
                                                     demotest::DemoEnvironment(scratch_.Join("work"), standIns));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // Not const, because operator[] adds a missing label with an empty list. A demo that printed no
  // job id thus fails the size check below instead of throwing.
  demotest::Summary summary = demotest::ParseSummary(run.out);
  ASSERT_EQ(summary["Job id:"].size(), 1u);
  const std::string id = summary["Job id:"][0];
  // A job whose alias looks like markup: the page shows it as text.
  PostJob({{"alias", rdgtest::UnitsOf(u"<b id=\"injected\">bold</b>")}, {"organization", ""}, {"user", ""}});

  // With a virtual time budget Chromium runs the page's timers on a simulated clock and takes its
  // result when the budget of 10000 ms is used up. This gives the script its chance to fetch the
  // jobs and the images before the page is written out.
  std::vector<std::string> options = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--virtual-time-budget=10000", "--hide-scrollbars"};
  // Chromium refuses to start as root while its sandbox is on, and tests in a container often run
  // as root.
  if (::geteuid() == 0) options.push_back("--no-sandbox");
  const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/";

  std::vector<std::string> dump = options;
  // The two browser runs of this test use separate profiles, so neither meets a lock or cached
  // files of the other.
  dump.push_back("--user-data-dir=" + scratch_.Join("profile-dom"));
  dump.insert(dump.end(), {"--dump-dom", url});
  const std::string domFile = scratch_.Join("dom.html");
  // --dump-dom prints the document as it stands after the scripts have run, so standard output
  // becomes the HTML file and standard error explains a failure.
  ASSERT_EQ(demotest::RunToFiles(chromium, dump, domFile, scratch_.Join("dom.err"), 120), 0)
      << rdgtest::ReadFile(scratch_.Join("dom.err"));
  const std::string dom = rdgtest::ReadFile(domFile);

  // The text from the job's id to the end of its article is cut out, so that the checks below
  // cannot be met by the card of the other job posted above.
  const size_t card = dom.find("data-job-id=\"" + id + "\"");
  ASSERT_NE(card, std::string::npos) << dom;
  const std::string article = dom.substr(card, dom.find("</article>", card) - card);
  EXPECT_NE(article.find(summary["Alias:"].at(0)), std::string::npos);
  EXPECT_NE(article.find("Frames of the recording (4)"), std::string::npos);
  for (const std::string& stored : summary["Files stored:"]) {
    // A stored file is printed as a path followed by details in brackets. "/c/ab.jpg (12 KB)" is
    // cut at " (" and reduced to "ab.jpg", the part the card must show.
    const std::string name = fs::path(stored.substr(0, stored.find(" ("))).filename().string();
    EXPECT_NE(article.find(name), std::string::npos) << name;
  }
  const size_t image = article.find("<img ");
  ASSERT_NE(image, std::string::npos) << article;
  // A dumped document has no pixels, so the width the page notes in this attribute has to prove
  // that the image was loaded. Without the attribute NumberAfter gives -1 and the check fails.
  const std::string tag = article.substr(image, article.find('>', image) - image);
  EXPECT_EQ(demotest::NumberAfter(tag, "data-natural-width=\""), 640) << "the thumbnail did not load: " << tag;
  // In dumped text only the angle brackets are escaped and the quotes stay as they are. The second
  // check makes sure that no real element was created from the alias.
  EXPECT_NE(dom.find("&lt;b id=\"injected\"&gt;bold&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(dom.find("<b id=\"injected\">"), std::string::npos);

  std::vector<std::string> shot = options;
  const std::string screenshot = std::string(RDG_TEST_OUTPUT_DIR) + "/monitor-page.png";
  std::error_code ec;
  // A picture left by an earlier run would otherwise pass the checks below even if this run wrote
  // none. That there is nothing to remove is no error.
  fs::remove(screenshot, ec);
  shot.push_back("--user-data-dir=" + scratch_.Join("profile-shot"));
  shot.insert(shot.end(), {"--window-size=1280,1000", "--screenshot=" + screenshot, url});
  ASSERT_EQ(demotest::RunToFiles(chromium, shot, scratch_.Join("shot.out"), scratch_.Join("shot.err"), 120), 0)
      << rdgtest::ReadFile(scratch_.Join("shot.err"));
  const std::string png = rdgtest::ReadFile(screenshot);
  // The eight bytes that open every PNG file.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_GT(png.size(), 10000u);
}

// Every time the page shows is in the viewer's local time zone, whatever the server's: Chromium
// runs in Kathmandu (UTC+05:45, no daylight saving time), far from the server's UTC.
TEST_F(MonitorPage, ShowsTimesInTheViewersLocalTimeInChromium) {
  const std::string chromium = demotest::FindOnPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (./run test installs it)";
  if (::access("/usr/share/zoneinfo/Asia/Kathmandu", R_OK) != 0) GTEST_SKIP() << "no time zone data";
  const std::string id = PostJob({{"alias", json::array()}, {"organization", ""}, {"user", "ann"}});
  // The server was started for this test, so its one job is the first entry. strptime reads up to
  // the seconds and leaves whatever follows unread.
  const std::string utc = MonitorData().at("jobs").at(0).at("time");

  // The expected text: the UTC time moved by 5 h 45 min.
  std::tm parts{};
  ASSERT_NE(::strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << utc;
  // timegm takes the parts as UTC, whereas mktime would apply the zone of the test process. The
  // offset is 345 minutes or 20700 seconds: 20:30:00 becomes 02:15:00 of the next day, so the date
  // may change as well.
  const std::time_t local = ::timegm(&parts) + (5 * 60 + 45) * 60;
  std::tm shown{};
  ::gmtime_r(&local, &shown);
  char expected[64];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S (UTC+05:45)", &shown);

  std::vector<std::string> args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--virtual-time-budget=5000",
                                   "--user-data-dir=" + scratch_.Join("profile-tz")};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), {"--dump-dom", "http://127.0.0.1:" + std::to_string(port()) + "/"});
  const char* oldZone = std::getenv("TZ");
  // Copied, because setenv may invalidate the text that getenv points to. Afterwards `oldZone`
  // only tells whether TZ was set at all.
  const std::string savedZone = oldZone ? oldZone : "";
  ::setenv("TZ", "Asia/Kathmandu", 1);
  // RunToFiles hands on the environment of this process, so TZ is changed here just for the
  // browser's start. The server has been running since SetUp and keeps the zone it was started
  // with.
  const int status = demotest::RunToFiles(chromium, args, scratch_.Join("tz.html"), scratch_.Join("tz.err"), 120);
  if (oldZone) {
    ::setenv("TZ", savedZone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  // Checked only after TZ is restored: a failed ASSERT leaves the test at once and would pass the
  // changed zone on to later tests in this process.
  ASSERT_EQ(status, 0) << rdgtest::ReadFile(scratch_.Join("tz.err"));
  const std::string dom = rdgtest::ReadFile(scratch_.Join("tz.html"));
  const size_t card = dom.find("data-job-id=\"" + id + "\"");
  ASSERT_NE(card, std::string::npos) << dom;
  const std::string article = dom.substr(card, dom.find("</article>", card) - card);
  // The machine-readable attribute keeps the UTC time, and only the visible text is local.
  EXPECT_NE(article.find("<time datetime=\"" + utc + "\">" + expected + "</time>"), std::string::npos) << article;
  // A time in the attribute is followed by a quote, so this finds only a UTC time that ends a
  // piece of visible text.
  EXPECT_EQ(dom.find(utc + "<"), std::string::npos) << "a raw UTC time is shown";
  // The page's own "updated" time is local too.
  EXPECT_NE(dom.find("(UTC+05:45)", dom.find("updated")), std::string::npos) << dom;
}

// A job on a server with a farm, half rendered by a worker that speaks over HTTP: the page shows
// its state and progress from its tasks, the latest preview, the frames so far, the compact list
// with its user filter, and the job alone under its link.
TEST_F(MonitorPage, ShowsAJobsProgressPreviewAndFramesInChromium) {
  const std::string chromium = demotest::FindOnPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (./run test installs it)";
  std::ifstream in(std::string(RDG_TEST_DATA_DIR) + "/../fuzz/corpus/fuzz_batch_reader/box.lmnx", std::ios::binary);
  // The extra parentheses around the first argument are needed: without them this line would
  // declare a function instead of a string.
  const std::string batch((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json recording;
  recording["captures"] = {{"type", "application/octet-stream"},
                           {"file", rdgtest::UnitsOf(Wide(Upload("box.lmnx", batch)))}};
  const json tasks = json::array(
      {{{"type", "render"}, {"backend", 0}, {"host", ""}, {"port", 9000}, {"tokens", ""}, {"recording", recording}},
       {{"type", "video"}, {"directory", rdgtest::UnitsOf(u"$job")}, {"fps", 25}, {"h264", true},
        {"selector", rdgtest::UnitsOf(u".*")}, {"video", rdgtest::UnitsOf(u"$job\\production")}}});
  const std::string job = PostJob({{"alias", rdgtest::UnitsOf(u"Box turntable")}, {"user", "ann"}, {"tasks", tasks}});
  // A second job of another user gives the filter two names to list. It has no tasks, so the
  // worker's claims below concern the first job.
  const std::string other = PostJob({{"alias", rdgtest::UnitsOf(u"Empty")}, {"user", "bob"}});

  // Asks for a render task until one is handed out, up to 500 times with 10 ms between, so for
  // about five seconds. The video task is left alone, as only "render" is named. When nothing
  // comes the result is null, which the is_object check in the loop below catches.
  const auto claim = [&] {
    for (int i = 0; i < 500; ++i) {
      const rdgtest::Answer answer = rdgtest::Post(
          port(), "/tasks/claim", json{{"protocol", 1}, {"worker", "w1"}, {"kinds", {"render"}}}.dump(), "application/json");
      if (answer.status == 200) return answer.Json();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return json();
  };
  // Sends a worker's message about a claimed task, with `kind` as the last part of the path. The
  // body is taken by value because the lease received with the claim is added to it.
  const auto report = [&](const json& claimed, const std::string& kind, json body) {
    body["lease"] = claimed["lease"];
    return rdgtest::Post(port(), "/tasks/" + std::to_string(claimed["task"]["id"].get<int64_t>()) + "/" + kind,
                         body.dump(), "application/json");
  };
  // Two render tasks are claimed and finished one after the other. The tint is 0 and then 80, so
  // the two frames are different files.
  for (int step = 0; step < 2; ++step) {
    const json claimed = claim();
    ASSERT_TRUE(claimed.is_object());
    const std::string frame = Jpeg(320, 240, static_cast<unsigned char>(80 * step));
    const std::string name = "frame-" + std::to_string(step) + ".jpg";
    // Name, link and hash all describe the same bytes: the hash is taken from the very string that
    // was uploaded.
    const json output = {{"name", name},
                         {"link", Upload(name, frame)},
                         {"contentHash", velqel::wire::ContentHashText(XXH3_128bits(frame.data(), frame.size()))}};
    ASSERT_EQ(report(claimed, "done", {{"outputs", {output}}}).status, 200);
  }
  const json running = claim();
  // The third render task stays at one half and is never reported done, which keeps the job
  // running. Two finished tasks and a half make 2.5 of 4, or 62.5 %, which the page shows as 62 %.
  ASSERT_EQ(report(running, "progress", {{"progress", 0.5}}).status, 200);
  // The body is the image itself, so the lease travels in the query. The preview is 160 pixels
  // wide and the frames are 320, so the widths checked later tell which picture was loaded.
  const rdgtest::Answer preview =
      rdgtest::Post(port(), "/tasks/" + std::to_string(running["task"]["id"].get<int64_t>()) + "/preview?lease=" +
                                running["lease"].get<std::string>(),
                    Jpeg(160, 120, 200), "image/jpeg");
  ASSERT_EQ(preview.status, 204) << preview.body;

  std::vector<std::string> options = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--virtual-time-budget=10000", "--hide-scrollbars"};
  if (::geteuid() == 0) options.push_back("--no-sandbox");
  const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/";
  // Loads a page and returns its document after the scripts have run. `tag` names the profile and
  // the output files, so each call needs one of its own. A failed run is noted with EXPECT, which
  // lets the lambda still return a value.
  const auto dump = [&](const std::string& page, const std::string& tag) {
    std::vector<std::string> args = options;
    args.push_back("--user-data-dir=" + scratch_.Join("profile-" + tag));
    args.insert(args.end(), {"--dump-dom", page});
    EXPECT_EQ(demotest::RunToFiles(chromium, args, scratch_.Join(tag + ".html"), scratch_.Join(tag + ".err"), 120), 0)
        << rdgtest::ReadFile(scratch_.Join(tag + ".err"));
    return rdgtest::ReadFile(scratch_.Join(tag + ".html"));
  };
  const std::string dom = dump(url, "farm");
  const size_t card = dom.find("data-job-id=\"" + job + "\"");
  ASSERT_NE(card, std::string::npos) << dom;
  const std::string article = dom.substr(card, dom.find("</article>", card) - card);
  // One search covers both the attribute and the visible word next to it.
  EXPECT_NE(article.find("data-state=\"running\">running<"), std::string::npos) << article;
  // Three render steps and the video: two done and one half done of four.
  EXPECT_NE(article.find("62 % \u00b7 2 of 4 tasks done"), std::string::npos) << article;
  EXPECT_NE(article.find("left"), std::string::npos) << "the time left is shown";
  EXPECT_NE(article.find("Rendered (2)"), std::string::npos) << article;
  const size_t previewTag = article.find("class=\"preview\"");
  ASSERT_NE(previewTag, std::string::npos) << article;
  // The slice starts at the class attribute, so the width has to come after it within the same
  // tag.
  EXPECT_EQ(demotest::NumberAfter(article.substr(previewTag, article.find('>', previewTag) - previewTag),
                                  "data-natural-width=\""),
            160)
      << "the preview did not load";
  for (const char* name : {"frame-0.jpg", "frame-1.jpg"}) {
    const size_t image = article.find("alt=\"" + std::string(name) + "\"");
    ASSERT_NE(image, std::string::npos) << name;
    // Here the search goes back from alt to the start of the tag, so the order of the attributes
    // does not matter.
    const size_t start = article.rfind('<', image);
    EXPECT_EQ(demotest::NumberAfter(article.substr(start, article.find('>', image) - start), "data-natural-width=\""), 320)
        << name << " did not load";
  }
  EXPECT_NE(article.find("href=\"#job=" + job + "\""), std::string::npos) << "a link to the job alone";
  // The compact list names both users and both jobs.
  EXPECT_NE(dom.find("<option value=\"ann\">ann</option>"), std::string::npos);
  EXPECT_NE(dom.find("<option value=\"bob\">bob</option>"), std::string::npos);
  // The compact list marks its entries with an attribute of its own, so these checks are not met
  // by the cards, which carry data-job-id.
  EXPECT_NE(dom.find("data-listed-job=\"" + job + "\""), std::string::npos);
  EXPECT_NE(dom.find("data-listed-job=\"" + other + "\""), std::string::npos);

  // Under its link, a job is shown alone.
  const std::string alone = dump(url + "#job=" + other, "alone");
  const size_t hidden = alone.find("data-job-id=\"" + job + "\"");
  ASSERT_NE(hidden, std::string::npos);
  // Both cards stay in the document; the one not asked for only has "hidden" in its opening tag.
  // The slice ends at the first ">", so the same word inside the card does not count.
  EXPECT_NE(alone.substr(hidden, alone.find('>', hidden) - hidden).find("hidden"), std::string::npos)
      << "the other job's card is hidden";
  const size_t shown = alone.find("data-job-id=\"" + other + "\"");
  ASSERT_NE(shown, std::string::npos);
  EXPECT_EQ(alone.substr(shown, alone.find('>', shown) - shown).find("hidden"), std::string::npos);

  std::vector<std::string> shot = options;
  const std::string screenshot = std::string(RDG_TEST_OUTPUT_DIR) + "/monitor-page-farm.png";
  shot.push_back("--user-data-dir=" + scratch_.Join("profile-farm-shot"));
  // The picture is taken of the plain address without a job link, in a taller window than in the
  // demo's test.
  shot.insert(shot.end(), {"--window-size=1280,1100", "--screenshot=" + screenshot, url});
  ASSERT_EQ(demotest::RunToFiles(chromium, shot, scratch_.Join("fshot.out"), scratch_.Join("fshot.err"), 120), 0)
      << rdgtest::ReadFile(scratch_.Join("fshot.err"));
  EXPECT_GT(rdgtest::ReadFile(screenshot).size(), 10000u);
}

}  // namespace
