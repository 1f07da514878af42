// VELQelMonitor.exe: watches the render queue server and prints one line per job state change
// it sees, for as long as the server answers. In a graphical session it also opens the
// server's monitor page in the user's browser, once, when the server first answers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "JobStates.h"
#include "ToolOptions.h"
#include "velqel/WireText.h"

namespace {

const char kCommand[] = "VELQelMonitor.exe";
const char kPrefix[] = "VELQelMonitor";

// Held apart from kDescription because ParseOptions hands it over twice: joined with the
// description as the full help, and alone as the short usage.
const char kSynopsis[] =
    "Usage: VELQelMonitor.exe [-host HOST] [-port N] [-interval MS] [-wait SECONDS] [-no-browser]\n"
    "                         [-h] [-version]\n";

const char kDescription[] =
    "Watches the render queue server: asks it for its jobs (GET /jobs) every interval and\n"
    "prints one line per job state change it sees, for as long as the server answers. It exits\n"
    "when the server has not answered two looks in a row.\n"
    "  -host HOST     the server's host name or address (default localhost)\n"
    "  -port N        the server's port (default 10001)\n"
    "  -interval MS   milliseconds between two looks, 10 to 3600000 (default 1000)\n"
    "  -wait SECONDS  how long to wait at start for a first answer, 0 to 3600 (default 10)\n"
    "  -no-browser    do not open the server's monitor page (default: open it)\n"
    "  -h, -help      print this help and exit\n"
    "  -version       print the version and exit\n"
    "Every option may also be written with two dashes (--port 10001), and one that takes a value\n"
    "as --name=value (--port=10001).\n"
    "VELQelMonitorQueue=HOST:PORT in the environment names the server when -host and -port\n"
    "do not (an IPv6 address in brackets; PORT may be left out): the rendering client starts\n"
    "the monitor without arguments and says so there.\n"
    "When DISPLAY or WAYLAND_DISPLAY names a graphical session and the server has a monitor\n"
    "page (GET / answers with HTML), the page is opened once with xdg-open when the server\n"
    "first answers.\n"
    "Each line on standard output is \"<date> <time> job <id> (<alias>): <state>\" for a job seen\n"
    "for the first time, \"... <old state> -> <new state>\" for a change and \"...: removed\" for a\n"
    "job that left the list. Notes about the server go to standard error.\n"
    "Exit status: 0 when the server stopped answering, 1 when it never answered, 2 for bad\n"
    "options.\n";

// The defaults are repeated in the text of kDescription, so change both together. main fills this
// struct in order: defaults, then the environment, then the command line, and a later source
// replaces only the fields it names.
struct Options {
  std::string host = "localhost";
  int port = 10001;
  long intervalMs = 1000;
  long waitSeconds = 10;
  bool browser = true;
};

// Accepts plain digits only, so signs, spaces and the empty string fail. The limit of nine digits
// keeps atol from overflowing even where long has 32 bits (999999999 fits). `value` is already
// overwritten when the range test fails, so use it only after true.
bool ParseNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::atol(text.c_str());
  return value >= low && value <= high;
}

// The queue named by VELQelMonitorQueue ("<host>:<port>", "[<IPv6 address>]:<port>" or
// "<host>"), taken before the options, which override it. False when the value is none of these.
bool QueueFromEnvironment(Options& options, std::string& value) {
  const char* text = std::getenv("VELQelMonitorQueue");
  // An unset and an empty variable both count as naming no queue, which is a success that leaves
  // the defaults.
  if (text == nullptr || *text == '\0') return true;
  // Stored before any check, because main prints it when the text is refused.
  value = text;
  std::string host = value;
  std::string port;
  if (value.front() == '[') {
    const size_t close = value.find(']');
    // A position of 1 means "[]", brackets with no address in them.
    if (close == std::string::npos || close == 1) return false;
    host = value.substr(1, close - 1);
    // For "[::1]:8080" the bracket closes at 4, so the host is the three characters from 1, "::1",
    // and the port is what follows the colon at 5, "8080". Without further text the port stays
    // empty and the default holds.
    if (close + 1 < value.size()) {
      if (value[close + 1] != ':') return false;
      port = value.substr(close + 2);
      if (port.empty()) return false;
    }
  } else if (const size_t colon = value.find(':'); colon != std::string::npos) {
    if (value.find(':', colon + 1) != std::string::npos) return false;  // an IPv6 address needs brackets
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (port.empty()) return false;
  }
  long number = 0;
  // Each of these characters would end or shift the host part of a URL, and main builds the page's
  // URL from the host.
  if (host.empty() || host.find_first_of(" \t/@?#") != std::string::npos) return false;
  if (!port.empty() && !ParseNumber(port, 1, 65535, number)) return false;
  // Written only after every check has passed, so a false return leaves `options` untouched.
  options.host = host;
  if (!port.empty()) options.port = static_cast<int>(number);
  return true;
}

