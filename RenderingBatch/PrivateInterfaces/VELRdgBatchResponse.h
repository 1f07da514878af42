// The decoding of the queue server's answer to one request, after the transport sent it: the
// status, the content type and the body become SendRequest's result and response. Not installed.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace lre {
namespace utilities {
namespace client {

// What the transport gave back for one sent request: each item with the transport's code (0 on
// success) and its text, which may be null.
struct TransportAnswer {
  int statusCode = 0;
  const char* status = nullptr;  // the status as decimal text
  int contentTypeCode = 0;
  const char* contentType = nullptr;
  int bodyCode = 0;
  const char* body = nullptr;  // bodyLength bytes, followed by a NUL
  size_t bodyLength = 0;
};

// S_OK or E_FAIL, with the log lines of SendRequest:
// - a status that cannot be read ("Could not get response header (%d)") or is outside 200 to
//   299 ("Request failed (HTTP %d)") fails; a refusal that gives its reason as text/plain has
//   the first line of it logged after ("The server's reason: %s": control characters and
//   non-ASCII bytes as \xHH, cut after 300 characters with "...");
// - a content type that cannot be read is logged ("Could not get response header (%d)") and
//   taken as empty;
// - a body that cannot be read fails ("Could not get response (%d)"); an empty one succeeds
//   and leaves `response` as it was;
// - a body whose content type is exactly "application/json" is parsed up to its first NUL and
//   replaces `response` ("Invalid json response: %s" and failure when it does not parse);
//   exactly "text/plain" sets the member "text" of `response` to the body up to its first NUL;
//   any other content type is ignored with a warning and fails.
// A "text/plain" body for a response that is neither null nor an object raises the JSON
// library's type error; `response` is unchanged on every failure. With `quiet` every line above
// is logged at level info instead: for a request whose failure the caller expects and handles.
long DecodeResponse(const TransportAnswer& answer, nlohmann::json& response, bool quiet = false);

// What made DecodeResponse fail, for the caller's account of the failure.
struct DecodeFailure {
  bool refused = false;     // the status was read and lies outside 200 to 299
  std::string reason;       // the refusal's reason (as logged), or what was wrong with the answer
  std::string contentType;  // the answer's content type, as far as it was read
};

// DecodeResponse that also says, on failure, why in `failure` (left as it was on success).
long DecodeResponse(const TransportAnswer& answer, nlohmann::json& response, DecodeFailure& failure,
                    bool quiet = false);

}  // namespace client
}  // namespace utilities
}  // namespace lre
