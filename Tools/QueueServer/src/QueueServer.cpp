#include "QueueServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <lz4.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "ChunkFile.h"
#include "ContentHash.h"
#include "Text.h"

namespace velqel {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain";
constexpr size_t kFileReadSize = size_t(1) << 20;

std::mutex gLogMutex;
thread_local uint64_t tRequestNumber = 0;
thread_local uint64_t tLoggedNumber = 0;
thread_local std::chrono::steady_clock::time_point tRequestStart;
// What the request's log line says beside the request and the answer (a stored job's id and
// user), set by the route that answered it.
thread_local std::string tLogNote;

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
      static const char kHex[] = "0123456789ABCDEF";
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 15];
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
  const size_t count = req.get_param_value_count(key);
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
  if (!NumberParam(req, "size", required, size, hasSize, refusal) ||
      !Param(req, "hash", required, hash, hasHash, refusal)) {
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

bool ParseChunkParams(const httplib::Request& req, ChunkParams& params, uint64_t& pieces,
                      std::vector<BlockCut>& cuts, Refusal& refusal) {
  bool hasName = false, hasLength = false, hasId = false, hasChunk = false, hasCount = false;
  if (!Param(req, "filename", true, params.name, hasName, refusal) ||
      !NumberParam(req, "length", true, params.length, hasLength, refusal) ||
      !Param(req, "id", false, params.id, hasId, refusal) ||
      !NumberParam(req, "chunk", false, params.chunk, hasChunk, refusal) ||
      !NumberParam(req, "chunk_count", false, params.chunkCount, hasCount, refusal)) {
    return false;
  }
  bool hasHash = false, hasPieces = false;
  if (!ParseSizeAndHash(req, false, params.size, params.hash, hasHash, refusal) ||
      !NumberParam(req, "pieces", false, pieces, hasPieces, refusal)) {
    return false;
  }
  if (hasPieces && pieces == 0) {
    refusal = refusals::ParameterInvalid("the parameter pieces is 0");
    return false;
  }
  if (!hasPieces) pieces = 0;
  std::string cutsText;
  bool hasCuts = false;
  if (!Param(req, "cuts", false, cutsText, hasCuts, refusal)) return false;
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
              const std::function<bool(size_t received)>& arrived = nullptr) {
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

// Ends an admitted chunk as not written unless the handler got as far as committing it.
class TicketGuard {
 public:
  TicketGuard(Store& store, const ChunkTicket& ticket) : store_(store), ticket_(ticket) {}
  ~TicketGuard() {
    if (!done_) {
      Refusal ignored;
      store_.EndChunk(ticket_, false, ignored);
    }
  }
  bool Finish(bool written, Refusal& refusal) {
    done_ = true;
    return store_.EndChunk(ticket_, written, refusal) && written;
  }

 private:
  Store& store_;
  const ChunkTicket& ticket_;
  bool done_ = false;
};

std::string MediaType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
             type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

// Answers with one of the monitor page's files. The page runs only what this server serves.
void ServePageFile(httplib::Response& res, const char* content, const char* type) {
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                 "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set_content(content, type);
}

}  // namespace

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool IsWildcard(const std::string& address) { return address.empty() || address == "0.0.0.0" || address == "::"; }

// An address as it appears in a Host header or an origin: IPv6 in brackets.
std::string AsHostName(const std::string& address) {
  if (address.find(':') != std::string::npos && address.front() != '[') return "[" + Lower(address) + "]";
  return Lower(address);
}

// Splits "<host>[:<port>]" (host a name, an IPv4 address or "[<IPv6 address>]") into its host,
// lower case, and its port, `defaultPort` when none is given. False when it is no such text.
bool SplitAuthority(const std::string& authority, std::string& host, int& port, int defaultPort) {
  size_t hostEnd = 0;
  if (!authority.empty() && authority.front() == '[') {
    hostEnd = authority.find(']');
    if (hostEnd == std::string::npos) return false;
    ++hostEnd;
  } else {
    hostEnd = authority.find(':');
    if (hostEnd == std::string::npos) hostEnd = authority.size();
  }
  host = Lower(authority.substr(0, hostEnd));
  if (host.empty() || host.find_first_of(" \t/@?#\\") != std::string::npos) return false;
  port = defaultPort;
  if (hostEnd == authority.size()) return true;
  uint64_t number = 0;
  if (authority[hostEnd] != ':' || !ParseDecimal(authority.substr(hostEnd + 1), number) || number > 65535) return false;
  port = static_cast<int>(number);
  return true;
}

bool ChangesState(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The HTTP library says only that it could not listen. To tell why, the same steps are taken
// again on a socket of our own (resolve, bind with SO_REUSEADDR, listen) and the first error
// is put in words, with what the operator can do about it.
std::string WhyNoListen(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    return std::string("the address cannot be resolved (") + ::gai_strerror(resolved) +
           "); give -bind with an address of this machine, for example 127.0.0.1 or 0.0.0.0";
  }
  int error = 0;
  for (const addrinfo* candidate = found; candidate != nullptr && error == 0; candidate = candidate->ai_next) {
    const int sock = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
    if (sock < 0) {
      error = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(sock, candidate->ai_addr, candidate->ai_addrlen) != 0 || ::listen(sock, 1) != 0) error = errno;
    ::close(sock);
    if (error == 0) break;  // it works now: whatever held the port has let it go
  }
  ::freeaddrinfo(found);
  switch (error) {
    case 0:
      return "the port was taken at that moment; start the server again, or give -port N to use another port";
    case EADDRINUSE:
      return "address already in use: another program listens on port " + service +
             "; stop it, or give -port N to use another port (-port 0 takes any free one)";
    case EACCES:
    case EPERM:
      return std::string(std::strerror(error)) + ": ports below 1024 are for privileged programs only" +
             "; give -port N with N from 1024 to 65535";
    case EADDRNOTAVAIL:
      return std::string(std::strerror(error)) + ": " + address +
             " is not an address of this machine; give -bind with one of its addresses, for example "
             "127.0.0.1 or 0.0.0.0";
    default:
      return std::string(std::strerror(error)) +
             "; give -bind ADDR and -port N of an address of this machine and a free port";
  }
}

}  // namespace

