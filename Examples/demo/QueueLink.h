// What rdg-demo asks the render queue server itself, beside what the library sends: whether a
// queue server answers, its job listing and its monitor data.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace rdgdemo {

enum class QueueState {
  kAnswers,         // a render queue server answers GET /jobs with a job listing
  kNothingListens,  // the connection is refused: no program holds the port
  kUnreachable,     // no connection within the timeout (no such host, a firewall)
  kSomethingElse,   // a program holds the port but does not answer as a queue server
};

struct QueueProbe {
  QueueState state = QueueState::kNothingListens;
  std::string detail;  // what was seen, for the message
};

// The host as a URL writes it: an IPv6 address in brackets.
std::string UrlHost(const std::string& host);
std::string BaseUrl(const std::string& host, int port);

QueueProbe ProbeQueue(const std::string& host, int port);


// The server's monitor data (GET /monitor/jobs, see docs/queue-protocol.md).
bool MonitorData(const std::string& host, int port, nlohmann::json& data, std::string& error);

}  // namespace rdgdemo
