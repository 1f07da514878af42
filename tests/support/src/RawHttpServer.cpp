/*
 * Speaks HTTP/1.1 over plain loopback sockets, so that a test decides which bytes are sent and
 * when a side reads, stalls or resets. The server binds a port picked by the kernel, accepts on
 * one thread and runs the handler for each connection on a thread of its own; the same connection
 * class acts as a client through Connect. Bytes received beyond a head stay in pending_ for the
 * next read, so a body must be read before the following head. On destruction the server raises a
 * stop flag, shuts down the registered sockets and joins the handlers.
 */
#include "rdgtest/RawHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace rdgtest {

namespace {

// Bounds how long the accept loop or a stalled connection takes to notice the stop flag.
constexpr int kPollMs = 20;
constexpr size_t kReadSize = 64 * 1024;

// The connection sockets of every live server, so that a server that stops can wake the
// handlers blocked on them; guarded by one mutex because a socket is closed by its handler.
std::mutex gSocketsMutex;

// Small writes go out at once instead of waiting for earlier data to be acknowledged, which keeps
// a test's timing its own.
void SetNoDelay(int socket) {
  int yes = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// A carriage return is stripped at the end only. Text made of blanks gives an empty string,
// because the second loop stops at begin.
std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return text.substr(begin, end - begin);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string RawMessage::Method() const {
  // compare() clamps to the length of the line, so a short or empty start line is simply unequal
  // and does not throw.
  if (startLine.compare(0, 5, "HTTP/") == 0) return std::string();
  return startLine.substr(0, startLine.find(' '));
}

std::string RawMessage::Target() const {
  if (startLine.compare(0, 5, "HTTP/") == 0) return std::string();
  const size_t first = startLine.find(' ');
  if (first == std::string::npos) return std::string();
  const size_t second = startLine.find(' ', first + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4, "/a".
  // Without a second space the rest of the line is the target.
  return startLine.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// The first match wins, whatever its letter case. A missing header and one with an empty value
// both give an empty string.
std::string RawMessage::Header(const std::string& name) const {
  for (const auto& header : headers) {
    if (header.first.size() == name.size() && ::strcasecmp(header.first.c_str(), name.c_str()) == 0) {
      return header.second;
    }
  }
  return std::string();
}

// The connection owns the socket and closes it. The flag and the registry are borrowed, may be
// null, and must outlive the connection.
RawConnection::RawConnection(int socket, int index, const std::atomic<bool>* stopping, std::vector<int>* registry)
    : socket_(socket), index_(index), stopping_(stopping), registry_(registry) {}

RawConnection::~RawConnection() { Close(); }

namespace {

// The outcome of a connect() that a signal interrupted: the connection goes on being made in
// the background, so its end is awaited rather than the call repeated (which would fail with
// EALREADY). 0 when connected, else the error number.
int AwaitInterruptedConnect(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  int ready;
  // Each retry after a signal starts a new wait of ten seconds.
  do {
    ready = ::poll(&writable, 1, 10000);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  // Being writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

// Returns an object even on failure: its socket is then -1 and lastError_ holds the error number,
// so the caller can check why.
std::unique_ptr<RawConnection> RawConnection::Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int error = fd < 0 ? errno : 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved at once, because the later close() may change errno.
    error = errno;
    if (error == EINTR) error = AwaitInterruptedConnect(fd);
    if (error != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) SetNoDelay(fd);
  auto connection = std::make_unique<RawConnection>(fd, 0, nullptr);
  connection->lastError_ = error;
  return connection;
}

bool RawConnection::ReadHead(RawMessage& message) {
  message = RawMessage();
  size_t end;
  // Searches before receiving, since an earlier read may already have brought in the whole next
  // head. On failure a partial head stays in pending_.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (socket_ < 0) return false;
    char buffer[kReadSize];
    const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero stands for an orderly end by the peer, as opposed to a socket error.
      lastError_ = n < 0 ? errno : 0;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
  message.head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  size_t start = 0;
  bool first = true;
  // end is where the blank line's "\r\n\r\n" begins. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" it is
  // 23: the lines start at 0 and 16, and the next start, 25, ends the loop.
  while (start < end) {
    size_t lineEnd = message.head.find("\r\n", start);
    const std::string line = message.head.substr(start, lineEnd - start);
    start = lineEnd + 2;
    if (first) {
      message.startLine = line;
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    message.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  const std::string length = message.Header("Content-Length");
  if (!length.empty()) message.contentLength = static_cast<size_t>(std::strtoull(length.c_str(), nullptr, 10));
  return true;
}

// Reads up to count further bytes, never past the announced length, so a handler can take a body
// in portions. With contentLength 10, 4 bytes already read and count 8, it wants 6. The body must
// not already exceed contentLength, as the subtraction is unsigned.
bool RawConnection::ReadBody(RawMessage& message, size_t count) {
  const size_t left = message.contentLength - message.body.size();
  size_t want = count < left ? count : left;
  const size_t fromPending = want < pending_.size() ? want : pending_.size();
  message.body.append(pending_, 0, fromPending);
  pending_.erase(0, fromPending);
  want -= fromPending;
  while (want > 0) {
    if (socket_ < 0) return false;
    char buffer[kReadSize];
    // Capped at what is wanted, so that bytes of a following message stay in the socket.
    const ssize_t n = ::recv(socket_, buffer, want < sizeof buffer ? want : sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lastError_ = n < 0 ? errno : 0;
      return false;
    }
    message.body.append(buffer, static_cast<size_t>(n));
    want -= static_cast<size_t>(n);
  }
  return true;
}

bool RawConnection::ReadMessage(RawMessage& message) {
  return ReadHead(message) && ReadBody(message, message.contentLength);
}

bool RawConnection::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (socket_ < 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process. send() may take only part, hence the loop.
    const ssize_t n = ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lastError_ = n < 0 ? errno : 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void RawConnection::Reset() {
  if (socket_ < 0) return;
  linger hard{1, 0};  // a close with a zero linger time sends RST
  ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

// Unregistering and closing happen under one lock: otherwise the descriptor number could be reused
// in between, and a stopping server would shut down a stranger's socket. A second call finds -1
// and does nothing.
void RawConnection::Close() {
  std::lock_guard<std::mutex> lock(gSocketsMutex);
  if (socket_ < 0) return;
  if (registry_) {
    for (auto it = registry_->begin(); it != registry_->end(); ++it) {
      if (*it == socket_) {
        registry_->erase(it);
        break;
      }
    }
  }
  ::close(socket_);
  socket_ = -1;
}

// With read set, input is drained and discarded; without it, input is left in the socket so that
// the peer's sending eventually blocks. Ends when the server stops, the peer ends its side or the
// connection fails.
void RawConnection::Stall(bool read) {
  for (;;) {
    if (socket_ < 0 || (stopping_ && stopping_->load())) return;
    // poll() reports POLLERR and POLLHUP without being asked, so a broken connection ends the wait
    // in both modes.
    pollfd entry{socket_, static_cast<short>(read ? POLLIN : POLLRDHUP), 0};
    const int ready = ::poll(&entry, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (!read) return;  // the peer shut down its side or the connection failed
    char buffer[kReadSize];
    const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;  // the peer gave up
  }
}

// Each extra header is a full "Name: value" without its line end; Content-Length always comes from
// the body.
std::string RawResponse(int status, const std::string& contentType, const std::string& body,
                        const std::vector<std::string>& extraHeaders) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  if (!contentType.empty()) response += "Content-Type: " + contentType + "\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& header : extraHeaders) response += header + "\r\n";
  response += "\r\n";
  response += body;
  return response;
}

// Without listening the port is reserved and known, yet connections to it are refused until Listen
// is called.
RawHttpServer::RawHttpServer(Handler handler, bool listening) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("raw test server: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("raw test server could not bind");
  }
  port_ = ntohs(address.sin_port);
  if (listening) Listen();
}

void RawHttpServer::Listen() {
  if (acceptor_.joinable()) return;
  if (::listen(listener_, 64) != 0) throw std::runtime_error("raw test server could not listen");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void RawHttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetNoDelay(fd);
    const int index = accepted_++;
    // Held until the thread is stored. The order is mutex_ before gSocketsMutex; the handler
    // thread takes them one after the other, so the two cannot deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    {
      std::lock_guard<std::mutex> sockets(gSocketsMutex);
      // Registered before the thread starts, so Close finds the entry to remove.
      sockets_.push_back(fd);
    }
    connections_.emplace_back([this, fd, index] {
      {
        // The inner scope closes the socket before finished_ is raised, so a counted connection is
        // already closed.
        RawConnection connection(fd, index, &stopping_, &sockets_);
        handler_(connection);
      }
      std::lock_guard<std::mutex> finished(mutex_);
      ++finished_;
      changed_.notify_all();
    });
  }
}

// count is the total since the server was made, not a number of further connections; false means
// the time ran out.
bool RawHttpServer::WaitForFinished(int count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished_ >= count; });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  // Joined before the sockets are shut down, so no connection can be added afterwards and missed.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Wakes the handlers blocked in a read; each still closes its own socket.
    std::lock_guard<std::mutex> sockets(gSocketsMutex);
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out before joining: a finishing handler needs mutex_, so joining while holding it
    // would deadlock.
    threads.swap(connections_);
  }
  for (auto& thread : threads) thread.join();
  ::close(listener_);
}

}  // namespace rdgtest
