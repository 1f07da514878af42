// A child program for the job suites: what the job logs depends on the logger's threshold,
// which is fixed at its first use, and the fatal assertion ends the process.
//
//   probe log tokens         writes a job whose task carries tokens; prints "--- document" and
//                            the document after the log line
//   probe log bad-user       a job whose user is not valid UTF-8; prints "type_error <id>"
//   probe log bad-logo       a job with a logo task whose name is not valid UTF-8
//   probe log failed-stream  writes a job to a stream in a failed state; prints "written"
//   probe fatal <what>       makes the object named by <what> with allocation failing
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "JobTestSupport.h"
#include "VELRdgBatchLogoTask.h"
#include "VELRdgBatchVideoTask.h"
#include "rdgtest/FailingAllocation.h"

namespace {

void PrintTypeError(const nlohmann::json::type_error& error) { std::printf("type_error %d\n", error.id); }

int Log(const std::string& what) {
  using jobtest::Exposed;
  if (what == "tokens") {
    Exposed<lre::VELRdgBatchJob> job("ann", "lab");
    job.AppendTask(jobtest::TokenTask("s3cret-one"));
    job.AppendTask(jobtest::TokenTask(""));
    const std::string document = jobtest::Write(job);
    std::printf("--- document\n%s\n", document.c_str());
    return 0;
  }
  if (what == "bad-user" || what == "bad-logo") {
    Exposed<lre::VELRdgBatchJob> job(what == "bad-user" ? "a\xff" "b" : "ann", "lab");
    if (what == "bad-logo") {
      lre::VELRdgBatchLogoTask::Parameters parameters;
      parameters.logo = "logo\xc3";
      job.AppendTask(lre::VELRdgBatchLogoTask(parameters));
    }
    try {
      jobtest::Write(job);
    } catch (const nlohmann::json::type_error& error) {
      PrintTypeError(error);
    }
    return 0;
  }
  if (what == "failed-stream") {
    Exposed<lre::VELRdgBatchJob> job("ann");
    std::ostringstream stream;
    stream.setstate(std::ios::failbit);
    job.Serialize(stream);
    std::printf("written\n");
    return 0;
  }
  return 2;
}

int Fatal(const std::string& what) {
  const lre::VELRdgBatchJob job;
  const lre::VELRdgBatchVideoTask video(nullptr);
  const lre::VELRdgBatchLogoTask logo(nullptr);
  {
    const rdgtest::FailingNothrowNew failing;
    if (what == "job") lre::VELRdgBatchJob made("ann");
    if (what == "job-copy") lre::VELRdgBatchJob made(job);
    if (what == "video") lre::VELRdgBatchVideoTask made(lre::VELRdgBatchVideoTask::Parameters{});
    if (what == "video-settings") lre::VELRdgBatchVideoTask made("RenderingBatchSettings");
    if (what == "video-clone") video.Clone();
    if (what == "logo") lre::VELRdgBatchLogoTask made(lre::VELRdgBatchLogoTask::Parameters{});
    if (what == "logo-settings") lre::VELRdgBatchLogoTask made;
    if (what == "logo-clone") logo.Clone();
  }
  std::printf("made\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  if (command == "log") return Log(argv[2]);
  if (command == "fatal") return Fatal(argv[2]);
  return 2;
}
