/*
 * Reads a batch file, one JSON object per line, and checks each record against the ones before it.
 * `BatchReader::open` accepts the first line as the header, then repeated calls to `next` hand out
 * records until it returns false; what has been read so far is kept in `State`, and the
 * completeness of the file is known only at that end. `readBatchFile` runs this loop and gathers
 * the records in a `BatchContents`, which can put meshes back into the objects that refer to them.
 * The base64 and float helpers turn the text forms of bulk data back into numbers, and the encoder
 * here also serves code that writes such text.
 */
#include "lmnx/BatchReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "Internal.h"

namespace lmnx {

using nlohmann::json;

// ---- base64

namespace batch {

namespace {
// The position of a character is its 6-bit value. `decodeChar` spells out the same order by
// ranges, so the two must change together.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 for 'A', 26 for 'a', 52 for '0' and -1 for a character outside the alphabet. '=' is
// among those, so padding has to be handled before this is called.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string encodeBase64(const void* data, size_t size) {
  std::string out;
  detail::appendBase64(out, data, size);
  return out;
}

// Strict decoding: whitespace, foreign characters and a length that is not a multiple of 4 are
// refused, while empty text gives no bytes. After a failure `out` may hold the bytes of the groups
// before the bad one, so the result counts only when this returns true.
bool decodeBase64(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' is padding only in the last two places of the last group. Anywhere else it goes on to
      // `decodeChar`, which returns -1 and so refuses the text.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding) return false;  // data after padding
      v[k] = decodeChar(c);
      if (v[k] < 0) return false;
    }
    // Four 6-bit values make 24 bits, cut into up to three bytes. "TQ==" gives 19 and 16, so n is
    // 5046272 and its top byte is 77; with two padding characters that is the only byte kept.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return true;
}

namespace {
// Reinterprets the decoded bytes as values in the machine's own byte order. The byte count must be
// a multiple of the value size: 8 bytes give two floats, 6 bytes are refused. `out` is empty after
// a failure.
template <typename T>
bool decodeArray(const std::string& text, std::vector<T>& out) {
  std::vector<uint8_t> bytes;
  out.clear();
  if (!decodeBase64(text, bytes) || bytes.size() % sizeof(T) != 0) return false;
  out.resize(bytes.size() / sizeof(T));
  // An empty vector may return a null `data()`, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return true;
}
}  // namespace

bool decodeFloats(const std::string& text, std::vector<float>& out) { return decodeArray(text, out); }
bool decodeUInt32s(const std::string& text, std::vector<uint32_t>& out) { return decodeArray(text, out); }

// Reads what `detail::jsonFloat` writes: JSON has no literal for infinities or nan, so those come
// as text. `out` is left untouched when the value is neither a number nor one of the three words.
bool readFloat(const json& value, float& out) {
  if (value.is_number()) {
    out = value.get<float>();
    return true;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s == "inf") out = std::numeric_limits<float>::infinity();
    else if (s == "-inf") out = -std::numeric_limits<float>::infinity();
    else if (s == "nan") out = std::numeric_limits<float>::quiet_NaN();
    else return false;
    return true;
  }
  return false;
}

}  // namespace batch

