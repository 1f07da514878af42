/*
 * Runs a queue server as a child process and talks to it over HTTP. The constructor forks the
 * program, one thread per pipe gathers its output, and the port is read from the text it prints;
 * mutex_ guards both texts and the count of open streams, and changed_ wakes whoever waits for
 * them. The request helpers take that port and make a new client for each call. The upload helper
 * cuts data into chunks, compresses each one and carries the id from the first answer into the
 * later requests.
 */
#include "rdgtest/QueueServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <httplib.h>

#include "rdgtest/CodeUnits.h"
#include "rdgtest/ScratchDir.h"

namespace rdgtest {

std::string QueueServerProgram() { return VELQEL_SERVER_PROGRAM; }
std::string QueueServerScript() { return std::string(RDG_BIN_DIR) + "/VELQelServer.bat"; }

// Returns when the port is known, when both output streams have ended or after 10 seconds, so a
// caller learns from the port whether the server came up.
QueueServerProcess::QueueServerProcess(const std::vector<std::string>& args, const std::string& program) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would delay end
  // of file. dup2 clears the flag on descriptors 1 and 2, so the server keeps those.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // The server starts a render worker of its own by default; a test that wants one says so, the
  // others would only have it take their tasks and their cores.
  if (std::find(args.begin(), args.end(), "-workers") == args.end() &&
      program.size() >= 16 && program.compare(program.size() - 16, 16, "VELQelServer.exe") == 0) {
    argStrings.insert(argStrings.end(), {"-workers", "0"});
  }
  // The pointers refer into argStrings, which must not change from here on. The list is built
  // before the fork so that the child has nothing left to allocate.
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The readers start before the wait below: they deliver the text it looks for, and a full pipe
  // would block the server.
  outReader_ = std::thread(&QueueServerProcess::Drain, this, outPipe[0], &out_);
  errReader_ = std::thread(&QueueServerProcess::Drain, this, errPipe[0], &err_);

  // The first line reads "VELQelServer listening on http://<address>:<port> (...".
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    const size_t at = out_.find("listening on http://");
    const size_t end = at == std::string::npos ? at : out_.find(" (", at);
    if (end != std::string::npos) port_ = std::atoi(out_.c_str() + out_.rfind(':', end) + 1);
    return port_ > 0 || openStreams_ == 0;
  });
}

// The kill comes first: it closes the server's write ends, which lets the readers reach end of
// file and the joins return.
QueueServerProcess::~QueueServerProcess() {
  if (pid_ > 0) Stop(SIGKILL);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// Reads without the lock, so a silent server does not hold up the other stream or a caller. End of
// file and a read error both count the stream as closed.
void QueueServerProcess::Drain(int fd, std::string* sink) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      --openStreams_;
      changed_.notify_all();
      break;
    }
    sink->append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

// Returns the exit code, 128 plus the signal number for a death by signal (SIGKILL, 9, gives 137),
// or -1 if no process was running or it outlived the 10 seconds and was killed. waitpid has no
// timeout, hence the polling.
int QueueServerProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done != pid_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  std::unique_lock<std::mutex> lock(mutex_);
  // Lets the readers take in the last output, so that the texts are complete after Stop. The limit
  // covers a descendant that still holds a pipe open.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return openStreams_ == 0; });
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string QueueServerProcess::Stdout() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string QueueServerProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

// Text that arrived before the call counts too. The wait also ends when both streams close, so the
// text is looked for once more to decide the result.
bool QueueServerProcess::WaitForStderr(const std::string& text, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return err_.find(text) != std::string::npos || openStreams_ == 0; }) &&
         err_.find(text) != std::string::npos;
}

// Parsing without exceptions: a body that is not JSON gives a discarded value, for which
// is_object() is false.
nlohmann::json Answer::Json() const { return nlohmann::json::parse(body, nullptr, false); }

namespace {

Answer FromResult(const httplib::Result& result) {
  Answer answer;
  if (!result) return answer;
  answer.status = result->status;
  answer.contentType = result->get_header_value("Content-Type");
  answer.refusal = result->get_header_value("VELQel-Refusal");
  answer.body = result->body;
  return answer;
}

httplib::Client MakeClient(int port) {
  httplib::Client client("127.0.0.1", port);
  // Targets are already escaped, see Encode, and must go out unchanged.
  client.set_url_encode(false);
  client.set_read_timeout(30);
  client.set_write_timeout(30);
  return client;
}

}  // namespace

