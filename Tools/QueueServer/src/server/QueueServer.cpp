#include "server/QueueServer.h"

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

#include "restore/BlockProgress.h"
#include "restore/Buffer.h"
#include "server/Admission.h"
#include "server/FarmRoutes.h"
#include "server/FileAnswer.h"
#include "server/PieceRoutes.h"
#include "restore/PieceCodec.h"
#include "server/Requests.h"
#include "restore/ContentHash.h"
#include "text/Text.h"
#include "velqel/WireText.h"

namespace velqel {

namespace {

std::mutex gLogMutex;
thread_local uint64_t tRequestNumber = 0;
thread_local uint64_t tLoggedNumber = 0;
thread_local std::chrono::steady_clock::time_point tRequestStart;
// What the request's log line says beside the request and the answer (a stored job's id and
// user), set by the route that answered it.
thread_local std::string tLogNote;

// Ends an admitted chunk as not written unless the handler got as far as committing it.
class TicketGuard {
 public:
  TicketGuard(Store& store, const ChunkTicket& ticket) : store_(store), ticket_(ticket) {}
  ~TicketGuard() {
    if (!done_) {
      Refusal ignored;
      store_.uploads().EndChunk(ticket_, false, ignored);
    }
  }
  bool Finish(bool written, Refusal& refusal) {
    done_ = true;
    return store_.uploads().EndChunk(ticket_, written, refusal) && written;
  }

