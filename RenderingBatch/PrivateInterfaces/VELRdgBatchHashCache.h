// The client's memory of the files it has cut into pieces: per file, what identified it on disk
// (size, modification time, inode, device) with its whole content hash and its list of pieces,
// so that a re-send of an unchanged file reads none of it and a re-send of a file that only grew
// reads what is new plus its last piece (docs/queue-protocol.md, "The hash cache of the
// client"). Kept in a folder of the user's cache (`$XDG_CACHE_HOME/RenderingBatch/hashes`, else
// `~/.cache/RenderingBatch/hashes`), one small file per cut file, written whole and renamed into
// place, so that two processes and a write cut off leave every record either whole or absent.
// Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lre {
namespace utilities {
namespace client {

// One piece of a file: its length in bytes and its XXH3-128 hash as 32 lowercase hexadecimal
// digits (canonical order, as ContentHash gives it). The pieces of a record follow each other
// from the file's first byte, so their offsets are the sums of the lengths before them.
struct HashCachePiece {
    uint64_t length = 0;
    std::string hash;
};

// What the cache remembers of one file.
struct HashCacheRecord {
    // The file as fstat saw it when it was cut: size in bytes, st_mtim in nanoseconds since the
    // epoch, st_ino, st_dev. A record is used only while all four still match (or, for a file
    // that only grew, while inode and device match and the size grew).
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    // The version of the cutter's parameters the pieces were cut with; a record of another
    // version is not used (the pieces would fall elsewhere).
    uint32_t cutterVersion = 0;
    // The whole file's content hash (ContentHash of all `size` bytes).
    std::string wholeHash;
    // The pieces, in order; their lengths add up to `size`.
    std::vector<HashCachePiece> pieces;
    // The XXH3-128 streaming state (the bytes of an XXH3_state_t) after the bytes before the
    // last piece, so that the whole hash of a file that grew is computed from its last piece on.
    // Empty when not kept; then a file that grew is read whole. The bytes hold the state's
    // extSecret, a pointer into the libxxhash of the process that wrote them: a reader in another
    // process must set it to its own (that of a state just reset) before it updates the state.
    std::string stateBeforeLastPiece;
};

class HashCache {
public:
    // The cache of this user: the folder named above, made 0700 when missing, or the absolute
    // folder the environment variable VELRdgHashCache names ("off" or "0": no cache), read once.
    // A folder or record that belongs to another user, or that others can write, is never used
    // (one warning line).
    static HashCache& Default();

    // How many records a cache keeps at most: beyond it, the oldest written are removed (looked
    // at on the first Store of a process and every 1000th after it).
    static constexpr size_t kDefaultMaxRecords = 10000;

    // A cache kept in `folder` (made 0700 when missing, with its missing parents); for tests and
    // benchmarks. An empty `folder` makes a cache that is off.
    explicit HashCache(std::string folder, size_t maxRecords = kDefaultMaxRecords);
    ~HashCache();
    HashCache(const HashCache&) = delete;
    HashCache& operator=(const HashCache&) = delete;

    // False when the cache is off (the folder could not be used, or the environment variable
    // VELRdgHashCache is "off"): Find then finds nothing and Store keeps nothing.
    bool Enabled() const;

    // The record stored for the file at the absolute path `path`, when there is one that is whole
    // (its check sum holds, its lengths add up to its size) and of this user; nullopt otherwise.
    // It does not compare the record with the file: the caller does, with its own fstat.
    std::optional<HashCacheRecord> Find(const std::string& path) const;

    // Keeps `record` for `path`, replacing what was kept; a failure to write is logged once at
    // level warning and otherwise ignored (the cache only saves reading).
    void Store(const std::string& path, const HashCacheRecord& record);

    // Forgets what is kept for `path` (a record found not to match the file).
    void Forget(const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace client
}  // namespace utilities
}  // namespace lre