QueueServer::QueueServer(Store& store, int verbosity)
    : store_(store),
      monitor_(store),
      verbosity_(verbosity) {
  const uint64_t blockLimit = static_cast<uint64_t>(
      LZ4_compressBound(static_cast<int>(store_.limits().maxChunkLength)));
  http_.set_payload_max_length(static_cast<size_t>(std::max<uint64_t>(blockLimit, kMaxJobDocument)));
  http_.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second server bind the same
  // port and take part of the requests. Only a quick restart over old connections is wanted.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_.set_keep_alive_max_count(100);
  http_.set_read_timeout(30);
  http_.set_write_timeout(30);

  // Every answer says which extensions of the protocol the server offers, the library's own
  // error answers and the refusals before routing included (the library starts each answer
  // with these headers).
  http_.set_default_headers({{"VELQel-Extensions", "upload-hash"}});
  http_.Post("/upload2", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { OnUpload(req, res, reader); });
  http_.Post("/upload2/lookup", [this](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) { OnLookup(req, res, reader); });
  http_.Post("/jobs", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { OnPostJob(req, res, reader); });
  http_.Get("/jobs", [this](const httplib::Request& req, httplib::Response& res) { OnListJobs(req, res); });
  http_.Get("/jobs/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) { OnGetJob(req, res); });
  http_.Delete("/jobs/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) { OnDeleteJob(req, res); });
  http_.Get("/files/([^/]+)/([^/]+)",
            [this](const httplib::Request& req, httplib::Response& res) { OnGetFile(req, res); });
  http_.Get("/", [](const httplib::Request&, httplib::Response& res) {
    ServePageFile(res, kMonitorHtml, "text/html; charset=utf-8");
  });
  http_.Get("/monitor.css", [](const httplib::Request&, httplib::Response& res) {
    ServePageFile(res, kMonitorCss, "text/css; charset=utf-8");
  });
  http_.Get("/monitor.js", [](const httplib::Request&, httplib::Response& res) {
    ServePageFile(res, kMonitorJs, "text/javascript; charset=utf-8");
  });
  http_.Get("/monitor/jobs", [this](const httplib::Request& req, httplib::Response& res) { OnMonitorJobs(req, res); });

  // Errors the library answers itself (no route, a malformed request) get a reason too.
  http_.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.has_header("Content-Type")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        // A Range header the library cannot parse is refused before routing; a file's 416
        // still says the file's size.
        static const std::string kFiles = "/files/";
        const size_t slash = req.path.find('/', kFiles.size());
        if (res.status == 416 && req.path.rfind(kFiles, 0) == 0 && slash != std::string::npos) {
          const auto path = store_.FinishedFile(req.path.substr(kFiles.size(), slash - kFiles.size()),
                                                req.path.substr(slash + 1));
          std::error_code ec;
          const uint64_t size = path ? std::filesystem::file_size(*path, ec) : 0;
          if (path && !ec) res.set_header("Content-Range", "bytes */" + std::to_string(size));
        }
        res.set_header(kRefusalHeader, refusals::Unrouted(res.status).code);
        res.set_content(std::string(StatusText(res.status)) + "\n", kText);
        // The library refuses a malformed request line or header before reading the body,
        // which must then not be read as the next request.
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    Refusal refusal = refusals::InternalError("");
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      refusal = refusals::OutOfMemory("not enough memory for the request");
    } catch (const std::exception& e) {
      refusal = refusals::InternalError(e.what());
    } catch (...) {
    }
    res.set_header("Connection", "close");
    SetReason(res, refusal);
  });
  // The library reports a streamed answer to its logger twice; each request is logged once, by
  // the number the pre-routing step gave it on this thread.
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    ++tRequestNumber;
    tRequestStart = std::chrono::steady_clock::now();
    tLogNote.clear();
    uint64_t bodyLength = 0;
    if (req.has_header("Content-Length") && !ParseDecimal(req.get_header_value("Content-Length"), bodyLength)) {
      bodyLength = 0;
    }
    // A body of unknown length (refused by every route) still gets a deadline.
    http_.HeadReceived(std::max<uint64_t>(bodyLength, req.has_header("Transfer-Encoding") ? 1 : 0));
    // The library's own handling of ranges would rewrite the answer: GET /files answers them
    // itself, and a refusal is no range of anything. The request object is the library's own,
    // not const: only its view here is.
    Refusal refusal;
    if (!AdmitsRequest(req, refusal)) {
      const_cast<httplib::Request&>(req).ranges.clear();
      res.set_header("Connection", "close");  // the body is not read
      SetReason(res, refusal);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind("/files/", 0) == 0) const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // An answer that says it closes the connection does: its request's body may be unread.
    if (res.get_header_value("Connection") == "close") HttpServer::CloseAfterThisAnswer();
    if (tRequestNumber != 0 && tRequestNumber == tLoggedNumber) return;
    tLoggedNumber = tRequestNumber;
    LogRequest(req, res);
  });
}

