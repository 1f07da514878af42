#include "uploads/PieceLists.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "restore/ContentHash.h"
#include "storage/Storage.h"
#include "text/Text.h"
#include "velqel/WireText.h"

namespace velqel {

namespace {

constexpr size_t kListIdBytes = 16;  // 32 hexadecimal digits, like an upload's id
constexpr char kKind[] = "pieces";   // what tells a list's state from an upload's

using wire::MostPieces;

std::tuple<uint64_t, uint64_t, uint64_t> KeyOf(const PieceEntry& piece) {
  return {piece.hash.high64, piece.hash.low64, piece.length};
}

}  // namespace

namespace {

// The prefix is hashed early unless VELQelEarlyHash is "off" (for comparisons).
bool EarlyHashSetting() {
  const char* const setting = std::getenv("VELQelEarlyHash");
  return setting == nullptr || std::strcmp(setting, "off") != 0;
}

// Held pieces are copied early unless VELQelEarlyCopy is "off" (for comparisons).
bool EarlyCopySetting() {
  const char* const setting = std::getenv("VELQelEarlyCopy");
  return setting == nullptr || std::strcmp(setting, "off") != 0;
}

// Pieces hashed by one pass of ExtendPrefix at most, so that the mutex is taken between passes
// and one request's thread does not read a whole file before its answer.
constexpr uint64_t kPrefixPass = 32;

}  // namespace

PieceLists::PieceLists(Storage& storage, UploadStore& uploads)
    : storage_(storage), uploads_(uploads), earlyHash_(EarlyHashSetting()), earlyCopy_(EarlyCopySetting()) {
  if (earlyCopy_) copier_ = std::thread([this] { CopyHeldEarly(); });
}

PieceLists::~PieceLists() { Close(); }

void PieceLists::CopyHeldEarly() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    copyWanted_.wait(lock, [&] { return closing_ || !toCopy_.empty(); });
    if (closing_) return;
    const std::string id = toCopy_.front();
    toCopy_.pop_front();
    lock.unlock();
    while (CopyHeldOf(id)) {
      std::lock_guard<std::mutex> check(mutex_);
      if (closing_) return;
    }
    lock.lock();
  }
}

bool PieceLists::CopyHeldOf(const std::string& id) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = lists_.find(id);
  if (it == lists_.end() || it->second.assembling) return false;
  List& list = it->second;
  uint64_t i = 0;
  while (i < list.entries.size() && (list.pieces[i] != Piece::kHeld || list.copied[i])) ++i;
  if (i == list.entries.size()) return false;
  const std::string content = list.heldIn[i];
  const uint64_t from = list.source[i];
  const uint64_t to = list.offsets[i];
  const uint64_t length = list.entries[i].length;
  ++list.copying;
  lock.unlock();
  int error = 0;
  const bool ok = storage_.CopyIntoPart(content, from, id, to, length, false, error);
  lock.lock();
  it = lists_.find(id);
  bool extend = false;
  if (it != lists_.end()) {
    List& after = it->second;
    --after.copying;
    if (after.pieces[i] == Piece::kHeld && after.heldIn[i] == content) {
      if (ok) {
        // Checked when read back, by the prefix hash or the assembly, as received pieces are.
        after.copied[i] = true;
        extend = i == after.hashedPieces;
      } else {
        // Removed since it was found (or unreadable): the piece is lacking again, and the
        // assembly or the entries sent again name it.
        if (error == ENOENT) index_.Forget(content);
        if (error != ENOENT) Warn("cannot copy a held piece into the list " + id + ": " + std::strerror(error));
        after.pieces[i] = Piece::kLacking;
      }
    }
  }
  prefixDone_.notify_all();
  lock.unlock();
  if (extend) ExtendPrefix(id);
  return it != lists_.end();
}

std::chrono::steady_clock::duration PieceLists::IdleLimit() const {
  return std::max<std::chrono::seconds>(UploadStore::kUploadIdleLimit, uploads_.limits().keepUnfinished);
}

