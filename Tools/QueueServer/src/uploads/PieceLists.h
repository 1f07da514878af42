// The rules of uploads in pieces (docs/queue-protocol.md, "Uploads in pieces"): a list names a
// file's pieces by length and hash; the server asks only for the pieces it holds nowhere, checks
// each piece that arrives, fills the others from the contents that hold them, checks the whole
// file's hash from the bytes as written and makes the file a finished upload. Unfinished lists
// are kept over a restart, forgotten when idle, and counted against -max-unfinished-size by the
// bytes that arrived. All members are safe to call from several threads; several pieces of one
// list may be received at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Refusals.h"
#include "restore/ContentHash.h"
#include "uploads/PieceIndex.h"
#include "uploads/UploadStore.h"

namespace velqel {

class Storage;

class PieceLists {
 public:
  struct OpenParams {
    std::string name;
    uint64_t size = 0;
    uint64_t count = 0;  // 0: not given; the entries are bounded by size
    std::string hash;  // empty when not given
    std::string client;
  };
  struct OpenAnswer {
    bool complete = false;
    LookupAnswer found;  // when complete
    std::string list;    // otherwise
    uint64_t entries = 0;
  };
  // A piece admitted by BeginPiece: where its bytes go and what they must be.
  struct PieceTicket {
    std::string list;
    uint64_t index = 0;
    uint64_t offset = 0;
    PieceEntry entry;
    bool held = false;  // the list has its bytes already: nothing is written
  };
  struct AssembleAnswer {
    bool complete = false;
    std::string id;    // the finished upload, when complete
    std::string name;
    uint64_t entries = 0;               // when not complete
    std::vector<uint64_t> missing;      // the first kMostMissingNamed pieces lacking
  };

  PieceLists(Storage& storage, UploadStore& uploads);
  ~PieceLists();
  PieceLists(const PieceLists&) = delete;
  PieceLists& operator=(const PieceLists&) = delete;

  // Reads the kept lists' states (those active within Limits::keepUnfinished); the ids of their
  // parts, which the upload store's Load must keep.
  std::vector<std::string> LoadStates();
  // Once the upload store has loaded: reads the piece indexes of the contents and finds again
  // which pieces of each kept list its part holds (each entry's bytes hashed again).
  void LoadPieces();

  // Opens a list, finds again an unfinished one of the same name, size, count and hash (also one
  // opened without them, once its entries fixed its count and it was told its hash), or (with a
  // hash of a held content) makes the finished upload at once.
  bool Open(const OpenParams& params, OpenAnswer& answer, Refusal& refusal);
  // Adds the entries in `text` from index `first`; `total` and the indexes of this batch whose
  // bytes the list needs. A non-empty `hash` is the whole file's: kept by a list opened without
  // one (found again by an open with it once its count is fixed), refused when the list has
  // another.
  bool AddEntries(const std::string& list, uint64_t first, const std::string& text, const std::string& hash,
                  uint64_t& total, std::vector<uint64_t>& missing, Refusal& refusal);
  // Admits piece `index` of `list`, busy until EndPiece (also when `ticket.held`).
  bool BeginPiece(const std::string& list, uint64_t index, PieceTicket& ticket, Refusal& refusal);
  // Ends an admitted piece: `written` when its checked bytes are in the part.
  void EndPiece(const PieceTicket& ticket, bool written);
  // Assembles the list when it has every entry and piece, or says what it lacks. `hash`: the
  // whole file's, checked against the bytes as written; a file that differs is refused and its
  // list forgotten.
  bool Assemble(const std::string& list, const std::string& hash, AssembleAnswer& answer, Refusal& refusal);

  // Forgets every list idle for longer than an unfinished upload by hash is kept.
  void ForgetIdle();
  // Stops: the lists stay on the disk for a restart.
  void Close();
  const PieceIndex& index() const { return index_; }

 private:
  enum class Piece : uint8_t { kLacking, kReceiving, kArrived, kHeld, kRepeat };
  struct List {
    std::string name;
    std::string client;
    std::string hash;  // empty until an entries batch tells it, when opened without one
    uint64_t size = 0;
    uint64_t count = 0;  // 0 until the entries add up to size, when opened without one
    std::vector<PieceEntry> entries;
    std::vector<uint64_t> offsets{0};  // of each entry, and the sum of all
    std::vector<Piece> pieces;
    // kRepeat: the index of the entry's first occurrence; kHeld: the offset in `heldIn`.
    std::vector<uint64_t> source;
    std::vector<std::string> heldIn;  // kHeld: the content
    std::vector<bool> copied;         // kHeld: its bytes were copied into the part early
    std::map<std::tuple<uint64_t, uint64_t, uint64_t>, uint64_t> firstOf;
    uint64_t arrived = 0;  // bytes of the pieces received, held against the quota
    uint64_t pending = 0;  // of the pieces being received
    size_t receiving = 0;
    bool assembling = false;
    // The whole hash of the file's in-order prefix, taken from the part as the pieces arrive:
    // pieces [0, hashedPieces) were read back, each hashed as its entry says, into `prefix`.
    // Only received pieces (never rewritten while the list lives) are in it; the assembly
    // reads only the rest.
    uint64_t hashedPieces = 0;
    HashState prefix;
    bool hashing = false;        // a thread is extending the prefix (outside the mutex)
    bool prefixStopped = false;  // a read failed or a piece read back other bytes: no more
    size_t copying = 0;          // the early copier is copying a held piece (outside the mutex)

    std::chrono::steady_clock::time_point lastActivity;
    std::chrono::system_clock::time_point lastActivityUtc;
  };
  using ListMap = std::map<std::string, List>;

  // Fills in how the server has entry `i` (held, a repeat, or lacking); with mutex_ held.
  void Classify(List& list, uint64_t i, std::map<std::string, bool>& contentThere);
  void WriteState(const std::string& id, const List& list);  // with mutex_ held
  void Drop(ListMap::iterator it);                            // with mutex_ held
  // Frees `needed` bytes of the quota by forgetting idle lists but `keep`; with mutex_ held.
  bool MakeRoom(uint64_t needed, const std::string& keep);
  bool MakeRoomForList(const std::string& client, Refusal& refusal);  // with mutex_ held
  std::chrono::steady_clock::duration IdleLimit() const;
  static std::vector<uint64_t> Lacking(const List& list, uint64_t from, uint64_t to, size_t most);
  // Extends the hashed prefix of list `id` over the received pieces that follow it.
  void ExtendPrefix(const std::string& id);
  void CopyHeldEarly();                        // the early copier's thread
  bool CopyHeldOf(const std::string& id);      // one held piece of the list; false: none left

  Storage& storage_;
  UploadStore& uploads_;
  PieceIndex index_;
  mutable std::mutex mutex_;
  std::condition_variable prefixDone_;  // a thread stopped extending a prefix
  const bool earlyHash_;                // VELQelEarlyHash is not "off"
  ListMap lists_;
  // Held pieces are copied into their part as soon as their entries are answered, on one thread
  // of its own, unless VELQelEarlyCopy is "off": the lists with pieces to copy, in order.
  const bool earlyCopy_;
  std::deque<std::string> toCopy_;
  std::condition_variable copyWanted_;
  bool closing_ = false;
  std::thread copier_;
};

}  // namespace velqel
