// The queue server served in this process for the fuzz targets of its handlers: its store in
// a scratch folder with small limits, its HTTP server on a free port of 127.0.0.1 on a thread,
// and one kept-alive client connection that sends well-framed requests and reads the answers.
// The server starts afresh every few thousand inputs, so that the jobs and files the inputs
// leave behind do not pile up.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <lz4.h>
#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "FuzzSupport.h"
#include "server/QueueServer.h"
#include "server/Store.h"
#include "rdgtest/RawHttpServer.h"
#include "velqel/WireText.h"

namespace rdgfuzz {

struct QueueAnswer {
  int status = 0;
  std::string contentType;
  std::string contentRange;
  std::string refusalCode;
  std::string extensions;
  std::string body;
};

class QueueHarness {
 public:
  static constexpr int kInputsPerServer = 4000;
  static constexpr uint64_t kMaxFileSize = 1 << 20;
  static constexpr uint64_t kMaxChunkLength = 256 << 10;
  static constexpr uint64_t kMaxChunkCount = 64;

  // The harness is made once per process and stopped when the process ends: libFuzzer ends a
  // timed run with exit(), and a server thread still serving then would hold memory that the
  // leak check at exit, which sees no other thread's registers, takes for leaked.
  QueueHarness() {
    Start();
    static QueueHarness* running = nullptr;
    if (running == nullptr) std::atexit([] { running->Shutdown(); });
    running = this;
  }
  ~QueueHarness() { Shutdown(); }

  // Counts an input; every kInputsPerServer inputs the server starts afresh on empty folders.
  // Returns true when it did.
  bool NextInput() {
    if (++inputs_ < kInputsPerServer) return false;
    inputs_ = 0;
    Shutdown();
    Start();
    return true;
  }

  int port() const { return server_->port(); }
  velqel::Store& store() { return *store_; }

  // Starts the server afresh on folders that `prepare` fills first: it is given the cache
  // folder, empty, before the store opens (and loads what it finds there).
  void Restart(const std::function<void(const std::filesystem::path& cache)>& prepare) {
    inputs_ = 0;
    Shutdown();
    Start(prepare);
  }

  // Sends one request and reads its answer. A kept-alive connection may have been closed by
  // the server meanwhile (it keeps idle connections for a few seconds and serves a hundred
  // requests on one): then the request goes once more on a new connection, where it must be
  // answered.
  QueueAnswer Exchange(const std::string& method, const std::string& target,
                       const std::string& headers, const std::string& body) {
    return ExchangeRaw(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                       method + " " + target);
  }

  // The same for a request written whole by the caller (its head ends with a blank line and its
  // body follows by Content-Length); `what` names it in a broken promise.
  QueueAnswer ExchangeRaw(const std::string& request, const std::string& what) {
    rdgtest::RawMessage message;
    bool answered = false;
    std::string failure;
    for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
      const bool fresh = !connection_ || !connection_->connected() || attempt > 0;
      if (fresh) connection_ = rdgtest::RawConnection::Connect(server_->port());
      const bool written = connection_->Write(request);
      answered = written && connection_->ReadMessage(message);
      if (!answered) {
        failure = std::string(connection_->connected() ? "" : "no connection; ") + (written ? "read" : "write") +
                  " failed, errno " + std::to_string(connection_->lastError()) + ", " +
                  std::to_string(message.head.size()) + " bytes of head";
      }
      if (!answered && fresh) break;
    }
    if (!answered) {
      Broken("the queue server closed a new connection without an answer (" + failure + ") to " + what);
    }
    if (connection_->buffered() != 0) Broken("more than one answer to " + what);
    QueueAnswer answer;
    const size_t space = message.startLine.find(' ');
    answer.status = space == std::string::npos ? 0 : std::atoi(message.startLine.c_str() + space + 1);
    answer.contentType = message.Header("Content-Type");
    answer.contentRange = message.Header("Content-Range");
    answer.refusalCode = message.Header("VELQel-Refusal");
    answer.extensions = message.Header("VELQel-Extensions");
    answer.body = message.body;
    if (message.Header("Connection") == "close") connection_.reset();
    return answer;
  }