bool QueueServer::Bind(const std::string& address, int port, std::string& error) {
  address_ = address;
  char name[256] = {};
  if (IsWildcard(address) && ::gethostname(name, sizeof name - 1) == 0) machineName_ = Lower(name);
  if (port == 0) {
    port_ = http_.bind_to_any_port(address);
  } else {
    port_ = http_.bind_to_port(address, port) ? port : -1;
  }
  if (port_ <= 0) {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + WhyNoListen(address, port);
    return false;
  }
  return true;
}

bool QueueServer::Run() { return http_.listen_after_bind(); }

void QueueServer::Stop() { http_.stop(); }

bool QueueServer::IsMonitorPolling(const httplib::Request& req) {
  if (req.get_header_value("User-Agent").rfind("VELQelMonitor", 0) == 0) return true;
  return (req.method == "GET" || req.method == "HEAD") && req.path == "/monitor/jobs";
}

void QueueServer::LogRequest(const httplib::Request& req, const httplib::Response& res) {
  // A monitor looks every second or two: at the first level its looks would bury the requests
  // that change something.
  const int needed = IsMonitorPolling(req) ? 2 : 1;
  const bool verbose = verbosity_ >= needed;
  if (!verbose && res.status < 500) return;
  // What the request says is written escaped: the log goes to terminals.
  const std::string line = UtcTimestamp(std::chrono::system_clock::now()) + " " + req.remote_addr +
                           ":" + std::to_string(req.remote_port) + " " + EscapeForLog(req.method) + " " +
                           EscapeForLog(req.target) + " " + std::to_string(res.status) + " in=" +
                           (req.has_header("Content-Length") ? EscapeForLog(req.get_header_value("Content-Length")) : "0") + " out=" +
                           std::to_string(res.body.empty() ? res.content_length_ : res.body.size());
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " %.3fs",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - tRequestStart).count());
  // A refusal's line says what the client was told: its code and its reason.
  std::string note = tLogNote.empty() ? std::string() : " " + tLogNote;
  if (res.status >= 400) {
    std::string reason = res.body;
    if (!reason.empty() && reason.back() == '\n') reason.pop_back();
    const std::string code = res.get_header_value(kRefusalHeader);
    note += " refused=" + (code.empty() ? std::string("-") : EscapeForLog(code)) + " \"" + EscapeForLog(reason) + "\"";
  }
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::FILE* stream = verbose ? stdout : stderr;
  std::fprintf(stream, "%s%s%s\n", line.c_str(), seconds, note.c_str());
  std::fflush(stream);
}

