// A cpp-httplib server that reads its connections through a large buffer.
//
// The library's own connection stream receives a body 4 KB at a time, with a readiness check
// before every read; on loopback that caps the queue server near half a gigabyte per second.
// This server keeps the library's request handling (routing, handlers, answers, logging) and
// only supplies the connection loop and the stream, which receives up to a quarter megabyte per
// system call and hands the library its small reads from memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

  // Waits up to `timeoutSec` for the next request on the connection; gives up early once
  // `stillServing` turns false.
  template <class StillServing>
  bool WaitForRequest(time_t timeoutSec, StillServing stillServing);

 private:
  bool Poll(short events, int timeoutMs) const;
  int ReadTimeoutMs() const;  // the read timeout, cut to what is left of the deadline
  bool Expired() const;       // whether the deadline has passed

  int sock_;
  int readTimeoutMs_;
  int writeTimeoutMs_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class HttpServer : public httplib::Server {
 public:
  // The time a request's line and headers may take to arrive, from its first byte.
  static constexpr std::chrono::seconds kHeadDeadline{10};
  // Worker threads: connections served at once. The library's default (the cores) lets a few
  // idle or slow clients take every one.
  static constexpr size_t kWorkers = 64;

  // The deadline of a request's body, from the end of its head: `bodySeconds` plus one second
  // for every `minBodyRate` bytes the body announces, so that a body trickled in stays bounded
  // while a large one over a slow network still gets through.
  struct BodyDeadline {
    std::chrono::seconds base{10};
    uint64_t minRate = uint64_t(64) << 10;  // bytes per second
  };

  HttpServer();

  void SetBodyDeadline(BodyDeadline deadline) { bodyDeadline_ = deadline; }

  // Called once a request's head has been parsed (before its body is read): the deadline of the
  // head on the connection this thread serves gives way to the deadline of a body of
  // `bodyLength` bytes (none when there is no body).
  void HeadReceived(uint64_t bodyLength) const;

  // Ends the connection once the answer to the request in progress on this thread is written,
  // so that a body that was not read is never taken for the next request.
  static void CloseAfterThisAnswer();

 private:
  // Serves one accepted connection: its keep-alive requests one after the other.
  bool process_and_close_socket(socket_t sock) override;

  BodyDeadline bodyDeadline_;
};

}  // namespace velqel
