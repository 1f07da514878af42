#include "server/Requests.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "restore/ContentHash.h"
#include "text/Text.h"
#include "velqel/WireText.h"

namespace velqel {

namespace {

// The announced cuts of a block in pieces: `position:output` pairs, comma-separated, each further
// into the block and the output than the one before, none at the block's start. At most one for
// each piece of a chunk of `length` bytes but the first.
bool ParseCuts(std::string_view text, uint64_t pieces, uint64_t length, std::vector<BlockCut>& cuts,
               Refusal& refusal) {
  const Refusal bad = refusals::ParameterInvalid("the parameter cuts is not a list of increasing position:output pairs");
  const uint64_t most = length == 0 ? 0 : (length - 1) / pieces;
  BlockCut before;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    const size_t colon = pair.find(':');
    uint64_t position = 0, output = 0;
    if (colon == std::string_view::npos || !ParseDecimal(pair.substr(0, colon), position) ||
        !ParseDecimal(pair.substr(colon + 1), output) || position <= before.position || output <= before.output ||
        output >= length || cuts.size() >= most) {
      refusal = bad;
      return false;
    }
    before = {static_cast<size_t>(position), output};
    cuts.push_back(before);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
    if (text.empty()) break;  // a trailing comma
  }
  refusal = bad;
  return false;
}

// How many times the query of the request's raw target names `key`. The HTTP library keeps a
// name=value pair given twice alike only once in its parameters, so a copy is seen only here;
// each pair's name is read as the library reads it (percent-decoded, `+` a blank).
size_t ParamCount(const httplib::Request& req, const std::string& key) {
  const size_t mark = req.target.find('?');
  if (mark == std::string::npos) return 0;
  // The library takes what follows the first run of `?` for the query.
  const size_t start = req.target.find_first_not_of('?', mark);
  if (start == std::string::npos) return 0;
  const std::string_view query = std::string_view(req.target).substr(start);
  size_t count = 0;
  for (size_t from = 0; from <= query.size();) {
    const size_t amp = std::min(query.find('&', from), query.size());
    if (amp > from) {
      httplib::Params pair;
      httplib::detail::parse_query_text(std::string(query.substr(from, amp - from)), pair);
      count += pair.count(key);
    }
    from = amp + 1;
  }
  return count;
}

}  // namespace

const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Error";
  }
}

void SetReason(httplib::Response& res, const Refusal& refusal) {
  res.status = refusal.status;
  res.set_header(kRefusalHeader, refusal.code);
  // A reason quotes the request (a link, a name), whose control characters are written as
  // \xHH so that the reason stays one line.
  std::string line;
  for (const char c : refusal.reason) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      wire::AppendEscapedByte(line, byte);
    } else {
      line += c;
    }
  }
  res.set_content(line + "\n", kText);
}

// The request's body length from its Content-Length; a body of unknown length is refused.
bool BodyLength(const httplib::Request& req, uint64_t& length, Refusal& refusal) {
  if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length") ||
      req.get_header_value_count("Content-Length") != 1 ||
      !ParseDecimal(req.get_header_value("Content-Length"), length)) {
    refusal = refusals::LengthRequired();
    return false;
  }
  return true;
}

// Answers a refused request. The connection stays usable only when the body was read: an unread
// body of a size that the server accepts is read and thrown away, any other closes the
// connection after the answer.
void Refuse(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* unreadBody, uint64_t drainLimit, const Refusal& refusal) {
  bool drained = unreadBody == nullptr;
  uint64_t length = 0;
  Refusal ignored;
  if (!drained && BodyLength(req, length, ignored) && length <= drainLimit) {
    drained = (*unreadBody)([](const char*, size_t) { return true; });
  }
  if (!drained) res.set_header("Connection", "close");
  SetReason(res, refusal);
}

// The one value of a query parameter; a parameter given twice is refused.
bool Param(const httplib::Request& req, const char* key, bool required, std::string& value,
           bool& present, Refusal& refusal) {
  const size_t count = std::max(req.get_param_value_count(key), ParamCount(req, key));
  present = count == 1;
  if (count > 1) {
    refusal = refusals::ParameterRepeated(key);
    return false;
  }
  if (count == 0 && required) {
    refusal = refusals::ParameterMissing(key);
    return false;
  }
  if (present) value = req.get_param_value(key);
  return true;
}

bool NumberParam(const httplib::Request& req, const char* key, bool required, uint64_t& value,
                 bool& present, Refusal& refusal) {
  std::string text;
  if (!Param(req, key, required, text, present, refusal)) return false;
  if (present && !ParseDecimal(text, value)) {
    refusal = refusals::ParameterInvalid(std::string("the parameter ") + key + " is not a decimal number");
    return false;
  }
  return true;
}

