// Reading a request and answering a refusal, the same way for every route: the body's length,
// the query's parameters (a parameter given twice is refused), the parameters of a chunk, the
// body itself, the media type, and the one-line text answer of a refusal with its code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "protocol/Refusals.h"
#include "restore/BlockCut.h"
#include "uploads/UploadStore.h"

namespace velqel {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain";

// The reason phrase of an HTTP status.
const char* StatusText(int status);
// Answers `refusal`: its status, its code in VELQel-Refusal and its reason as one line of text.
void SetReason(httplib::Response& res, const Refusal& refusal);
// The request's body length from its Content-Length; a body of unknown length is refused.
bool BodyLength(const httplib::Request& req, uint64_t& length, Refusal& refusal);
// Answers a refused request. The connection stays usable only when the body was read: an unread
// body (`unreadBody` not null) of at most `drainLimit` bytes is read and thrown away, any other
// closes the connection after the answer.
void Refuse(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* unreadBody,
            uint64_t drainLimit, const Refusal& refusal);
// The one value of a query parameter (`present` tells whether there is one); a parameter given
// twice, or missing when `required`, is refused.
bool Param(const httplib::Request& req, const char* key, bool required, std::string& value, bool& present,
           Refusal& refusal);
// A parameter that is a decimal number.
bool NumberParam(const httplib::Request& req, const char* key, bool required, uint64_t& value, bool& present,
                 Refusal& refusal);
// The `size` and `hash` parameters of an upload by hash, which go together.
bool ParseSizeAndHash(const httplib::Request& req, bool required, uint64_t& size, std::string& hash, bool& present,
                      Refusal& refusal);
// The parameters of one chunk, `pieces` (0 when none) and the announced `cuts`.
bool ParseChunkParams(const httplib::Request& req, ChunkParams& params, uint64_t& pieces, std::vector<BlockCut>& cuts,
                      Refusal& refusal);
// Reads the body into `data`, `size` bytes exactly. `arrived` (may be empty) is told the bytes
// received so far after each piece and may stop the read by returning false.
bool ReadBody(const httplib::ContentReader& reader, char* data, size_t size, Refusal& refusal,
              const std::function<bool(size_t received)>& arrived = nullptr);
// The media type of a Content-Type: without parameters and blanks, lower case.
std::string MediaType(const std::string& contentType);

}  // namespace velqel