namespace detail {

// Grows the string once to its final length and then fills the new part through a pointer. `data`
// must not point into `out`, because the resize may move the string's storage.
void appendBase64(std::string& out, const void* data, size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  const size_t start = out.size();
  // Each started group of 3 bytes takes 4 characters: 1 or 3 bytes give 4, 4 bytes give 8.
  out.resize(start + (size + 2) / 3 * 4);
  // With `size` 0 this index equals the string's length, which std::string permits; nothing is
  // then written through the pointer.
  char* o = &out[start];
  const char* const alphabet = batch::kAlphabet;
  size_t i = 0;
  for (; i + 3 <= size; i += 3, o += 4) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  // One or two bytes are left over. A single byte 77 gives v = 5046272, so the indexes are 19 and
  // 16 and the text is "TQ=="; with two bytes the third character carries data and only the fourth
  // is '='.
  if (i < size) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < size) v |= uint32_t(in[i + 1]) << 8;
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace detail

// ---- BatchReader

struct BatchReader::State {
  std::ifstream in;
  std::string path;
  size_t line = 0;
  json header;
  // Set when the end record has been accepted. `finished` is separate and means that nothing more
  // is read: between the two, `next` still looks for content after the end record.
  bool complete = false;
  bool finished = false;
  std::string incompleteReason;
  int64_t version = 0;
  // Steps accepted so far, which is also the index the next step record must carry.
  uint64_t steps = 0;
  uint64_t scenes = 0;
  // Revisions of the scenes accepted so far; a step may refer to any of them, not just the latest.
  std::unordered_set<uint64_t> revisions;
  std::vector<uint64_t> meshTriangles;  // triangle count of every mesh read, by id
};

namespace {

Error parseError(size_t line, const std::string& what) {
  return Error(ErrorCode::ParseFailed, "line " + std::to_string(line) + ": " + what);
}

// True only for a whole number without a sign: -1 and 3.0 fail. Callers rely on this before
// `get<uint64_t>()`, which would otherwise convert such values or throw.
bool isUnsigned(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned();
}

bool isObject(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object();
}

bool isString(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// A text member, or "" when it is missing or not text (json::value would throw for the latter).
std::string textOf(const json& object, const char* key) {
  return isString(object, key) ? object[key].get<std::string>() : std::string();
}

// Length of the base64 text of `elements` values of 12 bytes (a vertex or a triangle).
// Counts too large for any real file give a length no string can have.
size_t base64LengthOfTriplets(uint64_t elements) {
  // Below this bound the byte count stays under 2^60, so the arithmetic in the return statement
  // cannot wrap round to a small length that matches by accident.
  constexpr uint64_t kLargest = (uint64_t(1) << 56);
  if (elements >= kLargest) return std::numeric_limits<size_t>::max();
  // Twelve bytes are four full groups, so there is no padding and each element takes 16
  // characters: 5 vertices are 60 bytes, and 62 / 3 * 4 is 80.
  return static_cast<size_t>((elements * 12 + 2) / 3 * 4);
}

// What is wrong with a mesh record, or "" when nothing is. The sizes of the bulk arrays are
// checked against the counts; their contents are decoded only by whoever uses them.
std::string meshDamage(const json& mesh) {
  // The types are settled first, since the `get` and `get_ref` calls further down throw on a
  // member of another type.
  if (!isUnsigned(mesh, "vertexCount") || !isUnsigned(mesh, "triangleCount")) return "it has no vertex or triangle count";
  if (!isString(mesh, "positions") || !isString(mesh, "normals") || !isString(mesh, "indices")) {
    return "it lacks positions, normals or indices";
  }
  const size_t vertexText = base64LengthOfTriplets(mesh["vertexCount"].get<uint64_t>());
  const size_t normals = mesh["normals"].get_ref<const std::string&>().size();
  // Normals may be left out as empty text, but when present there must be one per vertex. Only
  // lengths are compared, so a bad character in text of the right length comes to light in
  // `decodeFloats`.
  if (mesh["positions"].get_ref<const std::string&>().size() != vertexText || (normals != 0 && normals != vertexText)) {
    return "its positions or normals do not hold " + mesh["vertexCount"].dump() + " vertices";
  }
  if (mesh["indices"].get_ref<const std::string&>().size() != base64LengthOfTriplets(mesh["triangleCount"].get<uint64_t>())) {
    return "its indices do not hold " + mesh["triangleCount"].dump() + " triangles";
  }
  return "";
}

}  // namespace

BatchReader::BatchReader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// Defaulted here, after `State` is defined, because destroying a `State` needs its full type.
BatchReader::BatchReader(BatchReader&&) noexcept = default;
BatchReader& BatchReader::operator=(BatchReader&&) noexcept = default;
BatchReader::~BatchReader() = default;

// The accessors go straight through `state_`, so they must not be called on a reader that has been
// moved from.
const json& BatchReader::header() const noexcept { return state_->header; }
// Stays false while records are still being read; ask once `next` has returned false.
bool BatchReader::complete() const noexcept { return state_->complete; }
const std::string& BatchReader::incompleteReason() const noexcept { return state_->incompleteReason; }

// Reads no further than the first line. Errors in later lines come from `next`.
Result<BatchReader> BatchReader::open(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == EACCES) return Error(ErrorCode::AccessDenied, "Access is denied: " + path);
    return Error(ErrorCode::FileNotFound, "File not found: " + path);
  }
  // Settled before opening, since opening a directory for reading can succeed on POSIX systems and
  // opening a FIFO can block until a writer appears.
  if (!S_ISREG(info.st_mode)) return Error(ErrorCode::InvalidPath, "Not a regular file: " + path);

