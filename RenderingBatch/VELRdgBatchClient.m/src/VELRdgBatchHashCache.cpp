// The client's hash cache of cut files: one small record file per cut file, written whole to a
// temporary of the same folder and renamed into place.
//
// A record file, all integers little-endian:
//   8 bytes   magic "RDGHASH\n"
//   u32       format version (kFormatVersion)
//   u32, ...  the absolute path the record is of (its length, then its bytes)
//   u64 size, i64 modification time (ns), u64 inode, u64 device, u32 cutter version
//   u32, ...  the whole hash
//   u32, ...  the hash state before the last piece (may be empty)
//   u32       the number of pieces; per piece u64 length, u8 hash length, the hash's bytes
//   u64       XXH3-64 of every byte before it
// The file is named by the XXH3-128 of the path; the path inside is compared on Find, so two
// paths whose names collide never take each other's record.
#include "VELRdgBatchHashCache.h"

#include "VELRdgBatchContentHash.h"
#include "VELRdgBatchOs.h"
#include "VELRdgBatchUtilities.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace lre {
namespace utilities {
namespace client {

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'R', 'D', 'G', 'H', 'A', 'S', 'H', '\n'};
constexpr uint32_t kFormatVersion = 1;
constexpr const char* kRecordSuffix = ".rec";
constexpr const char* kTemporarySuffix = ".tmp";
// Bounds on what a record may hold, so that a damaged or hostile file cannot make Find take
// much memory: a path of the system's longest (PATH_MAX is 4096 on Linux, with room to spare),
// a hash text, an XXH3 state (576 bytes), and a record file of 64 MiB (a million pieces).
constexpr uint32_t kMaxPath = 65536;
constexpr uint32_t kMaxHash = 255;
constexpr uint32_t kMaxState = 4096;
constexpr uint64_t kMaxRecordFile = uint64_t{64} << 20;
// Pruning: the folder is looked at on the first Store of a process and then every this many
// Stores; a temporary older than kStaleTemporary was left by a writer that was killed.
constexpr uint64_t kPruneEvery = 1000;
constexpr auto kStaleTemporary = std::chrono::hours(1);

// One warning line per process and kind, however many records or caches meet the problem.
std::atomic<bool> g_warnedFolder{false};
std::atomic<bool> g_warnedRecord{false};
std::atomic<bool> g_warnedWrite{false};

void WarnOnce(std::atomic<bool>& warned, const std::string& line) {
  if (!warned.exchange(true)) LogWarn("%s", line.c_str());
}

void PutU8(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }
void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void PutText(std::string& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Reads the fields of a record in order; any read past the end or past a bound fails, and
// every later read then fails too.
class Reader {
 public:
  Reader(const char* data, size_t size) : data_(data), size_(size) {}
  bool Ok() const { return ok_; }
  size_t Offset() const { return offset_; }
  bool Take(void* out, size_t count) {
    if (!ok_ || size_ - offset_ < count) return ok_ = false;
    std::memcpy(out, data_ + offset_, count);
    offset_ += count;
    return true;
  }
  uint8_t U8() {
    unsigned char byte = 0;
    Take(&byte, 1);
    return byte;
  }
  uint32_t U32() {
    unsigned char bytes[4] = {};
    Take(bytes, 4);
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
  }
  uint64_t U64() {
    unsigned char bytes[8] = {};
    Take(bytes, 8);
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
  }
  std::string Text(uint32_t length, uint32_t bound) {
    if (length > bound) ok_ = false;
    if (!ok_ || size_ - offset_ < length) {
      ok_ = false;
      return std::string();
    }
    std::string text(data_ + offset_, length);
    offset_ += length;
    return text;
  }
  std::string Text(uint32_t bound) { return Text(U32(), bound); }

 private:
  const char* data_;
  size_t size_;
  size_t offset_ = 0;
  bool ok_ = true;
};

// Whether the pieces of `record` follow each other over exactly its size.
bool PiecesAddUp(const HashCacheRecord& record) {
  uint64_t sum = 0;
  for (const HashCachePiece& piece : record.pieces) {
    if (piece.length > record.size - sum) return false;
    sum += piece.length;
  }
  return sum == record.size;
}

std::string Encode(const std::string& path, const HashCacheRecord& record) {
  std::string out;
  out.reserve(96 + path.size() + record.wholeHash.size() + record.stateBeforeLastPiece.size() +
              record.pieces.size() * 42);
  out.append(kMagic, sizeof kMagic);
  PutU32(out, kFormatVersion);
  PutText(out, path);
  PutU64(out, record.size);
  PutU64(out, static_cast<uint64_t>(record.mtimeNs));
  PutU64(out, record.inode);
  PutU64(out, record.device);
  PutU32(out, record.cutterVersion);
  PutText(out, record.wholeHash);
  PutText(out, record.stateBeforeLastPiece);
  PutU32(out, static_cast<uint32_t>(record.pieces.size()));
  for (const HashCachePiece& piece : record.pieces) {
    PutU64(out, piece.length);
    PutU8(out, static_cast<uint8_t>(piece.hash.size()));
    out += piece.hash;
  }
  PutU64(out, XXH3_64bits(out.data(), out.size()));
  return out;
}

// The record in `data` when it is whole, of `path` and its pieces add up; nullopt otherwise.
std::optional<HashCacheRecord> Decode(const std::string& data, const std::string& path) {
  if (data.size() < sizeof kMagic + 8) return std::nullopt;
  const size_t body = data.size() - 8;
  Reader tail(data.data() + body, 8);
  if (tail.U64() != XXH3_64bits(data.data(), body)) return std::nullopt;
  Reader in(data.data(), body);
  char magic[sizeof kMagic];
  if (!in.Take(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (in.U32() != kFormatVersion) return std::nullopt;
  if (in.Text(kMaxPath) != path || !in.Ok()) return std::nullopt;
  HashCacheRecord record;
  record.size = in.U64();
  record.mtimeNs = static_cast<int64_t>(in.U64());
  record.inode = in.U64();
  record.device = in.U64();
  record.cutterVersion = in.U32();
  record.wholeHash = in.Text(kMaxHash);
  record.stateBeforeLastPiece = in.Text(kMaxState);
  const uint32_t count = in.U32();
  // Each piece takes at least 9 bytes; a count the rest of the file cannot hold is a lie.
  if (!in.Ok() || count > (body - in.Offset()) / 9) return std::nullopt;
  record.pieces.resize(count);
  for (HashCachePiece& piece : record.pieces) {
    piece.length = in.U64();
    piece.hash = in.Text(in.U8(), kMaxHash);
  }
  if (!in.Ok() || in.Offset() != body || !PiecesAddUp(record)) return std::nullopt;
  return record;
}

bool Absolute(const char* path) { return path != nullptr && path[0] == os::PathSeparator(); }

// Makes every missing folder of `folder` (absolute) with rights for the user only, and checks
// that the last one is this user's and that no one else can write it. The reason when not.
std::string PrepareFolder(const std::string& folder) {
  std::error_code error;
  const fs::path full(folder);
  fs::path sofar;
  for (const fs::path& part : full) {
    sofar /= part;
    if (fs::exists(fs::symlink_status(sofar, error))) continue;
    int code = 0;
    if (!os::MakePrivateDirectory(sofar.c_str(), &code)) return std::generic_category().message(code);
  }
  int code = 0;
  if (!os::MakePrivateDirectory(folder.c_str(), &code)) {
    if (code == EPERM) return "it belongs to another user";
    return std::generic_category().message(code);
  }
  const fs::perms perms = fs::symlink_status(full, error).permissions();
  if (error) return error.message();
  if ((perms & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none)
    return "others can write to it";
  return std::string();
}

}  // namespace

struct HashCache::Impl {
  std::string folder;  // empty: the cache is off
  size_t maxRecords = kDefaultMaxRecords;
  std::atomic<uint64_t> stores{0};
  std::atomic<uint64_t> temporaries{0};

  std::string RecordPath(const std::string& path) const {
    return folder + os::PathSeparator() + ContentHash(path.data(), path.size()) + kRecordSuffix;
  }

  void Prune();
};

void HashCache::Impl::Prune() {
  std::error_code error;
  std::vector<std::pair<fs::file_time_type, fs::path>> records;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    std::error_code statError;
    const fs::file_status status = it->symlink_status(statError);
    if (statError || !fs::is_regular_file(status)) continue;
    const fs::file_time_type written = fs::last_write_time(entry, statError);
    if (statError) continue;
    const auto ends = [&name](const char* suffix) {
      const size_t length = std::strlen(suffix);
      return name.size() > length && name.compare(name.size() - length, length, suffix) == 0;
    };
    if (ends(kTemporarySuffix)) {
      if (now - written > kStaleTemporary) os::RemoveFile(entry.c_str());
    } else if (ends(kRecordSuffix)) {
      records.emplace_back(written, entry);
    }
  }
  if (records.size() <= maxRecords) return;
  const size_t excess = records.size() - maxRecords;
  std::nth_element(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(excess - 1), records.end());
  for (size_t i = 0; i < excess; ++i) os::RemoveFile(records[i].second.c_str());
}

HashCache& HashCache::Default() {
  static HashCache cache([] {
    const char* setting = std::getenv("VELRdgHashCache");
    if (setting != nullptr && setting[0] != '\0') {
      const std::string value(setting);
      if (value == "off" || value == "0") return std::string();
      if (Absolute(setting)) return value;
      LogWarn("VELRdgHashCache is neither \"off\" nor an absolute folder: %s; the default folder is used",
              setting);
    }
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (Absolute(xdg)) {
      base = xdg;
    } else {
      const char* home = std::getenv("HOME");
      if (!Absolute(home)) return std::string();
      base = std::string(home) + os::PathSeparator() + ".cache";
    }
    const char sep = os::PathSeparator();
    return base + sep + "RenderingBatch" + sep + "hashes";
  }());
  return cache;
}

HashCache::HashCache(std::string folder, size_t maxRecords) : impl_(std::make_unique<Impl>()) {
  impl_->maxRecords = maxRecords;
  if (folder.empty()) return;
  while (folder.size() > 1 && folder.back() == os::PathSeparator()) folder.pop_back();
  if (!Absolute(folder.c_str())) folder = fs::absolute(folder).string();
  const std::string reason = PrepareFolder(folder);
  if (!reason.empty()) {
    WarnOnce(g_warnedFolder, "The hash cache folder " + folder + " is not used: " + reason);
    return;
  }
  impl_->folder = std::move(folder);
}

HashCache::~HashCache() = default;

bool HashCache::Enabled() const { return !impl_->folder.empty(); }

std::optional<HashCacheRecord> HashCache::Find(const std::string& path) const {
  if (impl_->folder.empty()) return std::nullopt;
  const std::string file = impl_->RecordPath(path);
  std::error_code error;
  const fs::file_status status = fs::symlink_status(file, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  uint32_t owner = 0;
  if (!os::EntryOwner(file.c_str(), owner)) return std::nullopt;
  if (owner != os::CurrentUserId() ||
      (status.permissions() & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none) {
    WarnOnce(g_warnedRecord, "The hash cache record " + file +
                                 " belongs to another user or others can write to it: not used");
    return std::nullopt;
  }
  os::InputFile input;
  if (!input.Open(file.c_str())) return std::nullopt;
  const int64_t size = input.Size();
  if (size <= 0 || static_cast<uint64_t>(size) > kMaxRecordFile) return std::nullopt;
  std::string data(static_cast<size_t>(size), '\0');
  if (!input.ReadAt(0, &data[0], data.size())) return std::nullopt;
  return Decode(data, path);
}

void HashCache::Store(const std::string& path, const HashCacheRecord& record) {
  if (impl_->folder.empty()) return;
  if (path.size() > kMaxPath || record.wholeHash.size() > kMaxHash ||
      record.stateBeforeLastPiece.size() > kMaxState || !PiecesAddUp(record) ||
      std::any_of(record.pieces.begin(), record.pieces.end(),
                  [](const HashCachePiece& piece) { return piece.hash.size() > kMaxHash; })) {
    LogDebug("The hash cache does not keep a record of %s that does not add up", path.c_str());
    return;
  }
  const std::string data = Encode(path, record);
  if (data.size() > kMaxRecordFile) return;
  const std::string target = impl_->RecordPath(path);
  const std::string temporary = target + "." + std::to_string(os::CurrentProcessId()) + "." +
                                std::to_string(impl_->temporaries.fetch_add(1)) + kTemporarySuffix;
  int error = 0;
  bool written = false;
  {
    os::OutputFile out;
    // No Sync: a record cut off by a crash fails its check sum and is read as no record, which
    // costs one read of the file; a sync would cost every upload a disk flush.
    written = out.CreateNew(temporary.c_str(), &error) && out.Write(data.data(), data.size());
    if (!written && error == 0) error = EIO;
    if (!out.Close() && written) {
      written = false;
      error = EIO;
    }
  }
  if (written && !os::RenameEntry(temporary.c_str(), target.c_str(), &error)) written = false;
  if (!written) {
    os::RemoveFile(temporary.c_str());
    WarnOnce(g_warnedWrite, "The hash cache could not keep a record in " + impl_->folder + ": " +
                                std::generic_category().message(error));
    return;
  }
  if (impl_->stores.fetch_add(1) % kPruneEvery == 0) impl_->Prune();
}

void HashCache::Forget(const std::string& path) {
  if (impl_->folder.empty()) return;
  os::RemoveFile(impl_->RecordPath(path).c_str());
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