std::vector<std::string> PieceLists::LoadStates() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> kept;
  if (!storage_.HoldsPieces()) return kept;
  const auto now = std::chrono::system_clock::now();
  const auto steadyNow = std::chrono::steady_clock::now();
  const Limits& limits = uploads_.limits();
  for (const auto& [id, text] : storage_.PartStates()) {
    const nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    if (!state.is_object() || state.value("kind", std::string()) != kKind) continue;
    List list;
    std::string why;
    std::string time;
    std::string entries;
    bool ok = true;
    try {
      list.name = state.at("name").get<std::string>();
      list.size = state.at("size").get<uint64_t>();
      list.count = state.at("count").get<uint64_t>();
      list.hash = state.at("hash").get<std::string>();
      list.client = state.at("client").get<std::string>();
      time = state.at("time").get<std::string>();
      entries = state.at("entries").get<std::string>();
    } catch (const nlohmann::json::exception&) {
      ok = false;
    }
    std::chrono::system_clock::time_point last;
    ok = ok && CheckNewBaseName(list.name, why) && (list.hash.empty() || IsHashText(list.hash)) && list.size > 0 &&
         list.size <= limits.maxFileSize && list.count <= list.size &&
         list.count <= wire::kMostPieces && ParseUtcTimestamp(time, last) &&
         ParsePieceEntries(entries, wire::kLongestPiece, list.entries, why) &&
         list.entries.size() <= (list.count != 0 ? list.count : MostPieces(list.size));
    if (!ok) continue;  // removed with the other parts
    for (const PieceEntry& piece : list.entries) list.offsets.push_back(list.offsets.back() + piece.length);
    if (list.offsets.back() > list.size ||
        (list.entries.size() == list.count && list.offsets.back() != list.size)) {
      continue;
    }
    if (list.count == 0 && list.offsets.back() == list.size) list.count = list.entries.size();
    // The last piece written counts as activity too: the state is written with the entries only.
    last = std::max(last, storage_.PartTime(id));
    const auto age = now > last ? now - last : std::chrono::system_clock::duration::zero();
    if (age > limits.keepUnfinished) continue;
    list.lastActivityUtc = last;
    list.lastActivity = steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
    list.pieces.assign(list.entries.size(), Piece::kLacking);
    list.source.assign(list.entries.size(), 0);
    list.heldIn.assign(list.entries.size(), std::string());
    list.copied.assign(list.entries.size(), false);
    lists_.emplace(id, std::move(list));
    kept.push_back(id);
  }
  return kept;
}

void PieceLists::LoadPieces() {
  if (!storage_.HoldsPieces()) return;
  for (const auto& [content, text] : storage_.PieceIndexes()) {
    std::vector<PieceEntry> entries;
    std::string why;
    if (ParsePieceEntries(text, wire::kLongestPiece, entries, why)) {
      index_.Add(content, entries);
    } else {
      Warn("ignoring the piece index of " + content + ": " + why);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, bool> contentThere;
  for (auto& [id, list] : lists_) {
    // Which pieces the part holds is found from its bytes, not from a record: a piece written
    // shortly before a power cut may not be there, and nothing else is trusted.
    for (uint64_t i = 0; i < list.entries.size(); ++i) {
      XXH128_hash_t hash{};
      const PieceEntry& piece = list.entries[i];
      if (storage_.HashPartRange(id, list.offsets[i], piece.length, hash) && XXH128_isEqual(hash, piece.hash)) {
        list.pieces[i] = Piece::kArrived;
        list.arrived += piece.length;
        list.firstOf.emplace(KeyOf(piece), i);
      } else {
        Classify(list, i, contentThere);
      }
    }
    uploads_.HoldElsewhere(list.arrived);
  }
}

void PieceLists::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  copyWanted_.notify_all();
  if (copier_.joinable()) copier_.join();
}

void PieceLists::Classify(List& list, uint64_t i, std::map<std::string, bool>& contentThere) {
  const PieceEntry& piece = list.entries[i];
  const auto first = list.firstOf.emplace(KeyOf(piece), i);
  if (!first.second && first.first->second != i) {
    list.pieces[i] = Piece::kRepeat;
    list.source[i] = first.first->second;
    return;
  }
  list.pieces[i] = Piece::kLacking;
  const std::optional<PieceIndex::Place> place = index_.Find(piece);
  if (!place) return;
  auto there = contentThere.find(place->content);
  if (there == contentThere.end()) {
    there = contentThere.emplace(place->content, storage_.ContentUsers(place->content) >= 0).first;
    if (!there->second) index_.Forget(place->content);  // removed: its pieces with it
  }
  if (!there->second) return;
  list.pieces[i] = Piece::kHeld;
  list.source[i] = place->offset;
  list.heldIn[i] = place->content;
}

void PieceLists::WriteState(const std::string& id, const List& list) {
  nlohmann::json state;
  state["kind"] = kKind;
  state["name"] = list.name;
  state["size"] = list.size;
  state["count"] = list.count;
  state["hash"] = list.hash;
  state["client"] = list.client;
  state["time"] = UtcTimestamp(list.lastActivityUtc);
  state["entries"] = PieceEntriesText(list.entries);
  std::string text;
  try {
    text = state.dump() + "\n";
  } catch (const nlohmann::json::type_error&) {
    Warn("cannot keep the list " + id + " over a restart: its file name is not UTF-8");
    return;
  }
  std::string error;
  if (!storage_.WritePartState(id, text, error)) Warn(error);
}

void PieceLists::Drop(ListMap::iterator it) {
  uploads_.ReleaseElsewhere(it->second.arrived);
  storage_.RemovePart(it->first);
  lists_.erase(it);
}

void PieceLists::ForgetIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = lists_.begin(); it != lists_.end();) {
    const List& list = it->second;
    if (list.receiving == 0 && list.copying == 0 && !list.assembling && now - list.lastActivity > IdleLimit()) {
      Drop(it++);
    } else {
      ++it;
    }
  }
}

