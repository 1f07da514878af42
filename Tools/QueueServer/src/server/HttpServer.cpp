/*
 * Runs each accepted connection on one pool thread, through a stream that buffers reads and bounds
 * how long they may take. For every request the connection loop sets a deadline for the head;
 * HeadReceived then swaps it for a rolling one that moves on as the body's bytes arrive. When
 * connections queue up, the pool's watcher thread calls MakeWayFor, which makes the slowest
 * followed bodies fail their reads so that their workers come free. Streams are shared with that
 * thread through `bodies_` under `bodiesMutex_`, so a stream must be unfollowed before it is
 * destroyed.
 */
#include "server/HttpServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace velqel {

namespace {

// The longest single poll while waiting for a request or draining, and so about how late a stop of
// the server is noticed there.
constexpr int kStopCheckMs = 20;

constexpr int kLingerMs = 2000;

// How soon a waiting read notices GiveWay, and how often a pool whose workers are all taken
// looks for bodies to give way.
constexpr int kGiveWayCheckMs = 100;
constexpr auto kPressureCheck = std::chrono::milliseconds(250);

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
    // A timeout or an interrupted poll just leads back to the loop's checks of the server and the
    // deadline.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(sock, sink.data(), sink.size(), 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// 5 s and 250000 µs give 5250; what is below a millisecond is dropped.
int ToMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// The numeric flags avoid a name lookup, which could block the worker. On failure `ip` and `port`
// keep what they held.
void Numeric(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// The library's thread pool, but one that knows when every worker is taken while connections
// wait, and then asks `pressed` (on a thread of its own, at once and every kPressureCheck while
// it lasts) to make way for them.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(size_t workers, std::function<void(size_t waiting)> pressed) : pressed_(std::move(pressed)) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    watcher_ = std::thread([this] { Watch(); });
  }
  // Destroying a thread that was not joined ends the process, so shutdown() must have run before
  // this.
  ~WorkerPool() override = default;

  void enqueue(std::function<void()> fn) override {
    bool pressed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(fn));
      // An idle worker is counted until it wakes and takes a job, so the queue is compared with
      // the idle count: one job for one idle worker is no pressure, a second one is.
      pressed = idle_ < jobs_.size();
    }
    work_.notify_one();
    if (pressed) watch_.notify_one();
  }

  // Jobs still queued are run before the workers leave, so this returns after the last of them has
  // ended.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    work_.notify_all();
    watch_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    watcher_.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // `idle_` and `jobs_` change under the mutex, which is let go while waiting and while a job
      // runs.
      ++idle_;
      work_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) return;  // shut down, and nothing left to serve
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!shutdown_) {
      // There is no predicate because every kind of wake leads to the same check below. A
      // notification sent while `pressed_` runs is lost, but the timeout finds the pressure again
      // a quarter of a second later at most.
      watch_.wait_for(lock, kPressureCheck);
      if (shutdown_ || jobs_.size() <= idle_) continue;
      // Three jobs and one idle worker leave two waiting. The lock is released for the call so
      // that workers and enqueue are not held up by it.
      const size_t waiting = jobs_.size() - idle_;
      lock.unlock();
      pressed_(waiting);
      lock.lock();
    }
  }

  const std::function<void(size_t)> pressed_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable watch_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // workers waiting for a job
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace

// The stream does not own the socket: process_and_close_socket closes it after the stream is gone.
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
    // A timeout and an error both give false. A peer that hung up counts as ready, so the receive
    // or send that follows reports it.
    return n > 0 && !(entry.revents & POLLNVAL);
  }
}

int BufferedSocketStream::ReadTimeoutMs() const {
  if (!deadline_) return readTimeoutMs_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  // With a timeout of 5000 ms and 1200 ms left this gives 1200; a deadline already past gives 0,
  // never a negative value, which poll would take as no limit.
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), readTimeoutMs_)));
}

