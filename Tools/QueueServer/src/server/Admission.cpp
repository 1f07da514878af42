// Who may ask (docs/queue-protocol.md, "Who may ask"): the names a request may be sent to, the
// pages it may come from, and the address the server's links name.
#include "server/Admission.h"
#include "server/QueueServer.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "text/Text.h"
#include "velqel/WireText.h"

namespace velqel {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool IsWildcard(const std::string& address) { return address.empty() || address == "0.0.0.0" || address == "::"; }

namespace {

// An address as it appears in a Host header or an origin: IPv6 in brackets.
std::string AsHostName(const std::string& address) { return wire::UrlHost(Lower(address)); }

// Splits "<host>[:<port>]" (host a name, an IPv4 address or "[<IPv6 address>]") into its host,
// lower case, and its port, `defaultPort` when none is given. False when it is no such text.
bool SplitAuthority(const std::string& authority, std::string& host, int& port, int defaultPort) {
  size_t hostEnd = 0;
  if (!authority.empty() && authority.front() == '[') {
    hostEnd = authority.find(']');
    if (hostEnd == std::string::npos) return false;
    ++hostEnd;
  } else {
    hostEnd = authority.find(':');
    if (hostEnd == std::string::npos) hostEnd = authority.size();
  }
  host = Lower(authority.substr(0, hostEnd));
  if (host.empty() || host.find_first_of(" \t/@?#\\") != std::string::npos) return false;
  port = defaultPort;
  if (hostEnd == authority.size()) return true;
  uint64_t number = 0;
  if (authority[hostEnd] != ':' || !ParseDecimal(authority.substr(hostEnd + 1), number) || number > 65535) return false;
  port = static_cast<int>(number);
  return true;
}

bool ChangesState(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

bool QueueServer::IsOwnHostName(const std::string& host, const std::string& localAddress) const {
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  // The address the connection reached: any 127.x or other address the server is bound to.
  std::string local = Lower(localAddress);
  static const std::string kMapped = "::ffff:";
  if (local.rfind(kMapped, 0) == 0 && local.find('.') != std::string::npos) local.erase(0, kMapped.size());
  if (!local.empty() && host == AsHostName(local)) return true;
  if (IsWildcard(address_)) return !machineName_.empty() && host == machineName_;
  return host == AsHostName(address_);
}

bool QueueServer::AdmitsRequest(const httplib::Request& req, Refusal& refusal) const {
  // The name the request was sent to. A browser sends the name of the page's address, so a
  // name rebound by its owner to this machine is told from the server's own names here. The
  // port is not compared: a relay or a forwarded port sends its own, and a rebound name is
  // refused whatever port comes with it.
  std::string host;
  int hostPort = 0;
  const size_t hosts = req.get_header_value_count("Host");
  if (hosts > 1) {
    refusal = refusals::HostRefused("the request names more than one Host");
    return false;
  }
  if (hosts == 1) {
    const std::string value = req.get_header_value("Host");
    if (!SplitAuthority(value, host, hostPort, 80) || !IsOwnHostName(host, req.local_addr)) {
      refusal = refusals::HostRefused("the Host " + value + " is not a name of this server");
      return false;
    }
  }
  // A browser says which page asks in Origin (on every request but a plain GET of the page's
  // own origin): only the server's own pages may ask. A page elsewhere may send a "no-cors"
  // POST whose answer it cannot read, but which would still store what it sends.
  const size_t origins = req.get_header_value_count("Origin");
  if (origins > 0) {
    const std::string value = req.get_header_value("Origin");
    static const std::string kScheme = "http://";
    std::string originHost;
    int originPort = 0;
    const bool own = origins == 1 && value.size() > kScheme.size() && Lower(value.substr(0, kScheme.size())) == kScheme &&
                     SplitAuthority(value.substr(kScheme.size()), originHost, originPort, 80) &&
                     IsOwnHostName(originHost, req.local_addr) &&
                     (originPort == port_ || (hosts == 1 && originHost == host && originPort == hostPort));
    if (!own) {
      refusal = refusals::OriginRefused("requests from the page " + value + " are not served: only this server's own pages may ask");
      return false;
    }
  }
  // Browsers that send no Origin on a request still say where it comes from in Sec-Fetch-Site.
  if (ChangesState(req.method) && Lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site") {
    refusal = refusals::OriginRefused("a request from another site may not change what the server holds");
    return false;
  }
  return true;
}

std::string QueueServer::LinkAuthority(const httplib::Request& req) const {
  // The address the client reached this server on, not what the client claims in Host.
  std::string host = req.local_addr;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    host = (address_ == "0.0.0.0" || address_ == "::" || address_.empty()) ? "127.0.0.1" : address_;
  }
  host = wire::UrlHost(host);
  return host + ":" + std::to_string(port_);
}

}  // namespace velqel