bool PieceLists::MakeRoomForList(const std::string& client, Refusal& refusal) {
  const Limits& limits = uploads_.limits();
  size_t ofClient = 0;
  for (const auto& entry : lists_) ofClient += entry.second.client == client ? 1 : 0;
  const bool clientFull = ofClient >= limits.maxClientUploads;
  if (!clientFull && lists_.size() < limits.maxUnfinishedUploads) return true;
  const auto now = std::chrono::steady_clock::now();
  auto oldest = lists_.end();
  for (auto it = lists_.begin(); it != lists_.end(); ++it) {
    const List& list = it->second;
    if (list.receiving != 0 || list.copying != 0 || list.assembling || (clientFull && list.client != client)) {
      continue;
    }
    if (now - list.lastActivity <= limits.idleUploadTime) continue;
    if (oldest == lists_.end() || list.lastActivity < oldest->second.lastActivity) oldest = it;
  }
  if (oldest != lists_.end()) {
    Drop(oldest);
    return true;
  }
  const auto idleSeconds = static_cast<uint64_t>(limits.idleUploadTime.count());
  refusal = clientFull ? refusals::TooManyClientUploads(client, ofClient, idleSeconds)
                       : refusals::TooManyUploads(lists_.size(), idleSeconds);
  return false;
}

bool PieceLists::MakeRoom(uint64_t needed, const std::string& keep) {
  const auto now = std::chrono::steady_clock::now();
  const Limits& limits = uploads_.limits();
  while (needed > uploads_.QuotaLeft()) {
    auto oldest = lists_.end();
    for (auto it = lists_.begin(); it != lists_.end(); ++it) {
      const List& list = it->second;
      if (it->first == keep || list.receiving != 0 || list.copying != 0 || list.assembling || list.arrived == 0) {
        continue;
      }
      if (now - list.lastActivity <= limits.idleUploadTime) continue;
      if (oldest == lists_.end() || list.lastActivity < oldest->second.lastActivity) oldest = it;
    }
    if (oldest == lists_.end()) return false;
    Warn("forgetting the unfinished list " + oldest->first + " (" + oldest->second.name + ", " +
         std::to_string(oldest->second.arrived) + " bytes arrived) to make room within " +
         std::to_string(limits.maxUnfinishedSize) + " bytes (-max-unfinished-size)");
    Drop(oldest);
  }
  return true;
}

