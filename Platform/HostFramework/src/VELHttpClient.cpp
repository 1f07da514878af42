#include "HostFramework/VELHttpClient.h"

#include <curl/curl.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A positive decimal number from the environment variable `name`, else `fallback`. Anything
// else (unset, empty, zero, negative, trailing characters, too large) keeps the fallback, so a
// mistyped value can never switch a limit off.
long PositiveFromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) return fallback;
  return value;
}

constexpr size_t kLargeBody = size_t{1} << 20;

// Hosts never reached through a proxy: the loopback names and addresses.
const char* const kDirectHosts = "localhost,127.0.0.0/8,::1";

// The total deadline in milliseconds of a request with a body of `length` bytes, saturated.
long DeadlineMs(long seconds, long bytesPerSecond, size_t length) {
  const long long rate = bytesPerSecond > 0 ? bytesPerSecond : 1;
  const long long limit = LONG_MAX / 1000;
  const long long extra = static_cast<long long>(length / static_cast<unsigned long long>(rate));
  const long long total = seconds > limit - extra ? limit : seconds + extra;
  return static_cast<long>(total * 1000);
}
// CURLE_TOO_LARGE of libcurl 8.6 and later, which older headers do not name.
constexpr int kCurlTooLarge = 100;
constexpr long kLargeUploadBuffer = 2L << 20;  // CURL_MAX_READ_SIZE, libcurl's largest

// The most bytes of one answer's header lines kept for QueryHeader; the lines after are dropped.
constexpr size_t kLargestAnswerHeaders = size_t{64} << 10;

// A growing body buffer that can be handed over without a copy.
struct Body {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  void Clear() {
    std::free(data);
    data = nullptr;
    size = capacity = 0;
  }
  bool Append(const char* bytes, size_t n) {
    if (size + n + 1 > capacity) {
      size_t grown = capacity ? capacity : 4096;
      while (grown < size + n + 1) grown *= 2;
      char* bigger = static_cast<char*>(std::realloc(data, grown));
      if (!bigger) return false;
      data = bigger;
      capacity = grown;
    }
    std::memcpy(data + size, bytes, n);
    size += n;
    data[size] = '\0';
    return true;
  }
};

}  // namespace

struct VELHttpClient::State {
  CURL* curl = nullptr;
  std::string agent;
  long connectTimeout = 10;
  long lowSpeedBytes = 1024;
  long lowSpeedSeconds = 60;
  size_t answerLimit = size_t{64} << 20;
  long deadlineSeconds = 300;
  long deadlineRate = 65536;  // bytes of body that add a second to the deadline
  bool answerTooLarge = false;
  VELHttpClient::TransferCallback transfer;
  std::exception_ptr transferError;  // what the callback threw, thrown again by SendData

  bool open = false;
  bool sent = false;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value

  long status = 0;
  std::string contentType;
  bool hasContentType = false;
  std::vector<std::pair<std::string, std::string>> answerHeaders;  // name, value, as received
  size_t answerHeaderBytes = 0;
  bool headersEnded = false;  // the blank line after the last response's headers arrived
  bool statusLineSeen = false;  // a response's status line arrived
  std::string peerAddress;      // the address the last request's connection reached
  Body body;

  ~State() {
    body.Clear();
    if (curl) curl_easy_cleanup(curl);
  }

  void ResetResponse() {
    status = 0;
    contentType.clear();
    hasContentType = false;
    answerHeaders.clear();
    answerHeaderBytes = 0;
    headersEnded = false;
    statusLineSeen = false;
    peerAddress.clear();
    body.Clear();
  }

  static size_t OnBody(char* ptr, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    const size_t n = size * count;
    if (n > self->answerLimit - self->body.size) {
      self->answerTooLarge = true;
      return 0;  // ends the transfer
    }
    return self->body.Append(ptr, n) ? n : 0;
  }

  // libcurl's progress callback; an exception must not pass through libcurl's C frames.
  static int OnTransfer(void* user, curl_off_t, curl_off_t, curl_off_t totalUp, curl_off_t sentUp) {
    auto* self = static_cast<State*>(user);
    try {
      const auto sent = static_cast<size_t>(sentUp > 0 ? sentUp : 0);
      const auto total = static_cast<size_t>(totalUp > 0 ? totalUp : 0);
      return self->transfer(sent, total) ? 0 : 1;
    } catch (...) {
      self->transferError = std::current_exception();
      return 1;
    }
  }

