// The image metadata object of a capture's frame entries.
#include "CaptureTestSupport.h"
#include "Visualization/VELVisAmbiance.h"
#include "Visualization/VELVisPostEffects.h"

namespace {

using capturetest::CaptureTest;
using capturetest::json;

// Holds the three objects the metadata is made from. A test changes one of them and then calls
// Metadata(), so what it does not touch keeps the values set in the constructor.
class MetadataTest : public CaptureTest {
 protected:
  // Adopt takes over the reference that Create returns, so the members own their objects and
  // release them with the fixture.
  MetadataTest()
      : viewpoint_(VELRefPtr<VELViewpoint>::Adopt(VELViewpoint::Create(nullptr, nullptr))),
        ambiance_(VELRefPtr<VELVisAmbiance>::Adopt(VELVisAmbiance::Create())),
        effects_(VELRefPtr<VELVisPostEffects>::Adopt(VELVisPostEffects::Create())) {
    viewpoint_->SetFieldAngle(30.0f);
    viewpoint_->SetFilmHeight(24.0);
    viewpoint_->SetFNumber(2.8f);
    viewpoint_->SetSubjectDistance(3200.5f);
  }

  // The kind decides whether the name is used at all: the maker note is expected for kind 2 and
  // absent for 0 and 1.
  void SetEnvironment(int32_t kind, const char* name) {
    VELVisAmbiance::EnvironmentLight light;
    light.kind = kind;
    light.name = name;
    ambiance_->SetEnvironmentLight(light);
  }

  json Metadata() const { return lre::capture::MakeImageMetadata(*viewpoint_, 1.5f, *ambiance_, *effects_); }

  VELRefPtr<VELViewpoint> viewpoint_;
  VELRefPtr<VELVisAmbiance> ambiance_;
  VELRefPtr<VELVisPostEffects> effects_;
};

// Compares the whole JSON text, so an additional key or a changed number format fails too. The
// description keeps six decimals, a blank after its last entry, and a vignetting of zero; exposure
// and gamma have keys of their own.
TEST_F(MetadataTest, LensValuesAndThePhotographicToneMapping) {
  VELVisPostEffects::ToneMapping::Photographic toneMapping;
  toneMapping.exposure = -0.5f;
  toneMapping.vignetting = 0.0f;
  toneMapping.crushBlacks = 0.25f;
  toneMapping.burnHighlights = 1.0f;
  toneMapping.saturation = 1.5f;
  toneMapping.gamma = 2.2f;
  effects_->SetToneMapping(toneMapping);
  effects_->SetToneMappingType(VELVisPostEffects::ToneMapping::kPhotographic);

  const json metadata = Metadata();
  // Floats widened to double: the JSON text shows the float's exact value.
  EXPECT_EQ(metadata.dump(),
            "{\"DeviceSettingDescription\":\"Vignetting=0.000000 CrushBlacks=0.250000 BurnHighlights=1.000000 "
            "Saturation=1.500000 \",\"Exposure\":-0.5,\"FNumber\":2.799999952316284,\"FocalLength\":" +
                json(static_cast<double>(static_cast<float>(0.024 / (2.0 * std::tan(30.0 * VELDegreeToRadian)))))
                    .dump() +
                ",\"Gamma\":2.200000047683716,\"SubjectDistance\":3200.5}");
  // The film height is in millimetres and the field angle enters the tangent undivided: 0.024 / (2
  // * tan 30°) = 0.024 / 1.1547 = 0.02078 metres.
  EXPECT_NEAR(metadata.at("FocalLength").get<double>(), 0.02078, 1e-5);
}

TEST_F(MetadataTest, OtherToneMappingsLeaveOnlyTheLensValues) {
  effects_->SetToneMappingType(VELVisPostEffects::ToneMapping::kLinear);
  const json metadata = Metadata();
  std::vector<std::string> keys;
  for (const auto& item : metadata.items()) keys.push_back(item.key());
  // The JSON object iterates its keys in sorted order, so the expected list must be sorted as
  // well.
  EXPECT_EQ(keys, (std::vector<std::string>{"FNumber", "FocalLength", "SubjectDistance"}));
}

// The note takes what follows the last separator, slash or backslash, so "a/b\c.exr" gives
// "c.exr". A name that is empty or ends in a separator still gets a note, with nothing after the
// blank.
TEST_F(MetadataTest, TheMakerNoteNamesTheEnvironmentImage) {
  effects_->SetToneMappingType(VELVisPostEffects::ToneMapping::kNone);
  const struct {
    int32_t kind;
    const char* name;
    const char* note;  // null: no "MakerNote"
  } cases[] = {
      {2, "C:\\Env\\studio.hdr", "Ambiance: studio.hdr"},
      {2, "a/b\\c.exr", "Ambiance: c.exr"},
      {2, "/srv/env/", "Ambiance: "},
      {2, "sky.hdr", "Ambiance: sky.hdr"},
      {2, "", "Ambiance: "},
      {1, "sky.hdr", nullptr},
      {0, "C:\\Env\\studio.hdr", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnvironment(c.kind, c.name);
    const json metadata = Metadata();
    if (c.note == nullptr) {
      EXPECT_FALSE(metadata.contains("MakerNote"));
    } else {
      EXPECT_EQ(metadata.at("MakerNote"), c.note);
    }
  }
}

// tan 0 is 0, so the division yields infinity. The value stays infinite in memory, but JSON has no
// notation for it and dump() writes null.
TEST_F(MetadataTest, AFieldAngleOfZeroWritesAnInfiniteFocalLengthAsNull) {
  viewpoint_->SetFieldAngle(0.0f);
  effects_->SetToneMappingType(VELVisPostEffects::ToneMapping::kNone);
  const json metadata = Metadata();
  EXPECT_TRUE(std::isinf(metadata.at("FocalLength").get<double>()));
  EXPECT_EQ(metadata.dump(), "{\"FNumber\":2.799999952316284,\"FocalLength\":null,\"SubjectDistance\":3200.5}");
}

TEST_F(MetadataTest, TheFilmHeightIsThatOfTheCapturesAspectRatio) {
  // The viewer's film keeps its height whatever the ratio; what is read is the height the
  // viewpoint gives for the capture's ratio.
  double width = 0, height = 0;
  viewpoint_->GetFilmSize(1.5f, width, height);
  // Calculated in double and rounded to float once at the end. The comparison below is exact, so
  // the rounding has to happen at this same point.
  const double expected = static_cast<float>(height * 0.001 / (2.0 * std::tan(30.0 * VELDegreeToRadian)));
  EXPECT_EQ(Metadata().at("FocalLength").get<double>(), expected);
}

}  // namespace
