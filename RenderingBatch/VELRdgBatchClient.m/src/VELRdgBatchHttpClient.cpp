// The render queue server's client: requests with retries, decoding by content type, and the
// chunked upload of files.
#include "VELRdgBatchHttpClient.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "HostFramework/VELHttpClient.h"
#include "HostFramework/VELSystem.h"
#include "VELRdgBatchBlockCompressor.h"
#include "VELRdgBatchJson.h"
#include "VELRdgBatchOs.h"
#include "VELRdgBatchResponse.h"
#include "VELRdgBatchUtilities.h"

namespace lre {

namespace {

using utilities::client::kLogDebug;
using utilities::client::LogDebug;
using utilities::client::LogError;
using utilities::client::LogInfo;
using utilities::client::LogWarn;

const char* const kHttpClientSource = "RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchHttpClient";

constexpr int kSendAttempts = 10;
constexpr unsigned int kRetryPauseMs = 500;

constexpr int64_t kDefaultChunkSize = int64_t{1} << 30;
constexpr int64_t kSmallestSensibleChunk = 4096;
constexpr uint64_t kLargestCompressibleChunk = 0x7FFFFFFF;  // the compressor takes a signed 32-bit size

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
std::string EncodeQueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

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

// Opens the regular file at `path` for upload, with its size in `size`. False when the file
// cannot be opened, is no regular file or is empty (nothing logged).
bool OpenUploadFile(const VELUnicodeString& path, utilities::os::InputFile& file, uint64_t& size) {
  // Other processes may go on reading and writing the file: nothing is locked.
  if (!file.Open(path.CastToCharPtr())) return false;
  const int64_t end = file.Size();
  if (end <= 0) return false;
  size = static_cast<uint64_t>(end);
  return true;
}

// One chunk as the LZ4 block that is sent for it.
struct CompressedChunk {
  std::unique_ptr<utilities::os::LargeBuffer> block;
  unsigned int size = 0;  // bytes of the block
};

// Reads the `length` bytes of `file` from `offset` and compresses them into `chunk`, with the
// chunk's log lines. False after "Could not read" when the file ends before the chunk does,
// after "Compression failed" when the chunk is too large for the compressor or compression
// fails, and without a line when `stop` (not null) is set meanwhile. Throws std::bad_alloc when
// the memory cannot be had.
bool CompressChunk(const utilities::os::InputFile& file, uint64_t offset, uint64_t length, CompressedChunk& chunk,
                   const std::atomic<bool>* stop) {
  if (length > kLargestCompressibleChunk) {
    LogError("Chunk size too large to compress");
    LogError("Compression failed");
    return false;
  }
  const int chunkLength = static_cast<int>(length);
  // A large chunk is read and compressed in pieces on several cores into one block
  // (VELRdgBatchBlockCompressor.h), which needs a few bytes more than KTBSysLZ4CompressBound
  // per extra piece; only the pieces being compressed are held, never the whole chunk.
  const size_t bound = utilities::client::BlockCompressBound(chunkLength);
  if (bound == 0) {  // beyond the compressor's largest input
    LogError("Compression failed");
    return false;
  }
  const auto compressionStart = std::chrono::steady_clock::now();
  chunk.block = std::make_unique<utilities::os::LargeBuffer>(bound);
  const utilities::client::FileBlock made =
      utilities::client::CompressFileBlock(file, offset, chunkLength, chunk.block->data(),
                                           utilities::client::BlockCompression(), stop);
  using Status = utilities::client::FileBlock::Status;
  if (made.status == Status::kStopped) return false;
  if (made.status == Status::kShortRead) {
    // A shorter file than its size said would upload bytes that were never in it.
    LogError("Could not read %s", file.Path().c_str());
    return false;
  }
  const float ratio = static_cast<float>(made.size) * 100.0f / static_cast<float>(length);
  LogInfo("Chunk compression successful (elapsed: %.2fs): ratio=%.0f%%", SecondsSince(compressionStart),
          static_cast<double>(ratio));
  if (made.status != Status::kCompressed) {
    LogError("Compression failed");
    return false;
  }
  chunk.size = static_cast<unsigned int>(made.size);
  return true;
}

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

// The end of an upload that the progress handler cancelled.
long Cancelled() {
  LogError("Upload cancelled");
  return E_FAIL;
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

 private:
  bool Report(uint64_t bytesDone) {
    if (!handler_) return true;
    lastReport_ = std::chrono::steady_clock::now();
    progress_.bytesDone = bytesDone;
    const double seconds = std::chrono::duration<double>(lastReport_ - start_).count();
    progress_.bytesPerSecond = seconds > 0 ? static_cast<double>(bytesDone) / seconds : 0.0;
    return handler_(progress_);
  }

  const VELRdgBatchProgressHandler& handler_;
  VELRdgBatchProgress progress_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastReport_{};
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

}  // namespace

struct VELRDG_LOCAL VELRdgBatchHttpClient::Impl {
  Impl() : transport(nullptr, 1, 1), host(utilities::client::kLoopbackHostName) {}

  long SendRequest(const char* method, const VELUnicodeString& path, nlohmann::json& response, const char* data,
                   size_t length, const char* mime);
  long UploadFile(const VELUnicodeString& path, VELUnicodeString& link);

