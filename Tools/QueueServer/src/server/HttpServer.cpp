#include "server/HttpServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace velqel {

namespace {

constexpr int kStopCheckMs = 20;

constexpr int kLingerMs = 2000;

// Set by CloseAfterThisAnswer for the connection this thread serves.
thread_local bool tCloseAfterAnswer = false;
// The stream of the connection this thread serves.
thread_local BufferedSocketStream* tStream = nullptr;

// Ends a connection whose peer may still be sending a body that was never read. Closing with
// unread bytes would reset the connection, which can destroy the answer before the peer reads
// it; so the server stops writing, then reads and drops what still comes until the peer
// closes, the server stops, or a couple of seconds pass.
template <class StillServing>
void DrainBeforeClose(int sock, StillServing stillServing) {
  ::shutdown(sock, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  std::vector<char> sink(64 * 1024);
  while (stillServing() && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{sock, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kStopCheckMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(sock, sink.data(), sink.size(), 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

int ToMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

void Numeric(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

}  // namespace

BufferedSocketStream::BufferedSocketStream(int sock, time_t readSec, time_t readUsec,
                                           time_t writeSec, time_t writeUsec)
    : sock_(sock),
      readTimeoutMs_(ToMs(readSec, readUsec)),
      writeTimeoutMs_(ToMs(writeSec, writeUsec)),
      buffer_(kBufferSize) {}

bool BufferedSocketStream::Poll(short events, int timeoutMs) const {
  pollfd entry{sock_, events, 0};
  for (;;) {
    const int n = ::poll(&entry, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && !(entry.revents & POLLNVAL);
  }
}

int BufferedSocketStream::ReadTimeoutMs() const {
  if (!deadline_) return readTimeoutMs_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), readTimeoutMs_)));
}

bool BufferedSocketStream::Expired() const {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

bool BufferedSocketStream::is_readable() const {
  return begin_ < end_ || (!Expired() && Poll(POLLIN, ReadTimeoutMs()));
}

bool BufferedSocketStream::is_writable() const { return Poll(POLLOUT, writeTimeoutMs_); }

ssize_t BufferedSocketStream::read(char* ptr, size_t size) {
  if (begin_ < end_) {
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  // Past the deadline nothing more is received, however fast the next bytes would come.
  if (Expired() || !Poll(POLLIN, ReadTimeoutMs())) return -1;
  for (;;) {
    ssize_t n;
    if (size >= buffer_.size()) {
      n = ::recv(sock_, ptr, size, 0);
    } else {
      n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return read(ptr, size);
      }
    }
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t BufferedSocketStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  for (;;) {
    const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void BufferedSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    Numeric(address, length, ip, port);
  }
}

void BufferedSocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    Numeric(address, length, ip, port);
  }
}

template <class StillServing>
bool BufferedSocketStream::WaitForRequest(time_t timeoutSec, StillServing stillServing) {
  if (begin_ < end_) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  while (stillServing()) {
    if (Poll(POLLIN, kStopCheckMs)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

void HttpServer::CloseAfterThisAnswer() { tCloseAfterAnswer = true; }

HttpServer::HttpServer() {
  new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
}

void HttpServer::HeadReceived(uint64_t bodyLength) const {
  if (!tStream) return;
  if (bodyLength == 0) return tStream->ClearDeadline();
  // Capped at a year, far beyond the read timeout that ends a stalled body anyway.
  constexpr uint64_t kMostSeconds = uint64_t(365) * 24 * 3600;
  const uint64_t seconds = std::min<uint64_t>(bodyLength / std::max<uint64_t>(1, bodyDeadline_.minRate), kMostSeconds);
  tStream->SetDeadline(std::chrono::steady_clock::now() + bodyDeadline_.base + std::chrono::seconds(seconds));
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  {
    BufferedSocketStream stream(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                                write_timeout_usec_);
    const auto serving = [this] { return svr_sock_ != INVALID_SOCKET; };
    for (size_t left = keep_alive_max_count_; left > 0 && serving(); --left) {
      if (!stream.WaitForRequest(keep_alive_timeout_sec_, serving)) break;
      bool closed = false;
      tCloseAfterAnswer = false;
      stream.SetDeadline(std::chrono::steady_clock::now() + kHeadDeadline);
      tStream = &stream;
      ok = process_request(stream, left == 1, closed, nullptr);
      tStream = nullptr;
      stream.ClearDeadline();
      if (tCloseAfterAnswer) {
        DrainBeforeClose(sock, serving);
        break;
      }
      if (!ok || closed) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace velqel
