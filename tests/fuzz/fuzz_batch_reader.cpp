// The renderer's batch file reader: the input is a batch file. It is read record by record and
// whole; both ways must agree, report damage as errors, and never raise or fail a check, also
// when the scenes are resolved against their meshes. The bulk-array decoders get every line of
// the input as well.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "lmnx/BatchReader.h"

using nlohmann::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  rdgfuzz::SilenceStandardOutput();
  return 0;
}

namespace {

// What reading record by record gives: the number of records after the header, complete or
// not, or the error.
struct Walk {
  bool opened = false;
  bool failed = false;
  size_t records = 0;
  bool complete = false;
};

Walk ReadByRecords(const std::string& path) {
  Walk walk;
  lmnx::Result<lmnx::BatchReader> opened = lmnx::BatchReader::open(path);
  if (!opened) {
    (void)opened.errorText();
    return walk;
  }
  walk.opened = true;
  lmnx::BatchReader reader = std::move(opened.value());
  (void)reader.header().dump();
  for (;;) {
    lmnx::BatchRecord record;
    lmnx::Result<bool> next = reader.next(record);
    if (!next) {
      (void)next.errorText();
      walk.failed = true;
      return walk;
    }
    if (!next.value()) break;
    if (!record.data.is_object()) rdgfuzz::Broken("a record that is no object");
    ++walk.records;
  }
  walk.complete = reader.complete();
  if (!walk.complete && reader.incompleteReason().empty()) rdgfuzz::Broken("incomplete without a reason");
  return walk;
}

void DecodeLines(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    std::vector<uint8_t> bytes;
    std::vector<float> floats;
    std::vector<uint32_t> integers;
    if (lmnx::batch::decodeBase64(line, bytes)) {
      // The decoder takes text whose unused bits are not zero, so only the bytes round-trip.
      std::vector<uint8_t> again;
      if (!lmnx::batch::decodeBase64(lmnx::batch::encodeBase64(bytes.data(), bytes.size()), again) || again != bytes) {
        rdgfuzz::Broken("base64 does not round-trip");
      }
    }
    if (lmnx::batch::decodeFloats(line, floats) && floats.size() * 4 != bytes.size()) {
      rdgfuzz::Broken("floats of another length than their bytes");
    }
    if (lmnx::batch::decodeUInt32s(line, integers) && integers.size() * 4 != bytes.size()) {
      rdgfuzz::Broken("integers of another length than their bytes");
    }
    float value = 0.0f;
    (void)lmnx::batch::readFloat(json(line), value);
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = rdgfuzz::ScratchFolder() + "/input.lmnx";
  rdgfuzz::WriteFile(path, data, size);

  const Walk walk = ReadByRecords(path);
  lmnx::Result<lmnx::BatchContents> whole = lmnx::readBatchFile(path);
  if (whole.success() != (walk.opened && !walk.failed)) rdgfuzz::Broken("the two readers disagree on an error");
  if (whole.success()) {
    const lmnx::BatchContents& contents = whole.value();
    if (contents.complete != walk.complete) rdgfuzz::Broken("the two readers disagree on completeness");
    if (contents.complete && contents.end.is_null()) rdgfuzz::Broken("complete without a final record");
    (void)contents.toJson().dump();
    // Every scene with its geometry filled in from the mesh records it names, and the scene of
    // every step.
    for (size_t i = 0; i < contents.scenes.size(); ++i) (void)contents.resolvedScene(i).dump();
    for (const json& step : contents.steps) {
      const auto revision = step.find("scene");
      if (revision != step.end() && revision->is_number_unsigned()) {
        (void)contents.sceneOfRevision(revision->get<uint64_t>());
      }
    }
  } else {
    (void)whole.errorText();
  }

  DecodeLines(data, size);
  return 0;
}
