#include "DemoOptions.h"

#include <cstdlib>

namespace rdgdemo {

const char kUsage[] =
    "Usage: rdg-demo [--scene FILE] [--settings DIR] [--queue HOST:PORT] [--captures N] [--keep]\n"
    "Records a scene as a host application would, sends the job to a render queue server and\n"
    "prints where the server keeps it.\n"
    "  --scene FILE       the viewer's scene file (default: the small example scene)\n"
    "  --settings DIR     the folder of the settings repositories, which must hold\n"
    "                     RenderingBatchSettings.json (default: the example settings)\n"
    "  --queue HOST:PORT  the render queue server (default: QueueAddress and QueuePort of the\n"
    "                     settings, else localhost:10001; the local queue server on\n"
    "                     localhost:10001 is started when none runs)\n"
    "  --captures N       how many captures to record, 1 to 100 (default 3); the first one is\n"
    "                     taken with the settings as they are (stereo in the example), the\n"
    "                     others with a single view, each from another viewpoint\n"
    "  --keep             keep the recording's working files after the job was sent\n"
    "  -h, --help         print this help\n"
    "Exit status: 0 when the job was accepted, 1 when something failed, 2 for bad options.\n"
    "Set VELRdgDebug=1 (or 2) to see the library's info (or debug) lines.\n";

namespace {

bool ParseCount(const std::string& text, int& value) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::atoi(text.c_str());
  return true;
}

}  // namespace

bool ParseHostPort(const std::string& text, std::string& host, int& port) {
  std::string name;
  std::string digits;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    name = text.substr(1, close - 1);
    digits = text.substr(close + 2);
    if (name.empty() || name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    name = text.substr(0, colon);
    digits = text.substr(colon + 1);
    // Letters, digits, '-', '.' and '_': a host name or an IPv4 address, nothing a URL would
    // read otherwise.
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") !=
                            std::string::npos) {
      return false;
    }
  }
  int number = 0;
  if (!ParseCount(digits, number) || number < 1 || number > 65535) return false;
  host = name;
  port = number;
  return true;
}

bool ParseOptions(int argc, char** argv, const std::string& defaultScene, const std::string& defaultSettings,
                  Options& options, std::string& error) {
  options.scene = defaultScene;
  options.settings = defaultSettings;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    std::string value;
    bool hasValue = false;
    const size_t equals = option.find('=');
    if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option = option.substr(0, equals);
      hasValue = true;
    }
    if (option == "-h" || option == "--help") {
      options.help = true;
      return true;
    }
    if (option == "--keep") {
      if (hasValue) {
        error = "--keep takes no value";
        return false;
      }
      options.keep = true;
      continue;
    }
    if (option != "--scene" && option != "--settings" && option != "--queue" && option != "--captures") {
      error = "unknown option " + option;
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        error = option + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (option == "--scene" || option == "--settings") {
      if (value.empty()) {
        error = option + (option == "--scene" ? " needs a file" : " needs a folder");
        return false;
      }
      (option == "--scene" ? options.scene : options.settings) = value;
    } else if (option == "--queue") {
      if (!ParseHostPort(value, options.queueHost, options.queuePort)) {
        error = "--queue takes HOST:PORT (for example localhost:10001), not \"" + value + "\"";
        return false;
      }
      options.queueGiven = true;
    } else {
      int count = 0;
      if (!ParseCount(value, count) || count < kMinCaptures || count > kMaxCaptures) {
        error = "--captures takes a number from " + std::to_string(kMinCaptures) + " to " +
                std::to_string(kMaxCaptures) + ", not \"" + value + "\"";
        return false;
      }
      options.captures = count;
    }
  }
  return true;
}

}  // namespace rdgdemo