bool QueueServer::IsOwnHostName(const std::string& host, const std::string& localAddress) const {
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  // The address the connection reached: any 127.x or other address the server is bound to.
  std::string local = Lower(localAddress);
  static const std::string kMapped = "::ffff:";
  if (local.rfind(kMapped, 0) == 0 && local.find('.') != std::string::npos) local.erase(0, kMapped.size());
  if (!local.empty() && host == AsHostName(local)) return true;
  if (IsWildcard(address_)) return !machineName_.empty() && host == machineName_;
  return host == AsHostName(address_);
}

bool QueueServer::AdmitsRequest(const httplib::Request& req, Refusal& refusal) const {
  // The name the request was sent to. A browser sends the name of the page's address, so a
  // name rebound by its owner to this machine is told from the server's own names here. The
  // port is not compared: a relay or a forwarded port sends its own, and a rebound name is
  // refused whatever port comes with it.
  std::string host;
  int hostPort = 0;
  const size_t hosts = req.get_header_value_count("Host");
  if (hosts > 1) {
    refusal = refusals::HostRefused("the request names more than one Host");
    return false;
  }
  if (hosts == 1) {
    const std::string value = req.get_header_value("Host");
    if (!SplitAuthority(value, host, hostPort, 80) || !IsOwnHostName(host, req.local_addr)) {
      refusal = refusals::HostRefused("the Host " + value + " is not a name of this server");
      return false;
    }
  }
  // A browser says which page asks in Origin (on every request but a plain GET of the page's
  // own origin): only the server's own pages may ask. A page elsewhere may send a "no-cors"
  // POST whose answer it cannot read, but which would still store what it sends.
  const size_t origins = req.get_header_value_count("Origin");
  if (origins > 0) {
    const std::string value = req.get_header_value("Origin");
    static const std::string kScheme = "http://";
    std::string originHost;
    int originPort = 0;
    const bool own = origins == 1 && value.size() > kScheme.size() && Lower(value.substr(0, kScheme.size())) == kScheme &&
                     SplitAuthority(value.substr(kScheme.size()), originHost, originPort, 80) &&
                     IsOwnHostName(originHost, req.local_addr) &&
                     (originPort == port_ || (hosts == 1 && originHost == host && originPort == hostPort));
    if (!own) {
      refusal = refusals::OriginRefused("requests from the page " + value + " are not served: only this server's own pages may ask");
      return false;
    }
  }
  // Browsers that send no Origin on a request still say where it comes from in Sec-Fetch-Site.
  if (ChangesState(req.method) && Lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site") {
    refusal = refusals::OriginRefused("a request from another site may not change what the server holds");
    return false;
  }
  return true;
}

