// The decoding of the queue server's answer to one request.
#include "VELRdgBatchResponse.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "VELRdgBatchDefs.h"
#include "VELRdgBatchUtilities.h"
#include "velqel/WireText.h"

namespace lre {

using utilities::client::LogError;
using utilities::client::LogWarn;

namespace utilities {
namespace client {

namespace {

// The length is tested before a byte is added and one escape takes four characters, so a reason at
// 299 can grow to 303 before the next byte brings the "...".
constexpr size_t kLongestReason = 300;

// The first line of a refusal's text/plain body, fit for one log line: control characters and
// bytes outside printable ASCII written as \xHH, cut at kLongestReason characters with "...".
// Empty when the answer holds no such text.
std::string RefusalReason(const TransportAnswer& answer) {
  if (answer.contentTypeCode != 0 || answer.contentType == nullptr || answer.bodyCode != 0 ||
      answer.body == nullptr || answer.bodyLength == 0) {
    return std::string();
  }
  const std::string type = answer.contentType;
  // "text/plain" is 10 characters long: "text/plain;charset=utf-8" passes, "text/plainer" does
  // not.
  if (type.compare(0, 10, "text/plain") != 0 || (type.size() > 10 && type[10] != ';')) return std::string();
  std::string reason;
  for (size_t i = 0; i < answer.bodyLength && answer.body[i] != '\n' && answer.body[i] != '\0'; ++i) {
    if (reason.size() >= kLongestReason) {
      reason += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(answer.body[i]);
    // A carriage return is dropped only where it ends the line; elsewhere it is escaped. The
    // length test comes first so that the look at the next byte stays inside the body.
    if (byte == '\r' && (i + 1 == answer.bodyLength || answer.body[i + 1] == '\n')) break;
    if (byte >= 0x20 && byte < 0x7F) {
      reason += static_cast<char>(byte);
    } else {
      velqel::wire::AppendEscapedByte(reason, byte);
    }
  }
  return reason;
}

}  // namespace

long DecodeResponse(const TransportAnswer& answer, nlohmann::json& response, bool quiet) {
  DecodeFailure ignored;
  return DecodeResponse(answer, response, ignored, quiet);
}

// Judges the status first, then the body, then the content type. `response` is written only when
// S_OK is returned, and `failure` is not cleared on entry, so fields that a path leaves alone keep
// the caller's values.
long DecodeResponse(const TransportAnswer& answer, nlohmann::json& response, DecodeFailure& failure, bool quiet) {
  // These pointers hide the functions of the same names, so that `quiet` turns each message below
  // into an info line.
  void (*const LogError)(const char*, ...) = quiet ? utilities::client::LogInfo : utilities::client::LogError;
  void (*const LogWarn)(const char*, ...) = quiet ? utilities::client::LogInfo : utilities::client::LogWarn;
  // Only a 2xx answer is a success: an error page is not the server's result.
  if (answer.statusCode != 0 || answer.status == nullptr) {
    LogError("Could not get response header (%d)", answer.statusCode);
    failure.reason = "the answer's status could not be read";
    return E_FAIL;
  }
  std::string contentType;
  if (answer.contentTypeCode == 0 && answer.contentType != nullptr) contentType = answer.contentType;
  // Text that does not begin with a number gives 0 and so takes the refusal path.
  const int statusCode = std::atoi(answer.status);
  if (statusCode < 200 || statusCode > 299) {
    LogError("Request failed (HTTP %d)", statusCode);
    const std::string reason = RefusalReason(answer);
    if (!reason.empty()) LogError("The server's reason: %s", reason.c_str());
    // Set only for a status outside 200 to 299, which tells a server's refusal from an answer that
    // could not be read; the reason may be empty here.
    failure.refused = true;
    failure.reason = reason;
    failure.contentType = contentType;
    return E_FAIL;
  }

  // Not a failure by itself: the type stays empty, so an empty body still succeeds and any other
  // ends as unsupported.
  if (answer.contentTypeCode != 0) {
    LogError("Could not get response header (%d)", answer.contentTypeCode);
  }

  if (answer.bodyCode != 0) {
    LogError("Could not get response (%d)", answer.bodyCode);
    failure.reason = "the answer's body could not be read";
    return E_FAIL;
  }
  if (answer.body == nullptr || answer.bodyLength == 0) return S_OK;
  const char* const text = answer.body;
  // The body need not be terminated, and text after a NUL is ignored. A body that begins with NUL
  // has length 0, which is invalid as JSON but an empty string as plain text.
  const void* const end = std::memchr(text, '\0', answer.bodyLength);
  const size_t textLength = end ? static_cast<size_t>(static_cast<const char*>(end) - text) : answer.bodyLength;

  if (contentType == "application/json") {
    // Parsed aside, so that invalid JSON leaves the caller's `response` as it was.
    nlohmann::json parsed;
    try {
      parsed = nlohmann::json::parse(text, text + textLength, nullptr, /*allow_exceptions=*/true,
                                     /*ignore_comments=*/false);
    } catch (const std::exception& error) {
      LogError("Invalid json response: %s", error.what());
      failure.reason = std::string("invalid JSON: ") + error.what();
      return E_FAIL;
    }
    response = std::move(parsed);
    return S_OK;
  }
  if (contentType == "text/plain") {
    response["text"] = std::string(text, textLength);
    return S_OK;
  }
  LogWarn("Response ignored: Content type (%s) not supported.", contentType.c_str());
  failure.reason = "an answer of the content type '" + contentType + "'";
  failure.contentType = contentType;
  return E_FAIL;
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
