// A cpp-httplib server that reads its connections through a large buffer.
//
// The library's own connection stream receives a body 4 KB at a time, with a readiness check
// before every read; on loopback that caps the queue server near half a gigabyte per second.
// This server keeps the library's request handling (routing, handlers, answers, logging) and
// only supplies the connection loop and the stream, which receives up to a quarter megabyte per
// system call and hands the library its small reads from memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

namespace velqel {

class BufferedSocketStream : public httplib::Stream {
 public:
  static constexpr size_t kBufferSize = size_t(256) << 10;

  BufferedSocketStream(int sock, time_t readSec, time_t readUsec, time_t writeSec, time_t writeUsec);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  // Reads fail once `deadline` has passed (none by default): a bound on the whole of a
  // request's head, or of its body, however slowly its bytes come.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_.reset(); }

  // From now on the reads follow a body of `length` bytes (those already buffered included): it
  // must receive at least `minBytes` in every `window`, so the deadline moves on by `window` each
  // time it has, until the whole body is in. Safe to call beside Pace and GiveWay.
  void FollowBody(uint64_t length, std::chrono::steady_clock::duration window, uint64_t minBytes);
  void StopFollowing() { following_.store(false, std::memory_order_relaxed); }
  // For the body followed, what it received since the deadline last moved on as a share of
  // what the floor asks for that time: below 1 it is slower than the floor. Infinite while no
  // body is followed or less than a second has passed. Safe to call from another thread.
  double Pace(std::chrono::steady_clock::time_point now) const;
  // Makes the reads fail from now on, waiting ones within a tenth of a second; for a connection
  // that gives its worker to others. Safe to call from another thread.
  void GiveWay() { gaveWay_.store(true, std::memory_order_relaxed); }
  bool GaveWay() const { return gaveWay_.load(std::memory_order_relaxed); }

  // Waits up to `timeoutSec` for the next request on the connection; gives up early once
  // `stillServing` turns false.
  template <class StillServing>
  bool WaitForRequest(time_t timeoutSec, StillServing stillServing);

 private:
  bool Poll(short events, int timeoutMs) const;
  // Waits for bytes to read up to the read timeout, cut to what is left of the deadline; false
  // at once after GiveWay.
  bool WaitReadable() const;
  int ReadTimeoutMs() const;  // the read timeout, cut to what is left of the deadline
  bool Expired() const;       // whether the deadline has passed
  void Received(size_t n);    // counts bytes received, and moves a body's deadline on

  int sock_;
  int readTimeoutMs_;
  int writeTimeoutMs_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // The body followed: its window and floor, and the bytes received and the time when the
  // deadline last moved on. Written by the connection's thread, read by Pace.
  std::chrono::steady_clock::duration window_{};
  uint64_t minBytes_ = 0;
  uint64_t bodyEnd_ = 0;  // the count of bytes received once the whole body is in
  std::atomic<bool> following_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> markBytes_{0};
  std::atomic<int64_t> markTime_{0};  // steady_clock ticks
  std::atomic<bool> gaveWay_{false};
};

class HttpServer : public httplib::Server {
 public:
  // The time a request's line and headers may take to arrive, from its first byte.
  static constexpr std::chrono::seconds kHeadDeadline{10};
  // Worker threads: connections served at once. The library's default (the cores) lets a few
  // idle or slow clients take every one.
  static constexpr size_t kWorkers = 64;

  // The floor of a request's body, from the end of its head on: at least `minRate` bytes a
  // second over every `window`, whatever length the body announces. A body below it is cut off
  // at the end of the window; while every worker is taken and connections wait, the bodies
  // furthest below it give way at once (after a second of body), one for each waiting.
  struct BodyDeadline {
    std::chrono::seconds window{10};
    uint64_t minRate = uint64_t(64) << 10;  // bytes per second
  };

  HttpServer();

  void SetBodyDeadline(BodyDeadline deadline) { bodyDeadline_ = deadline; }

  // Called once a request's head has been parsed (before its body is read): the deadline of the
  // head on the connection this thread serves gives way to the floor of its body (none when
  // there is no body).
  void HeadReceived(uint64_t bodyLength);

  // Ends the connection once the answer to the request in progress on this thread is written,
  // so that a body that was not read is never taken for the next request.
  static void CloseAfterThisAnswer();

 private:
  // Serves one accepted connection: its keep-alive requests one after the other.
  bool process_and_close_socket(socket_t sock) override;
  // Every worker is taken and `waiting` connections wait: that many of the bodies below their
  // floor, the slowest first, give way (those that already did count).
  void MakeWayFor(size_t waiting);
  void Unfollow(BufferedSocketStream* stream);

  BodyDeadline bodyDeadline_;
  std::mutex bodiesMutex_;
  std::vector<BufferedSocketStream*> bodies_;  // the streams whose bodies are followed
};

}  // namespace velqel
