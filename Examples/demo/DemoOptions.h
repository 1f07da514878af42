// The command line of rdg-demo.
#pragma once

#include <string>

namespace rdgdemo {

struct Options {
  std::string scene;     // scene file of the viewer
  std::string settings;  // folder of the settings repositories
  bool queueGiven = false;
  std::string queueHost;  // with --queue: the host as given (an IPv6 address without brackets)
  int queuePort = 0;
  int captures = 3;
  bool keep = false;
  bool wait = true;      // wait for the job to render when the server runs a farm
  int waitSeconds = 600;
  bool help = false;     // -h, --help: print the usage and exit
  bool version = false;  // --version: print the version and exit
};

constexpr int kMinCaptures = 1;
constexpr int kMaxCaptures = 100;

extern const char kSynopsis[];     // the usage's first lines, also shown after a usage error
extern const char kDescription[];  // the rest of the usage: every option, its meaning and default

// Reads the options with the tools' convention (Tools/Common/ToolOptions.h); `scene` and
// `settings` start at the defaults given. False with a message (one sentence, without the
// program name) when the command line is wrong.
bool ParseOptions(int argc, char** argv, const std::string& defaultScene, const std::string& defaultSettings,
                  Options& options, std::string& error);

// "HOST:PORT", "[IPv6]:PORT": the host and a port from 1 to 65535.
bool ParseHostPort(const std::string& text, std::string& host, int& port);

}  // namespace rdgdemo