bool PieceLists::Open(const OpenParams& params, OpenAnswer& answer, Refusal& refusal) {
  const Limits& limits = uploads_.limits();
  if (params.size > limits.maxFileSize) {
    refusal = refusals::FileTooLarge(limits.maxFileSize);
    return false;
  }
  if (!params.hash.empty()) {
    // A held content: the file is finished at once, as the question of an upload by hash makes it.
    LookupParams question;
    question.name = params.name;
    question.size = params.size;
    question.contentHash = params.hash;
    question.length = params.size;
    question.chunkCount = 1;
    const LookupAnswer found = uploads_.Lookup(question);
    if (found.state == LookupAnswer::State::kComplete) {
      answer.complete = true;
      answer.found = found;
      return true;
    }
  }
  ForgetIdle();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!params.hash.empty()) {
    // Of several lists of the file (one opened with count and hash while another, opened without
    // them, had not yet fixed its count), the one with the most bytes arrived, then entries.
    const List* best = nullptr;
    for (auto& [id, list] : lists_) {
      // A list opened without a count and hash is found once its entries fixed the count and an
      // entries batch told it the hash.
      if (list.assembling || params.count == 0 || list.name != params.name || list.size != params.size ||
          list.count != params.count ||
          list.hash != params.hash) {
        continue;
      }
      if (best != nullptr && std::make_pair(list.arrived, list.entries.size()) <=
                                 std::make_pair(best->arrived, best->entries.size())) {
        continue;
      }
      best = &list;
      answer.list = id;
      answer.entries = list.entries.size();
    }
    // Found again: not yet progress, so that a list only asked about still gives its room.
    if (best != nullptr) return true;
  }
  if (!MakeRoomForList(params.client, refusal)) return false;
  std::string id;
  do {
    id = RandomHex(kListIdBytes);
  } while (lists_.count(id) != 0 || uploads_.IdInUse(id));
  if (!storage_.CreatePart(id, refusal)) return false;
  if (!storage_.SizePart(id, params.size, refusal)) {
    storage_.RemovePart(id);
    return false;
  }
  List list;
  list.name = params.name;
  list.client = params.client;
  list.hash = params.hash;
  list.size = params.size;
  list.count = params.count;
  list.lastActivity = std::chrono::steady_clock::now();
  list.lastActivityUtc = std::chrono::system_clock::now();
  WriteState(id, list);
  lists_.emplace(id, std::move(list));
  answer.list = id;
  answer.entries = 0;
  return true;
}

std::vector<uint64_t> PieceLists::Lacking(const List& list, uint64_t from, uint64_t to, size_t most) {
  std::vector<uint64_t> lacking;
  for (uint64_t i = from; i < to && lacking.size() < most; ++i) {
    if (list.pieces[i] == Piece::kLacking || list.pieces[i] == Piece::kReceiving) lacking.push_back(i);
  }
  return lacking;
}

