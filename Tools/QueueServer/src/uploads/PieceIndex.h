// Where the server holds each piece it knows: a piece (its XXH3-128 and length) found inside a
// finished content assembled from pieces, at an offset. Filled from the index written beside each
// such content (Storage::WritePieceIndex); a content removed takes its pieces with it, found out
// when the content is asked for (Storage::ContentUsers) or read. Safe on several threads.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velqel {

// One piece of a list: its length and XXH3-128.
struct PieceEntry {
  uint64_t length = 0;
  XXH128_hash_t hash{};
};

// Reads entries as the protocol writes them, one line "<length> <hash>\n" each: the length in
// decimal without leading zeros from 1 to `longest`, one blank, the hash as 32 lowercase
// hexadecimal digits in canonical order. False with the reason (which line) in `why`.
bool ParsePieceEntries(std::string_view text, uint64_t longest, std::vector<PieceEntry>& entries, std::string& why);
// The text of entries, as ParsePieceEntries reads it.
std::string PieceEntriesText(const std::vector<PieceEntry>& entries);

class PieceIndex {
 public:
  struct Place {
    std::string content;
    uint64_t offset = 0;
  };
  // Adds the pieces of `content`, in order from its start.
  void Add(const std::string& content, const std::vector<PieceEntry>& entries);
  // Where a piece is held, if anywhere known.
  std::optional<Place> Find(const PieceEntry& piece) const;
  // Forgets every piece of `content`.
  void Forget(const std::string& content);
  size_t size() const;

 private:
  using Key = std::tuple<uint64_t, uint64_t, uint64_t>;  // high, low, length
  static Key KeyOf(const PieceEntry& piece) { return {piece.hash.high64, piece.hash.low64, piece.length}; }
  mutable std::mutex mutex_;
  std::map<Key, Place> places_;
  std::map<std::string, std::vector<Key>> ofContent_;
};

}  // namespace velqel