  VELHttpClient transport;
  VELUnicodeString host;
  uint32_t port = utilities::client::kDefaultQueuePort;
  VELRdgBatchProgressHandler progress;
  bool cancelled = false;  // the last request was stopped by the progress handler
};

long VELRdgBatchHttpClient::Impl::SendRequest(const char* method, const VELUnicodeString& path,
                                              nlohmann::json& response, const char* data, size_t length,
                                              const char* mime) {
  // A body of several bytes at a null address would fail every attempt, for ever with the
  // retry override: refuse it like a missing parameter.
  cancelled = false;
  if (method == nullptr || path.IsEmpty() || (data == nullptr && length > 0)) {
    LogError("Missing request parameter");
    return E_FAIL;
  }

  VELUnicodeString url("http://");
  // A bare IPv6 address goes into the URL in brackets, so that its colons do not read as a port.
  const std::string hostText = host.str();
  const bool bareIpv6 = hostText.find(':') != std::string::npos && hostText.front() != '[';
  if (bareIpv6) url += "[";
  url += host;
  if (bareIpv6) url += "]";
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
  if (code != 0) {
    LogError("Request failed (%d)", code);
    return E_FAIL;
  }

  bool retryForever = false;
  for (int failures = 0;;) {
    LogDebug("Sending request...");
    code = transport.SendData(data, length);
    if (code == 0) break;
    if (code == VELHttpClient::kErrorCancelled) {
      cancelled = true;  // the caller that asked for it says so
      return E_FAIL;
    }
    if (code == VELHttpClient::kErrorAnswerTooLarge) {
      // The server answered; asking again would fetch the same answer again.
      LogError("Answer too large: the server sent more than VELHttpMaxAnswerSize allows");
      LogError("Request failed (%d)", code);
      return E_FAIL;
    }
    VELSleep(kRetryPauseMs);
    if (!retryForever && ++failures == kSendAttempts) {
      if (VELGetEnv("ReplayPurify") == nullptr && VELGetEnv("ReplayPurcov") == nullptr) {
        LogError("Request timed out!");
        LogError("Request failed (%d)", code);
        LogError("Could not reach %s: %s", url.CastToCharPtr(), VELHttpClient::ErrorText(code));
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
  return utilities::client::DecodeResponse(answer, response);
}

long VELRdgBatchHttpClient::Impl::UploadFile(const VELUnicodeString& path, VELUnicodeString& link) {
  if (path.IsEmpty()) {
    LogError("No file to upload");
    return E_FAIL;
  }
  LogInfo("Uploading %s", path.CastToCharPtr());

  VELUnicodeString fileName;
  VELSplitPath(path, nullptr, &fileName);
  const std::string queryStart = "/upload2?filename=" + EncodeQueryValue(fileName.str());

  ProgressReport report(progress, path.CastToCharPtr());
  if (!report.Stage(VELRdgBatchProgress::Stage::kReading)) return Cancelled();
  uint64_t size = 0;
  utilities::os::InputFile file;
  if (!OpenUploadFile(path, file, size)) return E_FAIL;

  const auto start = std::chrono::steady_clock::now();
  const int64_t setting = ChunkSize();
  const uint64_t chunkSize = setting < 0 ? size : static_cast<uint64_t>(setting);
  const uint64_t chunkCount = size / chunkSize + (size % chunkSize != 0 ? 1 : 0);
  report.Sized(size, chunkCount);

  UploadAnswer first;
  uint64_t offset = 0;
  for (uint64_t index = 0; offset < size; ++index) {
    const uint64_t length = size - offset < chunkSize ? size - offset : chunkSize;

    std::string query = queryStart + "&length=" + std::to_string(length);
    if (chunkCount > 1) {
      if (first.haveId) query += "&id=" + EncodeQueryValue(first.uploadId);
      query += "&chunk=" + std::to_string(index) + "&chunk_count=" + std::to_string(chunkCount);
      LogInfo("Creating chunk %" PRIu64 "/%" PRIu64, index + 1, chunkCount);
    }

    if (!report.Stage(VELRdgBatchProgress::Stage::kCompressing, index, offset)) return Cancelled();
    CompressedChunk chunk;
    if (!CompressChunk(file, offset, length, chunk, nullptr)) return E_FAIL;

    if (chunkCount == 1 && chunk.size < 1024) {
      LogInfo("Uploading %u bytes...", chunk.size);
    } else {
      LogInfo("Uploading %u KB...", chunk.size / 1024);
    }
    if (!report.Stage(VELRdgBatchProgress::Stage::kSending, index, offset)) return Cancelled();
    nlohmann::json answer;
    long sent = E_FAIL;
    {
      const TransferReport during(transport, report, offset, length);
      sent = SendRequest("POST", VELUnicodeString(query), answer, chunk.block->data(), chunk.size, nullptr);
    }
    if (sent != S_OK) {
      if (cancelled) return Cancelled();
      LogError("Failed to send chunk %" PRIu64 ": Aborting upload.", index);
      return E_FAIL;
    }
    if (index == 0) first = ReadFirstAnswer(answer);
    offset += length;
  }

  link.BuildFromWChar(first.resourceLink);
  LogInfo("Upload complete (elapsed: %.2fs)", SecondsSince(start));
  report.Stage(VELRdgBatchProgress::Stage::kDone, chunkCount, size);  // nothing is left to cancel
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

}  // namespace lre
