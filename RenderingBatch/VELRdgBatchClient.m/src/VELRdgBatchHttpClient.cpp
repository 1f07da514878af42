// The render queue server's client: requests with retries, decoding by content type, and the
// chunked upload of files, by content hash with a server that offers it.
#include "VELRdgBatchHttpClient.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "HostFramework/VELHttpClient.h"
#include "HostFramework/VELSystem.h"
#include "VELRdgBatchBlockCompressor.h"
#include "VELRdgBatchContentHash.h"
#include "VELRdgBatchFailure.h"
#include "VELRdgBatchJobKey.h"
#include "VELRdgBatchHashCache.h"
#include "VELRdgBatchJson.h"
#include "VELRdgBatchOs.h"
#include "VELRdgBatchPieceUpload.h"
#include "VELRdgBatchResponse.h"
#include "VELRdgBatchUploadExtension.h"
#include "VELRdgBatchUtilities.h"
#include "velqel/WireText.h"

namespace lre {

namespace {

namespace wire = velqel::wire;

using utilities::client::kLogDebug;
using utilities::client::LogDebug;
using utilities::client::LogError;
using utilities::client::LogInfo;
using utilities::client::LogWarn;
using utilities::client::LookupAnswer;
using utilities::client::UploadExtensionMode;

const char* const kHttpClientSource = "RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchHttpClient";

constexpr int kSendAttempts = 10;
constexpr unsigned int kRetryPauseMs = 500;

constexpr int64_t kDefaultChunkSize = int64_t{1} << 30;
constexpr int64_t kSmallestSensibleChunk = 4096;
constexpr uint64_t kLargestCompressibleChunk = 0x7FFFFFFF;  // the compressor takes a signed 32-bit size

// The total deadline in seconds of the question whether the server holds a file, unless
// VELRdgLookupTimeout gives another: the answer is a few bytes, and without it the file goes as
// it always did, so a server that is slow to answer must not hold the upload for long.
constexpr long kDefaultLookupSeconds = 20;

// The question's deadline: VELRdgLookupTimeout when it holds a positive whole number of seconds
// (at most a day), else kDefaultLookupSeconds.
long LookupSeconds() {
  const char* const text = VELGetEnv("VELRdgLookupTimeout");
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultLookupSeconds;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 86400) return kDefaultLookupSeconds;
  return static_cast<long>(value);
}

// Questions asked again about one file after chunks of its upload by hash were refused with 404
// or 409: another client racing for the same file cannot keep this one going round for ever.
constexpr int kMostQuestionsAgain = 3;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A buffer handed out by the transport, released on every path.
class TransportBuffer {
 public:
  TransportBuffer() = default;
  ~TransportBuffer() { VELHttpClient::ReleaseBuffer(data_); }
  TransportBuffer(const TransportBuffer&) = delete;
  TransportBuffer& operator=(const TransportBuffer&) = delete;

  char** out() { return &data_; }
  const char* get() const { return data_; }

