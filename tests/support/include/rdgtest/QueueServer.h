// The queue server program of this build run as a child process, and a client that speaks its
// protocol the way the batch rendering client does. Part of the library rdg_test_queue_server,
// made only when the queue server is built.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace rdgtest {

// The queue server program of this build, and its launch script beside it.
std::string QueueServerProgram();
std::string QueueServerScript();

class QueueServerProcess {
 public:
  // Starts the server with `args` (add "-port 0" to let it choose) and waits up to 10 seconds
  // for its "listening on" line; started() tells whether it came.
  explicit QueueServerProcess(const std::vector<std::string>& args,
                              const std::string& program = QueueServerProgram());
  // Kills the server if it still runs.
  ~QueueServerProcess();
  QueueServerProcess(const QueueServerProcess&) = delete;
  QueueServerProcess& operator=(const QueueServerProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends `signal` and waits for the end; returns the exit code, or 128 + the signal that
  // ended it, or -1 when it did not end within 10 seconds.
  int Stop(int signal);
  // What the server wrote so far.
  std::string Stdout();
  std::string Stderr();
  // Waits up to `timeoutMs` for `text` to appear in what the server wrote to its standard error
  // (read on a thread of its own, so a line the server wrote before its answer may come after
  // it); returns whether it came.
  bool WaitForStderr(const std::string& text, int timeoutMs = 5000);

 private:
  void Drain(int fd, std::string* sink);

  pid_t pid_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int openStreams_ = 2;
  std::thread outReader_;
  std::thread errReader_;
};

// A queue server's answer to one request.
struct Answer {
  int status = 0;  // 0 when the request failed on the wire
  std::string contentType;
  std::string body;
  std::string refusal;  // the code of a refusal (header VELQel-Refusal), empty when there is none
  nlohmann::json Json() const;  // the body parsed, a discarded value when it is no JSON
};

// One request on a new connection to 127.0.0.1:port, the target sent as it is.
Answer Post(int port, const std::string& target, const std::string& body,
            const std::string& contentType = "");
Answer Get(int port, const std::string& target);
// Sends `request` as it is on a new connection and returns everything the server answered.
std::string RawExchange(int port, const std::string& request);

// Percent-encoding of everything outside the unreserved characters, as the client does.
std::string Encode(const std::string& text);
// One LZ4 block of `data`.
std::string Block(const std::string& data);
// The content hash of `data` as uploads by hash name it: XXH3-128, 32 lowercase hexadecimal
// digits.
std::string ContentHashOf(const std::string& data);
// Data about as compressible as the renderer's batch files: copies of this test program.
std::string RealisticData(size_t size);

// An upload as the client makes it: the file cut into chunks of `chunkSize` bytes, the first
// chunk without id, the later ones with the id from the first answer.
struct Upload {
  std::vector<Answer> answers;
  std::string link;  // from the first answer
  std::string id;
};
Upload UploadLikeClient(int port, const std::string& name, const std::string& data, size_t chunkSize);
// The query of one chunk, as the client writes it.
std::string ChunkTarget(const std::string& name, size_t length, const std::string& id, size_t chunk,
                        size_t chunkCount);
// The path part of a link: "/files/<id>/<name>".
std::string LinkPath(const std::string& link);

}  // namespace rdgtest
