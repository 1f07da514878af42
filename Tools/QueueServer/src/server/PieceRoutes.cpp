/*
 * Answers the four POST requests by which a client sends a file in pieces: open a list, add
 * entries to it, send a piece, assemble. The handlers check parameters and body length first, then
 * hand the work to PieceLists, which keeps the state between requests under the list id taken from
 * the path. Piece bytes go to Storage from the piece handler, once their hash agrees with the
 * list's entry. A refusal made before the body was read goes through Refuse with the reader and a
 * drain limit; one made after it uses SetReason alone. Server threads share a small pool of
 * buffers for the pieces.
 */
#include "server/PieceRoutes.h"

#include <xxhash.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "restore/ContentHash.h"
#include "restore/PieceCodec.h"
#include "server/Requests.h"
#include "storage/Storage.h"
#include "text/Text.h"
#include "uploads/PieceLists.h"
#include "uploads/UploadStore.h"
#include "velqel/WireText.h"

namespace velqel {

namespace {

// A request without a body reads and throws away at most this many bytes of one.
constexpr uint64_t kSmallDrain = 64 * 1024;
// The list id in the path of a list's request.
constexpr char kListPattern[] = "/([0-9a-f]{32})";

// Reads a body that must be empty (a few bytes are read and ignored, as for the question of an
// upload by hash); false with the request answered when it is larger.
bool EmptyBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  // Stays 0 when the request has neither length header, and then the reader is not called at all.
  uint64_t length = 0;
  Refusal refusal;
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
    if (!BodyLength(req, length, refusal)) {
      Refuse(req, res, &reader, kSmallDrain, refusal);
      return false;
    }
    if (length > kSmallDrain) {
      Refuse(req, res, &reader, kSmallDrain, refusals::QuestionWithBody());
      return false;
    }
  }
  if (length > 0 && !reader([](const char*, size_t) { return true; })) {
    // After a broken read the rest of the body may still be on the connection, where it would be
    // taken for the next request, so the connection is closed.
    res.set_header("Connection", "close");
    SetReason(res, refusals::BodyMismatch());
    return false;
  }
  return true;
}

void AnswerJson(httplib::Response& res, const nlohmann::json& body) {
  // The same request can get another answer once more entries or pieces have arrived, so no cache
  // may keep one.
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), kJson);
}

// The answer for a finished file, shared by opening (the content is already here) and assembling,
// so that a client reads both alike.
nlohmann::json Complete(const std::string& authority, const std::string& id, const std::string& name) {
  nlohmann::json answer;
  answer[wire::answer::kState] = wire::answer::kStateComplete;
  answer[wire::answer::kComplete] = true;
  answer[wire::answer::kFile] = ToCodeUnits("http://" + authority + UploadStore::LinkPath(id, name));
  answer[wire::answer::kId] = id;
  return answer;
}

// The buffers of a piece request. A few are kept between requests, so that a piece of a few MiB
// does not cost fresh pages each time; not one per server thread, which would hold memory for
// every thread that ever received a piece.
struct PieceBuffers {
  // The body as it was received, still in its codec.
  std::vector<char> body;
  // The piece restored from body; a raw piece is used where it lies in body and leaves this one
  // untouched.
  std::vector<char> bytes;
};
class BufferPool {
 public:
  // Bounds the idle buffers, not those in use: with 10 pieces received at once all 10 requests get
  // buffers, and when they end 8 are kept and 2 freed.
  static constexpr size_t kKept = 8;
  std::unique_ptr<PieceBuffers> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty pool never makes a request wait. The new buffers have no size yet; OnPiece grows
    // them outside the lock.
    if (free_.empty()) return std::make_unique<PieceBuffers>();
    std::unique_ptr<PieceBuffers> buffers = std::move(free_.back());
    free_.pop_back();
    return buffers;
  }
  // Takes ownership. Buffers come back with the size they grew to and with old bytes in them, so
  // the next user must go by its own lengths and never by size().
  void Give(std::unique_ptr<PieceBuffers> buffers) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(buffers));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<PieceBuffers>> free_;
};
BufferPool gBuffers;
// Buffers taken from the pool for one request, given back at its end.
struct PooledBuffers {
  std::unique_ptr<PieceBuffers> buffers = gBuffers.Take();
  // Runs on every way out of the request, early refusals and exceptions included.
  ~PooledBuffers() { gBuffers.Give(std::move(buffers)); }
};