 private:
  void Start(const std::function<void(const std::filesystem::path& cache)>& prepare = nullptr) {
    namespace fs = std::filesystem;
    const fs::path base = fs::path(ScratchFolder()) / "queue";
    std::error_code error;
    fs::remove_all(base, error);
    if (prepare) {
      fs::create_directories(base / "cache", error);
      prepare(base / "cache");
    }
    velqel::Limits limits;
    limits.maxFileSize = kMaxFileSize;
    limits.maxChunkLength = kMaxChunkLength;
    limits.maxChunkCount = kMaxChunkCount;
    // Small tables that give way at once, so that inputs reach the making of room.
    limits.maxUnfinishedUploads = 32;
    limits.maxClientUploads = 16;
    limits.idleUploadTime = std::chrono::seconds(0);
    store_ = std::make_unique<velqel::Store>((base / "cache").string(), (base / "out").string(), limits);
    std::string why;
    if (!store_->Open(why)) Broken("the store does not open: " + why);
    server_ = std::make_unique<velqel::QueueServer>(*store_, /*verbosity=*/0);
    if (!server_->Bind("127.0.0.1", 0, why)) Broken("the server does not bind: " + why);
    thread_ = std::thread([this] { server_->Run(); });
    while (!server_->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Shutdown() {
    connection_.reset();
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    if (store_) store_->Close();
    server_.reset();
    store_.reset();
  }

  std::unique_ptr<velqel::Store> store_;
  std::unique_ptr<velqel::QueueServer> server_;
  std::thread thread_;
  std::unique_ptr<rdgtest::RawConnection> connection_;
  int inputs_ = 0;
};

// A text made safe for a request line: no blank, CR, LF or NUL, which would end the target.
inline std::string TargetText(const std::string& text) {
  std::string safe = text;
  for (char& c : safe) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\0' || c == '\t') c = '+';
  }
  return safe;
}

// A refusal is a real HTTP error with a one-line text reason.
inline void CheckRefusal(const QueueAnswer& answer, const std::string& what) {
  if (answer.contentType.rfind("text/plain", 0) != 0) Broken(what + ": a refusal that is not text/plain");
  if (answer.body.empty() || answer.body.back() != '\n' || answer.body.find('\n') != answer.body.size() - 1) {
    Broken(what + ": a refusal whose reason is not one line: " + answer.body);
  }
}

// The LZ4 block of `data`, compressed whole.
inline std::string Block(const std::string& data) {
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  const int n = LZ4_compress_default(data.data(), block.data(), static_cast<int>(data.size()),
                                     static_cast<int>(block.size()));
  block.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return block;
}

// A block compressed in pieces, as a client of uploads by hash sends one with `pieces` and
// `cuts`: each piece of `pieceLength` bytes compressed on its own (its matches reach only into
// itself), the blocks joined into one by merging the literal run that ends a piece's block with
// the first sequence of the next. A cut is the token of the first sequence of every later piece
// whose block holds a match; a piece without a match joins its literals to the next.
struct PieceBlock {
  std::string block;
  std::vector<std::pair<uint64_t, uint64_t>> cuts;  // position in the block, output in the chunk
};

inline PieceBlock CompressInPieces(const std::string& data, size_t pieceLength) {
  PieceBlock joined;
  std::string pending;   // literals not yet written: the run that ended the blocks before
  uint64_t written = 0;  // bytes of output of the sequences written so far
  const auto writeLength = [&](uint64_t rest) {
    for (; rest >= 255; rest -= 255) joined.block += static_cast<char>(255);
    joined.block += static_cast<char>(rest);
  };
  const auto writeSequence = [&](const std::string& literals, const char* offset, uint64_t matchLength) {
    const uint64_t literalCode = std::min<uint64_t>(literals.size(), 15);
    const uint64_t matchCode = offset ? std::min<uint64_t>(matchLength - 4, 15) : 0;
    joined.block += static_cast<char>(literalCode << 4 | matchCode);
    if (literalCode == 15) writeLength(literals.size() - 15);
    joined.block += literals;
    if (offset) {
      joined.block.append(offset, 2);
      if (matchCode == 15) writeLength(matchLength - 4 - 15);
    }
    written += literals.size() + (offset ? matchLength : 0);
  };
  for (size_t start = 0; start < data.size(); start += pieceLength) {
    const std::string block = Block(data.substr(start, pieceLength));
    const auto* b = reinterpret_cast<const unsigned char*>(block.data());
    const auto readLength = [&](size_t& at, uint64_t length) {
      for (unsigned char more = 255; more == 255 && at < block.size(); length += more) more = b[at++];
      return length;
    };
    bool first = true;
    for (size_t at = 0; at < block.size();) {
      const unsigned char token = b[at++];
      uint64_t literals = token >> 4;
      if (literals == 15) literals = readLength(at, literals);
      pending.append(block, at, static_cast<size_t>(literals));
      at += static_cast<size_t>(literals);
      if (at >= block.size()) break;  // the block's last sequence: literals only
      const char* offset = block.data() + at;
      at += 2;
      uint64_t matchLength = token & 15;
      if (matchLength == 15) matchLength = readLength(at, matchLength);
      // The block's start is no cut: a piece whose block is one literal run leaves none before.
      if (first && start > 0 && !joined.block.empty()) joined.cuts.emplace_back(joined.block.size(), written);
      writeSequence(pending, offset, matchLength + 4);
      pending.clear();
      first = false;
    }
  }
  writeSequence(pending, nullptr, 0);
  return joined;
}

// The query value of a text, percent-encoded.
inline std::string Encode(const std::string& text) { return velqel::wire::PercentEncode(text); }

// The text of a link given as UTF-16 code units (anything beyond ASCII as '?').
inline std::string TextOfUnits(const nlohmann::json& units) {
  std::string text;
  for (const nlohmann::json& unit : units) {
    const auto u = unit.is_number_unsigned() ? unit.get<unsigned>() : 0u;
    text += u < 128 ? static_cast<char>(u) : '?';
  }
  return text;
}

// The content hash of `bytes` as the protocol writes it.
inline std::string HashText(const std::string& bytes) {
  return velqel::wire::ContentHashText(XXH3_128bits(bytes.data(), bytes.size()));
}

// The path of a link of this server ("/files/<id>/<name>"); Broken when it has none.
inline std::string LinkPathOf(const std::string& link) {
  const size_t path = link.find("/files/");
  if (path == std::string::npos) Broken("a link without /files/: " + link);
  return link.substr(path);
}

}  // namespace rdgfuzz
