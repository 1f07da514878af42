// The render queue server's client: requests with retries, decoding by content type, and the
// chunked upload of files.
#include "VELRdgBatchHttpClient.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "HostFramework/VELHttpClient.h"
#include "HostFramework/VELSystem.h"
#include "VELRdgBatchBlockCompressor.h"
#include "VELRdgBatchJson.h"
#include "VELRdgBatchResponse.h"
#include "VELRdgBatchUtilities.h"

namespace lre {

namespace {

using utilities::client::kLogDebug;
using utilities::client::kLogError;
using utilities::client::kLogInfo;
using utilities::client::kLogWarn;
using utilities::client::Logger;

const char* const kHttpClientSource = "RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchHttpClient";

constexpr unsigned long kKeepConnection = 0x00400000;     // flag of OpenRequest
constexpr unsigned long kCoalesceWithComma = 0x40000000;  // modifier of AddHeaders
constexpr unsigned long kInfoContentType = 1;
constexpr unsigned long kInfoStatusCode = 19;
constexpr int kSendAttempts = 10;
constexpr unsigned int kRetryPauseMs = 500;

constexpr int64_t kDefaultChunkSize = int64_t{1} << 30;
constexpr uint64_t kLargestCompressibleChunk = 0x7FFFFFFF;  // the compressor takes a signed 32-bit size

template <typename... Args>
void Log(int level, const char* format, Args... args) {
  Logger::Instance().Write(level, format, args...);
}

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

// Memory for a whole file or a compressed chunk. Large buffers are mapped on their own with
// transparent huge pages, so that the first touch of hundreds of megabytes costs hundreds of
// page faults instead of hundreds of thousands, and go back to the system when released.
// Throws std::bad_alloc when the memory cannot be had.
class LargeBuffer {
 public:
  explicit LargeBuffer(size_t size) {
    if (size < kMapThreshold) {
      data_ = static_cast<char*>(std::malloc(size ? size : 1));
      if (!data_) throw std::bad_alloc();
      return;
    }
    // Room to align the start to a huge page; the slack is never touched.
    if (size > SIZE_MAX - kHugePage) throw std::bad_alloc();
    mappedSize_ = size + kHugePage;
    void* base = ::mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mapped_ = base;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    data_ = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(data_, size, MADV_HUGEPAGE);  // advice only: without huge pages it still works
#endif
  }
  ~LargeBuffer() {
    if (mapped_) {
      ::munmap(mapped_, mappedSize_);
    } else {
      std::free(data_);
    }
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* data() const { return data_; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kMapThreshold = size_t{4} << 20;

  char* data_ = nullptr;
  void* mapped_ = nullptr;
  size_t mappedSize_ = 0;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads `size` bytes from the start of the file. False when the file ends early (another
// process shrank it meanwhile) or a read fails.
bool ReadWhole(int fd, char* buffer, uint64_t size) {
  constexpr uint64_t kMaxRead = uint64_t{1} << 30;
  uint64_t done = 0;
  while (done < size) {
    const uint64_t want = size - done < kMaxRead ? size - done : kMaxRead;
    const ssize_t got = ::pread(fd, buffer + done, static_cast<size_t>(want), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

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

// The chunk size of this upload: VELRdgChunkSize, looked up once per process, else 1 GiB. A
// negative value means one chunk whatever the file's size. A value of 0 or one that does not
// begin with a number would cut no chunk at all: it gives the default, with one warning per
// process.
int64_t ChunkSize() {
  static const char* const setting = VELGetEnv("VELRdgChunkSize");
  if (!setting) return kDefaultChunkSize;
  const long value = std::strtol(setting, nullptr, 10);  // atol's conversion, saturating on overflow
  if (value == 0) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      Log(kLogWarn, "Invalid VELRdgChunkSize '%s': using the default chunk size of %" PRId64 " bytes", setting,
          kDefaultChunkSize);
    }
    return kDefaultChunkSize;
  }
  return value;
}

}  // namespace

namespace utilities {
namespace client {

long DecodeResponse(const TransportAnswer& answer, nlohmann::json& response) {
  // Only a 2xx answer is a success: an error page is not the server's result.
  if (answer.statusCode != 0 || answer.status == nullptr) {
    Log(kLogError, "Could not get response header (%d)", answer.statusCode);
    return E_FAIL;
  }
  const int statusCode = std::atoi(answer.status);
  if (statusCode < 200 || statusCode > 299) {
    Log(kLogError, "Request failed (HTTP %d)", statusCode);
    return E_FAIL;
  }

  std::string contentType;
  if (answer.contentTypeCode != 0) {
    Log(kLogError, "Could not get response header (%d)", answer.contentTypeCode);
  } else if (answer.contentType != nullptr) {
    contentType = answer.contentType;
  }

  if (answer.bodyCode != 0) {
    Log(kLogError, "Could not get response (%d)", answer.bodyCode);
    return E_FAIL;
  }
  if (answer.body == nullptr || answer.bodyLength == 0) return S_OK;
  const char* const text = answer.body;
  const size_t textLength = ::strnlen(text, answer.bodyLength);

  if (contentType == "application/json") {
    nlohmann::json parsed;
    try {
      parsed = nlohmann::json::parse(text, text + textLength, nullptr, /*allow_exceptions=*/true,
                                     /*ignore_comments=*/false);
    } catch (const std::exception& error) {
      Log(kLogError, "Invalid json response: %s", error.what());
      return E_FAIL;
    }
    response = std::move(parsed);
    return S_OK;
  }
  if (contentType == "text/plain") {
    response["text"] = std::string(text, textLength);
    return S_OK;
  }
  Log(kLogWarn, "Response ignored: Content type (%s) not supported.", contentType.c_str());
  return E_FAIL;
}

}  // namespace client
}  // namespace utilities

struct VELRDG_LOCAL VELRdgBatchHttpClient::Impl {
  Impl() : transport(nullptr, 1, 1), host(utilities::client::kLoopbackHostName) {}

  long SendRequest(const char* method, const VELUnicodeString& path, nlohmann::json& response, const char* data,
                   size_t length, const char* mime);
  long UploadFile(const VELUnicodeString& path, VELUnicodeString& link);

  VELHttpClient transport;
  VELUnicodeString host;
  uint32_t port = utilities::client::kDefaultQueuePort;
};

long VELRdgBatchHttpClient::Impl::SendRequest(const char* method, const VELUnicodeString& path,
                                              nlohmann::json& response, const char* data, size_t length,
                                              const char* mime) {
  // A body of several bytes at a null address would fail every attempt, for ever with the
  // retry override: refuse it like a missing parameter.
  if (method == nullptr || path.IsEmpty() || (data == nullptr && length > 0)) {
    Log(kLogError, "Missing request parameter");
    return E_FAIL;
  }

  VELUnicodeString url("http://");
  url += host;
  url += ":";
  url += std::to_string(port).c_str();
  url += path;
  Log(kLogDebug, "Request: %s, %s, data=0x%016llX, length=%zu bytes, mime='%s'", method, url.CastToCharPtr(),
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)), length, mime ? mime : "");

  int code = transport.OpenRequest(method, url.CastToCharPtr(), kKeepConnection, 0);
  if (code == 0) code = transport.AddHeaders("Cache-control: no-cache\r\n", kCoalesceWithComma);
  if (code == 0 && mime != nullptr) {
    // A line break in the content type would smuggle further header lines into the request.
    if (std::strpbrk(mime, "\r\n") != nullptr) {
      code = VELHttpClient::kErrorInvalidArgument;
    } else {
      const std::string header = std::string("Content-Type: ") + mime + "\r\n";
      code = transport.AddHeaders(header.c_str(), kCoalesceWithComma);
    }
  }
  if (code != 0) {
    Log(kLogError, "Request failed (%d)", code);
    return E_FAIL;
  }

  bool retryForever = false;
  for (int failures = 0;;) {
    Log(kLogDebug, "Sending request...");
    code = transport.SendData(data, length);
    if (code == 0) break;
    VELSleep(kRetryPauseMs);
    if (!retryForever && ++failures == kSendAttempts) {
      if (VELGetEnv("ReplayPurify") == nullptr && VELGetEnv("ReplayPurcov") == nullptr) {
        Log(kLogError, "Request timed out!");
        Log(kLogError, "Request failed (%d)", code);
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
  answer.statusCode = transport.QueryInfo(status.out(), &statusLength, 0, kInfoStatusCode, nullptr);
  answer.status = status.get();
  size_t typeLength = 0;
  answer.contentTypeCode = transport.QueryInfo(type.out(), &typeLength, 0, kInfoContentType, nullptr);
  answer.contentType = type.get();
  answer.bodyCode = transport.ReadResponse(&answer.bodyLength, body.out());
  answer.body = body.get();
  return utilities::client::DecodeResponse(answer, response);
}

long VELRdgBatchHttpClient::Impl::UploadFile(const VELUnicodeString& path, VELUnicodeString& link) {
  if (path.IsEmpty()) {
    Log(kLogError, "No file to upload");
    return E_FAIL;
  }
  Log(kLogInfo, "Uploading %s", path.CastToCharPtr());

  VELUnicodeString fileName;
  VELSplitPath(path, nullptr, &fileName);
  const std::string queryStart = "/upload2?filename=" + EncodeQueryValue(fileName.str());

  // Other processes may go on reading and writing the file: nothing is locked.
  FileDescriptor file(::open(path.CastToCharPtr(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return E_FAIL;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return E_FAIL;
  const off_t end = ::lseek(file.get(), 0, SEEK_END);
  if (end <= 0) return E_FAIL;
  const auto size = static_cast<uint64_t>(end);
  if (size > SIZE_MAX) throw std::bad_alloc();

  LargeBuffer content(static_cast<size_t>(size));
  if (!ReadWhole(file.get(), content.data(), size)) {
    // A shorter file than its size said would upload bytes that were never in it.
    Log(kLogError, "Could not read %s", path.CastToCharPtr());
    return E_FAIL;
  }
  file.Close();

  const auto start = std::chrono::steady_clock::now();
  const int64_t setting = ChunkSize();
  const uint64_t chunkSize = setting < 0 ? size : static_cast<uint64_t>(setting);
  const uint64_t chunkCount = size / chunkSize + (size % chunkSize != 0 ? 1 : 0);

  std::u16string resourceLink;
  std::string uploadId;
  bool haveId = false;
  uint64_t offset = 0;
  for (uint64_t index = 0; offset < size; ++index) {
    const uint64_t length = size - offset < chunkSize ? size - offset : chunkSize;

    std::string query = queryStart + "&length=" + std::to_string(length);
    if (chunkCount > 1) {
      if (haveId) query += "&id=" + EncodeQueryValue(uploadId);
      query += "&chunk=" + std::to_string(index) + "&chunk_count=" + std::to_string(chunkCount);
      Log(kLogInfo, "Creating chunk %" PRIu64 "/%" PRIu64, index + 1, chunkCount);
    }

    if (length > kLargestCompressibleChunk) {
      Log(kLogError, "Chunk size too large to compress");
      Log(kLogError, "Compression failed");
      return E_FAIL;
    }
    const int chunkLength = static_cast<int>(length);
    // A large chunk is compressed on several cores into one block (VELRdgBatchBlockCompressor.h),
    // which needs a few bytes more than KTBSysLZ4CompressBound per extra piece.
    const size_t bound = utilities::client::BlockCompressBound(chunkLength);
    if (bound == 0) {  // beyond the compressor's largest input
      Log(kLogError, "Compression failed");
      return E_FAIL;
    }
    const auto compressionStart = std::chrono::steady_clock::now();
    LargeBuffer compressed(bound);
    const int compressedSize = utilities::client::CompressBlock(content.data() + offset, compressed.data(), chunkLength);
    const float ratio = static_cast<float>(compressedSize) * 100.0f / static_cast<float>(length);
    Log(kLogInfo, "Chunk compression successful (elapsed: %.2fs): ratio=%.0f%%", SecondsSince(compressionStart),
        static_cast<double>(ratio));
    if (compressedSize <= 0) {
      Log(kLogError, "Compression failed");
      return E_FAIL;
    }

    const auto sent = static_cast<unsigned int>(compressedSize);
    if (chunkCount == 1 && sent < 1024) {
      Log(kLogInfo, "Uploading %u bytes...", sent);
    } else {
      Log(kLogInfo, "Uploading %u KB...", sent / 1024);
    }

    nlohmann::json answer;
    if (SendRequest("POST", VELUnicodeString(query), answer, compressed.data(), sent, nullptr) != S_OK) {
      Log(kLogError, "Failed to send chunk %" PRIu64 ": Aborting upload.", index);
      return E_FAIL;
    }

    if (index == 0) {
      utilities::client::LogDocument(kLogDebug, "Response json:\n%s", answer);
      if (answer.is_object()) {
        const auto fileMember = answer.find("file");
        if (fileMember != answer.end()) resourceLink = fileMember->get<std::u16string>();
        const auto idMember = answer.find("id");
        if (idMember != answer.end()) {
          uploadId = idMember->get<std::string>();
          haveId = true;
        }
      }
      if (resourceLink.empty()) Log(kLogError, "No resource link in response");
    }
    offset += length;
  }

  link.BuildFromWChar(resourceLink);
  Log(kLogInfo, "Upload complete (elapsed: %.2fs)", SecondsSince(start));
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

}  // namespace lre
