// The settings file reader: the input is the file of a settings repository. The repository is
// opened, every member is read as each type a setting can have, and the library's objects that
// take their parameters from settings are made from it.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "HostFramework/VELSettingRepository.h"
#include "VELRdgBatchLogoTask.h"
#include "VELRdgBatchOverload.h"
#include "VELRdgBatchUploader.h"
#include "VELRdgBatchUtilities.h"
#include "VELRdgBatchVideoTask.h"

using nlohmann::json;

namespace {

const char* const kName = "FuzzSettings";

// Keys the library reads, so that even inputs the fuzzer has not made objects of reach them.
const char* const kLibraryKeys[] = {
    "ProductionWidth", "ProductionHeight", "Units", "DPI", "RenderPassCount", "CanvasArray", "SaveLimit",
    "SaveFrameLimit", "SaveTimeLimit", "SaveTimeUnit", "SaveErrorThreshold", "SaveType", "Denoiser",
    "Distortion", "StereoMode", "StereoViewNumber", "StereoInterocularDist", "StereoDist",
    "StereoDepthScaleFactor", "StereoScreenViewHeight", "RenderEngine", "RenderMode", "SequenceFramerate",
    "Compression", "LogoName", "QueueAddress", "QueuePort"};

void ReadEveryType(const VELSettingRepository& repository, const char* key, const json* value) {
  int i = -7;
  unsigned int u = 7;
  float f = 0.5f;
  VELString narrow("default");
  VELUnicodeString wide("default");
  VELUnicodeString array[4];
  const int gotInt = repository.ReadSetting(key, &i);
  const int gotUnsigned = repository.ReadSetting(key, &u);
  const int gotFloat = repository.ReadSetting(key, &f);
  const int gotNarrow = repository.ReadSetting(key, &narrow);
  const int gotWide = repository.ReadSetting(key, &wide);
  const int gotArray = repository.ReadSetting(key, array, 4);
  if (value == nullptr) {
    if (gotInt || gotUnsigned || gotFloat || gotNarrow || gotWide || gotArray) rdgfuzz::Broken("a missing key was read");
    return;
  }
  // A value whose type does not fit counts as missing, and the destination keeps its value.
  if (gotInt != 0 && gotInt != 1) rdgfuzz::Broken("int read gave neither 0 nor 1");
  if (!gotInt && i != -7) rdgfuzz::Broken("int destination changed by a failed read");
  if (gotInt && !value->is_number()) rdgfuzz::Broken("int read from a value that is no number");
  if (!gotUnsigned && u != 7) rdgfuzz::Broken("unsigned destination changed by a failed read");
  // A fraction is cut toward zero, so -0.8 reads as 0.
  if (gotUnsigned && (!value->is_number() || std::trunc(value->get<double>()) < 0)) {
    rdgfuzz::Broken("unsigned read from a negative number or no number");
  }
  if (gotFloat != (value->is_number() ? 1 : 0)) rdgfuzz::Broken("float read does not follow the type");
  if (gotNarrow != (value->is_string() ? 1 : 0) || gotWide != gotNarrow) rdgfuzz::Broken("string read does not follow the type");
  if (gotNarrow && std::string(narrow.CastToCharPtr()) != value->get<std::string>().c_str()) {
    rdgfuzz::Broken("string read changed the text");
  }
  if (gotArray < 0 || gotArray > 4) rdgfuzz::Broken("array read out of range");
  if (gotArray && !value->is_array()) rdgfuzz::Broken("array read from a value that is no array");
  if (value->is_number_integer() && gotInt) {
    const long long expected = value->is_number_unsigned() ? static_cast<long long>(value->get<unsigned long long>())
                                                           : value->get<long long>();
    if (expected != i) rdgfuzz::Broken("int read changed the number");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdgfuzz::ReportDescriptor();
  ::setenv("VELSettingsPath", rdgfuzz::ScratchFolder().c_str(), 1);
  rdgfuzz::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rdgfuzz::WriteFile(rdgfuzz::ScratchFolder() + "/" + kName + ".json", data, size);
  const json parsed = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  const VELSettingRepository* repository = VELSettingRepository::GetRepository(kName, 0, 1, nullptr);
  if ((repository != nullptr) != (!parsed.is_discarded() && parsed.is_object())) {
    rdgfuzz::Broken("a repository opens exactly when its file holds a JSON object");
  }
  if (repository == nullptr) return 0;

  // A key is looked up as a C string, so a key holding a NUL names the member up to the NUL.
  for (const auto& member : parsed.items()) {
    const std::string key = member.key().c_str();
    const auto found = parsed.find(key);
    ReadEveryType(*repository, key.c_str(), found == parsed.end() ? nullptr : &*found);
  }
  for (const char* key : kLibraryKeys) {
    const auto found = parsed.find(key);
    ReadEveryType(*repository, key, found == parsed.end() ? nullptr : &*found);
  }

  // The objects whose parameters come from settings.
  const lre::VELRdgBatchOverload overload(kName);
  if (overload.stereoViews != 0 && overload.stereoViews != 2 && overload.stereoViews != 5 &&
      overload.stereoViews != 8 && overload.stereoViews != 60) {
    rdgfuzz::Broken("a stereo view count outside 0, 2, 5, 8 and 60");
  }
  const lre::VELRdgBatchUploader uploader(kName);
  const lre::VELRdgBatchVideoTask video(kName);
  const lre::VELRdgBatchLogoTask logo(kName);
  return 0;
}
