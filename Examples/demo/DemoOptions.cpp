/*
 * Turns the demo's command line into an Options value and holds the usage text. ParseOptions fills
 * in the default paths, then hands a table of option names to rdgtools::ReadOptions, whose
 * callback checks one argument at a time and stores it in the caller's Options. Numbers pass
 * through ParseCount and the queue address through ParseHostPort, which in turn uses ParseCount
 * for its port. A bad value comes back from the callback as a message, while help and version come
 * back as outcomes that end up as flags.
 */
#include "DemoOptions.h"

#include <cstdlib>
#include <vector>

#include "ToolOptions.h"

namespace rdgdemo {

const char kSynopsis[] =
    "Usage: rdg-demo [--scene FILE] [--settings DIR] [--queue HOST:PORT] [--captures N] [--keep]\n"
    "                [--no-wait] [--wait-seconds N] [--help] [--version]\n";

// The defaults and limits are written out here as plain text. A change to the initial values in
// Options, or to kMinCaptures and kMaxCaptures, must be repeated here by hand.
const char kDescription[] =
    "Records a scene as a host application would, sends the job to a render queue server and\n"
    "prints where the server keeps it; with a server that renders (its farm), waits for the job\n"
    "and prints the links of its frames, its video and its page.\n"
    "  --scene FILE       the viewer's scene file (default: the small example scene)\n"
    "  --settings DIR     the folder of the settings repositories, which must hold\n"
    "                     RenderingBatchSettings.json (default: the example settings)\n"
    "  --queue HOST:PORT  the render queue server (default: QueueAddress and QueuePort of the\n"
    "                     settings, else localhost:10001; for localhost, on any port, the\n"
    "                     library starts the local queue server on that port when no queue\n"
    "                     server runs on this machine)\n"
    "  --captures N       how many captures to record, 1 to 100 (default 3); the first one is\n"
    "                     taken with the settings as they are (stereo in the example), the\n"
    "                     others with a single view, each from another viewpoint\n"
    "  --keep             keep the recording's working files after the job was sent\n"
    "                     (default: remove them)\n"
    "  --no-wait          do not wait for the job to render\n"
    "  --wait-seconds N   wait at most N seconds for it (default 600)\n"
    "  -h, --help         print this help and exit\n"
    "  --version          print the version and exit\n"
    "Every option may also be written with one dash (-scene FILE), and one that takes a value\n"
    "as --name=value (--queue=localhost:10001).\n"
    "Exit status: 0 when the job was accepted (and, when waited for, rendered), 1 when something\n"
    "failed (the job's reason is printed), 2 for bad options.\n"
    "Set VELRdgDebug=1 (or 2) to see the library's info (or debug) lines.\n";

namespace {

bool ParseCount(const std::string& text, int& value) {
  // Six digits at most keep the value at or below 999999, so atoi cannot overflow an int. Signs,
  // spaces and decimal points are refused, but leading zeros pass: "007" gives 7.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::atoi(text.c_str());
  return true;
}

}  // namespace

// Writes host and port only on success, so a refused text leaves the caller's values as they were.
// CheckSettings in main.cpp also uses it to check a bare address, by appending ":1" and comparing
// the host that comes back.
bool ParseHostPort(const std::string& text, std::string& host, int& port) {
  std::string name;
  std::string digits;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The length test must come before the index: "[::1]" ends at its bracket and has no character
    // after it to look at.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    // For "[::1]:10001" the bracket closes at index 4, so the name is the 3 characters "::1" and
    // the digits start at index 6.
    name = text.substr(1, close - 1);
    digits = text.substr(close + 2);
    if (name.empty() || name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
  } else {
    // Splitting at the last colon leaves any earlier one in the name, where the character check
    // refuses it. So "::1:10001" fails with the name "::1"; an IPv6 address needs its brackets.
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
  // ParseCount limits only the length, so "70000" gets through it and is stopped by the range
  // check here.
  if (!ParseCount(digits, number) || number < 1 || number > 65535) return false;
  host = name;
  port = number;
  return true;
}

bool ParseOptions(int argc, char** argv, const std::string& defaultScene, const std::string& defaultSettings,
                  Options& options, std::string& error) {
  // Set before the arguments are read, so that --scene and --settings can replace them.
  options.scene = defaultScene;
  options.settings = defaultSettings;
  // The flag tells whether the option takes a value. Help and version are not listed, since
  // ReadOptions reports them through its outcome.
  static const std::vector<rdgtools::OptionRule> kRules = {
      {"scene", true}, {"settings", true}, {"queue", true}, {"captures", true}, {"keep", false},
      {"no-wait", false}, {"wait-seconds", true}};
  const rdgtools::ReadOutcome outcome = rdgtools::ReadOptions(
      argc, argv, kRules,
      [&](const rdgtools::Argument& argument) -> std::string {
        const std::string& name = argument.name;
        const std::string& value = argument.value;
        // An argument without an option name is a stray word.
        if (name.empty()) return "unexpected argument '" + value + "' (the demo takes options only)";
        if (name == "no-wait") {
          options.wait = false;
        } else if (name == "wait-seconds") {
          int seconds = 0;
          if (!ParseCount(value, seconds) || seconds < 1 || seconds > 86400)
            return "--wait-seconds takes a number from 1 to 86400";
          options.waitSeconds = seconds;
        } else if (name == "keep") {
          options.keep = true;
        } else if (name == "scene" || name == "settings") {
          if (value.empty()) return "--" + name + (name == "scene" ? " needs a file" : " needs a folder");
          (name == "scene" ? options.scene : options.settings) = value;
        } else if (name == "queue") {
          if (!ParseHostPort(value, options.queueHost, options.queuePort)) {
            return "--queue takes HOST:PORT (for example localhost:10001), not \"" + value + "\"";
          }
          // Run takes the queue address from the command line only when this is set, and otherwise
          // from the settings.
          options.queueGiven = true;
        } else if (name == "captures") {
          int count = 0;
          if (!ParseCount(value, count) || count < kMinCaptures || count > kMaxCaptures) {
            return "--captures takes a number from " + std::to_string(kMinCaptures) + " to " +
                   std::to_string(kMaxCaptures) + ", not \"" + value + "\"";
          }
          options.captures = count;
        }
        return {};
      },
      error);
  options.help = outcome == rdgtools::ReadOutcome::kHelp;
  options.version = outcome == rdgtools::ReadOutcome::kVersion;
  // Help and version count as success too, so the caller has to test those flags before it acts on
  // the other options, as Run does.
  return outcome != rdgtools::ReadOutcome::kBad;
}

}  // namespace rdgdemo