  static size_t OnHeader(char* ptr, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    const size_t n = size * count;
    const std::string line(ptr, n);
    if (line.rfind("HTTP/", 0) == 0) {  // a new response (also after a redirect or 1xx)
      self->contentType.clear();
      self->hasContentType = false;
      self->answerHeaders.clear();
      self->answerHeaderBytes = 0;
      self->headersEnded = false;
      self->statusLineSeen = true;
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      self->headersEnded = true;
      return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    const std::string name = line.substr(0, colon);
    if (SameName(name, "Content-Type")) {
      self->contentType = Trim(line.substr(colon + 1));
      self->hasContentType = true;
    }
    // Kept for QueryHeader up to a bound, so that a server cannot make the client hold more of
    // its headers than that, whatever libcurl lets through; from the first line beyond it none
    // is kept.
    if (self->answerHeaderBytes <= kLargestAnswerHeaders && n <= kLargestAnswerHeaders - self->answerHeaderBytes) {
      self->answerHeaderBytes += n;
      self->answerHeaders.emplace_back(Trim(name), Trim(line.substr(colon + 1)));
    } else {
      self->answerHeaderBytes = kLargestAnswerHeaders + 1;
    }
    return n;
  }
};

VELHttpClient::VELHttpClient(const char* agent, int /*accessType*/, int /*flags*/) : state_(new State()) {
  GlobalInit();
  state_->curl = curl_easy_init();
  if (agent) state_->agent = agent;
  state_->lowSpeedBytes = PositiveFromEnvironment("VELHttpLowSpeedLimit", state_->lowSpeedBytes);
  state_->lowSpeedSeconds = PositiveFromEnvironment("VELHttpLowSpeedTime", state_->lowSpeedSeconds);
  state_->answerLimit = static_cast<size_t>(
      PositiveFromEnvironment("VELHttpMaxAnswerSize", static_cast<long>(state_->answerLimit)));
  state_->deadlineSeconds = PositiveFromEnvironment("VELHttpTimeout", state_->deadlineSeconds);
  state_->deadlineRate = PositiveFromEnvironment("VELHttpTimeoutRate", state_->deadlineRate);
}

VELHttpClient::~VELHttpClient() = default;

void VELHttpClient::SetConnectTimeout(long seconds) { state_->connectTimeout = seconds; }

void VELHttpClient::SetLowSpeedLimit(long bytesPerSecond, long seconds) {
  state_->lowSpeedBytes = bytesPerSecond;
  state_->lowSpeedSeconds = seconds;
}

void VELHttpClient::SetAnswerLimit(size_t bytes) { state_->answerLimit = bytes; }

void VELHttpClient::SetTransferCallback(TransferCallback callback) { state_->transfer = std::move(callback); }

void VELHttpClient::SetDeadline(long seconds, long bytesPerSecond) {
  state_->deadlineSeconds = seconds;
  state_->deadlineRate = bytesPerSecond > 0 ? bytesPerSecond : 1;
}

int VELHttpClient::OpenRequest(const char* method, const char* url, unsigned long /*flags*/, unsigned long /*context*/) {
  State& s = *state_;
  s.open = false;
  s.sent = false;
  s.headers.clear();
  s.ResetResponse();
  if (!s.curl) return CURLE_FAILED_INIT;
  if (!method || !*method || !url || !*url) return kErrorInvalidArgument;
  s.method = method;
  s.url = url;
  s.open = true;
  return 0;
}

int VELHttpClient::AddHeaders(const char* headers, unsigned long modifiers) {
  State& s = *state_;
  if (!s.open) return kErrorNoRequest;
  if (!headers) return kErrorInvalidArgument;
  const std::string text(headers);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return kErrorInvalidArgument;
    const std::string name = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    bool merged = false;
    if (modifiers & kCoalesceWithComma) {
      for (auto& header : s.headers) {
        if (SameName(header.first, name)) {
          header.second += ", " + value;
          merged = true;
          break;
        }
      }
    }
    if (!merged) s.headers.emplace_back(name, value);
  }
  return 0;
}

int VELHttpClient::SendData(const void* data, size_t length) {
  State& s = *state_;
  if (!s.open) return kErrorNoRequest;
  if (!data && length > 0) return kErrorInvalidArgument;
  s.ResetResponse();
  s.sent = false;
  CURL* c = s.curl;
  curl_easy_reset(c);  // keeps the connection cache

  curl_slist* list = nullptr;
  bool asked[3] = {false, false, false};
  static const char* const kSuppressed[3] = {"Accept", "Expect", "Content-Type"};
  for (const auto& header : s.headers) {
    for (int i = 0; i < 3; ++i) asked[i] = asked[i] || SameName(header.first, kSuppressed[i]);
    const std::string line = header.first + ": " + header.second;
    list = curl_slist_append(list, line.c_str());
  }
  // "Name:" removes a header libcurl would otherwise add on its own.
  for (int i = 0; i < 3; ++i) {
    if (!asked[i]) list = curl_slist_append(list, (std::string(kSuppressed[i]) + ":").c_str());
  }

  curl_easy_setopt(c, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, s.connectTimeout);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, s.lowSpeedBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s.lowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, DeadlineMs(s.deadlineSeconds, s.deadlineRate, length));
  // Refused early when the answer announces its size; OnBody holds the limit for every answer.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.answerLimit));
  // The queue on this machine is reached directly whatever the proxy variables say: its
  // requests carry tokens and whole files. Other hosts follow http_proxy and no_proxy as curl
  // does.
  curl_easy_setopt(c, CURLOPT_NOPROXY, kDirectHosts);
  if (s.transfer) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &State::OnTransfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &State::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &State::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!s.agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, s.agent.c_str());

  const bool hasBody = data != nullptr || s.method == "POST" || s.method == "PUT";
  if (s.method == "GET" && !hasBody) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (s.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (hasBody) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, data ? data : "");
      // Large bodies (uploaded chunks of hundreds of megabytes) go out in the largest pieces
      // libcurl allows, so that sending costs few system calls per megabyte.
      if (length >= kLargeBody) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, s.method.c_str());
  }

  s.answerTooLarge = false;
  s.transferError = nullptr;
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (s.transferError) {
    s.ResetResponse();
    std::exception_ptr error = nullptr;
    std::swap(error, s.transferError);
    std::rethrow_exception(error);
  }
  if (rc != CURLE_OK) {
    // libcurl refuses a header line beyond its bound as if memory had run out (newer versions
    // with a code of their own); after a status line and before the headers' end that is the
    // server's answer being too large, not this process's memory.
    const bool headerTooLarge = s.statusLineSeen && !s.headersEnded &&
                                (rc == CURLE_OUT_OF_MEMORY || static_cast<int>(rc) == kCurlTooLarge);
    s.ResetResponse();
    if (headerTooLarge) return kErrorAnswerHeaderTooLarge;
    return s.answerTooLarge || rc == CURLE_FILESIZE_EXCEEDED ? kErrorAnswerTooLarge : static_cast<int>(rc);
  }
  // libcurl accepts a connection that closes in the middle of the response's headers as a
  // complete exchange; without the headers' end nothing of the answer can be trusted.
  if (!s.headersEnded) {
    s.ResetResponse();
    return CURLE_PARTIAL_FILE;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &s.status);
  char* peer = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer != nullptr) s.peerAddress = peer;
  s.sent = true;
  return 0;
}