Answer Post(int port, const std::string& target, const std::string& body, const std::string& contentType) {
  auto client = MakeClient(port);
  return FromResult(client.Post(target.c_str(), body, contentType.c_str()));
}

Answer Get(int port, const std::string& target) {
  auto client = MakeClient(port);
  return FromResult(client.Get(target.c_str()));
}

// Sends the bytes as they stand, so a test can send requests no HTTP client would build. The
// answer is empty if connecting fails.
std::string RawExchange(int port, const std::string& request) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(sock, SHUT_WR);
    char buffer[4096];
    pollfd entry{sock, POLLIN, 0};
    // The 10 seconds start again with each piece received; the loop ends when the server closes or
    // falls silent.
    while (::poll(&entry, 1, 10000) > 0) {
      const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(sock);
  return answer;
}

// Works byte by byte, so the UTF-8 letter "ë" becomes "%C3%AB". The unsigned cast keeps such bytes
// valid for isalnum and for the table index.
std::string Encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Makes a bare LZ4 block, which does not record its original size; the receiver needs the length
// from the request.
std::string Block(const std::string& data) {
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  const int size = LZ4_compress_default(data.data(), block.data(), static_cast<int>(data.size()),
                                        static_cast<int>(block.size()));
  block.resize(static_cast<size_t>(size));
  return block;
}

// The canonical form has a fixed byte order, so the 32 digits are the same on every machine.
std::string ContentHashOf(const std::string& data) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(data.data(), data.size()));
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : canonical.digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Repeats the running test binary: a 1000-byte program and a size of 2500 give pieces of 1000,
// 1000 and 500 bytes.
std::string RealisticData(size_t size) {
  const std::string program = rdgtest::ReadFile("/proc/self/exe");
  std::string data;
  data.reserve(size);
  while (data.size() < size) data.append(program, 0, std::min(program.size(), size - data.size()));
  return data;
}

// The length is that of the uncompressed chunk. A single chunk carries neither id nor numbering;
// chunk 1 of 3 with id "u1" ends in "&id=u1&chunk=1&chunk_count=3".
std::string ChunkTarget(const std::string& name, size_t length, const std::string& id, size_t chunk,
                        size_t chunkCount) {
  std::string target = "/upload2?filename=" + Encode(name) + "&length=" + std::to_string(length);
  if (chunkCount > 1) {
    if (!id.empty()) target += "&id=" + Encode(id);
    target += "&chunk=" + std::to_string(chunk) + "&chunk_count=" + std::to_string(chunkCount);
  }
  return target;
}

Upload UploadLikeClient(int port, const std::string& name, const std::string& data, size_t chunkSize) {
  Upload upload;
  // Rounds up: 10 bytes in chunks of 4 make 3 chunks, of 4, 4 and 2 bytes. Empty data sends no
  // request, and chunkSize must not be 0.
  const size_t count = (data.size() + chunkSize - 1) / chunkSize;
  auto client = MakeClient(port);
  for (size_t i = 0, offset = 0; offset < data.size(); ++i, offset += chunkSize) {
    const std::string chunk = data.substr(offset, chunkSize);
    upload.answers.push_back(
        FromResult(client.Post(ChunkTarget(name, chunk.size(), upload.id, i, count).c_str(), Block(chunk), "")));
    // The failed answer stays last in the list, where the caller can inspect it.
    if (upload.answers.back().status != 200) break;
    // Later chunks need the id from this answer to belong to the same upload.
    if (i == 0) {
      const auto json = upload.answers[0].Json();
      if (json.is_object() && json.contains("file")) upload.link = AsciiOfUnits(json["file"]);
      if (json.is_object() && json.contains("id") && json["id"].is_string()) upload.id = json["id"];
    }
  }
  return upload;
}

std::string LinkPath(const std::string& link) {
  const size_t start = link.find('/', std::string("http://").size());
  return start == std::string::npos ? std::string() : link.substr(start);
}

}  // namespace rdgtest
