/*
 * Queries a render queue server over plain HTTP. Each request goes through Get, which uses a new
 * client per call and keeps a failed transfer apart from an HTTP error status. ProbeQueue sorts
 * the result into a QueueState, from which main.cpp decides whether to send, to let the local
 * server be started or to give up. MonitorData reports through a bool and a message instead.
 */
#include "QueueLink.h"

#include <httplib.h>

namespace rdgdemo {

namespace {

using nlohmann::json;

// status and body mean something only when received is true; otherwise error tells why.
struct Answer {
  bool received = false;
  httplib::Error error = httplib::Error::Success;
  int status = 0;
  std::string body;
};

Answer Get(const std::string& host, int port, const std::string& path) {
  httplib::Client client(host, port);
  // Seconds; the timeout message in ProbeQueue repeats this 3 as text.
  client.set_connection_timeout(3);
  client.set_read_timeout(10);
  client.set_write_timeout(10);
  Answer answer;
  const httplib::Result result = client.Get(path.c_str());
  answer.error = result.error();
  // True for a response of any status, so a 404 still counts as received.
  if (result) {
    answer.received = true;
    answer.status = result->status;
    answer.body = result->body;
  }
  return answer;
}

bool GetJson(const std::string& host, int port, const std::string& path, json& value, std::string& error) {
  const Answer answer = Get(host, port, path);
  if (!answer.received) {
    error = "GET " + path + " got no answer (" + httplib::to_string(answer.error) + ")";
    return false;
  }
  if (answer.status != 200) {
    error = "GET " + path + " was answered with HTTP " + std::to_string(answer.status);
    return false;
  }
  // With exceptions off, malformed text gives a discarded value, and the caller's value is
  // overwritten even then.
  value = json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    error = "GET " + path + " was not answered with JSON";
    return false;
  }
  return true;
}

}  // namespace

std::string UrlHost(const std::string& host) {
  // The host must come without brackets: "::1" becomes "[::1]".
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string BaseUrl(const std::string& host, int port) {
  return "http://" + UrlHost(host) + ":" + std::to_string(port);
}

QueueProbe ProbeQueue(const std::string& host, int port) {
  QueueProbe probe;
  const Answer answer = Get(host, port, "/jobs");
  if (!answer.received) {
    switch (answer.error) {
      // Only this state lets main.cpp go on to have a local server started.
      case httplib::Error::Connection:
        probe.state = QueueState::kNothingListens;
        probe.detail = "the connection was refused";
        break;
      case httplib::Error::ConnectionTimeout:
        probe.state = QueueState::kUnreachable;
        probe.detail = "no connection within 3 seconds";
        break;
      default:
        probe.state = QueueState::kSomethingElse;
        probe.detail = "it does not answer HTTP (" + httplib::to_string(answer.error) + ")";
        break;
    }
    return probe;
  }
  const json listing = json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  // The order matters: a const json must not be indexed with a key it lacks. A discarded parse
  // result already fails is_object.
  if (answer.status == 200 && listing.is_object() && listing.contains("jobs") && listing["jobs"].is_array()) {
    probe.state = QueueState::kAnswers;
    return probe;
  }
  probe.state = QueueState::kSomethingElse;
  probe.detail = answer.status == 200 ? "its answer to GET /jobs is not a job listing"
                                      : "it answers GET /jobs with HTTP " + std::to_string(answer.status);
  return probe;
}

bool MonitorData(const std::string& host, int port, json& data, std::string& error) {
  if (!GetJson(host, port, "/monitor/jobs", data, error)) return false;
  // Callers may loop over "jobs" after success, but its elements are not checked here.
  if (!data.is_object() || !data.contains("jobs") || !data["jobs"].is_array()) {
    error = "the server's monitor data holds no jobs";
    return false;
  }
  return true;
}

}  // namespace rdgdemo