// Checks one option's value into `options`: an empty string when it is good, else the reason.
std::string TakeOption(const rdgtools::Argument& argument, Options& options) {
  const std::string& name = argument.name;
  const std::string& value = argument.value;
  long number = 0;
  if (name.empty()) return "unexpected argument '" + value + "' (the monitor takes options only)";
  if (name == "no-browser") {
    options.browser = false;
  } else if (name == "host") {
    if (value.empty()) return "the option " + argument.spelled + " needs a name or an address";
    options.host = value;
  } else if (name == "port") {
    if (!ParseNumber(value, 1, 65535, number)) return "the port must be a number from 1 to 65535";
    options.port = static_cast<int>(number);
  } else if (name == "interval") {
    if (!ParseNumber(value, 10, 3600000, number)) return "the interval must be 10 to 3600000 ms";
    options.intervalMs = number;
  } else if (name == "wait") {
    if (!ParseNumber(value, 0, 3600, number)) return "the wait must be 0 to 3600 seconds";
    options.waitSeconds = number;
  }
  return {};
}

// -1 when the monitor is to run, otherwise the exit status (0 after the usage or the version).
int ParseOptions(int argc, char** argv, Options& options) {
  // `true` marks the options whose value TakeOption reads. A new option needs both an entry here
  // and a branch in TakeOption, which returns "good" for a name it has no branch for.
  static const std::vector<rdgtools::OptionRule> kRules = {
      {"host", true}, {"port", true}, {"interval", true}, {"wait", true}, {"no-browser", false}};
  std::string error;
  const rdgtools::ReadOutcome outcome = rdgtools::ReadOptions(
      argc, argv, kRules, [&](const rdgtools::Argument& argument) { return TakeOption(argument, options); }, error);
  return rdgtools::Conclude(outcome, kPrefix, kCommand, error, std::string(kSynopsis) + kDescription, kSynopsis);
}

std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The formatted time takes 19 characters and its terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// kUnreadable still proves that a server is there, so main counts it as an answer; only kNoAnswer
// adds to the silence. `changes` belongs to this look only with kListed.
enum class Look { kNoAnswer, kUnreadable, kListed };

// One look at the server's jobs: the changes it shows, or why the answer could not be used.
Look LookAtJobs(httplib::Client& client, velqel::JobStates& states, std::vector<velqel::JobChange>& changes,
                std::string& problem) {
  const auto answer = client.Get("/jobs");
  if (!answer) return Look::kNoAnswer;
  if (answer->status != 200) {
    problem = "the server answered HTTP " + std::to_string(answer->status);
    return Look::kUnreadable;
  }
  // With exceptions off, malformed text gives a discarded value instead of a throw, which the next
  // test turns into a reason.
  const nlohmann::json listing = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (listing.is_discarded()) {
    problem = "the server's listing is not JSON";
    return Look::kUnreadable;
  }
  return states.Update(listing, changes, problem) ? Look::kListed : Look::kUnreadable;
}

bool InGraphicalSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Whether the server serves a monitor page: an older or another queue server may have none.
bool HasMonitorPage(httplib::Client& client) {
  const auto answer = client.Get("/");
  // A prefix test, so that "text/html; charset=utf-8" passes as well.
  return answer && answer->status == 200 && answer->get_header_value("Content-Type").rfind("text/html", 0) == 0;
}

