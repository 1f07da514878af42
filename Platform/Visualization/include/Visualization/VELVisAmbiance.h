// Ambiance of the viewer: how the scene is lit and what lies behind it.
//
// Directions are in scene coordinates and point from the scene towards the light. Colours are
// linear RGB with components in [0, 1].
#pragma once

#include <HostFramework/VELBaseUnknown.h>
#include <HostFramework/VELUnicodeString.h>

#include <array>
#include <cstdint>

class VELVisAmbiance : public VELBaseUnknown {
 public:
  // Kinds of environment light.
  enum : std::int32_t {
    kEnvironmentNone = 0,   // no environment light
    kEnvironmentColor = 1,  // uniform light of `color`
    kEnvironmentImage = 2,  // image-based light; `name` is the image file's path
  };

  // The light that surrounds the scene. A default-made record is "no environment light".
  struct EnvironmentLight {
    std::int32_t kind = kEnvironmentNone;
    VELString name;  // a path when kind is kEnvironmentImage, else a display name or empty
    float intensity = 1.0f;
    float rotation = 0.0f;  // degrees about the scene's vertical (z) axis
    std::array<float, 3> color{{1.0f, 1.0f, 1.0f}};
  };

  // Directional (sun) light.
  struct SunLight {
    bool enabled = true;
    std::array<float, 3> direction{{0.3f, -0.5f, 0.81f}};  // towards the sun, need not be unit
    std::array<float, 3> color{{1.0f, 1.0f, 1.0f}};
    float intensity = 1.0f;
  };

  // A new ambiance with one reference and default values, or null when it cannot be made.
  // `name` may be null (an unnamed ambiance).
  static VELVisAmbiance* Create(const char* name = nullptr);

  // Takes all values of the source (the reference count is not copied).
  VELVisAmbiance& operator=(const VELVisAmbiance& other);

  const VELString& GetName() const { return name_; }
  void SetName(const char* name) { name_ = name ? name : ""; }

  // Fills `light` with the environment light; returns 0.
  long GetEnvironmentLight(EnvironmentLight& light) const;
  void SetEnvironmentLight(const EnvironmentLight& light) { environment_ = light; }

  const SunLight& GetSunLight() const { return sun_; }
  void SetSunLight(const SunLight& sun) { sun_ = sun; }

  // Colour seen where no object is.
  const std::array<float, 3>& GetBackgroundColor() const { return background_; }
  void SetBackgroundColor(const std::array<float, 3>& color) { background_ = color; }

  // Share of light that reaches every surface regardless of its orientation, in [0, 1].
  float GetAmbientIntensity() const { return ambientIntensity_; }
  void SetAmbientIntensity(float intensity) { ambientIntensity_ = intensity; }

 protected:
  VELVisAmbiance() = default;
  VELVisAmbiance(const VELVisAmbiance&) = default;
  ~VELVisAmbiance() override = default;

 private:
  // Copies made by the viewer itself do not go through Create.
  friend class VELSupport;
  friend class VELVisRenderingQualityManager;
  friend class VisImageShooter;

  VELString name_;
  EnvironmentLight environment_;
  SunLight sun_;
  std::array<float, 3> background_{{0.55f, 0.62f, 0.72f}};
  float ambientIntensity_ = 0.3f;
};