  auto state = std::make_unique<State>();
  state->path = path;
  state->in.open(path, std::ios::binary);
  if (!state->in) {
    // `stat` needs no read permission on the file itself, so a file that exists but may not be
    // read is noticed only here.
    if (errno == EACCES) return Error(ErrorCode::AccessDenied, "Access is denied: " + path);
    return Error(ErrorCode::IOError, "Could not open " + path);
  }
  std::string text;
  if (!std::getline(state->in, text)) {
    return Error(ErrorCode::ParseFailed, "not a batch file: " + path + " is empty");
  }
  state->line = 1;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next condition
  // tests.
  json header = json::parse(text, nullptr, false);
  if (header.is_discarded() || !header.is_object() || textOf(header, "type") != "header" ||
      textOf(header, "format") != kBatchFormatName) {
    return Error(ErrorCode::ParseFailed, "not a batch file: " + path + " does not start with a batch header");
  }
  auto version = header.find("version");
  if (version == header.end() || !version->is_number_integer() || version->get<int64_t>() < 1) {
    return Error(ErrorCode::ParseFailed, "not a batch file: " + path + " has no valid format version");
  }
  // Older versions down to 1 are accepted, and `next` adapts its checks to them. A newer one gets
  // an error code of its own, so that callers can tell it from a damaged file.
  if (version->get<int64_t>() > kBatchFormatVersion) {
    return Error(ErrorCode::VersionMismatch, "Batch format version " + version->dump() + " is newer than " +
                                                 std::to_string(kBatchFormatVersion) + ": " + path);
  }
  // `version` is an iterator into `header`, so the number is taken before `header` is moved away.
  state->version = version->get<int64_t>();
  state->header = std::move(header);
  return BatchReader(std::move(state));
}