 private:
  Store& store_;
  const ChunkTicket& ticket_;
  bool done_ = false;
};

// Answers with one of the monitor page's files. The page runs only what this server serves.
void ServePageFile(httplib::Response& res, const char* content, const char* type) {
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
                 "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set_content(content, type);
}

}  // namespace

namespace {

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
  // with these headers). Uploads by content hash are offered, and their question answered,
  // only where the storage holds contents once; job keys always; the farm's progress where the
  // server runs a farm.
  const bool byHash = store_.storage().SharesContents();
  std::string offers = byHash ? std::string(wire::kUploadHashToken) + ", " + wire::kJobKeyToken
                              : std::string(wire::kJobKeyToken);
  if (store_.farm()) offers += std::string(", ") + wire::kFarmToken;
  // Uploads in pieces, where the storage also assembles files from pieces; the answers that
  // offer them name the codecs a piece may come in.
  const bool inPieces = byHash && store_.storage().HoldsPieces();
  if (inPieces) {
    offers += std::string(", ") + wire::kUploadPiecesToken;
    http_.set_default_headers({{wire::kExtensionsHeader, offers}, {wire::kCodecsHeader, OfferedCodecs()}});
  } else {
    http_.set_default_headers({{wire::kExtensionsHeader, offers}});
  }
  http_.Post(wire::kUploadPath, [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { OnUpload(req, res, reader); });
  if (byHash) {
    http_.Post(wire::kLookupPath, [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) { OnLookup(req, res, reader); });
  }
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
  if (store_.farm()) AddFarmRoutes(http_, *store_.farm());
  if (inPieces) {
    AddPieceRoutes(http_, store_.pieces(), store_.storage(),
                   [this](const httplib::Request& req) { return LinkAuthority(req); });
  }

  // Errors the library answers itself (no route, a malformed request) get a reason too.
  http_.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        // Every answer of 400 and above passes here before the library cuts it to the request's
        // ranges: a refusal is no range of anything, whether a route gave it or the library
        // refused a Range header it read in part.
        const_cast<httplib::Request&>(req).ranges.clear();
        if (!res.body.empty() || res.has_header("Content-Type")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        // A Range header the library cannot parse is refused before routing; a file's 416
        // still says the file's size.
        static const std::string kFiles = "/files/";
        const size_t slash = req.path.find('/', kFiles.size());
        if (res.status == 416 && req.path.rfind(kFiles, 0) == 0 && slash != std::string::npos) {
          const std::string id = req.path.substr(kFiles.size(), slash - kFiles.size());
          const std::string name = req.path.substr(slash + 1);
          const auto file = store_.uploads().IsFinished(id, name) ? store_.storage().OpenFinished(id, name) : nullptr;
          if (file) res.set_header("Content-Range", "bytes */" + std::to_string(file->size()));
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
    // A body of unknown length (refused by every route) is followed as one without end.
    http_.HeadReceived(req.has_header("Transfer-Encoding") ? UINT64_MAX : bodyLength);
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
    const std::string host = wire::UrlHost(address);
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
  if (!store_.uploads().BeginChunk(params, ticket, refusal)) return Refuse(req, res, &reader, drainLimit, refusal);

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
  std::unique_ptr<ChunkSink> sink;
  if (written && !ticket.resend) {
    sink = store_.storage().OpenChunk(ticket.id, ticket.offset, ticket.length, refusal);
    written = sink != nullptr;
  }
  if (sink) {
    if (pieces != 0) sink->SetPieceLength(pieces);
    if (!cuts.empty()) sink->SetCuts(std::move(cuts));
    // The chunk's own copy of the upload's hash (kept only when the chunk counts) is fed as the
    // segments are decoded, beside the receiving; the ticket outlives the sink.
    if (ticket.hashState) sink->SetHash(ticket.hashState.get());
    if (ticket.last) sink->SetDurable();
  }
  if (written) {
    bodyRead = true;
    // The sink follows the body: its space is reserved as far as the body proves, and the
    // segments of the block that have all arrived are restored while the rest still comes.
    // What the part received so far may restore to (an LZ4 byte adds at most 255) holds the
    // unfinished uploads' quota, not what the request announced: a body that announces a large
    // chunk and trickles in holds next to nothing.
    // The store is asked only when that grows: for most bodies once, after their first MiB.
    uint64_t reserved = 0;
    const auto arrived = [&](size_t received) {
      const uint64_t mayRestore = std::min<uint64_t>(params.length, uint64_t(received) * 255);
      if (mayRestore > reserved) {
        if (!store_.uploads().Reserve(ticket, mayRestore, refusal)) return false;
        reserved = mayRestore;
      }
      return sink->Arrived(body->data(), received, refusal);
    };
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
    } else if (!store_.storage().ChunkMatches(ticket.id, ticket.finished ? ticket.name : "", ticket.offset,
                                              ticket.length, body->data(), body->size())) {
      refusal = ticket.last ? refusals::UploadComplete(ticket.id) : refusals::ChunkOutOfOrder(params.chunk, params.chunk + 1);
      written = false;
    }
  } else if (written) {
    written = sink->Restore(body->data(), body->size(), refusal, ticket.hashState.get()) && sink->Commit(refusal);
  }
  if (!guard.Finish(written, refusal)) return Refuse(req, res, bodyRead ? nullptr : &reader, drainLimit, refusal);

  nlohmann::json answer;
  answer["file"] = ToCodeUnits("http://" + LinkAuthority(req) + UploadStore::LinkPath(ticket.id, ticket.name));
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
  if (!Param(req, wire::param::kFileName, true, params.name, present, refusal) ||
      !ParseSizeAndHash(req, true, params.size, params.contentHash, present, refusal) ||
      !NumberParam(req, wire::param::kLength, true, params.length, present, refusal) ||
      !NumberParam(req, wire::param::kChunkCount, true, params.chunkCount, present, refusal)) {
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
  const LookupAnswer found = store_.uploads().Lookup(params);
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
    answer["file"] = ToCodeUnits("http://" + LinkAuthority(req) + UploadStore::LinkPath(found.id, found.name));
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
  const size_t keys = req.get_header_value_count(wire::kJobKeyHeader);
  const std::string key = keys == 1 ? req.get_header_value(wire::kJobKeyHeader) : std::string();
  if (keys > 1 || (keys == 1 && !wire::IsJobKey(key))) {
    return Refuse(req, res, &reader, kMaxJobDocument, refusals::JobKeyInvalid());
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
    if (!store_.uploads().ResolveLink(link, port_)) {
      return SetReason(res, refusals::LinkUnknown("the file link " + link + " is not a finished upload of this server"));
    }
  }
  std::string id;
  if (!store_.AddJob(body, document, links, key, id, refusal)) return SetReason(res, refusal);
  const auto user = document.find("user");
  tLogNote = "job=" + id + " user=" + (user != document.end() && user->is_string() ? EscapeForLog(user->get<std::string>()) : "-");
  nlohmann::json answer;
  answer["id"] = id;
  res.set_content(answer.dump(), kJson);
}

void QueueServer::OnListJobs(const httplib::Request&, httplib::Response& res) {
  res.set_content(store_.jobs().List().dump(), kJson);
}

void QueueServer::OnGetJob(const httplib::Request& req, httplib::Response& res) {
  const auto job = store_.jobs().Get(req.matches[1]);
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


void QueueServer::OnGetFile(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  const std::string name = req.matches[2];
  std::unique_ptr<FileReader> file = store_.uploads().IsFinished(id, name) ? store_.storage().OpenFinished(id, name)
                                                                           : nullptr;
  if (!file) return SetReason(res, refusals::FileUnknown());
  AnswerFile(req, res, std::move(file));
}

}  // namespace velqel