bool PieceLists::AddEntries(const std::string& id, uint64_t first, const std::string& text, const std::string& hash,
                            uint64_t& total, std::vector<uint64_t>& missing, Refusal& refusal) {
  std::vector<PieceEntry> batch;
  std::string why;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lists_.find(id);
  if (it == lists_.end()) {
    refusal = refusals::ListUnknown(id);
    return false;
  }
  List& list = it->second;
  if (list.assembling) {
    refusal = refusals::ListBusy("the list is being assembled");
    return false;
  }
  if (!hash.empty() && !list.hash.empty() && hash != list.hash) {
    refusal = refusals::UploadMismatch("the hash is not the one the list has");
    return false;
  }
  const uint64_t held = list.entries.size();
  if (first > held) {
    refusal = refusals::EntriesOutOfOrder(first, held);
    return false;
  }
  batch.reserve(text.size() / 42 + 1);
  // Numbered from `first` in the reasons.
  batch.resize(first);
  if (!ParsePieceEntries(text, wire::kLongestPiece, batch, why)) {
    refusal = refusals::EntriesInvalid(why);
    return false;
  }
  const uint64_t end = batch.size();
  // The part that repeats what the list has must be the same entries; the rest is new.
  for (uint64_t i = first; i < std::min(end, held); ++i) {
    if (batch[i].length != list.entries[i].length || !XXH128_isEqual(batch[i].hash, list.entries[i].hash)) {
      refusal = refusals::EntriesOutOfOrder(first, held);
      refusal.reason = "entry " + std::to_string(i) + " is not the one the list has; the list has " +
                       std::to_string(held) + " entries";
      return false;
    }
  }
  if (list.count != 0 && end > list.count) {
    refusal = refusals::EntriesInvalid("the list has " + std::to_string(list.count) + " pieces, not " +
                                       std::to_string(end));
    return false;
  }
  uint64_t sum = list.offsets.back();
  for (uint64_t i = held; i < end; ++i) {
    sum += batch[i].length;
    if (sum > list.size) {
      refusal = refusals::EntriesInvalid("the pieces add up past the size of " + std::to_string(list.size) +
                                         " bytes at entry " + std::to_string(i));
      return false;
    }
  }
  if (list.count == 0 && end > MostPieces(list.size)) {
    refusal = refusals::EntriesInvalid("a list of " + std::to_string(list.size) + " bytes has at most " +
                                       std::to_string(MostPieces(list.size)) + " pieces, not " + std::to_string(end));
    return false;
  }
  if (list.count != 0 && end == list.count && sum != list.size) {
    refusal = refusals::EntriesInvalid("the " + std::to_string(list.count) + " pieces add up to " +
                                       std::to_string(sum) + " bytes, not the size of " + std::to_string(list.size));
    return false;
  }
  std::map<std::string, bool> contentThere;
  for (uint64_t i = held; i < end; ++i) {
    list.entries.push_back(batch[i]);
    list.offsets.push_back(list.offsets.back() + batch[i].length);
    list.pieces.push_back(Piece::kLacking);
    list.source.push_back(0);
    list.heldIn.emplace_back();
    list.copied.push_back(false);
    Classify(list, i, contentThere);
  }
  // A list opened without a count has it once its entries add up to the size.
  if (list.count == 0 && list.offsets.back() == list.size) list.count = list.entries.size();
  // A batch sent again (its answer lost, or a resumed send) learns what is lacking now: a held
  // piece whose content went since is lacking again.
  for (uint64_t i = first; i < held; ++i) {
    // One copied early has its bytes in the part already.
    if (list.pieces[i] == Piece::kHeld && !list.copied[i] && storage_.ContentUsers(list.heldIn[i]) < 0) {
      index_.Forget(list.heldIn[i]);
      list.pieces[i] = Piece::kLacking;
    }
  }
  const bool hashLearned = !hash.empty() && list.hash.empty();
  if (hashLearned) list.hash = hash;
  list.lastActivity = std::chrono::steady_clock::now();
  list.lastActivityUtc = std::chrono::system_clock::now();
  if (end > held || hashLearned) WriteState(id, list);
  total = list.entries.size();
  missing = Lacking(list, first, end, SIZE_MAX);
  if (earlyCopy_ && end > held &&
      std::any_of(list.pieces.begin() + static_cast<ptrdiff_t>(held), list.pieces.end(),
                  [](Piece piece) { return piece == Piece::kHeld; })) {
    toCopy_.push_back(id);
    copyWanted_.notify_one();
  }
  return true;
}

bool PieceLists::BeginPiece(const std::string& id, uint64_t index, PieceTicket& ticket, Refusal& refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lists_.find(id);
  if (it == lists_.end()) {
    refusal = refusals::ListUnknown(id);
    return false;
  }
  List& list = it->second;
  if (index >= list.entries.size()) {
    refusal = refusals::PieceIndexUnknown(index, list.entries.size());
    return false;
  }
  if (list.assembling) {
    refusal = refusals::ListBusy("the list is being assembled");
    return false;
  }
  ticket = PieceTicket();
  ticket.list = id;
  ticket.index = index;
  ticket.offset = list.offsets[index];
  ticket.entry = list.entries[index];
  const Piece state = list.pieces[index];
  if (state == Piece::kReceiving) {
    refusal = refusals::PieceBusy(index);
    return false;
  }
  list.lastActivity = std::chrono::steady_clock::now();
  ++list.receiving;
  if (state != Piece::kLacking) {
    ticket.held = true;  // received, held in a content, or a repeat: answered as stored
    return true;
  }
  if (ticket.entry.length > uploads_.QuotaLeft() && !MakeRoom(ticket.entry.length, id)) {
    --list.receiving;
    refusal = refusals::UnfinishedQuota(uploads_.limits().maxUnfinishedSize);
    return false;
  }
  uploads_.HoldElsewhere(ticket.entry.length);
  list.pending += ticket.entry.length;
  list.pieces[index] = Piece::kReceiving;
  return true;
}