// Returns true with a record, false at the end of the file, or an error. A file that was cut short
// is an end with a reason, not an error, so the records before the cut stay usable. On an error
// `record.data` is not assigned, though `record.line` may already name the refused line.
Result<bool> BatchReader::next(BatchRecord& record) {
  State& s = *state_;
  std::string text;
  for (;;) {
    if (s.finished) return false;
    if (!std::getline(s.in, text)) {
      s.finished = true;
      // Tells a failed read from the ordinary end of the file; without it a device error would be
      // reported as a missing final line.
      if (s.in.bad()) return Error(ErrorCode::IOError, "Could not read " + s.path);
      if (!s.complete) {
        s.incompleteReason = "the file ends after line " + std::to_string(s.line) + " without its final line";
      }
      return false;
    }
    ++s.line;
    // getline stops at the end of the file without a line end only on the last, unfinished line.
    const bool terminated = !s.in.eof();
    // Comes before the check for records after the final line, so blank lines are accepted there
    // too. '\r' counts as blank because getline leaves it in place in files with CRLF line ends.
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (s.complete) return parseError(s.line, "a record follows the final line");

    json data = json::parse(text, nullptr, false);
    if (data.is_discarded() || !data.is_object()) {
      // Text that does not parse and has no line end is what an interrupted write leaves behind. A
      // last line that lacks its line end but parses as an object is treated like any other
      // record.
      if (!terminated) {
        s.finished = true;
        s.incompleteReason = "line " + std::to_string(s.line) + " is cut short and the final line is missing";
        return false;
      }
      return parseError(s.line, "not a JSON object");
    }
    const std::string type = textOf(data, "type");
    record.line = s.line;
    // Mesh records exist from version 2 on; in a version 1 file this type falls through to the
    // unknown type error.
    if (type == "mesh" && s.version >= 2) {
      // Ids must run 0, 1, 2 and so on without gaps or repeats, which lets an id serve as an index
      // into `meshTriangles` here and into `BatchContents::meshes` later.
      if (!isUnsigned(data, "id") || data["id"].get<uint64_t>() != s.meshTriangles.size()) {
        return parseError(s.line, "mesh record out of order (expected id " + std::to_string(s.meshTriangles.size()) + ")");
      }
      const std::string damage = meshDamage(data);
      if (!damage.empty()) {
        return parseError(s.line, "mesh record " + data["id"].dump() + " is damaged: " + damage);
      }
      s.meshTriangles.push_back(data["triangleCount"].get<uint64_t>());
      record.kind = BatchRecordKind::Mesh;
    } else if (type == "scene") {
      if (!isUnsigned(data, "revision") || !data.contains("objects") || !data["objects"].is_array()) {
        return parseError(s.line, "scene record without revision or objects");
      }
      if (s.version >= 2) {
        // Every object names a mesh written before the scene; the scene's triangle count is
        // theirs, which catches most references to a wrong mesh.
        uint64_t triangles = 0;
        const json& objects = data["objects"];
        for (size_t i = 0; i < objects.size(); ++i) {
          if (!objects[i].is_object() || !isUnsigned(objects[i], "mesh")) {
            return parseError(s.line, "scene object " + std::to_string(i) + " has no mesh reference");
          }
          const uint64_t mesh = objects[i]["mesh"].get<uint64_t>();
          if (mesh >= s.meshTriangles.size()) {
            return parseError(s.line, "scene object " + std::to_string(i) + " refers to mesh " + std::to_string(mesh) +
                                          ", which was not written before it");
          }
          // A mesh counts once for each object that uses it: three objects sharing a mesh of 12
          // triangles make 36, and the scene's own count must be 36 as well.
          triangles += s.meshTriangles[mesh];
        }
        if (!isUnsigned(data, "triangleCount") || data["triangleCount"].get<uint64_t>() != triangles) {
          return parseError(s.line, "the scene counts " +
                                        (data.contains("triangleCount") ? data["triangleCount"].dump() : "no") +
                                        " triangles, its objects' meshes hold " + std::to_string(triangles));
        }
      }
      s.revisions.insert(data["revision"].get<uint64_t>());
      ++s.scenes;
      record.kind = BatchRecordKind::Scene;
    } else if (type == "step") {
      if (!isUnsigned(data, "index") || data["index"].get<uint64_t>() != s.steps) {
        return parseError(s.line, "step record out of order (expected index " + std::to_string(s.steps) + ")");
      }
      if (!isUnsigned(data, "scene") || s.revisions.count(data["scene"].get<uint64_t>()) == 0) {
        return parseError(s.line, "step record refers to a scene that was not written before it");
      }
      // Only the presence and the kind of these members are checked; what they contain is left to
      // whoever uses the step.
      if (!isObject(data, "graph") || !isObject(data, "bindings") || !isObject(data, "config") ||
          !isObject(data, "camera")) {
        return parseError(s.line, "step record without graph, bindings, config or camera");
      }
      ++s.steps;
      record.kind = BatchRecordKind::Step;
    } else if (type == "end") {
      // The counts reveal whole lines lost just before the final line, which the index check
      // cannot see because no later step follows them.
      if (!isUnsigned(data, "steps") || data["steps"].get<uint64_t>() != s.steps) {
        return parseError(s.line, "the final line counts " + (data.contains("steps") ? data["steps"].dump() : "no") +
                                      " steps, the file holds " + std::to_string(s.steps));
      }
      if (!isUnsigned(data, "scenes") || data["scenes"].get<uint64_t>() != s.scenes) {
        return parseError(s.line, "the final line counts another number of scenes than the file holds");
      }
      if (s.version >= 2 && (!isUnsigned(data, "meshes") || data["meshes"].get<uint64_t>() != s.meshTriangles.size())) {
        return parseError(s.line, "the final line counts another number of meshes than the file holds");
      }
      // `finished` stays false, so the next call reads on and refuses any record that follows.
      s.complete = true;
      record.kind = BatchRecordKind::End;
    } else {
      return parseError(s.line, "unknown record type \"" + type + "\"");
    }
    record.data = std::move(data);
    return true;
  }
}