// The `size` and `hash` parameters of an upload by hash, checked as the question checks them.
bool ParseSizeAndHash(const httplib::Request& req, bool required, uint64_t& size, std::string& hash,
                      bool& present, Refusal& refusal) {
  bool hasSize = false, hasHash = false;
  if (!NumberParam(req, wire::param::kSize, required, size, hasSize, refusal) ||
      !Param(req, wire::param::kHash, required, hash, hasHash, refusal)) {
    return false;
  }
  if (hasSize != hasHash) {
    refusal = refusals::ParameterInvalid("the parameters size and hash go together");
    return false;
  }
  present = hasSize;
  if (!present) return true;
  if (!IsHashText(hash)) {
    refusal = refusals::ParameterInvalid("the parameter hash is not 32 lowercase hexadecimal digits");
    return false;
  }
  if (size == 0) {
    refusal = refusals::ParameterInvalid("the parameter size is 0");
    return false;
  }
  return true;
}


bool ParseChunkParams(const httplib::Request& req, ChunkParams& params, uint64_t& pieces,
                      std::vector<BlockCut>& cuts, Refusal& refusal) {
  bool hasName = false, hasLength = false, hasId = false, hasChunk = false, hasCount = false;
  if (!Param(req, wire::param::kFileName, true, params.name, hasName, refusal) ||
      !NumberParam(req, wire::param::kLength, true, params.length, hasLength, refusal) ||
      !Param(req, wire::param::kId, false, params.id, hasId, refusal) ||
      !NumberParam(req, wire::param::kChunk, false, params.chunk, hasChunk, refusal) ||
      !NumberParam(req, wire::param::kChunkCount, false, params.chunkCount, hasCount, refusal)) {
    return false;
  }
  bool hasHash = false, hasPieces = false;
  if (!ParseSizeAndHash(req, false, params.size, params.contentHash, hasHash, refusal) ||
      !NumberParam(req, wire::param::kPieces, false, pieces, hasPieces, refusal)) {
    return false;
  }
  if (hasPieces && pieces == 0) {
    refusal = refusals::ParameterInvalid("the parameter pieces is 0");
    return false;
  }
  if (!hasPieces) pieces = 0;
  std::string cutsText;
  bool hasCuts = false;
  if (!Param(req, wire::param::kCuts, false, cutsText, hasCuts, refusal)) return false;
  if (hasCuts && !hasPieces) {
    refusal = refusals::ParameterInvalid("the parameter cuts needs pieces");
    return false;
  }
  if (hasCuts && !ParseCuts(cutsText, pieces, params.length, cuts, refusal)) return false;
  std::string why;
  if (!CheckNewBaseName(params.name, why)) {
    refusal = refusals::FileNameInvalid(why);
    return false;
  }
  if (hasId && params.id.empty()) {
    refusal = refusals::ParameterInvalid("the parameter id is empty");
    return false;
  }
  if (hasChunk != hasCount) {
    refusal = refusals::ParameterInvalid("the parameters chunk and chunk_count go together");
    return false;
  }
  if (!hasChunk) {
    params.chunk = 0;
    params.chunkCount = 1;
  } else if (params.chunkCount == 0 || params.chunk >= params.chunkCount) {
    refusal = refusals::ParameterInvalid("the chunk index is not below the chunk count");
    return false;
  }
  return true;
}

// Reads the body into `data`, `size` bytes exactly. `arrived` (may be empty) is told the bytes
// received so far after each piece and may stop the read by returning false.
bool ReadBody(const httplib::ContentReader& reader, char* data, size_t size, Refusal& refusal,
              const std::function<bool(size_t received)>& arrived) {
  // The HTTP library hands the body over a few kilobytes at a time; `arrived` hears of it in
  // steps of this many bytes (and at the end), so that following the body costs next to nothing.
  constexpr size_t kArrivedStep = size_t(1) << 20;
  size_t received = 0;
  size_t told = 0;
  bool stopped = false;  // by `arrived`, which gave the refusal
  const bool ok = reader([&](const char* piece, size_t length) {
    if (length > size - received) return false;
    std::memcpy(data + received, piece, length);
    received += length;
    if (arrived && (received - told >= kArrivedStep || received == size)) {
      told = received;
      stopped = !arrived(received);
    }
    return !stopped;
  });
  if (stopped) return false;
  if (!ok || received != size) {
    refusal = refusals::BodyMismatch();
    return false;
  }
  return true;
}

std::string MediaType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
             type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

}  // namespace velqel
