/*
 * Reads and writes render settings in the objects behind an image task and its bake task. Each
 * accessor takes both handles so that callers use one form, but touches only the object that owns
 * the setting: photon settings live in the bake object and the rest in the image object. Loads
 * return values, so changing a result has no effect until it is stored again.
 */
#include "lmnx/RenderConfig.h"

#include "Internal.h"

namespace lmnx {
namespace detail {

// The cast is unchecked and passes a null handle through as null. The accessors below dereference
// the result at once, which is why the handles must be checked before they are called.
ImageTaskObject* imageObject(const ImageTask& task) noexcept { return static_cast<ImageTaskObject*>(task.handle()); }
BakeTaskObject* bakeObject(const BakeTask& task) noexcept { return static_cast<BakeTaskObject*>(task.handle()); }

// The public setters and getters checked both handles before calling these.

Flags<RenderOption> loadFlags(const ImageTask& image, const BakeTask&) { return imageObject(image)->flags; }
// Replaces the whole flag set; to change one flag, load the set, modify it and store it back.
void storeFlags(const ImageTask& image, const BakeTask&, Flags<RenderOption> flags) { imageObject(image)->flags = flags; }

void storeClamping(const ImageTask& image, const BakeTask&, const Clamping& clamping) {
  imageObject(image)->clamping = clamping;
}
void storeReconstruction(const ImageTask& image, const BakeTask&, const Reconstruction& value) {
  imageObject(image)->reconstruction = value;
}
void storeRayTermination(const ImageTask& image, const BakeTask&, const RayTermination& value) {
  imageObject(image)->rayTermination = value;
}
void storeGlossyThreshold(const ImageTask& image, const BakeTask&, float threshold) {
  imageObject(image)->glossyThreshold = threshold;
}
// One function serves both photon maps: caustic true selects causticPhotons, false selects
// photonMap. loadPhotons must choose the same way, or a stored setting would be read back from the
// other map.
void storePhotons(const ImageTask&, const BakeTask& bake, bool caustic, const PhotonSettings& value) {
  (caustic ? bakeObject(bake)->causticPhotons : bakeObject(bake)->photonMap) = value;
}
void storeLightSampling(const ImageTask& image, const BakeTask&, const LightSampling& value) {
  imageObject(image)->lightSampling = value;
}
void storeBrightness(const ImageTask& image, const BakeTask&, float value) { imageObject(image)->brightness = value; }

Clamping loadClamping(const ImageTask& image, const BakeTask&) { return imageObject(image)->clamping; }
Reconstruction loadReconstruction(const ImageTask& image, const BakeTask&) {
  return imageObject(image)->reconstruction;
}
RayTermination loadRayTermination(const ImageTask& image, const BakeTask&) {
  return imageObject(image)->rayTermination;
}
float loadGlossyThreshold(const ImageTask& image, const BakeTask&) { return imageObject(image)->glossyThreshold; }
PhotonSettings loadPhotons(const ImageTask&, const BakeTask& bake, bool caustic) {
  return caustic ? bakeObject(bake)->causticPhotons : bakeObject(bake)->photonMap;
}
LightSampling loadLightSampling(const ImageTask& image, const BakeTask&) { return imageObject(image)->lightSampling; }
float loadBrightness(const ImageTask& image, const BakeTask&) { return imageObject(image)->brightness; }
Camera loadCamera(const ImageTask& image, const BakeTask&) { return imageObject(image)->camera; }

}  // namespace detail
}  // namespace lmnx