int VELHttpClient::QueryInfo(char** text, size_t* length, unsigned long /*reserved*/, unsigned long infoLevel,
                             unsigned long* /*index*/) {
  State& s = *state_;
  if (!text) return kErrorInvalidArgument;
  *text = nullptr;
  if (length) *length = 0;
  if (!s.sent) return kErrorNoRequest;
  std::string value;
  if (infoLevel == kContentType) {
    if (!s.hasContentType) return kErrorHeaderNotFound;
    value = s.contentType;
  } else if (infoLevel == kStatusCode) {
    value = std::to_string(s.status);
  } else if (infoLevel == kPeerAddress) {
    if (s.peerAddress.empty()) return kErrorHeaderNotFound;
    value = s.peerAddress;
  } else {
    return kErrorInvalidArgument;
  }
  char* copy = static_cast<char*>(std::malloc(value.size() + 1));
  if (!copy) return CURLE_OUT_OF_MEMORY;
  std::memcpy(copy, value.c_str(), value.size() + 1);
  *text = copy;
  if (length) *length = value.size();
  return 0;
}

int VELHttpClient::ReadResponse(size_t* length, char** body) {
  State& s = *state_;
  if (!length || !body) return kErrorInvalidArgument;
  *length = 0;
  *body = nullptr;
  if (!s.sent) return kErrorNoRequest;
  if (!s.body.data) {
    char* empty = static_cast<char*>(std::malloc(1));
    if (!empty) return CURLE_OUT_OF_MEMORY;
    empty[0] = '\0';
    *body = empty;
    return 0;
  }
  *body = s.body.data;
  *length = s.body.size;
  s.body = Body();  // handed over
  return 0;
}

int VELHttpClient::QueryHeader(const char* name, char** text, size_t* length) {
  State& s = *state_;
  if (!text) return kErrorInvalidArgument;
  *text = nullptr;
  if (length) *length = 0;
  if (!name || !*name) return kErrorInvalidArgument;
  if (!s.sent) return kErrorNoRequest;
  std::string value;
  bool found = false;
  for (const auto& header : s.answerHeaders) {
    if (!SameName(header.first, name)) continue;
    if (found) value += ", ";
    value += header.second;
    found = true;
  }
  if (!found) return kErrorHeaderNotFound;
  char* copy = static_cast<char*>(std::malloc(value.size() + 1));
  if (!copy) return CURLE_OUT_OF_MEMORY;
  std::memcpy(copy, value.c_str(), value.size() + 1);
  *text = copy;
  if (length) *length = value.size();
  return 0;
}

void VELHttpClient::ReleaseBuffer(void* buffer) { std::free(buffer); }

const char* VELHttpClient::ErrorText(int code) {
  switch (code) {
    case kErrorNoRequest: return "no request was open or sent";
    case kErrorHeaderNotFound: return "the answer lacks that header";
    case kErrorInvalidArgument: return "an invalid argument";
    case kErrorAnswerTooLarge: return "the answer is larger than the transport takes";
    case kErrorAnswerHeaderTooLarge: return "a header line of the answer is longer than the transport takes";
    case kErrorCancelled: return "cancelled";
    case CURLE_COULDNT_CONNECT: return "nothing accepts connections there (connection refused or unreachable)";
    case CURLE_OPERATION_TIMEDOUT: return "no answer in time";
    case CURLE_GOT_NOTHING: return "the server closed the connection without an answer";
    default: return curl_easy_strerror(static_cast<CURLcode>(code));
  }
}