std::string QueueServer::LinkAuthority(const httplib::Request& req) const {
  // The address the client reached this server on, not what the client claims in Host.
  std::string host = req.local_addr;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    host = (address_ == "0.0.0.0" || address_ == "::" || address_.empty()) ? "127.0.0.1" : address_;
  }
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(port_);
}

void QueueServer::OnUpload(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
  const Limits& limits = store_.limits();
  const uint64_t drainLimit =
      static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(limits.maxChunkLength)));
  ChunkParams params;
  Refusal refusal;
  uint64_t bodyLength = 0;
  uint64_t pieces = 0;
  std::vector<BlockCut> cuts;
  params.client = req.remote_addr;
  if (!ParseChunkParams(req, params, pieces, cuts, refusal) || !BodyLength(req, bodyLength, refusal)) {
    return Refuse(req, res, &reader, drainLimit, refusal);
  }
  if (!cuts.empty() && cuts.back().position >= bodyLength) {
    return Refuse(req, res, &reader, drainLimit, refusals::ParameterInvalid("the parameter cuts goes beyond the body"));
  }
  if (params.length > limits.maxChunkLength) {
    return Refuse(req, res, &reader, drainLimit, refusals::ChunkTooLong(params.length, limits.maxChunkLength));
  }
  if (bodyLength > static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(params.length)))) {
    return Refuse(req, res, &reader, drainLimit, refusals::BodyTooLongFor(params.length));
  }
  // A block of n bytes restores to at most 255 n: each byte of a match length adds 255 at most.
  if (bodyLength == 0 || params.length / 255 > bodyLength) {
    return Refuse(req, res, &reader, drainLimit, refusals::BodyTooShortFor(bodyLength, params.length));
  }
  ChunkTicket ticket;
  if (!store_.BeginChunk(params, ticket, refusal)) return Refuse(req, res, &reader, drainLimit, refusal);

  // Nothing is reserved on the disk for more than the body received so far proves it restores
  // to; the reservation follows the body as it arrives, so that making the disk's pages ready
  // overlaps with receiving it.
  TicketGuard guard(store_, ticket);
  bool bodyRead = false;
  bool written = false;
  std::unique_ptr<Buffer> body;
  try {
    body = std::make_unique<Buffer>(static_cast<size_t>(bodyLength));
    written = true;
  } catch (const std::bad_alloc&) {
    refusal = refusals::OutOfMemory("not enough memory for the body");
  }
  ChunkFile file;
  if (pieces != 0) file.SetPieceLength(pieces);
  if (!cuts.empty()) file.SetCuts(std::move(cuts));
  // The chunk's own copy of the upload's hash (kept only when the chunk counts) is fed as the
  // segments are decoded, beside the receiving; the ticket outlives the file.
  if (!ticket.resend && ticket.hash) file.SetHash(ticket.hash.get());
  if (ticket.last) file.SetDurable();
  if (written && !ticket.resend) written = file.Open(ticket.partPath, ticket.offset, ticket.length, refusal);
  if (written) {
    bodyRead = true;
    // The file follows the body: its space is reserved as far as the body proves, and the
    // segments of the block that have all arrived are restored while the rest still comes.
    const auto arrived = [&](size_t received) { return file.Arrived(body->data(), received, refusal); };
    written = ticket.resend ? ReadBody(reader, body->data(), body->size(), refusal)
                            : ReadBody(reader, body->data(), body->size(), refusal, arrived);
    if (!written) res.set_header("Connection", "close");
  }
  if (written && ticket.resend) {
    // Answered as the first time only when it is the very chunk already stored.
    BlockProgress progress(params.length);
    uint64_t restoredLength = 0;
    if (!progress.Finish(body->data(), body->size(), restoredLength) || restoredLength != params.length) {
      refusal = refusals::NotABlockOf(params.length);
      written = false;
    } else if (!MatchesStoredChunk(ticket.partPath, ticket.offset, ticket.length, body->data(), body->size())) {
      refusal = ticket.last ? refusals::UploadComplete(ticket.id) : refusals::ChunkOutOfOrder(params.chunk, params.chunk + 1);
      written = false;
    }
  } else if (written) {
    written = file.Restore(body->data(), body->size(), refusal, ticket.hash.get()) && file.Commit(refusal);
  }
  if (!guard.Finish(written, refusal)) return Refuse(req, res, bodyRead ? nullptr : &reader, drainLimit, refusal);

  nlohmann::json answer;
  answer["file"] = ToCodeUnits("http://" + LinkAuthority(req) + Store::LinkPath(ticket.id, ticket.name));
  answer["id"] = ticket.id;
  answer["complete"] = ticket.last;
  res.set_content(answer.dump(), kJson);
}

