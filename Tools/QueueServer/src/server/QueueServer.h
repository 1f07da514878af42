// The queue server's HTTP side: the routes of the queue protocol on a cpp-httplib server.
#pragma once

#include <string>

#include <httplib.h>

#include "server/HttpServer.h"
#include "monitor/Monitor.h"
#include "jobs/JobDocument.h"
#include "server/Store.h"

namespace velqel {

class QueueServer {
 public:
  // Largest job document accepted by POST /jobs.
  static constexpr size_t kMaxJobDocument = size_t(64) << 20;

  // `verbosity` 0 logs only answers with a 5xx status (on standard error); 1 logs every request
  // on standard output but the polling of monitors (see IsMonitorPolling); 2 logs those too.
  QueueServer(Store& store, int verbosity);
  QueueServer(const QueueServer&) = delete;
  QueueServer& operator=(const QueueServer&) = delete;

  // Binds to `address` and `port` (0: any free port). False with a message when it cannot.
  bool Bind(const std::string& address, int port, std::string& error);
  int port() const { return port_; }
  // Serves until Stop; returns once every request in progress has ended.
  bool Run();
  void Stop();
  bool IsRunning() const { return http_.is_running(); }
  void SetBodyDeadline(HttpServer::BodyDeadline deadline) { http_.SetBodyDeadline(deadline); }

 private:
  void OnUpload(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader);
  void OnLookup(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader);
  void OnPostJob(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader);
  void OnListJobs(const httplib::Request& req, httplib::Response& res);
  void OnGetJob(const httplib::Request& req, httplib::Response& res);
  void OnDeleteJob(const httplib::Request& req, httplib::Response& res);
  void OnGetFile(const httplib::Request& req, httplib::Response& res);
  void OnMonitorJobs(const httplib::Request& req, httplib::Response& res);
  void LogRequest(const httplib::Request& req, const httplib::Response& res);
  // Whether the request is a monitor's repeated look: any request of VELQelMonitor.exe (which
  // says so in its User-Agent) and the monitor page's GET /monitor/jobs.
  static bool IsMonitorPolling(const httplib::Request& req);
  // The "<host>:<port>" that the links given to this request's client name.
  std::string LinkAuthority(const httplib::Request& req) const;
  // Whether the request may be served at all: only from this server's own pages or from
  // clients that are no web page, and only under a name this server listens on (see
  // docs/queue-protocol.md, "Who may ask"). Otherwise the refusal, a 403.
  bool AdmitsRequest(const httplib::Request& req, Refusal& refusal) const;
  // Whether `host` (lower case, an IPv6 address in brackets) names this server for a request
  // that reached it on `localAddress`.
  bool IsOwnHostName(const std::string& host, const std::string& localAddress) const;

  HttpServer http_;
  Store& store_;
  Monitor monitor_;
  const int verbosity_;
  std::string address_;
  std::string machineName_;  // this machine's host name, lower case; for a wildcard -bind
  int port_ = 0;
};

}  // namespace velqel