bool BufferedSocketStream::WaitReadable() const {
  int left = ReadTimeoutMs();
  for (;;) {
    if (GaveWay()) return false;
    // The wait is cut into slices so that GiveWay from another thread is seen: 250 ms is waited as
    // 100, 100 and 50. `left` is computed once, as the deadline is moved by this same thread and
    // cannot change meanwhile.
    const int slice = std::min(left, kGiveWayCheckMs);
    if (Poll(POLLIN, slice)) return !GaveWay();
    left -= slice;
    if (left <= 0) return false;
  }
}

void BufferedSocketStream::FollowBody(uint64_t length, std::chrono::steady_clock::duration window,
                                      uint64_t minBytes) {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t received = received_.load(std::memory_order_relaxed);
  const uint64_t buffered = end_ - begin_;
  window_ = window;
  minBytes_ = minBytes;
  // Bytes buffered but not yet handed out belong to the body though they are already counted. With
  // 1000 received, 300 of them buffered, and a length of 5000, the body ends at 5700. A length
  // that would overflow the sum is held at the maximum.
  bodyEnd_ = length > UINT64_MAX - received ? UINT64_MAX : received - buffered + length;
  if (received >= bodyEnd_) return;  // all in already
  markBytes_.store(received, std::memory_order_relaxed);
  markTime_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  deadline_ = now + window;
  following_.store(true, std::memory_order_relaxed);
}

void BufferedSocketStream::Received(size_t n) {
  // The connection's own thread is the sole writer of these counters, so a load and a store are
  // enough for the addition.
  const uint64_t received = received_.load(std::memory_order_relaxed) + n;
  received_.store(received, std::memory_order_relaxed);
  if (!following_.load(std::memory_order_relaxed)) return;
  // The whole body is in: what the handler does with it is not the client's pace.
  if (received >= bodyEnd_) return StopFollowing();
  if (received - markBytes_.load(std::memory_order_relaxed) < minBytes_) return;
  // Enough for a whole window: the next window starts now.
  const auto now = std::chrono::steady_clock::now();
  // The mark moves to all that was received, so a surplus from a fast window is not credited to
  // the next one.
  markBytes_.store(received, std::memory_order_relaxed);
  markTime_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  deadline_ = now + window_;
}

double BufferedSocketStream::Pace(std::chrono::steady_clock::time_point now) const {
  constexpr double kUnjudged = std::numeric_limits<double>::infinity();
  if (!following_.load(std::memory_order_relaxed) || minBytes_ == 0) return kUnjudged;
  const std::chrono::steady_clock::time_point mark{
      std::chrono::steady_clock::duration(markTime_.load(std::memory_order_relaxed))};
  const double elapsed = std::chrono::duration<double>(now - mark).count();
  const double window = std::chrono::duration<double>(window_).count();
  // Too little time has passed to judge by; infinity keeps such a body out of MakeWayFor's choice.
  if (elapsed < 1.0 || window <= 0) return kUnjudged;
  const uint64_t got = received_.load(std::memory_order_relaxed) - markBytes_.load(std::memory_order_relaxed);
  // With 655360 bytes asked per 10 s, 131072 received in 4 s are half of the 262144 due: a pace of
  // 0.5.
  return static_cast<double>(got) / (static_cast<double>(minBytes_) / window * elapsed);
}

