#include "lmnx/BatchReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <unordered_set>

namespace lmnx {

using nlohmann::json;

// ---- base64

namespace batch {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
  const auto* in = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < size) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < size) v |= uint32_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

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
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding) return false;  // data after padding
      v[k] = decodeChar(c);
      if (v[k] < 0) return false;
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return true;
}

namespace {
template <typename T>
bool decodeArray(const std::string& text, std::vector<T>& out) {
  std::vector<uint8_t> bytes;
  out.clear();
  if (!decodeBase64(text, bytes) || bytes.size() % sizeof(T) != 0) return false;
  out.resize(bytes.size() / sizeof(T));
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return true;
}
}  // namespace

bool decodeFloats(const std::string& text, std::vector<float>& out) { return decodeArray(text, out); }
bool decodeUInt32s(const std::string& text, std::vector<uint32_t>& out) { return decodeArray(text, out); }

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

// ---- BatchReader

struct BatchReader::State {
  std::ifstream in;
  std::string path;
  size_t line = 0;
  json header;
  bool complete = false;
  bool finished = false;
  std::string incompleteReason;
  uint64_t steps = 0;
  uint64_t scenes = 0;
  std::unordered_set<uint64_t> revisions;
};

namespace {

Error parseError(size_t line, const std::string& what) {
  return Error(ErrorCode::ParseFailed, "line " + std::to_string(line) + ": " + what);
}

bool isUnsigned(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned();
}

bool isObject(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object();
}

}  // namespace

BatchReader::BatchReader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
BatchReader::BatchReader(BatchReader&&) noexcept = default;
BatchReader& BatchReader::operator=(BatchReader&&) noexcept = default;
BatchReader::~BatchReader() = default;

const json& BatchReader::header() const noexcept { return state_->header; }
bool BatchReader::complete() const noexcept { return state_->complete; }
const std::string& BatchReader::incompleteReason() const noexcept { return state_->incompleteReason; }

Result<BatchReader> BatchReader::open(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == EACCES) return Error(ErrorCode::AccessDenied, "Access is denied: " + path);
    return Error(ErrorCode::FileNotFound, "File not found: " + path);
  }
  if (!S_ISREG(info.st_mode)) return Error(ErrorCode::InvalidPath, "Not a regular file: " + path);

  auto state = std::make_unique<State>();
  state->path = path;
  state->in.open(path, std::ios::binary);
  if (!state->in) {
    if (errno == EACCES) return Error(ErrorCode::AccessDenied, "Access is denied: " + path);
    return Error(ErrorCode::IOError, "Could not open " + path);
  }
  std::string text;
  if (!std::getline(state->in, text)) {
    return Error(ErrorCode::ParseFailed, "not a batch file: " + path + " is empty");
  }
  state->line = 1;
  json header = json::parse(text, nullptr, false);
  if (header.is_discarded() || !header.is_object() || header.value("type", "") != "header" ||
      header.value("format", "") != kBatchFormatName) {
    return Error(ErrorCode::ParseFailed, "not a batch file: " + path + " does not start with a batch header");
  }
  auto version = header.find("version");
  if (version == header.end() || !version->is_number_integer() || version->get<int64_t>() < 1) {
    return Error(ErrorCode::ParseFailed, "not a batch file: " + path + " has no valid format version");
  }
  if (version->get<int64_t>() > kBatchFormatVersion) {
    return Error(ErrorCode::VersionMismatch, "Batch format version " + version->dump() + " is newer than " +
                                                 std::to_string(kBatchFormatVersion) + ": " + path);
  }
  state->header = std::move(header);
  return BatchReader(std::move(state));
}

Result<bool> BatchReader::next(BatchRecord& record) {
  State& s = *state_;
  std::string text;
  for (;;) {
    if (s.finished) return false;
    if (!std::getline(s.in, text)) {
      s.finished = true;
      if (s.in.bad()) return Error(ErrorCode::IOError, "Could not read " + s.path);
      if (!s.complete) {
        s.incompleteReason = "the file ends after line " + std::to_string(s.line) + " without its final line";
      }
      return false;
    }
    ++s.line;
    // getline stops at the end of the file without a line end only on the last, unfinished line.
    const bool terminated = !s.in.eof();
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (s.complete) return parseError(s.line, "a record follows the final line");

    json data = json::parse(text, nullptr, false);
    if (data.is_discarded() || !data.is_object()) {
      if (!terminated) {
        s.finished = true;
        s.incompleteReason = "line " + std::to_string(s.line) + " is cut short and the final line is missing";
        return false;
      }
      return parseError(s.line, "not a JSON object");
    }
    const std::string type = data.value("type", "");
    record.line = s.line;
    if (type == "scene") {
      if (!isUnsigned(data, "revision") || !data.contains("objects") || !data["objects"].is_array()) {
        return parseError(s.line, "scene record without revision or objects");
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
      if (!isObject(data, "graph") || !isObject(data, "bindings") || !isObject(data, "config") ||
          !isObject(data, "camera")) {
        return parseError(s.line, "step record without graph, bindings, config or camera");
      }
      ++s.steps;
      record.kind = BatchRecordKind::Step;
    } else if (type == "end") {
      if (!isUnsigned(data, "steps") || data["steps"].get<uint64_t>() != s.steps) {
        return parseError(s.line, "the final line counts " + (data.contains("steps") ? data["steps"].dump() : "no") +
                                      " steps, the file holds " + std::to_string(s.steps));
      }
      if (!isUnsigned(data, "scenes") || data["scenes"].get<uint64_t>() != s.scenes) {
        return parseError(s.line, "the final line counts another number of scenes than the file holds");
      }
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

json BatchContents::toJson() const {
  json document{{"header", header},
                {"scenes", scenes},
                {"steps", steps},
                {"end", end},
                {"complete", complete}};
  if (!complete) document["incomplete"] = incompleteReason;
  return document;
}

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
      case BatchRecordKind::Scene: contents.scenes.push_back(std::move(record.data)); break;
      case BatchRecordKind::Step: contents.steps.push_back(std::move(record.data)); break;
      case BatchRecordKind::End: contents.end = std::move(record.data); break;
      case BatchRecordKind::Header: break;
    }
  }
  contents.complete = reader.complete();
  contents.incompleteReason = reader.incompleteReason();
  return contents;
}

}  // namespace lmnx
