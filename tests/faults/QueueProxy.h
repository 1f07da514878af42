// A relay between the client and the real queue server, on raw sockets, for the fault tests:
// it forwards each request and its answer, counts what passes, and can hold a request (then
// reset the client's connection), change a request's body on the way, hide the server's offer
// of uploads by content hash, or make the answers' links name the relay.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rdgtest/RawHttpServer.h"

namespace faulttest {

class QueueProxy {
 public:
  // Changes the body of a request on its way to the server; returns whether it did.
  using Tamper = std::function<bool(const rdgtest::RawMessage& request, std::string& body)>;

  struct Options {
    // The first request whose target contains this (never when empty) is held: the proxy waits
    // until Release() and then resets the client's connection. A held request reaches the server
    // with half its body when `holdHalfBody`, else not at all (the proxy's connection to the
    // server is closed first, so that the server can stop at once).
    std::string holdAt;
    bool holdHalfBody = false;
    // Drops the header that offers uploads by content hash from every answer: the client then
    // speaks to a server that does not offer them.
    bool hideOffer = false;
    // Puts the relay's port in place of the server's in the links of the answers, as a reverse
    // proxy that rewrites them: the client takes an upload by hash's links only on the port it
    // asked. (The server takes only its own links in a job, so a job posted through such a relay
    // is refused.)
    bool ownLinks = false;
    // The first request whose start line contains this (never when empty) reaches the server whole,
    // but its answer is lost: the proxy resets the client's connection instead, and the client
    // sends the request again.
    std::string loseAnswerAt;
    Tamper tamper;
  };

  // Relays to the server on 127.0.0.1:`upstream`, which may change meanwhile (SetUpstream).
  QueueProxy(int upstream, Options options);
  explicit QueueProxy(int upstream) : QueueProxy(upstream, Options()) {}
  ~QueueProxy();
  QueueProxy(const QueueProxy&) = delete;
  QueueProxy& operator=(const QueueProxy&) = delete;

  int port() const { return server_.port(); }
  void SetUpstream(int port) { upstream_ = port; }
  // Waits until a request is held; false after `seconds`.
  bool WaitUntilHeld(int seconds);
  void Release();

  // The targets of the requests forwarded whole, in order, and the bytes of their bodies.
  std::vector<std::string> Targets() const;
  // The value of the header `name` (any case) of each request forwarded whole, in order; empty
  // for a request without it.
  std::vector<std::string> HeaderOf(const std::string& name) const;
  size_t BodyBytes() const;
  // Forgets the targets and bytes counted so far.
  void ClearCounts();

 private:
  void Serve(rdgtest::RawConnection& client);
  bool ShouldHold(const rdgtest::RawMessage& request);
  bool ShouldLose(const rdgtest::RawMessage& request);

  std::atomic<int> upstream_;
  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  bool lost_ = false;
  std::vector<std::string> targets_;
  std::vector<std::vector<std::pair<std::string, std::string>>> headers_;
  size_t bodyBytes_ = 0;
  rdgtest::RawHttpServer server_;  // last: its handlers use the members above
};

// Changes one literal byte of an LZ4 block that starts with literals, so that the block still
// restores to the same length but not to the same bytes; false when its first sequence has no
// literal.
bool ChangeFirstLiteral(std::string& block);

}  // namespace faulttest