bool BufferedSocketStream::Expired() const {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

bool BufferedSocketStream::is_readable() const {
  // Bytes already in memory stay readable after the deadline and after GiveWay; both stop just
  // what would come from the socket.
  return begin_ < end_ || (!Expired() && WaitReadable());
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
  if (Expired() || !WaitReadable()) return -1;
  for (;;) {
    ssize_t n;
    // A read at least as large as the buffer goes straight to the caller's memory and saves a
    // copy. A smaller one fills the buffer, and the nested call then returns from the copy at the
    // top.
    if (size >= buffer_.size()) {
      n = ::recv(sock_, ptr, size, 0);
      if (n > 0) Received(static_cast<size_t>(n));
    } else {
      n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        Received(static_cast<size_t>(n));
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
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // could end the process. Fewer than `size` bytes may be sent; the count returned says how
    // many.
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
  // A client may send its next request along with the last one; those bytes are in the buffer,
  // where poll cannot see them.
  if (begin_ < end_) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  while (stillServing()) {
    if (Poll(POLLIN, kStopCheckMs)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

// Sets a flag of the thread, not of a connection, so it must be called on the worker that serves
// the request. The connection loop clears it before each request.
void HttpServer::CloseAfterThisAnswer() { tCloseAfterAnswer = true; }

HttpServer::HttpServer() {
  new_task_queue = [this] { return new WorkerPool(kWorkers, [this](size_t waiting) { MakeWayFor(waiting); }); };
}

void HttpServer::HeadReceived(uint64_t bodyLength) {
  if (!tStream) return;
  // Without a body nothing more is due from the client, so the head's deadline is lifted.
  if (bodyLength == 0) return tStream->ClearDeadline();
  // What the floor asks for a whole window, capped far beyond any body (a year at the floor).
  constexpr uint64_t kMostSeconds = uint64_t(365) * 24 * 3600;
  const uint64_t seconds = std::min<uint64_t>(static_cast<uint64_t>(bodyDeadline_.window.count()), kMostSeconds);
  // A window of 10 s at 65536 bytes a second asks for 655360 bytes. The lower bounds of 1 keep the
  // result above zero, which Pace would take as a body not to be judged.
  const uint64_t minBytes = std::max<uint64_t>(1, bodyDeadline_.minRate) * std::max<uint64_t>(1, seconds);
  // This comes before the stream enters the list: its window and floor are plain fields that Pace
  // reads on the watcher's thread, and the mutex below makes them visible there.
  tStream->FollowBody(bodyLength, bodyDeadline_.window, minBytes);
  std::lock_guard<std::mutex> lock(bodiesMutex_);
  if (std::find(bodies_.begin(), bodies_.end(), tStream) == bodies_.end()) bodies_.push_back(tStream);
}

// Once this returns, MakeWayFor can no longer reach the stream. A stream that was never listed is
// no error.
void HttpServer::Unfollow(BufferedSocketStream* stream) {
  stream->StopFollowing();
  std::lock_guard<std::mutex> lock(bodiesMutex_);
  bodies_.erase(std::remove(bodies_.begin(), bodies_.end(), stream), bodies_.end());
}

void HttpServer::MakeWayFor(size_t waiting) {
  const auto now = std::chrono::steady_clock::now();
  // Held to the end, so that no stream in the list can be destroyed while its pace is read or it
  // is told to give way.
  std::lock_guard<std::mutex> lock(bodiesMutex_);
  std::vector<std::pair<double, BufferedSocketStream*>> below;
  size_t given = 0;
  for (BufferedSocketStream* stream : bodies_) {
    // Streams told earlier whose workers are not free yet count towards the need: with three
    // waiting and one given, two more are chosen. Otherwise each repeated call would cut off
    // further bodies for the same connections.
    if (stream->GaveWay()) {
      ++given;
      continue;
    }
    const double pace = stream->Pace(now);
    if (pace < 1.0) below.emplace_back(pace, stream);
  }
  // Also keeps the unsigned subtraction below from wrapping around.
  if (given >= waiting) return;
  const size_t more = std::min(waiting - given, below.size());
  std::partial_sort(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(more), below.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < more; ++i) below[i].second->GiveWay();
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
      // Set after the wait for the first byte, so idle time between requests is not charged to the
      // head.
      stream.SetDeadline(std::chrono::steady_clock::now() + kHeadDeadline);
      tStream = &stream;
      ok = process_request(stream, left == 1, closed, nullptr);
      tStream = nullptr;
      // Done after every request, with or without a body, so the stream is off the list before the
      // next one or before it is destroyed.
      Unfollow(&stream);
      stream.ClearDeadline();
      // A body that gave way was far below its floor: what else it sends is not waited for.
      if (stream.GaveWay()) break;
      if (tCloseAfterAnswer) {
        // Must come before the full shutdown and close below, which would reset a connection with
        // unread bytes.
        DrainBeforeClose(sock, serving);
        break;
      }
      if (!ok || closed) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  // The result of the last request served; false when none arrived.
  return ok;
}

}  // namespace velqel
