// Post effects of the viewer: bloom, tone mapping and colour grading. Each effect has a type
// (0: none) and a record of values; the record of a kind is kept whatever the current type,
// so switching the type back restores its values.
#pragma once

#include <HostFramework/VELBaseUnknown.h>
#include <Visualization/IVisTexture.h>

#include <array>
#include <cstdint>

class VELVisPostEffects : public VELBaseUnknown {
 public:
  struct Bloom {
    enum Type : std::int32_t { kNone = 0, kBasic = 1 };
    struct Basic {
      float amount = 0.3f;     // strength of the glow added to the image
      float threshold = 1.0f;  // brightness above which pixels glow
      float radius = 0.02f;    // size of the glow, as a share of the image height
    };
  };

  struct ToneMapping {
    enum Type : std::int32_t { kNone = 0, kPhotographic = 1, kLinear = 2 };
    // Values in record order.
    struct Photographic {
      float exposure = 0.0f;        // in stops: the image is scaled by 2^exposure
      float vignetting = 0.0f;      // 0: none
      float contrast = 1.0f;        // shown in the viewer only
      float gamma = 2.2f;
      float crushBlacks = 0.0f;
      float burnHighlights = 1.0f;
      float saturation = 1.0f;
      std::array<float, 3> whitePoint{{1.0f, 1.0f, 1.0f}};
    };
  };

  struct ColorGrading {
    enum Type : std::int32_t { kNone = 0, kLUT = 1 };
    // A three-dimensional table of size³ entries laid out as a texture size × size pixels
    // wide and size pixels high.
    struct LUT {
      IVisTexturePtr texture;
      std::int32_t size = 0;
    };
  };

  // A new object with one reference and default values (no bloom, photographic tone mapping
  // with exposure 0 and gamma 2.2, no colour grading), or null when it cannot be made.
  static VELVisPostEffects* Create();

  // Takes all values of the source (the reference count is not copied; the lookup-table
  // texture is shared).
  VELVisPostEffects& operator=(const VELVisPostEffects& other);

  std::int32_t GetBloomType() const { return bloomType_; }
  void SetBloomType(std::int32_t type) { bloomType_ = type; }
  // Fills the record with the basic bloom values; returns 0.
  long GetBloom(Bloom::Basic& bloom) const;
  void SetBloom(const Bloom::Basic& bloom) { bloom_ = bloom; }

  std::int32_t GetToneMappingType() const { return toneMappingType_; }
  void SetToneMappingType(std::int32_t type) { toneMappingType_ = type; }
  // Fills the record with the photographic values, whatever the current type; returns 0
  // when the current type is photographic, 1 otherwise.
  long GetToneMapping(ToneMapping::Photographic& toneMapping) const;
  void SetToneMapping(const ToneMapping::Photographic& toneMapping) { toneMapping_ = toneMapping; }

  std::int32_t GetColorGradingType() const { return colorGradingType_; }
  void SetColorGradingType(std::int32_t type) { colorGradingType_ = type; }
  // Fills the record with the lookup table (texture shared); returns 0.
  long GetColorGrading(ColorGrading::LUT& lut) const;
  void SetColorGrading(const ColorGrading::LUT& lut) { lut_ = lut; }

 protected:
  VELVisPostEffects() = default;
  VELVisPostEffects(const VELVisPostEffects&) = default;
  ~VELVisPostEffects() override = default;

 private:
  // Copies made by the viewer itself do not go through Create.
  friend class VELSupport;
  friend class VELVisRenderingQualityManager;
  friend class VisImageShooter;

  std::int32_t bloomType_ = Bloom::kNone;
  Bloom::Basic bloom_;
  std::int32_t toneMappingType_ = ToneMapping::kPhotographic;
  ToneMapping::Photographic toneMapping_;
  std::int32_t colorGradingType_ = ColorGrading::kNone;
  ColorGrading::LUT lut_;
};
