// Who may ask the queue server: its Host and Origin admission, served in process over a loopback
// connection to a server bound to 127.0.0.1.
//
// An input is up to 8 requests written whole. Each starts with a byte that picks the method and
// the path, with bit 7 leaving out the Host the request otherwise starts with; then come up to
// 6 headers, each a byte that picks its name (Host, Origin, Sec-Fetch-Site or one of the
// fuzzer's, in the case the byte says) and its value (printable ASCII and tabs, no '%'). `$PORT`
// in a value stands for the server's port.
//
// Promises checked, where the headers decide: a request under a Host that is not one of the
// server's names (localhost, 127.0.0.1, [::1], with or without a port), with more than one
// Host, with an Origin that is not "http://" and one of those names, with more than one Origin,
// or a request that changes state with "Sec-Fetch-Site: cross-site" is refused with 403, a code
// host-refused or origin-refused and a reason in one text line; a request under one of those
// names with a port (or none), without Origin or with the server's own origin
// "http://<name>:<port>", and not cross-site where it changes state, is not refused with 403.
// No answer is anything but an HTTP answer on the connection.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "QueueFuzzHarness.h"

namespace {

rdgfuzz::QueueHarness* gHarness = nullptr;

// No HEAD: the harness reads an answer's body by its Content-Length.
const char* const kMethods[] = {"GET", "POST", "DELETE", "OPTIONS", "PUT", "GET", "PATCH", "POST"};
const char* const kPaths[] = {"/jobs",
                              "/monitor/jobs",
                              "/",
                              "/files/00000000000000000000000000000000/a.bin",
                              "/upload2?filename=a.bin&length=1",
                              "/upload2/lookup?filename=a.bin&size=1&hash=00000000000000000000000000000000&length=1&chunk_count=1",
                              "/jobs/0",
                              "/nowhere"};

std::string LowerText(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string TrimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

bool IsOwnName(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// The host of "<host>[:<port>]", lower case: up to the first ':' or, in brackets, to the ']'.
std::string HostOf(const std::string& authority) {
  const std::string lower = LowerText(authority);
  if (!lower.empty() && lower.front() == '[') {
    const size_t end = lower.find(']');
    return end == std::string::npos ? lower : lower.substr(0, end + 1);
  }
  return lower.substr(0, lower.find(':'));
}

// Whether the rest after the host is nothing or ":" and a port of 1 to 5 digits up to 65535.
bool PlainPort(const std::string& authority, const std::string& host) {
  const std::string rest = authority.substr(host.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.size() > 6 || rest[0] != ':') return false;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  return std::stoul(rest.substr(1)) <= 65535;
}

std::string HeaderValue(FuzzedDataProvider& input) {
  std::string value = input.ConsumeRandomLengthString(80);
  for (size_t at; (at = value.find("$PORT")) != std::string::npos;) {
    value.replace(at, 5, std::to_string(gHarness->port()));
  }
  for (char& c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // No '%' either: the HTTP library decodes percent escapes in header values, which a
    // browser's Host and Origin never hold.
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7F || c == '%') c = '_';
  }
  return value;
}

std::string CaseOf(const std::string& name, uint8_t how) {
  switch (how & 3) {
    case 1: return LowerText(name);
    case 2: {
      std::string upper = name;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      return upper;
    }
    default: return name;
  }
}

void Ask(FuzzedDataProvider& input) {
  const uint8_t pick = input.ConsumeIntegral<uint8_t>();
  const std::string method = kMethods[pick & 7];
  const std::string path = kPaths[(pick >> 3) & 7];
  std::vector<std::string> hosts, origins, fetchSites;
  std::string head;
  bool defaultHost = (pick & 0x80) == 0;
  if (defaultHost) {
    hosts.push_back("127.0.0.1:" + std::to_string(gHarness->port()));
    head += "Host: " + hosts.back() + "\r\n";
  }
  const int count = input.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    const uint8_t kind = input.ConsumeIntegral<uint8_t>();
    std::string name;
    const std::string value = HeaderValue(input);
    // The HTTP library drops a header without a value.
    const bool seen = !TrimBlanks(value).empty();
    switch ((kind >> 2) & 3) {
      case 0:
        name = "Host";
        // A second Host only where the input asks for it; otherwise this one replaces the first.
        if ((kind & 0x10) == 0 && defaultHost) {
          head.erase(0, head.find("\r\n") + 2);
          hosts.clear();
        }
        defaultHost = false;
        if (seen) hosts.push_back(TrimBlanks(value));
        break;
      case 1:
        name = "Origin";
        if (seen) origins.push_back(TrimBlanks(value));
        break;
      case 2:
        name = "Sec-Fetch-Site";
        if (seen) fetchSites.push_back(TrimBlanks(value));
        break;
      default: {
        name = "X-" + rdgfuzz::TargetText(input.ConsumeRandomLengthString(16));
        name.erase(std::remove_if(name.begin(), name.end(), [](unsigned char c) { return c == ':' || c < 0x21 || c > 0x7E; }),
                   name.end());
        break;
      }
    }
    head += CaseOf(name, kind) + ": " + value + "\r\n";
  }
  const std::string request = method + " " + path + " HTTP/1.1\r\n" + head + "Content-Length: 0\r\n\r\n";
  const std::string what = "the request\n" + request;

  const bool changes = method != "GET" && method != "HEAD" && method != "OPTIONS";
  const std::string port = std::to_string(gHarness->port());
  bool refuse = hosts.size() > 1;
  bool admit = hosts.size() <= 1;
  if (hosts.size() == 1) {
    const std::string host = HostOf(hosts[0]);
    refuse = refuse || !IsOwnName(host);
    admit = admit && IsOwnName(host) && PlainPort(LowerText(hosts[0]), host);
  }
  if (!origins.empty()) {
    static const std::string kScheme = "http://";
    const std::string origin = LowerText(origins[0]);
    const bool http = origin.rfind(kScheme, 0) == 0;
    refuse = refuse || origins.size() > 1 || !http || !IsOwnName(HostOf(origin.substr(kScheme.size())));
    admit = admit && origins.size() == 1 && http && IsOwnName(HostOf(origin.substr(kScheme.size()))) &&
            origin.substr(kScheme.size() + HostOf(origin.substr(kScheme.size())).size()) == ":" + port;
  }
  if (!fetchSites.empty() && changes && LowerText(fetchSites[0]) == "cross-site") {
    refuse = true;
    admit = false;
  }
  if (!fetchSites.empty() && changes && LowerText(fetchSites[0]) != "cross-site") {
    // Only the first value is read; a later one may say cross-site without effect, or not.
    admit = admit && std::none_of(fetchSites.begin(), fetchSites.end(),
                                  [](const std::string& v) { return LowerText(v) == "cross-site"; });
  }

  const rdgfuzz::QueueAnswer answer = gHarness->ExchangeRaw(request, what);
  if (answer.status < 200 || answer.status > 599) rdgfuzz::Broken(what + "was answered " + std::to_string(answer.status));
  if (answer.status == 403) {
    rdgfuzz::CheckRefusal(answer, what);
    if (answer.refusalCode != "host-refused" && answer.refusalCode != "origin-refused") {
      rdgfuzz::Broken(what + "was refused with the code " + answer.refusalCode);
    }
    if (admit) rdgfuzz::Broken(what + "was refused: " + answer.body);
  } else if (refuse) {
    rdgfuzz::Broken(what + "was answered " + std::to_string(answer.status) + ", not refused: " + answer.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  gHarness = new rdgfuzz::QueueHarness();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gHarness->NextInput();
  FuzzedDataProvider input(data, size);
  for (int i = 0; i < 8 && input.remaining_bytes() > 0; ++i) Ask(input);
  return 0;
}