void PieceLists::EndPiece(const PieceTicket& ticket, bool written) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = lists_.find(ticket.list);
    if (it == lists_.end()) return;
    List& list = it->second;
    --list.receiving;
    if (ticket.held) return;
    list.pending -= ticket.entry.length;
    list.lastActivity = std::chrono::steady_clock::now();
    if (written) {
      list.pieces[ticket.index] = Piece::kArrived;
      list.arrived += ticket.entry.length;
    } else {
      list.pieces[ticket.index] = Piece::kLacking;
      uploads_.ReleaseElsewhere(ticket.entry.length);
    }
    if (!written || ticket.index != list.hashedPieces) return;
  }
  ExtendPrefix(ticket.list);
}

void PieceLists::ExtendPrefix(const std::string& id) {
  if (!earlyHash_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto it = lists_.find(id);
    if (it == lists_.end()) return;
    List& list = it->second;
    if (list.hashing || list.assembling || list.prefixStopped) return;
    // Received pieces, held ones copied early, and repeats of pieces before them (copied here
    // from their first occurrence, which is in the part for good); a held piece not yet copied,
    // a lacking or a receiving one comes later.
    const uint64_t from = list.hashedPieces;
    uint64_t to = from;
    std::vector<uint64_t> repeats;
    // A held piece copied early counts as received: it is read back and checked the same way.
    const auto inPart = [&](uint64_t i) {
      return list.pieces[i] == Piece::kArrived || (list.pieces[i] == Piece::kHeld && list.copied[i]);
    };
    while (to < list.entries.size() && to - from < kPrefixPass &&
           (inPart(to) || (list.pieces[to] == Piece::kRepeat && list.source[to] < to &&
                           (inPart(list.source[to]) || list.pieces[list.source[to]] == Piece::kRepeat)))) {
      if (list.pieces[to] == Piece::kRepeat) repeats.push_back(to);
      ++to;
    }
    if (to == from) return;
    std::vector<std::pair<uint64_t, uint64_t>> copies;  // a repeat's offset and its first one's
    for (const uint64_t i : repeats) copies.emplace_back(list.offsets[i], list.offsets[list.source[i]]);
    if (!list.prefix) {
      list.prefix = NewHashState();
      if (!list.prefix) return;
    }
    HashState state = NewHashState();
    if (!state) return;
    XXH3_copyState(state.get(), list.prefix.get());
    const uint64_t offset = list.offsets[from];
    std::vector<uint64_t> lengths;
    std::vector<XXH128_hash_t> expected;
    for (uint64_t i = from; i < to; ++i) {
      lengths.push_back(list.entries[i].length);
      expected.push_back(list.entries[i].hash);
    }
    list.hashing = true;
    lock.unlock();
    std::vector<XXH128_hash_t> hashes;
    int error = 0;
    bool ok = true;
    for (size_t c = 0; ok && c < copies.size(); ++c) {
      const uint64_t length = lengths[repeats[c] - from];
      ok = storage_.CopyIntoPart(std::string(), copies[c].second, id, copies[c].first, length, false, error);
    }
    ok = ok && storage_.HashPartPieces(id, offset, lengths, state.get(), hashes, error);
    for (size_t i = 0; ok && i < hashes.size(); ++i) ok = XXH128_isEqual(hashes[i], expected[i]);
    lock.lock();
    it = lists_.find(id);
    if (it != lists_.end()) {
      List& after = it->second;
      after.hashing = false;
      // The prefix may have been reset meanwhile (pieces found lacking again): then this pass
      // does not follow it.
      if (ok && after.hashedPieces == from) {
        after.prefix = state;
        after.hashedPieces = to;
      } else if (!ok) {
        // What the part holds is not what arrived: the assembly reads it back and finds out.
        after.prefixStopped = true;
      }
    }
    prefixDone_.notify_all();
    if (it == lists_.end() || !ok) return;
  }
}