void QueueServer::OnLookup(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
  // The question has no body; one of a few bytes is read and ignored.
  constexpr uint64_t kDrainLimit = 64 * 1024;
  LookupParams params;
  Refusal refusal;
  bool present = false;
  if (!Param(req, "filename", true, params.name, present, refusal) ||
      !ParseSizeAndHash(req, true, params.size, params.hash, present, refusal) ||
      !NumberParam(req, "length", true, params.length, present, refusal) ||
      !NumberParam(req, "chunk_count", true, params.chunkCount, present, refusal)) {
    return Refuse(req, res, &reader, kDrainLimit, refusal);
  }
  std::string why;
  if (!CheckNewBaseName(params.name, why)) return Refuse(req, res, &reader, kDrainLimit, refusals::FileNameInvalid(why));
  if (params.length == 0 || params.length > params.size) {
    return Refuse(req, res, &reader, kDrainLimit,
                  refusals::ParameterInvalid("the parameter length is not from 1 to the size of " + std::to_string(params.size) +
                            " bytes"));
  }
  // count - 1 full chunks and a last one of 1 to `length` bytes.
  const uint64_t needed = params.size / params.length + (params.size % params.length != 0 ? 1 : 0);
  if (params.chunkCount != needed) {
    return Refuse(req, res, &reader, kDrainLimit,
                  refusals::ParameterInvalid("a chunk count of " + std::to_string(params.chunkCount) + " does not fit " +
                            std::to_string(params.size) + " bytes in chunks of " + std::to_string(params.length) +
                            " bytes (" + std::to_string(needed) + " do)"));
  }
  uint64_t bodyLength = 0;
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
    if (!BodyLength(req, bodyLength, refusal)) return Refuse(req, res, &reader, kDrainLimit, refusal);
    if (bodyLength > kDrainLimit) return Refuse(req, res, &reader, kDrainLimit, refusals::QuestionWithBody());
  }
  if (bodyLength > 0 && !reader([](const char*, size_t) { return true; })) {
    res.set_header("Connection", "close");
    return SetReason(res, refusals::BodyMismatch());
  }
  const LookupAnswer found = store_.Lookup(params);
  nlohmann::json answer;
  switch (found.state) {
    case LookupAnswer::State::kNone:
      answer["state"] = "none";
      break;
    case LookupAnswer::State::kPartial:
      answer["state"] = "partial";
      answer["complete"] = false;
      answer["chunk"] = found.chunk;
      break;
    case LookupAnswer::State::kComplete:
      answer["state"] = "complete";
      answer["complete"] = true;
      break;
  }
  if (found.state != LookupAnswer::State::kNone) {
    answer["file"] = ToCodeUnits("http://" + LinkAuthority(req) + Store::LinkPath(found.id, found.name));
    answer["id"] = found.id;
  }
  res.set_content(answer.dump(), kJson);
}

