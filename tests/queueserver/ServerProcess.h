// The queue server program run as a child process for the tests, and a client that speaks its
// protocol the way the batch rendering client does.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qstest {

// The program under test, and its launch script beside it.
std::string ServerProgram();
std::string ServerScript();

class ServerProcess {
 public:
  // Starts the server with `args` (add "-port 0" to let it choose) and waits for its
  // "listening on" line. Fails the test when it does not come.
  explicit ServerProcess(const std::vector<std::string>& args, const std::string& program = ServerProgram());
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends `signal` and waits for the end; returns the exit code, or 128 + the signal that
  // ended it, or -1 when it did not end within 10 seconds.
  int Stop(int signal);
  std::string Stdout();
  std::string Stderr();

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

struct Answer {
  int status = 0;  // 0 when the request failed on the wire
  std::string contentType;
  std::string body;
  nlohmann::json Json() const;
};

Answer Post(int port, const std::string& target, const std::string& body,
            const std::string& contentType = "");
Answer Get(int port, const std::string& target);
// Sends `request` as it is on a new connection and returns everything the server answered.
std::string RawExchange(int port, const std::string& request);

// Percent-encoding of everything outside the unreserved characters, as the client does.
std::string Encode(const std::string& text);
// One LZ4 block of `data`.
std::string Block(const std::string& data);
// Data about as compressible as the renderer's batch files: copies of this test program.
std::string RealisticData(size_t size);
// The text of a code-unit array (every unit below 128).
std::string AsciiOfUnits(const nlohmann::json& units);
nlohmann::json UnitsOf(const std::u16string& text);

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

// Entries of a folder (names), "." and ".." left out; empty when it does not exist.
std::vector<std::string> List(const std::string& folder);

}  // namespace qstest
