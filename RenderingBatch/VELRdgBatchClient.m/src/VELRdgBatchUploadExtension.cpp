// The client's side of the upload-hash extension: the memory of the servers' offers, the
// reading of the question's answer and the text of a chunk's cuts.
#include "VELRdgBatchUploadExtension.h"

#include "VELRdgBatchJobKey.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace lre {
namespace utilities {
namespace client {

namespace {

// The latest state noted for each server, guarded by the mutex. A server without an entry counts
// as kUnknown.
struct Servers {
  std::mutex mutex;
  std::map<std::string, ExtensionOffer> offers;
};

// Never destroyed: uploads may still run on other threads while the process ends.
Servers& KnownServers() {
  static Servers* const servers = new Servers();
  return *servers;
}


// The code units of a link, or false when `value` is not a non-empty array of whole numbers
// from 0 to 0xFFFF.
bool ReadLink(const nlohmann::json& value, std::u16string& link) {
  if (!value.is_array() || value.empty()) return false;
  // Collected aside, so that a bad unit halfway leaves `link` unchanged.
  std::u16string units;
  units.reserve(value.size());
  for (const auto& unit : value) {
    if (!unit.is_number_unsigned()) return false;  // the parser keeps every whole number >= 0 so
    const uint64_t number = unit.get<uint64_t>();
    if (number > 0xFFFF) return false;
    units += static_cast<char16_t>(number);
  }
  link = std::move(units);
  return true;
}

// An empty id is refused like a missing one, though `id` has been overwritten by then.
bool ReadId(const nlohmann::json& answer, std::string& id) {
  const auto member = answer.find("id");
  if (member == answer.end() || !member->is_string()) return false;
  id = member->get<std::string>();
  return !id.empty();
}

// A "complete" member, when there is one, must say `expected`.
bool CompleteSays(const nlohmann::json& answer, bool expected) {
  const auto member = answer.find("complete");
  return member == answer.end() || (member->is_boolean() && member->get<bool>() == expected);
}

}  // namespace

bool OffersUploadHash(const char* value) { return OffersToken(value, kUploadHashToken); }

bool OffersUploadPieces(const char* value) { return OffersToken(value, velqel::wire::kUploadPiecesToken); }

namespace {

// Kept apart from Servers, with its own lock. An entry's presence is the offer itself; its text
// may be empty when the server offered pieces but named no codecs.
struct PiecesOffers {
  std::mutex mutex;
  std::map<std::string, std::string> codecs;  // by server, of the servers whose latest answer offered pieces
};

PiecesOffers& KnownPiecesOffers() {
  static PiecesOffers* const offers = new PiecesOffers();  // never destroyed: used until the process ends
  return *offers;
}

}  // namespace

// Each answer replaces what the one before it said: without the pieces token an earlier offer is
// withdrawn, codecs included.
void NotePiecesOffer(const std::string& server, const char* extensions, const char* codecs) {
  PiecesOffers& offers = KnownPiecesOffers();
  const std::lock_guard<std::mutex> lock(offers.mutex);
  if (OffersUploadPieces(extensions)) {
    // A std::string must not be assigned a null pointer, so missing codecs become an empty text.
    offers.codecs[server] = codecs != nullptr ? codecs : "";
  } else {
    offers.codecs.erase(server);
  }
}

// Returns a copy, since another thread may change or erase the entry once the lock is released. No
// value means no offer, which differs from an offer with empty codecs.
std::optional<std::string> PiecesOffer(const std::string& server) {
  PiecesOffers& offers = KnownPiecesOffers();
  const std::lock_guard<std::mutex> lock(offers.mutex);
  const auto found = offers.codecs.find(server);
  if (found == offers.codecs.end()) return std::nullopt;
  return found->second;
}

ExtensionOffer OfferOf(const std::string& server) {
  Servers& servers = KnownServers();
  const std::lock_guard<std::mutex> lock(servers.mutex);
  const auto found = servers.offers.find(server);
  return found == servers.offers.end() ? ExtensionOffer::kUnknown : found->second;
}

// Raises only kUnknown to kOffered, so a server that has refused stays refused however often it
// offers the extension again.
void NoteOffered(const std::string& server) {
  Servers& servers = KnownServers();
  const std::lock_guard<std::mutex> lock(servers.mutex);
  ExtensionOffer& offer = servers.offers[server];
  if (offer == ExtensionOffer::kUnknown) offer = ExtensionOffer::kOffered;
}

// Overrides any earlier state. Neither NoteOffered nor NoteNotOffered undoes it, so it lasts as
// long as the process.
void NoteRefused(const std::string& server) {
  Servers& servers = KnownServers();
  const std::lock_guard<std::mutex> lock(servers.mutex);
  servers.offers[server] = ExtensionOffer::kRefused;
}

// Takes back an offer only, which makes the server kUnknown again; a refusal must survive, or
// kAlways would try that server anew.
void NoteNotOffered(const std::string& server) {
  Servers& servers = KnownServers();
  const std::lock_guard<std::mutex> lock(servers.mutex);
  const auto found = servers.offers.find(server);
  if (found != servers.offers.end() && found->second == ExtensionOffer::kOffered) servers.offers.erase(found);
}

bool IsServerLink(const std::u16string& link, const std::vector<std::string>& authorities, const std::string& id,
                  const std::string& encodedName) {
  // The server's links are ASCII (the name is percent-encoded): any other unit, a surrogate
  // among them, is no link of it.
  std::string text;
  text.reserve(link.size());
  for (const char16_t unit : link) {
    if (unit == 0 || unit > 0x7E) return false;
    text += static_cast<char>(unit);
  }
  static const std::string kScheme = "http://";
  const std::string path = "/files/" + id + "/" + encodedName;
  // The length test must come first: it leaves at least one character for the authority and keeps
  // the subtractions below from wrapping around. Scheme and path are compared with case.
  if (id.empty() || encodedName.empty() || text.size() <= kScheme.size() + path.size() ||
      text.compare(0, kScheme.size(), kScheme) != 0 ||
      text.compare(text.size() - path.size(), path.size(), path) != 0) {
    return false;
  }
  const std::string authority = text.substr(kScheme.size(), text.size() - kScheme.size() - path.size());
  for (const std::string& accepted : authorities) {
    // Equal sizes are needed before std::equal, which takes no end for the second range. Only the
    // authority ignores case, and the casts keep negative char values from std::tolower, where
    // they are undefined.
    if (accepted.size() == authority.size() &&
        std::equal(accepted.begin(), accepted.end(), authority.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

// A refusal rules the extension out in every mode. They differ on kUnknown: kAlways tries such a
// server, while kOnceOffered waits for an offer.
bool UsesUploadExtension(UploadExtensionMode mode, ExtensionOffer offer) {
  switch (mode) {
    case UploadExtensionMode::kNever: return false;
    case UploadExtensionMode::kAlways: return offer != ExtensionOffer::kRefused;
    case UploadExtensionMode::kOnceOffered: break;
  }
  return offer == ExtensionOffer::kOffered;
}

// Any answer that breaks a rule yields the untouched `refused`, never `read`, which may already
// hold a link or an id.
LookupAnswer ReadLookupAnswer(const nlohmann::json& answer, uint64_t chunkCount, const LinkCheck& check) {
  LookupAnswer read;
  const LookupAnswer refused;
  if (!answer.is_object()) return refused;
  const auto state = answer.find("state");
  if (state == answer.end() || !state->is_string()) return refused;
  const std::string name = state->get<std::string>();
  if (name == "none") {
    read.state = LookupAnswer::State::kNone;
    return read;
  }
  const bool complete = name == "complete";
  if (!complete && name != "partial") return refused;
  const auto file = answer.find("file");
  // The order matters: `check` needs the link and the id that the calls before it fill in. An
  // empty `check` refuses the answer, as does a "partial" state beside a "complete" member that is
  // true.
  if (file == answer.end() || !ReadLink(*file, read.link) || !ReadId(answer, read.id) ||
      !CompleteSays(answer, complete) || !check || !check(read.link, read.id)) {
    return refused;
  }
  if (complete) {
    read.state = LookupAnswer::State::kComplete;
    return read;
  }
  const auto chunk = answer.find("chunk");
  if (chunk == answer.end() || !chunk->is_number_unsigned()) return refused;
  read.chunk = chunk->get<uint64_t>();
  // The chunk must lie from 1 to chunkCount - 1: with 4 chunks, 1 to 3 pass. With a single chunk
  // no partial answer can stand.
  if (read.chunk < 1 || read.chunk >= chunkCount) return refused;
  read.state = LookupAnswer::State::kPartial;
  return read;
}

// The status counts only when there is no code. A bare 409 gives kAskAgain, but a 409 with a code
// not listed here gives kFailed.
ChunkRefusal ReadChunkRefusal(int status, const std::string& code) {
  if (code.empty()) {
    if (status == 422) return ChunkRefusal::kHashMismatch;
    return status == 404 || status == 409 ? ChunkRefusal::kAskAgain : ChunkRefusal::kFailed;
  }
  if (code == "hash-mismatch") return ChunkRefusal::kHashMismatch;
  if (code == "upload-unknown" || code == "upload-complete" || code == "upload-busy" ||
      code == "chunk-out-of-order") {
    return ChunkRefusal::kAskAgain;
  }
  return ChunkRefusal::kFailed;
}

// Writes each cut as position:output, so the cuts (100, 40) and (200, 85) become "100:40,200:85".
std::string CutsParameter(const std::vector<BlockCut>& cuts) {
  std::string list;
  for (const BlockCut& cut : cuts) {
    if (!list.empty()) list += ',';
    list += std::to_string(cut.position);
    list += ':';
    list += std::to_string(cut.output);
    // A list that grows too long is dropped whole rather than cut short, so the caller gets the
    // same empty text as for no cuts at all.
    if (list.size() > kMostCutsText) return std::string();
  }
  return list.empty() ? std::string() : velqel::wire::QueryParam(velqel::wire::param::kCuts, list);
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