// Checks the parameters in full before the body is read and the list opened, so a refused request
// leaves no list behind. An open list is answered with its id and entries, a content already held
// with the finished file.
void OnOpen(PieceLists& lists, const std::function<std::string(const httplib::Request&)>& authority,
            const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  PieceLists::OpenParams params;
  Refusal refusal;
  bool present = false;
  bool hasSize = false;
  bool hasHash = false;
  bool hasCount = false;
  if (!Param(req, wire::param::kFileName, true, params.name, present, refusal) ||
      !NumberParam(req, wire::param::kSize, true, params.size, hasSize, refusal) ||
      !NumberParam(req, wire::param::kCount, false, params.count, hasCount, refusal) ||
      !Param(req, wire::param::kHash, false, params.hash, hasHash, refusal)) {
    return Refuse(req, res, &reader, kSmallDrain, refusal);
  }
  std::string why;
  if (!CheckNewBaseName(params.name, why)) return Refuse(req, res, &reader, kSmallDrain, refusals::FileNameInvalid(why));
  if (hasHash && !IsHashText(params.hash)) {
    return Refuse(req, res, &reader, kSmallDrain,
                  refusals::ParameterInvalid("the parameter hash is not 32 lowercase hexadecimal digits"));
  }
  // Must come before the bound below is worked out, as a file of 0 bytes has no pieces to count.
  if (params.size == 0) return Refuse(req, res, &reader, kSmallDrain, refusals::ParameterInvalid("the parameter size is 0"));
  const uint64_t most = wire::MostPieces(params.size);
  // Without a count the list's entries are bounded by `size`, and the count is fixed when they
  // add up to it.
  if (!hasCount) params.count = 0;
  // Inside, 0 stands for "no count given", so a count of 0 that the client did send is refused
  // here rather than taken for a missing one.
  if (hasCount && (params.count == 0 || params.count > most)) {
    return Refuse(req, res, &reader, kSmallDrain,
                  refusals::ParameterInvalid("a count of " + std::to_string(params.count) + " pieces is not from 1 to " +
                                             std::to_string(most) + " for " + std::to_string(params.size) + " bytes"));
  }
  // EmptyBody has already filled in the refusal when it returns false.
  if (!EmptyBody(req, res, reader)) return;
  params.client = req.remote_addr;
  PieceLists::OpenAnswer answer;
  // The body is read by now, so the reason is set without the reader.
  if (!lists.Open(params, answer, refusal)) return SetReason(res, refusal);
  if (answer.complete) return AnswerJson(res, Complete(authority(req), answer.found.id, answer.found.name));
  nlohmann::json body;
  body[wire::answer::kState] = wire::answer::kStateOpen;
  body[wire::answer::kList] = answer.list;
  body[wire::answer::kEntries] = answer.entries;
  AnswerJson(res, body);
}

// Adds the entries in the body to the list, starting at the index `first`, and answers with the
// list's total and the pieces still missing, which tells the client what to send.
void OnEntries(PieceLists& lists, const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) {
  const std::string id = req.matches[1];
  uint64_t first = 0;
  bool present = false;
  Refusal refusal;
  uint64_t length = 0;
  // The whole hash of a list opened without it, told once the client's cut ended.
  std::string hash;
  bool hasHash = false;
  if (!NumberParam(req, wire::param::kFirst, true, first, present, refusal) ||
      !Param(req, wire::param::kHash, false, hash, hasHash, refusal) || !BodyLength(req, length, refusal)) {
    return Refuse(req, res, &reader, wire::kLongestEntriesBody, refusal);
  }
  if (hasHash && !IsHashText(hash)) {
    return Refuse(req, res, &reader, wire::kLongestEntriesBody,
                  refusals::ParameterInvalid("the parameter hash is not 32 lowercase hexadecimal digits"));
  }
  if (length > wire::kLongestEntriesBody) {
    // Drains up to twice the limit, so that a body moderately over it can still be read to its
    // end.
    return Refuse(req, res, &reader, 2 * wire::kLongestEntriesBody, refusals::EntriesTooLong(wire::kLongestEntriesBody));
  }
  // The length was checked above, so a request cannot make this allocate more than the longest
  // entries body.
  std::string text(static_cast<size_t>(length), '\0');
  if (!ReadBody(reader, text.data(), text.size(), refusal)) {
    res.set_header("Connection", "close");
    return SetReason(res, refusal);
  }
  uint64_t total = 0;
  std::vector<uint64_t> missing;
  // The hash is empty here when the client did not send one.
  if (!lists.AddEntries(id, first, text, hash, total, missing, refusal)) {
    SetReason(res, refusal);
    return;
  }
  nlohmann::json body;
  body[wire::answer::kEntries] = total;
  body[wire::answer::kMissing] = missing;
  AnswerJson(res, body);
}

