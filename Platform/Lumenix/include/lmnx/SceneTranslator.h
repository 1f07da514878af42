// Translation of the viewer's scene representation into a renderer scene.
//
// A translator is made once from a scene representation and an ambiance, and then kept up to
// date with update(): only objects whose revision changed are translated again, and an object
// whose transformation, colour or name changed but whose mesh stayed keeps its translated
// geometry. Objects sharing one host mesh share one translated mesh. Lengths become metres.
//
// The translator holds one reference on the representation and one on the ambiance while it
// lives; both are read again at every update().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lmnx/Api.h"
#include "lmnx/Scene.h"

class VEL3DRep;
class VELVisAmbiance;

namespace lmnx {

// Material overrides applied during translation. This SDK has none: pass null; any other
// pointer is ignored.
class MaterialApplication;

class LMNX_API SceneTranslator {
 public:
  // What the last construction or update() did.
  struct Statistics {
    size_t objects = 0;            // objects of the scene
    size_t translatedMeshes = 0;   // meshes converted
    size_t retransformedObjects = 0;  // objects made again that kept or shared a translated mesh
    size_t reusedObjects = 0;      // objects taken over unchanged
    size_t removedObjects = 0;     // objects gone since the last translation
  };

  SceneTranslator() noexcept;  // empty: holds no translation
  // Translates the representation; with a null representation the translator stays empty.
  // A null ambiance gives a scene without environment light.
  SceneTranslator(VEL3DRep* representation, VELVisAmbiance* ambiance, const MaterialApplication* materials);
  SceneTranslator(SceneTranslator&&) noexcept;
  SceneTranslator& operator=(SceneTranslator&&) noexcept;
  SceneTranslator(const SceneTranslator&) = delete;
  SceneTranslator& operator=(const SceneTranslator&) = delete;
  ~SceneTranslator();

  // True when the translator holds a translation.
  explicit operator bool() const noexcept;

  // Brings the scene up to date with the representation and the ambiance. The scene keeps its
  // revision when nothing changed. Does nothing on an empty translator.
  void update();

  // The translated scene (a null scene for an empty translator). Work on a clone of it: the
  // translator changes this scene at every update().
  const Scene& scene() const noexcept;

  const Statistics& lastStatistics() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lmnx
