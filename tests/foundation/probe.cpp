// A child program for the foundation tests: the environment snapshot, test mode and the
// logger's threshold are fixed when the library loads, so each case runs in its own process.
//
//   probe log <level> <format> [text]   one message with an optional text argument
//   probe logmany                        the thread numbering case (see below)
//   probe badwide                        a message that vsnprintf cannot format
//   probe long <n>                       one debug message of n 'x' characters
//   probe snapshot                       prints the snapshot and test mode, then changes the
//                                        environment and prints them again
//   probe assert <file> <line> <expr> <message>
//   probe fatal                          the constructors' fatal assertion
//   probe counter                        takes and resets the test-mode counter
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "VELRdgBatchUtilities.h"

using lre::utilities::client::Environment;
using lre::utilities::client::IsTestMode;
using lre::utilities::client::Logger;

namespace {

const char* Show(const char* text) { return text ? text : "(null)"; }

void PrintSnapshot() {
  const auto& env = Environment();
  std::printf("temp=%s\ncommand=%s\ntestIn=%s\ntestTmp=%s\ntestMode=%d\n", Show(env.temp), Show(env.commandPath),
              Show(env.testIn), Show(env.testTmp), IsTestMode() ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "log" && argc >= 4) {
    const char* format = std::strcmp(argv[3], "(null)") == 0 ? nullptr : argv[3];
    Logger::Instance().Write(std::atoi(argv[2]), format, argc >= 5 ? argv[4] : "");
    return 0;
  }
  if (command == "logmany") {
    // A second thread is started before the first line is written, but writes after it.
    std::mutex mutex;
    std::condition_variable cv;
    bool mainWrote = false;
    std::thread early([&] {
      Logger::Instance().Write(3, "filtered before any line");  // no number for a filtered message
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return mainWrote; });
      Logger::Instance().Write(1, "early thread");
      Logger::Instance().Write(1, "early thread again");
    });
    Logger::Instance().Write(1, "main thread");
    {
      std::lock_guard<std::mutex> lock(mutex);
      mainWrote = true;
    }
    cv.notify_all();
    early.join();
    std::thread([] { Logger::Instance().Write(0, "third thread"); }).join();
    Logger::Instance().Write(1, "main thread again");
    return 0;
  }
  if (command == "badwide") {
    // In the C locale U+00E9 has no multibyte form, so vsnprintf reports an error.
    Logger::Instance().Write(0, "before %lc after", static_cast<wint_t>(0xE9));
    return 0;
  }
  if (command == "long" && argc >= 3) {
    const std::string text(static_cast<size_t>(std::atoi(argv[2])), 'x');
    Logger::Instance().Write(3, "%s", text.c_str());
    return 0;
  }
  if (command == "snapshot") {
    PrintSnapshot();
    ::setenv("WEX_TSR_IN", "changed", 1);
    ::unsetenv("VELCommandPath");
    ::setenv("VELTemp", "/changed", 1);
    PrintSnapshot();
    return 0;
  }
  if (command == "assert" && argc >= 6) {
    try {
      lmnx::detail::RaiseAssertionFailure({argv[2], std::atoi(argv[3]), argv[4], argv[5]});
    } catch (const lmnx::detail::AssertionFailure& failure) {
      std::printf("what=[%s]\n", failure.what());
      return 0;
    }
  }
  if (command == "fatal") {
    void* impl = nullptr;
    VELRDG_ASSERT_IMPL(impl, "RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchProbe");
    return 0;
  }
  if (command == "counter") {
    using lre::utilities::client::TakeTestCounter;
    const int a = TakeTestCounter();
    const int b = TakeTestCounter();
    lre::utilities::client::ResetTsr();
    lre::utilities::client::ResetTsr();
    const int c = TakeTestCounter();
    std::printf("%d %d %d\n", a, b, c);
    return 0;
  }
  return 2;
}
