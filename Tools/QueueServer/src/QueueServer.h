// The queue server's HTTP side: the routes of the queue protocol on a cpp-httplib server.
#pragma once

#include <string>

#include <httplib.h>

#include "HttpServer.h"
#include "Monitor.h"
#include "Store.h"

namespace velqel {

class QueueServer {
 public:
  // Largest job document accepted by POST /jobs.
  static constexpr size_t kMaxJobDocument = size_t(64) << 20;

  QueueServer(Store& store, bool verbose);
  QueueServer(const QueueServer&) = delete;
  QueueServer& operator=(const QueueServer&) = delete;

  // Binds to `address` and `port` (0: any free port). False with a message when it cannot.
  bool Bind(const std::string& address, int port, std::string& error);
  int port() const { return port_; }
  // Serves until Stop; returns once every request in progress has ended.
  bool Run();
  void Stop();
  bool IsRunning() const { return http_.is_running(); }

 private:
  void OnUpload(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader);
  void OnPostJob(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader);
  void OnListJobs(const httplib::Request& req, httplib::Response& res);
  void OnGetJob(const httplib::Request& req, httplib::Response& res);
  void OnGetFile(const httplib::Request& req, httplib::Response& res);
  void OnMonitorJobs(const httplib::Request& req, httplib::Response& res);
  void LogRequest(const httplib::Request& req, const httplib::Response& res);
  // The "<host>:<port>" that the links given to this request's client name.
  std::string LinkAuthority(const httplib::Request& req) const;

  HttpServer http_;
  Store& store_;
  Monitor monitor_;
  const bool verbose_;
  std::string address_;
  int port_ = 0;
};

}  // namespace velqel