// Starts xdg-open on the page, from an argument list, with standard input and output on
// /dev/null so that the browser's chatter stays out of the change lines. Returns its process id,
// or -1 with the reason.
pid_t OpenInBrowser(const std::string& url, std::string& why) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  // The argument array must end in a null pointer, and its entries point into `program` and `url`,
  // which both outlive the spawn call.
  std::vector<char*> args = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno, hence strerror on the
  // result.
  if (error != 0) {
    why = std::strerror(error);
    return -1;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::string value; !QueueFromEnvironment(options, value)) {
    std::fprintf(stderr, "%s: VELQelMonitorQueue=%s is no HOST:PORT\n", kPrefix, value.c_str());
    return 2;
  }
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed >= 0) return parsed;
  ::signal(SIGPIPE, SIG_IGN);

  // One client serves all looks and the page check. The User-Agent given below must keep its
  // beginning: the server's IsMonitorPolling matches that prefix to keep these requests out of its
  // first log level.
  httplib::Client client(options.host, options.port);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  client.set_keep_alive(true);
  // The server logs requests that say they come from the monitor only at its debug level.
  client.set_default_headers({{"User-Agent", "VELQelMonitor"}});
  const std::string host = velqel::wire::UrlHost(options.host);
  const std::string where = "http://" + host + ":" + std::to_string(options.port);
  // Starts as true when no browser is wanted or none could be shown, so the loop needs just this
  // one flag.
  bool browserTried = !options.browser || !InGraphicalSession();
  pid_t browser = -1;

  velqel::JobStates states;
  std::vector<velqel::JobChange> changes;
  std::string problem;
  std::string lastProblem;
  // A steady clock, so that setting the system time does not move the deadline. With -wait 0 it
  // has passed by the first look, and one failed look ends the program with 1.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.waitSeconds);
  const auto interval = std::chrono::milliseconds(options.intervalMs);
  bool answered = false;
  int silentLooks = 0;
  for (;;) {
    // Collects xdg-open once it has ended, so that it does not stay a zombie. WNOHANG makes this
    // return 0 at once while it still runs; after collecting, the id is dropped because the system
    // may give it to another process.
    if (browser > 0 && ::waitpid(browser, nullptr, WNOHANG) == browser) browser = -1;
    const Look look = LookAtJobs(client, states, changes, problem);
    if (look == Look::kNoAnswer) {
      // The count moves only after a first answer, and any answer sets it back to 0: silent,
      // answered, silent, silent ends the program at the fourth look.
      if (answered && ++silentLooks >= 2) {
        std::fprintf(stderr, "VELQelMonitor: the queue server at %s stopped answering\n", where.c_str());
        return 0;
      }
      // Tested after the look, so at least one attempt is made whatever the wait is.
      if (!answered && std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "VELQelMonitor: no queue server answers at %s\n", where.c_str());
        return 1;
      }
    } else {
      if (!answered) std::fprintf(stderr, "VELQelMonitor: watching the queue server at %s\n", where.c_str());
      answered = true;
      if (!browserTried) {
        // Set before the attempt, so a missing page or a failed start is not tried again at later
        // looks.
        browserTried = true;
        std::string why;
        if (HasMonitorPage(client)) {
          browser = OpenInBrowser(where + "/", why);
          if (browser > 0) {
            std::fprintf(stderr, "VELQelMonitor: opening the monitor page %s/ in the browser\n", where.c_str());
          } else {
            std::fprintf(stderr, "VELQelMonitor: cannot start xdg-open for %s/ (%s)\n", where.c_str(), why.c_str());
          }
        }
      }
      silentLooks = 0;
      // A lasting problem is reported once: looks that give HTTP 503, 503, 500 print two notes. A
      // good listing clears lastProblem, so the same problem is reported again if it returns.
      if (look == Look::kUnreadable && problem != lastProblem) {
        std::fprintf(stderr, "VELQelMonitor: %s\n", problem.c_str());
      }
      lastProblem = look == Look::kUnreadable ? problem : std::string();
      if (look == Look::kListed) {
        // Taken once, so all changes found by one look carry the same time.
        const std::string now = Now();
        for (const auto& change : changes) std::printf("%s %s\n", now.c_str(), velqel::Describe(change).c_str());
        // Output to a pipe or file is buffered in blocks; without the flush a reader would get the
        // lines late.
        std::fflush(stdout);
      }
    }
    // The interval is a pause after each look, not a fixed period: a look of 200 ms with the
    // default of 1000 ms starts the next one after about 1200 ms.
    std::this_thread::sleep_for(interval);
  }
}
