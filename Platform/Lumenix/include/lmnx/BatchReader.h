// Reading batch files back (the format is described in docs/batch-format.md).
//
// BatchReader reads a file record by record; readBatchFile reads it whole. Both say whether the
// file is complete (ends with its final line). A file that is cut short inside its last line
// reads as incomplete; a damaged line elsewhere, records out of order, a reference to a scene or
// a mesh not written before it, or counts that do not match are errors (ParseFailed, with the
// line number in the message).
//
// Geometry is written once per mesh, in a mesh record of its own; the objects of a scene record
// name their mesh by its id, which is the mesh's position among the file's mesh records.
// BatchContents::resolvedScene gives a scene with its objects' geometry filled in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lmnx/Api.h"
#include "lmnx/Error.h"

namespace lmnx {

// The format's name in the header's "format" member, and the version this SDK writes.
constexpr const char* kBatchFormatName = "lmnx-batch";
// Version 1 files (geometry written inside every scene record) are read as well.
constexpr int kBatchFormatVersion = 2;

enum class BatchRecordKind { Header, Scene, Step, End, Mesh };

struct BatchRecord {
  BatchRecordKind kind = BatchRecordKind::Header;
  size_t line = 0;       // 1 for the first line
  nlohmann::json data;   // the line's object
};

class LMNX_API BatchReader {
 public:
  BatchReader(BatchReader&&) noexcept;
  BatchReader& operator=(BatchReader&&) noexcept;
  ~BatchReader();

  // Opens the file and reads its header. Errors: FileNotFound, AccessDenied, IOError,
  // ParseFailed ("not a batch file: ..." when the first line is not a batch header),
  // VersionMismatch (a newer format).
  static Result<BatchReader> open(const std::string& path);

  const nlohmann::json& header() const noexcept;

  // Reads the next record after the header into `record`: true when one was read, false at the
  // end of the file. Errors: ParseFailed.
  Result<bool> next(BatchRecord& record);

  // True once the final line was read.
  bool complete() const noexcept;
  // Why the file is incomplete, once next() returned false on an incomplete file
  // (for example "the file ends after line 7 without its final line").
  const std::string& incompleteReason() const noexcept;

 private:
  struct State;
  explicit BatchReader(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

struct LMNX_API BatchContents {
  nlohmann::json header;
  std::vector<nlohmann::json> meshes;  // meshes[id] is the mesh record of that id
  std::vector<nlohmann::json> scenes;
  std::vector<nlohmann::json> steps;
  nlohmann::json end;          // null when the file is incomplete
  bool complete = false;
  std::string incompleteReason;

  // The scene record scenes[index] with the geometry of every object filled in from its mesh
  // record: "vertexCount", "triangleCount", "positions", "normals" and "indices" next to the
  // object's "mesh" id. Objects of a version 1 file already hold their geometry. Throws
  // std::out_of_range for an index that is not below scenes.size().
  nlohmann::json resolvedScene(size_t index) const;
  // The scene record of a revision (a step's "scene" member), or null when there is none.
  const nlohmann::json* sceneOfRevision(uint64_t revision) const noexcept;

  // One document: {"complete", "end", "header", "incomplete" (only when incomplete), "meshes",
  // "scenes", "steps"}.
  nlohmann::json toJson() const;
};

LMNX_API Result<BatchContents> readBatchFile(const std::string& path);

namespace batch {
// Standard base64 (RFC 4648, with padding), as the batch file stores bulk arrays.
LMNX_API std::string encodeBase64(const void* data, size_t size);
// False for text that is not base64.
LMNX_API bool decodeBase64(const std::string& text, std::vector<uint8_t>& out);
// Little-endian arrays of the batch file; false for text that is not base64 or whose length
// is not a whole number of elements.
LMNX_API bool decodeFloats(const std::string& text, std::vector<float>& out);
LMNX_API bool decodeUInt32s(const std::string& text, std::vector<uint32_t>& out);
// A float as the batch file writes it: a number, or "inf", "-inf", "nan" for values JSON
// cannot hold. False for anything else.
LMNX_API bool readFloat(const nlohmann::json& value, float& out);
}  // namespace batch

}  // namespace lmnx