bool PieceLists::Assemble(const std::string& id, const std::string& hash, AssembleAnswer& answer, Refusal& refusal) {
  struct Copy {
    uint64_t index;
    std::string content;  // empty: from the list's own part (a repeat)
    uint64_t from;
    bool early;           // copied already, checked when read back below
  };
  std::vector<Copy> copies;
  std::vector<uint64_t> lengths;
  std::string name;
  uint64_t size = 0;
  uint64_t hashedPieces = 0;  // the prefix hashed as the pieces arrived
  HashState prefix;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A thread extending the prefix ends its pass first.
    prefixDone_.wait(lock, [&] {
      const auto found = lists_.find(id);
      return found == lists_.end() || (!found->second.hashing && found->second.copying == 0);
    });
    const auto it = lists_.find(id);
    if (it == lists_.end()) {
      refusal = refusals::ListUnknown(id);
      return false;
    }
    List& list = it->second;
    if (list.assembling || list.receiving != 0) {
      refusal = refusals::ListBusy(list.assembling ? "the list is being assembled"
                                                   : "pieces of the list are being received");
      return false;
    }
    if (!list.hash.empty() && list.hash != hash) {
      refusal = refusals::UploadMismatch("the hash does not match the list's");
      return false;
    }
    answer.entries = list.entries.size();
    answer.missing = Lacking(list, 0, list.entries.size(), wire::kMostMissingNamed);
    if (list.count == 0 || list.entries.size() != list.count || !answer.missing.empty()) {
      refusal = refusals::ListIncomplete();
      return false;
    }
    list.assembling = true;
    name = list.name;
    size = list.size;
    if (list.prefix) {
      hashedPieces = list.hashedPieces;
      prefix = list.prefix;
    }
    lengths.reserve(list.entries.size());
    for (uint64_t i = 0; i < list.entries.size(); ++i) {
      lengths.push_back(list.entries[i].length);
      // Held pieces in the hashed prefix were copied early and checked as it grew.
      if (list.pieces[i] == Piece::kHeld && i >= hashedPieces) {
        copies.push_back({i, list.heldIn[i], list.source[i], list.copied[i]});
      }
    }
    // Repeats after the held pieces: a repeat's first occurrence may be one of them. Those in the
    // hashed prefix were copied and checked as it grew.
    for (uint64_t i = hashedPieces; i < list.entries.size(); ++i) {
      if (list.pieces[i] == Piece::kRepeat) {
        copies.push_back({i, std::string(), list.offsets[list.source[i]], false});
      }
    }
  }
  std::vector<uint64_t> offsets(lengths.size() + 1, 0);
  for (size_t i = 0; i < lengths.size(); ++i) offsets[i + 1] = offsets[i] + lengths[i];

  // Ends the assembly with the list still there, the pieces `lost` lacking again.
  const auto stillLacking = [&](const std::vector<uint64_t>& lost, const std::vector<std::string>& gone) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& content : gone) index_.Forget(content);
    const auto it = lists_.find(id);
    if (it == lists_.end()) return;
    List& list = it->second;
    list.assembling = false;
    for (const uint64_t i : lost) {
      // Only pieces in the part are in the prefix, and they are never found lacking here; were one
      // of them, the prefix would no longer be what the file holds.
      if (i < list.hashedPieces) {
        list.hashedPieces = 0;
        list.prefix.reset();
      }
      if (list.pieces[i] == Piece::kArrived) {
        list.arrived -= list.entries[i].length;
        uploads_.ReleaseElsewhere(list.entries[i].length);
      }
      list.pieces[i] = Piece::kLacking;
      list.copied[i] = false;
    }
    // A repeat of a piece now lacking waits for it: it is filled from it once it comes.
    answer.entries = list.entries.size();
    answer.missing = Lacking(list, 0, list.entries.size(), wire::kMostMissingNamed);
  };
  // Copies what the list has from elsewhere; `plain`: by reads and writes only.
  const auto copy = [&](const std::vector<Copy>& which, bool plain, std::vector<uint64_t>& lost,
                        std::vector<std::string>& gone) {
    for (const Copy& c : which) {
      if (c.early && !plain) continue;
      int error = 0;
      if (!storage_.CopyIntoPart(c.content, c.from, id, offsets[c.index], lengths[c.index], plain, error)) {
        lost.push_back(c.index);
        if (!c.content.empty() && error == ENOENT) gone.push_back(c.content);
        if (error != ENOENT) Warn("cannot copy a held piece into the list " + id + ": " + std::strerror(error));
      }
    }
  };
  std::vector<uint64_t> lost;
  std::vector<std::string> gone;
  copy(copies, false, lost, gone);
  if (!lost.empty()) {
    stillLacking(lost, gone);
    refusal = refusals::ListIncomplete();
    return false;
  }
  // The whole hash and each piece's hash are taken from the file as written, read back after
  // the flush: whatever put the bytes there (a piece received, the kernel's copy or a plain one),
  // what is stored is what was checked.
  std::vector<XXH128_hash_t> hashes;
  HashState whole;
  // Pieces [0, hashedPieces) were read back and hashed as they arrived (received pieces, which
  // nothing writes again): the whole hash goes on from their state, and only the rest is read.
  const std::vector<uint64_t> rest(lengths.begin() + static_cast<ptrdiff_t>(hashedPieces), lengths.end());
  const auto seal = [&](int& error) {
    whole = NewHashState();
    if (whole && prefix) XXH3_copyState(whole.get(), prefix.get());
    return whole && storage_.SealPart(id, offsets[hashedPieces], rest, whole.get(), hashes, error);
  };
  const auto wrongPieces = [&] {
    std::vector<uint64_t> wrong;
    std::lock_guard<std::mutex> lock(mutex_);
    const List& list = lists_.at(id);
    for (uint64_t i = 0; i < hashes.size(); ++i) {
      if (!XXH128_isEqual(hashes[i], list.entries[hashedPieces + i].hash)) wrong.push_back(hashedPieces + i);
    }
    return wrong;
  };
  int error = 0;
  if (!seal(error)) {
    stillLacking({}, {});
    refusal = refusals::StorageError("read the assembled file back", error);
    return false;
  }
  std::vector<uint64_t> wrong = wrongPieces();
  if (!wrong.empty()) {
    // A copy that the kernel said it made but that holds other bytes: made again by hand.
    std::vector<Copy> again;
    for (const Copy& c : copies) {
      if (std::binary_search(wrong.begin(), wrong.end(), c.index)) again.push_back(c);
    }
    Warn("the list " + id + " held " + std::to_string(wrong.size()) +
         " pieces of other bytes than their hashes after the copy; copying them again by reads and writes");
    copy(again, true, lost, gone);
    if (lost.empty() && seal(error)) wrong = wrongPieces();
    if (!lost.empty() || !wrong.empty()) {
      lost.insert(lost.end(), wrong.begin(), wrong.end());
      stillLacking(lost, gone);
      refusal = refusals::ListIncomplete();
      return false;
    }
  }
  const std::string digest = HashHex(whole);
  std::vector<PieceEntry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = lists_.find(id);
    if (digest != hash) {
      refusal = refusals::HashMismatch(digest, hash);
      Drop(it);
      return false;
    }
    entries = it->second.entries;
  }
  std::string content;
  if (!uploads_.AdoptAssembled(id, name, digest, size, content, refusal)) {
    std::lock_guard<std::mutex> lock(mutex_);
    Drop(lists_.find(id));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = lists_.find(id);
    uploads_.ReleaseElsewhere(it->second.arrived);
    lists_.erase(it);  // its part is the finished file now
  }
  if (!content.empty()) {
    int indexError = 0;
    if (storage_.WritePieceIndex(content, PieceEntriesText(entries), indexError)) {
      index_.Add(content, entries);
    } else {
      Warn("cannot write the piece index of " + content + ": " + std::strerror(indexError));
    }
  }
  answer.complete = true;
  answer.id = id;
  answer.name = name;
  return true;
}

}  // namespace velqel