void QueueServer::OnPostJob(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
  Refusal refusal;
  uint64_t length = 0;
  if (!BodyLength(req, length, refusal)) return Refuse(req, res, &reader, kMaxJobDocument, refusal);
  if (length > kMaxJobDocument) {
    return Refuse(req, res, &reader, kMaxJobDocument,
                  refusals::JobTooLarge(kMaxJobDocument));
  }
  if (MediaType(req.get_header_value("Content-Type")) != kJson) {
    return Refuse(req, res, &reader, kMaxJobDocument, refusals::JobMediaType());
  }
  std::string body(static_cast<size_t>(length), '\0');
  if (!ReadBody(reader, body.data(), body.size(), refusal)) {
    res.set_header("Connection", "close");
    return SetReason(res, refusal);
  }
  // The JSON library takes a NUL byte for the end of its input: the bytes after it would be
  // stored without ever being read. JSON text holds no NUL byte outside a string's escapes.
  if (body.find('\0') != std::string::npos) {
    return SetReason(res, refusals::JobInvalid("the job is not valid JSON: it holds a NUL byte"));
  }
  // Checked before the parse: the JSON library's writer and comparison recurse once per level.
  if (JsonNestingDepth(body) > Store::kMaxJobDepth) {
    return SetReason(res, refusals::JobInvalid("the job is nested deeper than " + std::to_string(Store::kMaxJobDepth) +
                                    " levels"));
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body, nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    return SetReason(res, refusals::JobInvalid(std::string("the job is not valid JSON: ") + e.what()));
  }
  if (!document.is_object()) return SetReason(res, refusals::JobInvalid("the job is not a JSON object"));
  std::vector<std::string> links;
  std::string why;
  if (!CollectFileLinks(document, links, why)) return SetReason(res, refusals::JobInvalid(why));
  for (const std::string& link : links) {
    if (!store_.ResolveLink(link, port_)) {
      return SetReason(res, refusals::LinkUnknown("the file link " + link + " is not a finished upload of this server"));
    }
  }
  std::string id;
  if (!store_.AddJob(body, document, links, id, refusal)) return SetReason(res, refusal);
  const auto user = document.find("user");
  tLogNote = "job=" + id + " user=" + (user != document.end() && user->is_string() ? EscapeForLog(user->get<std::string>()) : "-");
  nlohmann::json answer;
  answer["id"] = id;
  res.set_content(answer.dump(), kJson);
}

void QueueServer::OnListJobs(const httplib::Request&, httplib::Response& res) {
  res.set_content(store_.ListJobs().dump(), kJson);
}

void QueueServer::OnGetJob(const httplib::Request& req, httplib::Response& res) {
  const auto job = store_.GetJob(req.matches[1]);
  if (!job) return SetReason(res, refusals::JobUnknown(req.matches[1]));
  res.set_content(job->dump(), kJson);
}

void QueueServer::OnDeleteJob(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  Refusal refusal;
  if (!store_.RemoveJob(id, refusal)) return SetReason(res, refusal);
  nlohmann::json answer;
  answer["id"] = id;
  answer["removed"] = true;
  res.set_content(answer.dump(), kJson);
}

