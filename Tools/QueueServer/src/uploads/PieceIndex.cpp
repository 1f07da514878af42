/*
 * Parses and writes the text form of piece lists, and keeps a map in memory from a piece's hash
 * and length to a content and offset holding it. PieceLists feeds the parsed entries of stored
 * indexes and assembled files to Add, and asks Find while classifying new entries. A found place
 * can outlive its content, so the caller checks that and calls Forget.
 */
#include "uploads/PieceIndex.h"

#include "velqel/WireText.h"

namespace velqel {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool ParsePieceEntries(std::string_view text, uint64_t longest, std::vector<PieceEntry>& entries, std::string& why) {
  size_t at = 0;
  // Numbering starts at the entries already there, so a caller that resizes the vector first gets
  // its own numbers in `why`. On failure, entries parsed before the bad line stay appended.
  size_t line = entries.size();
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string where = "entry " + std::to_string(line);
    if (end == std::string_view::npos) {
      why = where + " does not end with a line feed";
      return false;
    }
    const std::string_view entry = text.substr(at, end - at);
    const size_t blank = entry.find(' ');
    // Exactly 32 characters after the blank keep the hash loop's indexes inside the entry.
    if (blank == std::string_view::npos || blank == 0 || blank > 20 || entry.size() - blank - 1 != 32) {
      why = where + " is not \"<length> <hash>\"";
      return false;
    }
    PieceEntry piece;
    // Refuses zero and leading zeros alike.
    if (entry[0] == '0') {
      why = where + ": the length is not from 1 to " + std::to_string(longest);
      return false;
    }
    for (size_t i = 0; i < blank; ++i) {
      const char c = entry[i];
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so the length cannot overflow: with `longest` 100, "101" fails
      // at its last digit, as 10 > (100 - 1) / 10 = 9.
      if (c < '0' || c > '9' || piece.length > (longest - digit) / 10) {
        why = where + ": the length is not from 1 to " + std::to_string(longest);
        return false;
      }
      piece.length = piece.length * 10 + digit;
    }
    XXH128_canonical_t canonical;
    for (size_t i = 0; i < 16; ++i) {
      const int high = HexValue(entry[blank + 1 + 2 * i]);
      const int low = HexValue(entry[blank + 2 + 2 * i]);
      if (high < 0 || low < 0) {
        why = where + ": the hash is not 32 lowercase hexadecimal digits";
        return false;
      }
      canonical.digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    piece.hash = XXH128_hashFromCanonical(&canonical);
    entries.push_back(piece);
    at = end + 1;
    ++line;
  }
  return true;
}

std::string PieceEntriesText(const std::vector<PieceEntry>& entries) {
  std::string text;
  text.reserve(entries.size() * 42);
  for (const PieceEntry& piece : entries) {
    text += std::to_string(piece.length);
    text += ' ';
    text += wire::ContentHashText(piece.hash);
    text += '\n';
  }
  return text;
}

void PieceIndex::Add(const std::string& content, const std::vector<PieceEntry>& entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Key>& keys = ofContent_[content];
  uint64_t offset = 0;
  for (const PieceEntry& piece : entries) {
    const Key key = KeyOf(piece);
    // The first place of a piece stays, and only its content lists the key. The offset advances
    // regardless: lengths 5, 5 and 3 start at 0, 5 and 10.
    if (places_.emplace(key, Place{content, offset}).second) keys.push_back(key);
    offset += piece.length;
  }
}

std::optional<PieceIndex::Place> PieceIndex::Find(const PieceEntry& piece) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = places_.find(KeyOf(piece));
  if (it == places_.end()) return std::nullopt;
  // Returned as a copy, so it stays valid once the lock is released.
  return it->second;
}

void PieceIndex::Forget(const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = ofContent_.find(content);
  if (it == ofContent_.end()) return;
  for (const Key& key : it->second) {
    const auto place = places_.find(key);
    if (place != places_.end() && place->second.content == content) places_.erase(place);
  }
  ofContent_.erase(it);
}

size_t PieceIndex::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return places_.size();
}

}  // namespace velqel