 private:
  char* data_ = nullptr;
};

// Percent-encodes every byte outside the unreserved characters (letters, digits, "-", ".",
// "_", "~"), so that a query value cannot end its parameter or start another.
std::string EncodeQueryValue(const std::string& value) { return velqel::wire::PercentEncode(value); }

// Reads a chunk size: a whole number with an optional K, M or G suffix (powers of 1024, either
// case), blanks around it allowed; a negative number has no suffix. Nothing when the text is
// anything else, 0, or beyond 64 bits.
std::optional<int64_t> ParseChunkSize(const char* text) {
  const char* at = text;
  while (*at == ' ' || *at == '\t') ++at;
  const bool negative = *at == '-';
  if (negative) ++at;
  if (*at < '0' || *at > '9') return std::nullopt;
  uint64_t value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    const auto digit = static_cast<uint64_t>(*at - '0');
    if (value > (uint64_t{INT64_MAX} - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  int shift = 0;
  switch (*at) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    default: break;
  }
  if (shift != 0) {
    if (negative || value > (uint64_t{INT64_MAX} >> shift)) return std::nullopt;
    value <<= shift;
    ++at;
  }
  while (*at == ' ' || *at == '\t') ++at;
  if (*at != '\0' || value == 0) return std::nullopt;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// The chunk size of this upload: VELRdgChunkSize, looked up and read once per process, else
// 1 GiB. A negative value means one chunk whatever the file's size. A value that is no chunk size
// (ParseChunkSize) gives the default, and a chunk below 4 KiB, which takes a request per few
// bytes, is used as asked; each with one warning per process.
int64_t ChunkSize() {
  static const int64_t chunkSize = [] {
    const char* const setting = VELGetEnv("VELRdgChunkSize");
    if (!setting) return kDefaultChunkSize;
    const std::optional<int64_t> value = ParseChunkSize(setting);
    if (!value) {
      LogWarn("Invalid VELRdgChunkSize '%s': using the default chunk size of %" PRId64 " bytes", setting,
              kDefaultChunkSize);
      return kDefaultChunkSize;
    }
    if (*value > 0 && *value < kSmallestSensibleChunk) {
      LogWarn("VELRdgChunkSize '%s' is very small: a file of 1 MiB takes %" PRId64 " requests", setting,
              ((int64_t{1} << 20) + *value - 1) / *value);
    }
    return *value;
  }();
  return chunkSize;
}

// One chunk as the LZ4 block that is sent for it.
struct CompressedChunk {
  std::unique_ptr<utilities::os::LargeBuffer> block;
  unsigned int size = 0;                          // bytes of the block
  std::vector<utilities::client::BlockCut> cuts;  // of a block joined from pieces (FileBlock::cuts)
  // Why the chunk could not be made: kFileUnreadable or kCompression; kNone when it was made or
  // stopped.
  VELRdgBatchFailure::Kind failure = VELRdgBatchFailure::Kind::kNone;
};

// Reads the `length` bytes of `file` from `offset` and compresses them into `chunk`, with the
// chunk's log lines. False after "Could not read" when the file ends before the chunk does,
// after "Compression failed" when the chunk is too large for the compressor or compression
// fails, and without a line when `stop` (not null) is set meanwhile. Throws std::bad_alloc when
// the memory cannot be had.
bool CompressChunk(const utilities::os::InputFile& file, uint64_t offset, uint64_t length, CompressedChunk& chunk,
                   const std::atomic<bool>* stop) {
  using Kind = VELRdgBatchFailure::Kind;
  if (length > kLargestCompressibleChunk) {
    LogError("Chunk size too large to compress");
    LogError("Compression failed");
    chunk.failure = Kind::kCompression;
    return false;
  }
  const int chunkLength = static_cast<int>(length);
  // A large chunk is read and compressed in pieces on several cores into one block
  // (VELRdgBatchBlockCompressor.h), which needs a few bytes more than KTBSysLZ4CompressBound
  // per extra piece; only the pieces being compressed are held, never the whole chunk.
  const size_t bound = utilities::client::BlockCompressBound(chunkLength);
  if (bound == 0) {  // beyond the compressor's largest input
    LogError("Compression failed");
    chunk.failure = Kind::kCompression;
    return false;
  }
  const auto compressionStart = std::chrono::steady_clock::now();
  chunk.block = std::make_unique<utilities::os::LargeBuffer>(bound);
  utilities::client::FileBlock made =
      utilities::client::CompressFileBlock(file, offset, chunkLength, chunk.block->data(),
                                           utilities::client::BlockCompression(), stop);
  using Status = utilities::client::FileBlock::Status;
  if (made.status == Status::kStopped) return false;
  if (made.status == Status::kShortRead) {
    // A shorter file than its size said would upload bytes that were never in it.
    LogError("Could not read %s", file.Path().c_str());
    chunk.failure = Kind::kFileUnreadable;
    return false;
  }
  const float ratio = static_cast<float>(made.size) * 100.0f / static_cast<float>(length);
  LogInfo("Chunk compression successful (elapsed: %.2fs): ratio=%.0f%%", SecondsSince(compressionStart),
          static_cast<double>(ratio));
  if (made.status != Status::kCompressed) {
    LogError("Compression failed");
    chunk.failure = Kind::kCompression;
    return false;
  }
  chunk.size = static_cast<unsigned int>(made.size);
  chunk.cuts = std::move(made.cuts);
  return true;
}

// The file being uploaded, open from the start of its upload to the end, and the one place that
// gives a chunk of it compressed.
class ChunkSource {
 public:
  explicit ChunkSource(const VELUnicodeString& path) : path_(path) {}

  // False, with nothing logged, when the file cannot be opened, is no regular file or is empty.
  bool Open() {
    // Other processes may go on reading and writing the file: nothing is locked.
    if (!file_.Open(path_.CastToCharPtr())) return false;
    const int64_t end = file_.Size();
    if (end <= 0) return false;
    size_ = static_cast<uint64_t>(end);
    return true;
  }

  const utilities::os::InputFile& file() const { return file_; }
  uint64_t size() const { return size_; }

  // The `length` bytes of the file from `offset` as one block in `chunk`; false after the error
  // lines. `stop` (may be null) turns true once the chunk is no longer wanted: the caller then
  // ignores the result, and the compression ends within a piece. Throws std::bad_alloc.
  bool Compress(uint64_t offset, uint64_t length, CompressedChunk& chunk, const std::atomic<bool>* stop) const {
    return CompressChunk(file_, offset, length, chunk, stop);
  }

 private:
  const VELUnicodeString& path_;
  utilities::os::InputFile file_;
  uint64_t size_ = 0;
};

// What the answer to an upload's first chunk gives: the file's link and the upload's id.
struct UploadAnswer {
  std::u16string resourceLink;
  std::string uploadId;
  bool haveId = false;
};

// Reads the answer to the first chunk; an answer without a link is logged ("No resource link in
// response") and gives an empty link. Raises the JSON library's type error for a "file" that is
// not a string.
UploadAnswer ReadFirstAnswer(const nlohmann::json& answer) {
  utilities::client::LogDocument(kLogDebug, "Response json:", answer);
  UploadAnswer read;
  if (answer.is_object()) {
    const auto fileMember = answer.find("file");
    if (fileMember != answer.end()) read.resourceLink = fileMember->get<std::u16string>();
    const auto idMember = answer.find("id");
    if (idMember != answer.end()) {
      read.uploadId = idMember->get<std::string>();
      read.haveId = true;
    }
  }
  if (read.resourceLink.empty()) LogError("No resource link in response");
  return read;
}

// Whether a link is text: no NUL and every surrogate in a pair, high then low.
bool IsText(const std::u16string& link) {
  for (size_t i = 0; i < link.size(); ++i) {
    const char16_t unit = link[i];
    if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == link.size() || link[i + 1] < 0xDC00 || link[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

// Whether the answer to the last chunk says that the upload is complete: a "complete" member
// of true. Without the member it is taken as complete unless `required` (servers that do not
// send it only answer a chunk they accepted).
bool SaysComplete(const nlohmann::json& answer, bool required) {
  const auto member = answer.is_object() ? answer.find("complete") : answer.end();
  if (!answer.is_object() || member == answer.end()) return !required;
  return member->is_boolean() && member->get<bool>();
}

// The end of an upload that the progress handler cancelled, recorded in `failure`.
long Cancelled(VELRdgBatchFailure& failure) {
  LogError("Upload cancelled");
  if (failure.kind != VELRdgBatchFailure::Kind::kCancelled) {  // else the request that was stopped is named
    failure = VELRdgBatchFailure();
    failure.kind = VELRdgBatchFailure::Kind::kCancelled;
  }
  return E_FAIL;
}

// Whether a refusal without the queue server's headers (VELQel-Refusal, VELQel-Extensions) of
// `method` `target` with `status` and `reason` (the text/plain reason, may be empty) shows that
// what answers is some other HTTP server. Only the two posts of a job are judged: a render queue
// server takes POST on "/jobs" and "/upload2" (no 405 or 501), and a first chunk, which carries no
// "id", or a job is never unknown to it (no 404 without a reason of its own).
bool RefusedAsNoQueueServerWould(const char* method, const std::string& target, int status,
                                 const std::string& reason) {
  if (std::strcmp(method, "POST") != 0) return false;
  const std::string path = target.substr(0, target.find('?'));
  const bool firstChunk = path == wire::kUploadPath && target.find("&id=") == std::string::npos;
  if (path != "/jobs" && path != wire::kUploadPath) return false;
  if (status == 405 || status == 501) return true;
  return status == 404 && reason.empty() && (path == "/jobs" || firstChunk);
}

// Tells the host's progress handler where one file's upload stands; nothing without a handler.
class ProgressReport {
 public:
  ProgressReport(const VELRdgBatchProgressHandler& handler, const char* file)
      : handler_(handler), start_(std::chrono::steady_clock::now()) {
    progress_.file = file;
  }

  void Sized(uint64_t size, uint64_t chunkCount) {
    progress_.bytesTotal = size;
    progress_.chunkCount = static_cast<uint32_t>(chunkCount);
  }

  // A change of stage, always reported; false when the handler cancels.
  bool Stage(VELRdgBatchProgress::Stage stage, uint64_t chunk = 0, uint64_t bytesDone = 0) {
    progress_.stage = stage;
    progress_.chunk = static_cast<uint32_t>(chunk);
    return Report(bytesDone);
  }

  // Bytes sent within a stage, reported at most every 50 ms; false when the handler cancels.
  bool Sent(uint64_t bytesDone) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReport_ < std::chrono::milliseconds(50)) return true;
    return Report(bytesDone);
  }

  bool active() const { return static_cast<bool>(handler_); }
  uint64_t size() const { return progress_.bytesTotal; }
  uint32_t chunkCount() const { return progress_.chunkCount; }

  // From now on `bytes` of the bytes done are ones this upload did not send (the server held
  // them when it was asked): they count as done but not in the rate. Negative when chunks this
  // upload sent are sent again.
  void Held(int64_t bytes) { held_ = bytes; }

 private:
  bool Report(uint64_t bytesDone) {
    if (!handler_) return true;
    lastReport_ = std::chrono::steady_clock::now();
    progress_.bytesDone = bytesDone;
    const double seconds = std::chrono::duration<double>(lastReport_ - start_).count();
    const int64_t moved = static_cast<int64_t>(bytesDone) - held_;
    progress_.bytesPerSecond = seconds > 0 && moved > 0 ? static_cast<double>(moved) / seconds : 0.0;
    return handler_(progress_);
  }

  const VELRdgBatchProgressHandler& handler_;
  VELRdgBatchProgress progress_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastReport_{};
  int64_t held_ = 0;
};

// While it lives, the transport reports the sending of one chunk (`length` bytes of the file
// from `offset`) to `report`, by the share of the chunk's block sent.
class TransferReport {
 public:
  TransferReport(VELHttpClient& transport, ProgressReport& report, uint64_t offset, uint64_t length)
      : transport_(transport) {
    if (!report.active()) return;
    transport_.SetTransferCallback([&report, offset, length](size_t sent, size_t total) {
      const uint64_t share = total > 0 ? static_cast<uint64_t>(static_cast<double>(length) * sent / total) : 0;
      return report.Sent(offset + share);
    });
  }
  ~TransferReport() { transport_.SetTransferCallback(nullptr); }
  TransferReport(const TransferReport&) = delete;
  TransferReport& operator=(const TransferReport&) = delete;

 private:
  VELHttpClient& transport_;
};

// How one file goes to the server: from which chunk, with the extension's parameters or not, or
// not at all.
struct UploadPlan {
  bool byHash = false;    // the chunks carry the extension's parameters
  uint64_t next = 0;      // the first chunk to send
  UploadAnswer upload;    // link and id of a resumed or finished upload, given by the question
  bool finished = false;  // the server holds the file: nothing is sent
};

// How a file of `size` bytes is cut into chunks of `chunkSize` bytes (the last one shorter).
struct ChunkLayout {
  ChunkLayout(uint64_t fileSize, uint64_t size) : size(fileSize), chunkSize(size) {
    count = fileSize / size + (fileSize % size != 0 ? 1 : 0);
  }
  uint64_t Length(uint64_t index) const {
    const uint64_t offset = index * chunkSize;
    return size - offset < chunkSize ? size - offset : chunkSize;
  }
  uint64_t size;
  uint64_t chunkSize;
  uint64_t count = 0;
};

// An upload that asked the server about the file's hash: what to do, and the first chunk when it
// was compressed while asking and is still wanted.
struct HashedUpload {
  UploadPlan plan;
  CompressedChunk first;
  bool haveFirst = false;
  std::string hash;
  std::string question;  // the question's target, to ask it again
};

}  // namespace

struct VELRDG_LOCAL VELRdgBatchHttpClient::Impl {
  Impl() : transport(nullptr, 1, 1), questionTransport(nullptr, 1, 1), host(utilities::client::kLoopbackHostName) {
    const long seconds = LookupSeconds();
    questionTransport.SetDeadline(seconds, 65536);
    questionTransport.SetConnectTimeout(seconds < 10 ? seconds : 10);
  }

  long SendRequest(const char* method, const VELUnicodeString& path, nlohmann::json& response, const char* data,
                   size_t length, const char* mime) {
    failure = VELRdgBatchFailure();
    const long result = Exchange(method, path, response, data, length, mime, nullptr);
    if (result == S_OK) failure = VELRdgBatchFailure();
    return result;
  }
  // SendRequest that also gives the answer's HTTP status in `answerStatus` (when not null), 0
  // when no answer came, and its refusal code (header VELQel-Refusal) in `refusalCode` (when
  // not null), empty when it had none. Notes the server's offer of the extension from every
  // answer.
  long Exchange(const char* method, const VELUnicodeString& path, nlohmann::json& response, const char* data,
                size_t length, const char* mime, int* answerStatus, std::string* refusalCode = nullptr);
  // Upload, with the failure recorded: the file named in it, or no failure on success.
  long UploadFile(const VELUnicodeString& path, VELUnicodeString& link) {
    failure = VELRdgBatchFailure();
    const long result = Upload(path, link);
    if (result == S_OK) {
      failure = VELRdgBatchFailure();
    } else {
      failure.file = path.CastToCharPtr();
    }
    return result;
  }
  long Upload(const VELUnicodeString& path, VELUnicodeString& link);
  // Records a failure of `kind` that no answer explains.
  long Fail(VELRdgBatchFailure::Kind kind, std::string reason = std::string()) {
    failure = VELRdgBatchFailure();
    failure.kind = kind;
    failure.reason = std::move(reason);
    return E_FAIL;
  }

  // "host:port", by which the process remembers the server's offer.
  std::string Server() const { return host.str() + ":" + std::to_string(port); }
  // Asks the server whether it holds the file of `question` (the question's target), a file of
  // `chunkCount` chunks whose percent-encoded name is `encodedName`: once, within the question's
  // own deadline, its failures logged as info. Nothing when no answer came; an answer not
  // documented (a link that is not this server's among them) is a refusal, remembered.
  std::optional<LookupAnswer> Ask(const std::string& question, uint64_t chunkCount, const std::string& encodedName);
  // What the answer to the question makes of the upload of `path`; a plain upload from chunk 0
  // without an answer or after a refusal.
  static UploadPlan Plan(const std::optional<LookupAnswer>& answer, const VELUnicodeString& path,
                         uint64_t chunkCount);
  // Hashes the file and asks the server about it while the first chunk is compressed, filling
  // `hashed`. False after the error lines when the file could not be read or compressed.
  bool AskAhead(const VELUnicodeString& path, const ChunkSource& source, const ChunkLayout& layout,
                const std::string& encodedName, HashedUpload& hashed);

  VELHttpClient transport;
  VELHttpClient questionTransport;  // the question's, with its own short deadline (LookupSeconds)
  bool asking = false;              // Exchange sends the question: one attempt, failures as info
  std::string peerAddress;          // the address the last answer came from, empty before one
  VELUnicodeString host;
  uint32_t port = utilities::client::kDefaultQueuePort;
  VELRdgBatchProgressHandler progress;
  UploadExtensionMode extension = UploadExtensionMode::kOnceOffered;
  std::string codec = "auto";  // SetUploadCodec
  int zstdLevel = 1;
  bool zstdAdapt = true;  // SetUploadZstdAdapt
  // Uploads the file of `path` in pieces to a server that restores `codecs`, with `report`'s
  // progress; the link in `link` on success, the failure recorded otherwise.
  // `notOffered` turns true, with nothing done, when what answers no longer offers them or the
  // file is cut into more pieces than a list holds: the file then goes in chunks.
  long UploadPieces(const VELUnicodeString& path, const std::string& encodedName, const std::string& codecs,
                    ProgressReport& report, VELUnicodeString& link, bool& notOffered);
  bool inPieces = true;  // SetUploadInPieces
  bool cancelled = false;  // the last request was stopped by the progress handler
  VELRdgBatchFailure failure;  // of the last SendRequest or UploadFile
};

namespace {

// Hashes the file and asks the server about it on a thread of its own while the upload's thread
// compresses the first chunk, so that the hash and the question cost that compression's time,
// not their own. When the answer leaves the first chunk unneeded (the server holds the file or
// its first chunks), unneeded() turns true. Without a thread to be had, Finish() does the work.
class Lookahead {
 public:
  // `ask` asks the question of the given target (Impl::Ask).
  using Ask = std::function<std::optional<LookupAnswer>(const std::string& question)>;

  Lookahead(Ask ask, const utilities::os::InputFile& file, uint64_t size, std::string questionStart,
            std::string questionEnd)
      : ask_(std::move(ask)), file_(file), size_(size), questionStart_(std::move(questionStart)),
        questionEnd_(std::move(questionEnd)) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Finish() runs it on the caller's thread.
    }
  }
  // Gives up: the thread stops hashing between two pieces and asks nothing, and is waited for.
  ~Lookahead() {
    abandon_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;

  const std::atomic<bool>* unneeded() const { return &unneeded_; }

  // Waits for the hash and the answer; throws what the work threw.
  void Finish() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!ran_) {
      Run();
    }
    if (error_) std::rethrow_exception(error_);
  }

  // Empty when the file could not be read to its end.
  const std::string& hash() const { return hash_; }
  const std::optional<LookupAnswer>& answer() const { return answer_; }
  std::string Question() const { return questionStart_ + hash_ + questionEnd_; }

 private:
  void Run() {
    ran_ = true;
    try {
      const auto start = std::chrono::steady_clock::now();
      hash_ = utilities::client::ContentHash(file_, size_, &abandon_);
      if (hash_.empty() || abandon_) return;
      LogDebug("Content hash %s (elapsed: %.2fs)", hash_.c_str(), SecondsSince(start));
      answer_ = ask_(Question());
      if (answer_ && (answer_->state == LookupAnswer::State::kComplete ||
                      answer_->state == LookupAnswer::State::kPartial)) {
        unneeded_ = true;
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  const Ask ask_;
  const utilities::os::InputFile& file_;
  const uint64_t size_;
  const std::string questionStart_;  // the question's target up to the hash
  const std::string questionEnd_;    // and after it
  std::atomic<bool> abandon_{false};
  std::atomic<bool> unneeded_{false};
  bool ran_ = false;
  std::string hash_;
  std::optional<LookupAnswer> answer_;
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts once every member above is made
};

}  // namespace

std::optional<LookupAnswer> VELRdgBatchHttpClient::Impl::Ask(const std::string& question, uint64_t chunkCount,
                                                             const std::string& encodedName) {
  nlohmann::json answer;
  int status = 0;
  asking = true;
  long asked = E_FAIL;
  try {
    asked = Exchange("POST", VELUnicodeString(question), answer, nullptr, 0, nullptr, &status);
  } catch (...) {
    asking = false;
    throw;
  }
  asking = false;
  if (status == 0) {
    LogWarn("No answer to the question whether the server holds the file: uploading it as before");
    return std::nullopt;
  }
  utilities::client::LogDocument(kLogDebug, "Lookup json:", answer);
  // A link of the server is on the host and port asked, or on the address the connection
  // reached (the server names the address it was reached on, a name resolves to it).
  std::vector<std::string> authorities{velqel::wire::UrlHost(host.str()) + ":" + std::to_string(port)};
  if (!peerAddress.empty()) authorities.push_back(velqel::wire::UrlHost(peerAddress) + ":" + std::to_string(port));
  const utilities::client::LinkCheck check = [&authorities, &encodedName](const std::u16string& link,
                                                                          const std::string& id) {
    return utilities::client::IsServerLink(link, authorities, id, encodedName);
  };
  const LookupAnswer read =
      asked == S_OK ? utilities::client::ReadLookupAnswer(answer, chunkCount, check) : LookupAnswer();
  if (read.state == LookupAnswer::State::kNotDocumented) {
    utilities::client::NoteRefused(Server());
    LogInfo("The server %s does not take uploads by content hash: uploading as before", Server().c_str());
  }
  return read;
}

UploadPlan VELRdgBatchHttpClient::Impl::Plan(const std::optional<LookupAnswer>& answer, const VELUnicodeString& path,
                                             uint64_t chunkCount) {
  UploadPlan plan;
  if (!answer) return plan;
  switch (answer->state) {
    case LookupAnswer::State::kNotDocumented:
      break;
    case LookupAnswer::State::kNone:
      plan.byHash = true;
      break;
    case LookupAnswer::State::kComplete:
      plan.finished = true;
      plan.upload.resourceLink = answer->link;
      plan.upload.uploadId = answer->id;
      plan.upload.haveId = true;
      LogInfo("The server already holds %s: nothing sent", path.CastToCharPtr());
      break;
    case LookupAnswer::State::kPartial:
      plan.byHash = true;
      plan.next = answer->chunk;
      plan.upload.resourceLink = answer->link;
      plan.upload.uploadId = answer->id;
      plan.upload.haveId = true;
      LogInfo("The server holds chunks 1 to %" PRIu64 " of %" PRIu64 " of %s: sending the rest", answer->chunk,
              chunkCount, path.CastToCharPtr());
      break;
  }
  return plan;
}

long VELRdgBatchHttpClient::Impl::Exchange(const char* method, const VELUnicodeString& path, nlohmann::json& response,
                                           const char* data, size_t length, const char* mime, int* answerStatus,
                                           std::string* refusalCode) {
  // The question goes on a transport of its own with a short deadline, once, and what fails it
  // is no error of the upload, which then goes as it always did.
  VELHttpClient& transport = asking ? questionTransport : this->transport;
  const int attempts = asking ? 1 : kSendAttempts;
  void (*const fail)(const char*, ...) = asking ? LogInfo : LogError;
  // A body of several bytes at a null address would fail every attempt, for ever with the
  // retry override: refuse it like a missing parameter.
  cancelled = false;
  if (answerStatus != nullptr) *answerStatus = 0;
  if (refusalCode != nullptr) refusalCode->clear();
  if (method == nullptr || path.IsEmpty() || (data == nullptr && length > 0)) {
    LogError("Missing request parameter");
    return Fail(VELRdgBatchFailure::Kind::kInvalidRequest, "a missing request parameter");
  }
  const std::string target = path.str();
  const std::string request = std::string(method) + " " + target.substr(0, target.find('?'));

  VELUnicodeString url("http://");
  // A bare IPv6 address goes into the URL in brackets, so that its colons do not read as a port.
  url += velqel::wire::UrlHost(host.str()).c_str();
  url += ":";
  url += std::to_string(port).c_str();
  url += path;
  LogDebug("Request: %s, %s, data=0x%016llX, length=%zu bytes, mime='%s'", method, url.CastToCharPtr(),
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)), length, mime ? mime : "");

  int code = transport.OpenRequest(method, url.CastToCharPtr(), VELHttpClient::kKeepConnection, 0);
  if (code == 0) code = transport.AddHeaders("Cache-control: no-cache\r\n", VELHttpClient::kCoalesceWithComma);
  if (code == 0 && mime != nullptr) {
    // A line break in the content type would smuggle further header lines into the request.
    if (std::strpbrk(mime, "\r\n") != nullptr) {
      code = VELHttpClient::kErrorInvalidArgument;
    } else {
      const std::string header = std::string("Content-Type: ") + mime + "\r\n";
      code = transport.AddHeaders(header.c_str(), VELHttpClient::kCoalesceWithComma);
    }
  }
  // A job post to a server that offered job keys carries a key of its own, which the attempts
  // below send again: the server stores the job once however many of them reach it, and a
  // post of the same document by another call is another job.
  if (code == 0 && std::strcmp(method, "POST") == 0 && target == "/jobs" &&
      utilities::client::JobKeyOffered(Server())) {
    const std::string header = std::string(wire::kJobKeyHeader) + ": " + utilities::client::NewJobKey() + "\r\n";
    code = transport.AddHeaders(header.c_str(), VELHttpClient::kCoalesceWithComma);
  }
  if (code != 0) {
    LogError("Request failed (%d)", code);
    Fail(VELRdgBatchFailure::Kind::kInvalidRequest, VELHttpClient::ErrorText(code));
    failure.request = request;
    return E_FAIL;
  }

  bool retryForever = false;
  for (int failures = 0;;) {
    LogDebug("Sending request...");
    code = transport.SendData(data, length);
    if (code == 0) break;
    if (code == VELHttpClient::kErrorCancelled) {
      cancelled = true;  // the caller that asked for it says so
      Fail(VELRdgBatchFailure::Kind::kCancelled);
      failure.request = request;
      return E_FAIL;
    }
    if (code == VELHttpClient::kErrorAnswerTooLarge) {
      // The server answered; asking again would fetch the same answer again.
      fail("Answer too large: the server sent more than VELHttpMaxAnswerSize allows");
      fail("Request failed (%d)", code);
      Fail(VELRdgBatchFailure::Kind::kInvalidAnswer, "the answer is larger than VELHttpMaxAnswerSize allows");
      failure.request = request;
      return E_FAIL;
    }
    if (code == VELHttpClient::kErrorAnswerHeaderTooLarge) {
      fail("Answer refused: %s", VELHttpClient::ErrorText(code));
      fail("Request failed (%d)", code);
      Fail(VELRdgBatchFailure::Kind::kInvalidAnswer, VELHttpClient::ErrorText(code));
      failure.request = request;
      return E_FAIL;
    }
    if (!asking) VELSleep(kRetryPauseMs);
    if (!retryForever && ++failures == attempts) {
      if (asking || (VELGetEnv("ReplayPurify") == nullptr && VELGetEnv("ReplayPurcov") == nullptr)) {
        fail("Request timed out!");
        fail("Request failed (%d)", code);
        fail("Could not reach %s: %s", url.CastToCharPtr(), VELHttpClient::ErrorText(code));
        Fail(VELRdgBatchFailure::Kind::kUnreachable, VELHttpClient::ErrorText(code));
        failure.request = request;
        return E_FAIL;
      }
      retryForever = true;
    }
  }

  // The transport's buffers live until the answer is decoded and are released on every path.
  TransportBuffer status;
  TransportBuffer type;
  TransportBuffer body;
  utilities::client::TransportAnswer answer;
  size_t statusLength = 0;
  answer.statusCode = transport.QueryInfo(status.out(), &statusLength, 0, VELHttpClient::kStatusCode, nullptr);
  answer.status = status.get();
  size_t typeLength = 0;
  answer.contentTypeCode = transport.QueryInfo(type.out(), &typeLength, 0, VELHttpClient::kContentType, nullptr);
  answer.contentType = type.get();
  answer.bodyCode = transport.ReadResponse(&answer.bodyLength, body.out());
  answer.body = body.get();
  if (answerStatus != nullptr && answer.statusCode == 0 && answer.status != nullptr) {
    *answerStatus = std::atoi(answer.status);
  }
  TransportBuffer peer;
  size_t peerLength = 0;
  peerAddress = transport.QueryInfo(peer.out(), &peerLength, 0, VELHttpClient::kPeerAddress, nullptr) == 0 &&
                        peer.get() != nullptr
                    ? peer.get()
                    : "";
  TransportBuffer extensions;
  size_t extensionsLength = 0;
  const bool haveExtensions =
      transport.QueryHeader(utilities::client::kExtensionsHeader, extensions.out(), &extensionsLength) == 0;
  if (haveExtensions && utilities::client::OffersUploadHash(extensions.get())) {
    utilities::client::NoteOffered(Server());
  } else {
    // Whoever answers on this port now does not offer it (another server may have taken the
    // port over): the next upload goes as it always did instead of asking and being refused.
    utilities::client::NoteNotOffered(Server());
  }
  utilities::client::NoteJobKeyOffer(Server(), haveExtensions ? extensions.get() : nullptr);
  {
    TransportBuffer codecs;
    size_t codecsLength = 0;
    const bool haveCodecs = transport.QueryHeader(wire::kCodecsHeader, codecs.out(), &codecsLength) == 0;
    utilities::client::NotePiecesOffer(Server(), haveExtensions ? extensions.get() : nullptr,
                                       haveCodecs ? codecs.get() : nullptr);
  }
  TransportBuffer refusal;
  size_t refusalLength = 0;
  const bool haveRefusal = transport.QueryHeader(utilities::client::kRefusalHeader, refusal.out(), &refusalLength) == 0 &&
                           refusal.get() != nullptr;
  if (refusalCode != nullptr && haveRefusal) *refusalCode = refusal.get();
  utilities::client::DecodeFailure decoded;
  const long result = utilities::client::DecodeResponse(answer, response, decoded, asking);
  if (result == S_OK) return S_OK;

  failure = VELRdgBatchFailure();
  failure.request = request;
  failure.httpStatus = answer.statusCode == 0 && answer.status != nullptr ? std::atoi(answer.status) : 0;
  if (haveRefusal) failure.code = refusal.get();
  failure.reason = decoded.reason;
  failure.kind = decoded.refused ? VELRdgBatchFailure::Kind::kRefused : VELRdgBatchFailure::Kind::kInvalidAnswer;
  // A queue server marks its answers; an unmarked refusal that no queue server gives, or a web
  // page for an answer, comes from another program on that port.
  const bool marked = haveRefusal || haveExtensions;
  const std::string targetPath = target.substr(0, target.find('?'));
  const bool jobPost = std::strcmp(method, "POST") == 0 && (targetPath == "/jobs" || targetPath == wire::kUploadPath);
  const bool webPage = jobPost && !decoded.refused && decoded.contentType.compare(0, 9, "text/html") == 0;
  if (!marked &&
      ((decoded.refused && RefusedAsNoQueueServerWould(method, target, failure.httpStatus, decoded.reason)) ||
       webPage)) {
    failure.kind = VELRdgBatchFailure::Kind::kNotQueueServer;
    const std::string answered =
        decoded.refused ? "HTTP " + std::to_string(failure.httpStatus) : "a web page (" + decoded.contentType + ")";
    LogError("What answers at http://%s:%u is not a render queue server: it answers %s with %s; check the queue's "
             "address and port",
             velqel::wire::UrlHost(host.str()).c_str(), port, request.c_str(), answered.c_str());
    if (failure.reason.empty()) failure.reason = "not a render queue server: it answers " + request + " with " + answered;
  }
  return E_FAIL;
}

bool VELRdgBatchHttpClient::Impl::AskAhead(const VELUnicodeString& path, const ChunkSource& source,
                                           const ChunkLayout& layout, const std::string& encodedName,
                                           HashedUpload& hashed) {
  const uint64_t firstLength = layout.Length(0);
  Lookahead ahead([this, &layout, &encodedName](const std::string& target) { return Ask(target, layout.count, encodedName); },
                  source.file(),
                  layout.size,
                  std::string(wire::kLookupPath) + "?" + wire::param::kFileName + "=" + encodedName +
                      wire::QueryParam(wire::param::kSize, std::to_string(layout.size)) +
                      wire::QueryParam(wire::param::kHash, ""),
                  wire::QueryParam(wire::param::kLength, std::to_string(firstLength)) +
                      wire::QueryParam(wire::param::kChunkCount, std::to_string(layout.count)));
  const bool compressed = source.Compress(0, firstLength, hashed.first, ahead.unneeded());
  ahead.Finish();
  if (!compressed && !*ahead.unneeded()) return false;
  if (ahead.hash().empty()) {
    LogError("Could not read %s", path.CastToCharPtr());
    return false;
  }
  hashed.hash = ahead.hash();
  hashed.question = ahead.Question();
  hashed.plan = Plan(ahead.answer(), path, layout.count);
  hashed.haveFirst = compressed && hashed.plan.next == 0 && !hashed.plan.finished;
  return true;
}

namespace {

// The target of chunk `index` of an upload of `layout` whose query starts with `queryStart`,
// with the extension's parameters when `plan` says so, all but the cuts that the compression
// of the chunk gives (CutsParameter), which go last.
std::string ChunkQuery(const std::string& queryStart, const ChunkLayout& layout, uint64_t index,
                       const UploadPlan& plan, const std::string& hash) {
  const uint64_t length = layout.Length(index);
  std::string query = queryStart + wire::QueryParam(wire::param::kLength, std::to_string(length));
  if (layout.count > 1) {
    if (plan.upload.haveId) query += wire::QueryParam(wire::param::kId, EncodeQueryValue(plan.upload.uploadId));
    query += wire::QueryParam(wire::param::kChunk, std::to_string(index)) +
             wire::QueryParam(wire::param::kChunkCount, std::to_string(layout.count));
  }
  if (plan.byHash) {
    if (index == 0) {
      query += wire::QueryParam(wire::param::kSize, std::to_string(layout.size)) +
               wire::QueryParam(wire::param::kHash, hash);
    }
    // The compressor cuts a chunk longer than one piece into pieces that refer only into
    // themselves, which lets the server restore them side by side.
    const uint64_t pieceLength = utilities::client::BlockCompression().pieceLength;
    if (length > pieceLength) query += wire::QueryParam(wire::param::kPieces, std::to_string(pieceLength));
  }
  return query;
}

}  // namespace

long VELRdgBatchHttpClient::Impl::Upload(const VELUnicodeString& path, VELUnicodeString& link) {
  using Kind = VELRdgBatchFailure::Kind;
  if (path.IsEmpty()) {
    LogError("No file to upload");
    return Fail(Kind::kInvalidRequest, "no file to upload");
  }
  LogInfo("Uploading %s", path.CastToCharPtr());

  VELUnicodeString fileName;
  VELSplitPath(path, nullptr, &fileName);
  const std::string encodedName = EncodeQueryValue(fileName.str());
  const std::string queryStart = std::string(wire::kUploadPath) + "?" + wire::param::kFileName + "=" + encodedName;

  ProgressReport report(progress, path.CastToCharPtr());
  if (!report.Stage(VELRdgBatchProgress::Stage::kReading)) return Cancelled(failure);
  ChunkSource source(path);
  if (!source.Open()) return Fail(Kind::kFileUnreadable, "the file cannot be opened, is no regular file or is empty");

  const auto start = std::chrono::steady_clock::now();
  const int64_t setting = ChunkSize();
  const ChunkLayout layout(source.size(), setting < 0 ? source.size() : static_cast<uint64_t>(setting));
  report.Sized(layout.size, layout.count);

  // A server that offered uploads in pieces gets the file in pieces; when what answers no
  // longer offers them, the file goes as it would have without.
  if (extension != UploadExtensionMode::kNever && inPieces) {
    const std::optional<std::string> codecs = utilities::client::PiecesOffer(Server());
    bool notOffered = false;
    if (codecs) {
      const long result = UploadPieces(path, encodedName, *codecs, report, link, notOffered);
      if (!notOffered) return result;
      failure = VELRdgBatchFailure();
    }
  }

  // With a server that takes uploads by content hash, the first chunk is compressed while the
  // file is hashed and the server asked about it; every other upload goes as it always did.
  HashedUpload hashed;
  if (UsesUploadExtension(extension, utilities::client::OfferOf(Server()))) {
    if (!report.Stage(VELRdgBatchProgress::Stage::kCompressing, 0, 0)) return Cancelled(failure);
    if (!AskAhead(path, source, layout, encodedName, hashed)) {
      return Fail(hashed.first.failure == Kind::kCompression ? Kind::kCompression : Kind::kFileUnreadable);
    }
  }
  UploadPlan& plan = hashed.plan;
  // What the server holds as a plan starts, less what this upload sent: the rate counts only
  // the bytes that moved.
  uint64_t sentBytes = 0;
  const auto held = [&] {
    const uint64_t upTo = plan.next * layout.chunkSize;
    const uint64_t holds = plan.finished || upTo > layout.size ? layout.size : upTo;
    report.Held(static_cast<int64_t>(holds) - static_cast<int64_t>(sentBytes));
  };
  held();

  int questionsAgain = 0;
  for (uint64_t index = plan.next; index < layout.count && !plan.finished;) {
    const uint64_t offset = index * layout.chunkSize;
    const uint64_t length = layout.Length(index);
    std::string query = ChunkQuery(queryStart, layout, index, plan, hashed.hash);
    if (layout.count > 1) LogInfo("Creating chunk %" PRIu64 "/%" PRIu64, index + 1, layout.count);

    CompressedChunk chunk;
    if (index == 0 && hashed.haveFirst) {
      chunk = std::move(hashed.first);
      hashed.haveFirst = false;
    } else {
      if (!report.Stage(VELRdgBatchProgress::Stage::kCompressing, index, offset)) return Cancelled(failure);
      if (!source.Compress(offset, length, chunk, nullptr)) return Fail(chunk.failure);
    }
    // Where the segments of a chunk in pieces start, which the server would otherwise find by
    // walking the whole block on one thread before it restores them side by side.
    if (plan.byHash) query += utilities::client::CutsParameter(chunk.cuts);

    if (layout.count == 1 && chunk.size < 1024) {
      LogInfo("Uploading %u bytes...", chunk.size);
    } else {
      LogInfo("Uploading %u KB...", chunk.size / 1024);
    }
    if (!report.Stage(VELRdgBatchProgress::Stage::kSending, index, offset)) return Cancelled(failure);
    nlohmann::json answer;
    long sent = E_FAIL;
    int status = 0;
    std::string refusal;
    {
      const TransferReport during(transport, report, offset, length);
      sent = Exchange("POST", VELUnicodeString(query), answer, chunk.block->data(), chunk.size, nullptr, &status,
                      &refusal);
    }
    if (sent != S_OK) {
      if (cancelled) return Cancelled(failure);
      const utilities::client::ChunkRefusal kind = utilities::client::ReadChunkRefusal(status, refusal);
      if (plan.byHash && kind == utilities::client::ChunkRefusal::kHashMismatch) {
        LogError("The server found that the uploaded %s does not match its content hash: upload failed",
                 path.CastToCharPtr());
        failure.kind = Kind::kHashMismatch;
        return E_FAIL;
      }
      if (plan.byHash && kind == utilities::client::ChunkRefusal::kAskAgain && questionsAgain < kMostQuestionsAgain) {
        // The upload was forgotten, or another client is ahead with the same file: where the
        // server stands now decides how to go on.
        ++questionsAgain;
        LogInfo("Chunk %" PRIu64 " refused (HTTP %d): asking the server again about %s", index, status,
                path.CastToCharPtr());
        plan = Plan(Ask(hashed.question, layout.count, encodedName), path, layout.count);
        held();
        index = plan.next;
        continue;
      }
      LogError("Failed to send chunk %" PRIu64 " of %s: Aborting upload.", index, path.CastToCharPtr());
      return E_FAIL;
    }
    sentBytes += length;
    if (index == 0) {
      plan.upload = ReadFirstAnswer(answer);
      if (!IsText(plan.upload.resourceLink)) {
        LogError("The server's link for %s is not valid text: upload failed", path.CastToCharPtr());
        return E_FAIL;
      }
    }
    // A server that speaks of completeness must say it of the last chunk, and a server of the
    // extension always does: otherwise the file it holds is not the one sent.
    if (index + 1 == layout.count && !SaysComplete(answer, plan.byHash)) {
      LogError("The server did not take %s as complete: upload failed", path.CastToCharPtr());
      return E_FAIL;
    }
    ++index;
  }

  link.BuildFromWChar(plan.upload.resourceLink);
  LogInfo("Upload complete (elapsed: %.2fs)", SecondsSince(start));
  report.Stage(VELRdgBatchProgress::Stage::kDone, layout.count, layout.size);  // nothing is left to cancel
  return S_OK;
}

long VELRdgBatchHttpClient::Impl::UploadPieces(const VELUnicodeString& path, const std::string& encodedName,
                                               const std::string& codecs, ProgressReport& report,
                                               VELUnicodeString& link, bool& notOffered) {
  utilities::client::PieceUploadSettings settings;
  settings.host = host.str();
  settings.port = port;
  settings.codec = utilities::client::ChooseCodec(codec, codecs);
  settings.zstdLevel = zstdLevel;
  // VELRdgZstdAdapt=off keeps the level fixed, for an A/B of the same build.
  const char* adapt = std::getenv("VELRdgZstdAdapt");
  settings.zstdAdapt = zstdAdapt && !(adapt != nullptr && std::string(adapt) == "off");
  settings.cache = &utilities::client::HashCache::Default();
  std::error_code error;
  std::string absolute = std::filesystem::absolute(path.str(), error).lexically_normal().string();
  if (error) absolute = path.str();
  LogInfo("Uploading in pieces (codec %s)", utilities::client::CodecName(settings.codec));
  const utilities::client::PieceUploadResult result = utilities::client::UploadInPieces(
      settings, absolute, encodedName, [&report](uint64_t done, uint64_t held, bool sending) {
        report.Held(static_cast<int64_t>(held));
        return sending ? report.Stage(VELRdgBatchProgress::Stage::kSending, 0, done) : report.Sent(done);
      });
  if (result.notOffered || result.tooManyPieces) {
    notOffered = true;
    return E_FAIL;
  }
  if (!result.done) {
    failure = result.failure;
    if (failure.kind == VELRdgBatchFailure::Kind::kCancelled) return Cancelled(failure);
    return E_FAIL;
  }
  if (!IsText(result.link)) {
    LogError("The server's link for %s is not valid text: upload failed", path.CastToCharPtr());
    return Fail(VELRdgBatchFailure::Kind::kInvalidAnswer, "the link is not valid text");
  }
  link.BuildFromWChar(result.link);
  report.Stage(VELRdgBatchProgress::Stage::kDone, report.chunkCount(), report.size());  // nothing is left to cancel
  return S_OK;
}

VELRdgBatchHttpClient::VELRdgBatchHttpClient() : impl_(new (std::nothrow) Impl()) {
  VELRDG_ASSERT_IMPL(impl_, kHttpClientSource);
}

VELRdgBatchHttpClient::VELRdgBatchHttpClient(const char* host, unsigned int port) : impl_(new (std::nothrow) Impl()) {
  VELRDG_ASSERT_IMPL(impl_, kHttpClientSource);
  if (host != nullptr) impl_->host = host;
  impl_->port = port;
}

VELRdgBatchHttpClient::~VELRdgBatchHttpClient() { delete impl_; }

long VELRdgBatchHttpClient::SendRequest(const char* method, const VELUnicodeString& path, nlohmann::json& response,
                                        const char* data, size_t length, const char* mime) const {
  return impl_->SendRequest(method, path, response, data, length, mime);
}

long VELRdgBatchHttpClient::UploadFile(const VELUnicodeString& path, VELUnicodeString& link) const {
  return impl_->UploadFile(path, link);
}

void VELRdgBatchHttpClient::SetProgressHandler(VELRdgBatchProgressHandler handler) const {
  impl_->progress = std::move(handler);
}

VELRdgBatchFailure VELRdgBatchHttpClient::GetLastFailure() const { return impl_->failure; }

long VELRdgBatchHttpClient::GetJobStatus(const char* id, VELRdgBatchJobStatus& status) const {
  // A job id is 16 hexadecimal digits: anything else would change the request's path.
  if (id == nullptr || std::strlen(id) != 16 || std::strspn(id, "0123456789abcdef") != 16) {
    return impl_->Fail(VELRdgBatchFailure::Kind::kInvalidRequest, "a job id is 16 hexadecimal digits");
  }
  const std::string job = std::string("/jobs/") + id;
  nlohmann::json answer;
  // The server's offers are known from its latest answer; before any, the job's own listing
  // entry (a request every queue server answers) brings them.
  if (!utilities::client::Offered(impl_->Server(), wire::kFarmToken) &&
      SendRequest("GET", VELUnicodeString(job.c_str()), answer, nullptr, 0, nullptr) != S_OK) {
    return E_FAIL;
  }
  if (!utilities::client::Offered(impl_->Server(), wire::kFarmToken)) {
    return impl_->Fail(VELRdgBatchFailure::Kind::kRefused, "the queue server runs no farm: it renders nothing itself");
  }
  answer = nlohmann::json();
  if (SendRequest("GET", VELUnicodeString((job + "/progress").c_str()), answer, nullptr, 0, nullptr) != S_OK) {
    return E_FAIL;
  }
  if (!answer.is_object() || !answer.contains("state") || !answer["state"].is_string()) {
    return impl_->Fail(VELRdgBatchFailure::Kind::kInvalidAnswer, "the job's progress is not the farm's document");
  }
  VELRdgBatchJobStatus read;
  read.state = answer["state"].get<std::string>();
  if (answer.contains("progress") && answer["progress"].is_number()) read.progress = answer["progress"].get<double>();
  if (answer.contains("secondsLeft") && answer["secondsLeft"].is_number())
    read.secondsLeft = answer["secondsLeft"].get<double>();
  if (answer.contains("reason") && answer["reason"].is_string()) read.reason = answer["reason"].get<std::string>();
  if (answer.contains("workers") && answer["workers"].is_number_unsigned())
    read.workers = static_cast<int>(std::min<uint64_t>(answer["workers"].get<uint64_t>(), 1u << 20));
  for (const auto& output : answer.value("outputs", nlohmann::json::array())) {
    if (!output.is_object() || !output.contains("name") || !output["name"].is_string() || !output.contains("link") ||
        !output["link"].is_string())
      continue;
    VELRdgBatchJobStatus::Output item;
    item.name = output["name"].get<std::string>();
    item.link = output["link"].get<std::string>();
    if (output.contains("size") && output["size"].is_number_unsigned()) item.size = output["size"].get<uint64_t>();
    read.outputs.push_back(std::move(item));
  }
  read.page = "http://" + wire::UrlHost(impl_->host.str()) + ":" + std::to_string(impl_->port) + "/#job=" + id;
  status = std::move(read);
  return S_OK;
}

void VELRdgBatchHttpClient::SetUploadCodec(const char* codec, int zstdLevel) const {
  const std::string name = codec != nullptr ? codec : "";
  impl_->codec = name == wire::kCodecZstd || name == wire::kCodecLz4 || name == wire::kCodecNone ? name : "auto";
  impl_->zstdLevel = zstdLevel >= 1 && zstdLevel <= 19 ? zstdLevel : 1;
}

void VELRdgBatchHttpClient::SetUploadZstdAdapt(bool adapt) const { impl_->zstdAdapt = adapt; }

void VELRdgBatchHttpClient::SetUploadInPieces(bool inPieces) const { impl_->inPieces = inPieces; }

void VELRdgBatchHttpClient::SetUploadExtension(int mode) const {
  impl_->extension = mode == 0   ? UploadExtensionMode::kNever
                     : mode == 2 ? UploadExtensionMode::kAlways
                                 : UploadExtensionMode::kOnceOffered;
}

}  // namespace lre