// ---- whole file

json BatchContents::resolvedScene(size_t index) const {
  // Works on a copy in which each object receives the members of its mesh. A mesh shared by ten
  // objects is copied ten times, so the result can be far larger than the stored records. `at`
  // throws for an index past the last scene.
  json scene = scenes.at(index);
  auto objects = scene.find("objects");
  if (objects == scene.end() || !objects->is_array()) return scene;
  for (json& object : *objects) {
    auto reference = object.find("mesh");
    // An object without a mesh reference, which the reader lets through in version 1 files, is
    // left as it stands.
    if (reference == object.end() || !reference->is_number_unsigned()) continue;
    const uint64_t id = reference->get<uint64_t>();
    if (id >= meshes.size()) continue;  // the reader lets no such file through
    const json& mesh = meshes[static_cast<size_t>(id)];
    for (const char* key : {"vertexCount", "triangleCount", "positions", "normals", "indices"}) {
      auto member = mesh.find(key);
      if (member != mesh.end()) object[key] = *member;
    }
  }
  return scene;
}

// Linear search in which the first match wins. The pointer leads into `scenes` and is valid only
// while that container is unchanged. The type is tested before `get` because an exception leaving
// a noexcept function ends the program.
const json* BatchContents::sceneOfRevision(uint64_t revision) const noexcept {
  for (const json& scene : scenes) {
    auto member = scene.find("revision");
    if (member != scene.end() && member->is_number_unsigned() && member->get<uint64_t>() == revision) return &scene;
  }
  return nullptr;
}

// Scenes keep their mesh ids here; use `resolvedScene` for objects with their geometry. The
// "incomplete" member is present only when the final line was not reached.
json BatchContents::toJson() const {
  json document{{"header", header},
                {"meshes", meshes},
                {"scenes", scenes},
                {"steps", steps},
                {"end", end},
                {"complete", complete}};
  if (!complete) document["incomplete"] = incompleteReason;
  return document;
}

// One damaged record fails the whole call, while a file that merely ends early succeeds with
// `complete` false and a reason.
Result<BatchContents> readBatchFile(const std::string& path) {
  Result<BatchReader> opened = BatchReader::open(path);
  if (!opened.success()) return opened.error();
  BatchReader& reader = opened.value();
  BatchContents contents;
  contents.header = reader.header();
  BatchRecord record;
  for (;;) {
    Result<bool> more = reader.next(record);
    if (!more.success()) return more.error();
    if (!more.value()) break;
    switch (record.kind) {
      // `next` enforces the id order, so each mesh lands at the position equal to its id, as
      // `resolvedScene` expects.
      case BatchRecordKind::Mesh: contents.meshes.push_back(std::move(record.data)); break;
      case BatchRecordKind::Scene: contents.scenes.push_back(std::move(record.data)); break;
      case BatchRecordKind::Step: contents.steps.push_back(std::move(record.data)); break;
      case BatchRecordKind::End: contents.end = std::move(record.data); break;
      // `next` does not hand out this kind; the header was taken from the reader before the loop.
      case BatchRecordKind::Header: break;
    }
  }
  // Taken after the loop, since the reader settles both values only on reaching the end.
  contents.complete = reader.complete();
  contents.incompleteReason = reader.incompleteReason();
  return contents;
}

}  // namespace lmnx