// Takes one piece through admission, receiving, restoring, hashing and writing, in that order. The
// ticket from BeginPiece gives the entry's length and hash, the offset to write at, and whether
// the piece is held already.
void OnPiece(PieceLists& lists, Storage& storage, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) {
  const std::string id = req.matches[1];
  uint64_t index = 0;
  std::string codecText;
  bool present = false;
  Refusal refusal;
  uint64_t length = 0;
  // The largest body of any piece: what is read and thrown away with a refusal.
  const uint64_t drain = LongestPieceBody(PieceCodec::kZstd, wire::kLongestPiece);
  if (!NumberParam(req, wire::param::kIndex, true, index, present, refusal) ||
      !Param(req, wire::param::kCodec, true, codecText, present, refusal) || !BodyLength(req, length, refusal)) {
    return Refuse(req, res, &reader, drain, refusal);
  }
  PieceCodec codec = PieceCodec::kNone;
  if (!ParsePieceCodec(codecText, codec)) {
    // The codec's name is the client's own text, so it is escaped before it goes into the reason.
    return Refuse(req, res, &reader, drain, refusals::CodecUnknown(EscapeForLog(codecText), OfferedCodecs()));
  }
  PieceLists::PieceTicket ticket;
  if (!lists.BeginPiece(id, index, ticket, refusal)) return Refuse(req, res, &reader, drain, refusal);
  // Ends the admitted piece however the request ends.
  struct Guard {
    PieceLists& lists;
    // A reference, so the ticket has to be declared before the guard and thus outlive it.
    const PieceLists::PieceTicket& ticket;
    // Stays false on each early return below, so EndPiece hears of a piece as written only after
    // WritePart succeeded.
    bool written = false;
    ~Guard() { lists.EndPiece(ticket, written); }
  } guard{lists, ticket};
  // The bound follows from this entry's length and codec, so it is known only after admission; the
  // drain limit above had to do without it.
  const uint64_t longest = LongestPieceBody(codec, ticket.entry.length);
  if (length == 0 || length > longest) {
    return Refuse(req, res, &reader, drain,
                  refusals::BlockInvalid("a body of " + std::to_string(length) + " bytes is no " + codecText +
                                         " piece of " + std::to_string(ticket.entry.length) + " bytes (at most " +
                                         std::to_string(longest) + ")"));
  }
  nlohmann::json stored;
  stored[wire::answer::kStored] = true;
  if (ticket.held) {
    // Had already: the same answer, nothing rewritten (the body is read and thrown away).
    if (!reader([](const char*, size_t) { return true; })) {
      res.set_header("Connection", "close");
      return SetReason(res, refusals::BodyMismatch());
    }
    return AnswerJson(res, stored);
  }
  PooledBuffers pooled;
  PieceBuffers& buffers = *pooled.buffers;
  try {
    // The buffers only grow. One left at 4 MiB by an earlier request serves a body of 1 MiB as it
    // is, with old bytes behind the new ones.
    if (buffers.body.size() < length) buffers.body.resize(static_cast<size_t>(length));
    if (buffers.bytes.size() < ticket.entry.length) buffers.bytes.resize(static_cast<size_t>(ticket.entry.length));
  } catch (const std::bad_alloc&) {
    // The body is still unread at this point, so it is drained like the earlier refusals.
    return Refuse(req, res, &reader, drain, refusals::OutOfMemory("not enough memory for the piece"));
  }
  if (!ReadBody(reader, buffers.body.data(), static_cast<size_t>(length), refusal)) {
    res.set_header("Connection", "close");
    return SetReason(res, refusal);
  }
  std::string why;
  // A raw piece is hashed and written straight from the receive buffer, which saves a copy.
  char* bytes = codec == PieceCodec::kNone ? buffers.body.data() : buffers.bytes.data();
  if (codec != PieceCodec::kNone &&
      !RestorePiece(codec, buffers.body.data(), static_cast<size_t>(length), bytes,
                    static_cast<size_t>(ticket.entry.length), why)) {
    return SetReason(res, refusals::PieceMismatch(why));
  }
  // Must precede the hash, which reads the entry's length: with an entry of 1000 bytes and a body
  // of 900, the last 100 would not come from this request.
  if (codec == PieceCodec::kNone && length != ticket.entry.length) {
    return SetReason(res, refusals::PieceMismatch("a raw piece of " + std::to_string(length) +
                                                  " bytes is not the entry's " + std::to_string(ticket.entry.length)));
  }
  // Hashes the restored bytes, not the body, so the same entry holds whichever codec the client
  // chose.
  const XXH128_hash_t hash = XXH3_128bits(bytes, static_cast<size_t>(ticket.entry.length));
  if (!XXH128_isEqual(hash, ticket.entry.hash)) {
    return SetReason(res, refusals::PieceMismatch("piece " + std::to_string(index) + " hashes to " +
                                                  wire::ContentHashText(hash) + ", not to its entry's " +
                                                  wire::ContentHashText(ticket.entry.hash)));
  }
  if (!storage.WritePart(id, ticket.offset, bytes, static_cast<size_t>(ticket.entry.length), refusal)) {
    return SetReason(res, refusal);
  }
  // Set only after the write; the guard passes it to EndPiece when the handler returns.
  guard.written = true;
  AnswerJson(res, stored);
}