void QueueServer::OnMonitorJobs(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(monitor_.Snapshot(port_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kJson);
}

namespace {

// At most this many ranges are served in one answer; a Range header asking for more, or for
// more bytes than the file holds, is ignored and the whole file served (as RFC 9110 allows).
constexpr size_t kMaxRanges = 100;

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The satisfiable ranges of a Range header for a file of `size` bytes, in the order asked.
// False when the header is no byte-range set, which is then ignored.
bool ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& ranges, size_t& asked) {
  header = Trim(header);
  static const std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kUnit[i]) return false;
  }
  header.remove_prefix(kUnit.size());
  asked = 0;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view range = Trim(header.substr(0, comma));
    if (!range.empty()) {
      ++asked;
      const size_t dash = range.find('-');
      if (dash == std::string_view::npos) return false;
      uint64_t first = 0;
      uint64_t last = 0;
      const std::string_view from = range.substr(0, dash);
      const std::string_view to = range.substr(dash + 1);
      if (from.empty()) {
        if (!ParseDecimal(to, last)) return false;
        if (last > 0 && size > 0) ranges.push_back({size - std::min(last, size), size - 1});
      } else {
        if (!ParseDecimal(from, first)) return false;
        if (to.empty()) {
          last = UINT64_MAX;
        } else if (!ParseDecimal(to, last) || last < first) {
          return false;
        }
        if (first < size) ranges.push_back({first, std::min(last, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return asked > 0;
}

// A file answered from its descriptor, read where the answer needs it.
struct FileSource {
  explicit FileSource(int file) : fd(file) {}
  ~FileSource() { ::close(fd); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  // Writes up to `length` bytes of the file from `offset` to the sink.
  bool Send(uint64_t offset, uint64_t length, httplib::DataSink& sink) {
    if (buffer.empty()) buffer.resize(kFileReadSize);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n <= 0) return false;
    return sink.write(buffer.data(), static_cast<size_t>(n));
  }
  int fd;
  std::vector<char> buffer;
};

std::string ContentRange(const ByteRange& range, uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

}  // namespace

void QueueServer::OnGetFile(const httplib::Request& req, httplib::Response& res) {
  const auto path = store_.FinishedFile(req.matches[1], req.matches[2]);
  const int fd = path ? ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    if (fd >= 0) ::close(fd);
    return SetReason(res, refusals::FileUnknown());
  }
  auto source = std::make_shared<FileSource>(fd);
  const auto size = static_cast<uint64_t>(info.st_size);
  constexpr const char* kOctets = "application/octet-stream";
  res.set_header("Accept-Ranges", "bytes");

  // The library's own handling of ranges is bypassed (see the pre-routing step): it writes
  // wrong part headers for a file served from a provider and serves ranges beyond the end.
  std::vector<ByteRange> ranges;
  size_t asked = 0;
  const bool ranged = req.has_header("Range") && !req.has_header("If-Range") &&
                      ParseRanges(req.get_header_value("Range"), size, ranges, asked) && asked <= kMaxRanges;
  uint64_t total = 0;
  for (const ByteRange& range : ranges) total += range.last - range.first + 1;
  if (size == 0 && !ranged) {
    // A provider of no bytes would leave the answer without a length.
    res.set_content(std::string(), kOctets);
    return;
  }
  if (!ranged || total > size) {
    res.set_content_provider(
        static_cast<size_t>(size), kOctets,
        [source](size_t offset, size_t length, httplib::DataSink& sink) { return source->Send(offset, length, sink); },
        [source](bool) {});
    return;
  }
  if (ranges.empty()) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return SetReason(res, refusals::RangeUnsatisfiable(size));
  }
  res.status = 206;
  if (ranges.size() == 1) {
    const ByteRange range = ranges[0];
    res.set_header("Content-Range", ContentRange(range, size));
    res.set_content_provider(
        static_cast<size_t>(range.last - range.first + 1), kOctets,
        [source, range](size_t offset, size_t length, httplib::DataSink& sink) {
          return source->Send(range.first + offset, length, sink);
        },
        [source](bool) {});
    return;
  }
  // multipart/byteranges: each part's head, its bytes, and the closing delimiter.
  struct Piece {
    std::string text;  // written as it is when not empty
    uint64_t first = 0;
    uint64_t length = 0;
  };
  const std::string boundary = "velqel-" + RandomHex(12);
  auto pieces = std::make_shared<std::vector<Piece>>();
  uint64_t answerLength = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    Piece head;
    head.text = std::string(i == 0 ? "" : "\r\n") + "--" + boundary + "\r\nContent-Type: " + kOctets +
                "\r\nContent-Range: " + ContentRange(ranges[i], size) + "\r\n\r\n";
    head.length = head.text.size();
    answerLength += head.length;
    pieces->push_back(std::move(head));
    Piece bytes;
    bytes.first = ranges[i].first;
    bytes.length = ranges[i].last - ranges[i].first + 1;
    answerLength += bytes.length;
    pieces->push_back(std::move(bytes));
  }
  Piece end;
  end.text = "\r\n--" + boundary + "--\r\n";
  end.length = end.text.size();
  answerLength += end.length;
  pieces->push_back(std::move(end));
  res.set_content_provider(
      static_cast<size_t>(answerLength), "multipart/byteranges; boundary=" + boundary,
      [source, pieces](size_t offset, size_t length, httplib::DataSink& sink) {
        uint64_t at = offset;
        for (const Piece& piece : *pieces) {
          if (at >= piece.length) {
            at -= piece.length;
            continue;
          }
          const uint64_t want = std::min<uint64_t>(length, piece.length - at);
          if (!piece.text.empty()) return sink.write(piece.text.data() + at, static_cast<size_t>(want));
          return source->Send(piece.first + at, want, sink);
        }
        return false;
      },
      [source, pieces](bool) {});
}

}  // namespace velqel
