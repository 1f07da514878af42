// What the operator reads in the server's log: a refusal's line carries the code and the reason
// the client was told, and a stored job's line names the job and its user.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"

using rdgtest::Answer;

namespace {

struct QueueServerProcessOutput {
  std::string out;
  std::string err;
};

class OperatorLogTest : public rdgtest::QueueServerFixture {
 protected:
  // Stops the server, so that every line is written, and gives one of its streams.
  std::string Stopped(std::string QueueServerProcessOutput::*stream) {
    EXPECT_EQ(server_->Stop(SIGTERM), 0);
    const QueueServerProcessOutput output{server_->Stdout(), server_->Stderr()};
    server_.reset();
    return output.*stream;
  }
  // The line of the log that holds `request`, or an empty one.
  static std::string LineOf(const std::string& log, const std::string& request) {
    for (const std::string& line : rdgtest::Lines(log)) {
      if (line.find(request) != std::string::npos) return line;
    }
    return {};
  }
};

TEST_F(OperatorLogTest, RefusalsCarryTheirCodeAndReasonAndJobsTheirIdAndUser) {
  Start({"-v", "-max-unfinished-size", "1000"});
  const Answer refused = rdgtest::Post(port(), "/upload2?filename=x&length=3", "bad");
  ASSERT_EQ(refused.status, 400);
  const Answer full = rdgtest::Post(port(), "/upload2?filename=big&length=2000", rdgtest::Block(std::string(2000, 'b')));
  ASSERT_EQ(full.status, 507);
  const std::string link = Uploaded("a.lmnx", "batch");
  nlohmann::json job;
  job["user"] = "ann";
  job["tasks"] = nlohmann::json::array({{{"type", "render"}, {"recording", {{"captures", {{"file", Units(link)}}}}}}});
  const Answer posted = rdgtest::Post(port(), "/jobs", job.dump(), "application/json");
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string log = Stopped(&QueueServerProcessOutput::out);
  EXPECT_NE(LineOf(log, " POST /upload2?filename=x&length=3 400")
                .find(" refused=block-invalid \"the body is not an LZ4 block of exactly 3 bytes\""),
            std::string::npos)
      << log;
  EXPECT_NE(LineOf(log, " POST /upload2?filename=big&length=2000 507")
                .find(" refused=unfinished-quota \"the unfinished uploads would hold more than the limit of 1000 bytes\""),
            std::string::npos)
      << log;
  EXPECT_NE(LineOf(log, " POST /jobs 200").find(" job=" + posted.Json().value("id", "") + " user=ann"),
            std::string::npos)
      << log;
}

// Without -v only the server's own failures are logged, on standard error: with their cause.
TEST_F(OperatorLogTest, AQuietServerLogsItsFailuresWithTheirCause) {
  Start({"-max-unfinished-size", "1000"});
  ASSERT_EQ(rdgtest::Post(port(), "/upload2?filename=x&length=3", "bad").status, 400);
  ASSERT_EQ(rdgtest::Post(port(), "/upload2?filename=big&length=2000", rdgtest::Block(std::string(2000, 'b'))).status,
            507);
  const std::string log = Stopped(&QueueServerProcessOutput::err);
  EXPECT_EQ(LineOf(log, " 400 "), "") << log;
  EXPECT_NE(LineOf(log, " 507 ").find(" refused=unfinished-quota \"the unfinished uploads"), std::string::npos)
      << log;
}

}  // namespace