// Asks for the finished file. The whole hash is required here, while opening and adding entries
// can do without it.
void OnAssemble(PieceLists& lists, const std::function<std::string(const httplib::Request&)>& authority,
                const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const std::string id = req.matches[1];
  std::string hash;
  bool present = false;
  Refusal refusal;
  if (!Param(req, wire::param::kHash, true, hash, present, refusal)) return Refuse(req, res, &reader, kSmallDrain, refusal);
  if (!IsHashText(hash)) {
    return Refuse(req, res, &reader, kSmallDrain,
                  refusals::ParameterInvalid("the parameter hash is not 32 lowercase hexadecimal digits"));
  }
  if (!EmptyBody(req, res, reader)) return;
  PieceLists::AssembleAnswer answer;
  if (!lists.Assemble(id, hash, answer, refusal)) {
    // Only an incomplete list gets a JSON body; other refusals carry their plain reason.
    if (refusal.code != refusals::ListIncomplete().code) return SetReason(res, refusal);
    // What it lacks, for the client to go on with.
    nlohmann::json body;
    body[wire::answer::kEntries] = answer.entries;
    body[wire::answer::kMissing] = answer.missing;
    // Status and refusal header are set by hand because the body is JSON; AnswerJson leaves both
    // as they are.
    res.status = refusal.status;
    res.set_header(kRefusalHeader, refusal.code);
    return AnswerJson(res, body);
  }
  AnswerJson(res, Complete(authority(req), answer.id, answer.name));
}

}  // namespace

// The handlers hold `lists` and `storage` by reference, so both must live as long as the server
// can answer; `linkAuthority` is copied into the two handlers that build links.
void AddPieceRoutes(httplib::Server& http, PieceLists& lists, Storage& storage,
                    std::function<std::string(const httplib::Request&)> linkAuthority) {
  // The group in the pattern becomes matches[1] in the handlers. An id that is not 32 lowercase
  // hexadecimal digits matches no route, so the handlers do not check its form again.
  const std::string list = std::string(wire::kPiecesPath) + kListPattern;
  http.Post(wire::kPiecesPath, [&lists, linkAuthority](const httplib::Request& req, httplib::Response& res,
                                                       const httplib::ContentReader& reader) {
    OnOpen(lists, linkAuthority, req, res, reader);
  });
  http.Post(list + wire::kPiecesEntriesSegment,
            [&lists](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
              OnEntries(lists, req, res, reader);
            });
  http.Post(list + wire::kPiecesPieceSegment, [&lists, &storage](const httplib::Request& req, httplib::Response& res,
                                                                 const httplib::ContentReader& reader) {
    OnPiece(lists, storage, req, res, reader);
  });
  http.Post(list + wire::kPiecesAssembleSegment,
            [&lists, linkAuthority](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
              OnAssemble(lists, linkAuthority, req, res, reader);
            });
}

}  // namespace velqel
