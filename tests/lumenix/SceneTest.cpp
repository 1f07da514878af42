// Scenes, their clones, and the translation of the viewer's scene representation.
#include <Visualization/VELVisAmbiance.h>

#include <cmath>

#include "LumenixTestSupport.h"

namespace {

namespace d = lmnx::detail;
using lmnxtest::GridMesh;
using lmnxtest::Translation;

// Builds a host representation of three grids and an environment light, translates it into
// renderer scenes and checks what each update redoes. Changes made to the representation or the
// ambiance reach the translator's scene through update(), and lastStatistics() then describes that
// latest pass. Tests compare object and mesh pointers as well as values, because reuse means the
// same object and not an equal one. The tests on clones check what is shared with the source scene
// and what is copied, and the last ones need no translator.
class TranslatorTest : public lmnxtest::SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    rep_ = VELRefPtr<VEL3DRep>::Adopt(VEL3DRep::Create());
    ambiance_ = VELRefPtr<VELVisAmbiance>::Adopt(VELVisAmbiance::Create());
    VELVisAmbiance::EnvironmentLight light;
    light.kind = VELVisAmbiance::kEnvironmentImage;
    light.name = "C:\\Env\\studio.hdr";
    // Given in degrees; the translated scene is expected to hold radians, so 90 becomes pi / 2.
    light.rotation = 90.0f;
    ambiance_->SetEnvironmentLight(light);
    // The three grids have 8, 18 and 2 triangles, so a total shows which meshes a scene holds.
    a_ = rep_->AddObject(GridMesh(2, 1000.0f), Translation(1000.0f, 0.0f, 0.0f), VEL3DColor{1, 0, 0}, "a");
    b_ = rep_->AddObject(GridMesh(3, 500.0f), VEL3DIdentityTransform(), VEL3DColor{0, 1, 0}, "b");
    c_ = rep_->AddObject(GridMesh(1, 10.0f), VEL3DIdentityTransform(), VEL3DColor{0, 0, 1}, "c");
  }

  // The scene object translated from host object `id`.
  static const lmnx::SceneObject* Find(const lmnx::Scene& scene, VEL3DRepObjectId id) {
    // The pointer handed back is borrowed from the scene's list, and null means that no object
    // came from this id.
    for (const auto& object : scene.objects()) {
      if (object->sourceId == id) return object.get();
    }
    return nullptr;
  }

  VELRefPtr<VEL3DRep> rep_;
  VELRefPtr<VELVisAmbiance> ambiance_;
  VEL3DRepObjectId a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(TranslatorTest, TranslatesObjectsInMetresAndTheEnvironment) {
  lmnx::SceneTranslator translator(rep_.get(), ambiance_.get(), nullptr);
  ASSERT_TRUE(static_cast<bool>(translator));
  const lmnx::Scene& scene = translator.scene();
  ASSERT_EQ(scene.objects().size(), 3u);
  // 2 × 2 × 2, 2 × 3 × 3 and 2 × 1 × 1 triangles, 28 together.
  EXPECT_EQ(scene.triangleCount(), 8u + 18u + 2u);
  const lmnx::SceneObject* a = Find(scene, a_);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->color, lmnx::SRGB(1, 0, 0));
  // The grid's far corner, 1000 mm, is 1 m; the translation moves to the renderer's elements.
  EXPECT_FLOAT_EQ(a->mesh->positions[3 * 8], 1.0f);
  EXPECT_FLOAT_EQ(a->transformation[12], 1.0f);
  // The host keeps the x offset in element 3, so a matrix copied without rearranging its elements
  // would fail here.
  EXPECT_EQ(a->transformation[3], 0.0f);
  // 8 triangles of 3 indices each.
  EXPECT_EQ(a->mesh->indices.size(), 24u);
  EXPECT_EQ(scene.environment().kind, 2);
  EXPECT_EQ(scene.environment().name, "C:\\Env\\studio.hdr");
  EXPECT_FLOAT_EQ(scene.environment().rotation, static_cast<float>(M_PI / 2));
  EXPECT_EQ(translator.lastStatistics().translatedMeshes, 3u);
}

TEST_F(TranslatorTest, UpdateTranslatesOnlyWhatChanged) {
  lmnx::SceneTranslator translator(rep_.get(), ambiance_.get(), nullptr);
  // A reference to the translator's own scene, so it shows the result of each later update; the
  // revision below is a copied number and stays as it was.
  const lmnx::Scene& scene = translator.scene();
  const uint64_t firstRevision = scene.revision();
  // These addresses are kept to prove identity after the updates, which equal values could not do.
  const lmnx::SceneObject* a = Find(scene, a_);
  const lmnx::SceneObject* b = Find(scene, b_);
  const lmnx::Mesh* bMesh = b->mesh.get();

  translator.update();  // nothing changed
  EXPECT_EQ(scene.revision(), firstRevision);
  // The statistics cover this pass alone: the three meshes translated at construction no longer
  // count.
  EXPECT_EQ(translator.lastStatistics().reusedObjects, 3u);
  EXPECT_EQ(translator.lastStatistics().translatedMeshes, 0u);

  // A moved object keeps its translated mesh; the others stay the same objects.
  ASSERT_TRUE(rep_->SetObjectTransform(b_, Translation(0, 0, 250.0f)));
  translator.update();
  EXPECT_NE(scene.revision(), firstRevision);
  EXPECT_EQ(translator.lastStatistics().translatedMeshes, 0u);
  EXPECT_EQ(translator.lastStatistics().retransformedObjects, 1u);
  EXPECT_EQ(translator.lastStatistics().reusedObjects, 2u);
  EXPECT_EQ(Find(scene, a_), a);
  EXPECT_EQ(Find(scene, b_)->mesh.get(), bMesh);
  // 250 mm along z becomes 0.25 m, and element 11 of the host matrix becomes element 14.
  EXPECT_FLOAT_EQ(Find(scene, b_)->transformation[14], 0.25f);

  // A new mesh in place of an old one is translated, and only it.
  ASSERT_TRUE(rep_->SetObjectMesh(b_, GridMesh(1, 500.0f)));
  translator.update();
  EXPECT_EQ(translator.lastStatistics().translatedMeshes, 1u);
  EXPECT_EQ(translator.lastStatistics().reusedObjects, 2u);
  // The new mesh takes b from 18 triangles to 2, for a total of 12.
  EXPECT_EQ(scene.triangleCount(), 8u + 2u + 2u);
  EXPECT_EQ(Find(scene, a_), a);

  // Another new mesh, a removed object and an added one, which shares the new mesh.
  auto shared = GridMesh(4, 100.0f);
  const auto added = rep_->AddObject(shared, VEL3DIdentityTransform(), VEL3DColor{}, "added");
  ASSERT_TRUE(rep_->SetObjectMesh(a_, shared));
  ASSERT_TRUE(rep_->RemoveObject(c_));
  // One update takes in all three edits. The mesh is new to the translator but used by two
  // objects, so it is translated once.
  translator.update();
  EXPECT_EQ(translator.lastStatistics().translatedMeshes, 1u);
  EXPECT_EQ(translator.lastStatistics().removedObjects, 1u);
  EXPECT_EQ(scene.objects().size(), 3u);
  EXPECT_EQ(Find(scene, a_)->mesh, Find(scene, added)->mesh);
  EXPECT_EQ(Find(scene, a_)->mesh->triangleCount(), 32u);
  EXPECT_EQ(Find(scene, c_), nullptr);
  // The shared grid has 2 × 4 × 4 = 32 triangles and counts once for each object using it: 32 + 2
  // + 32 = 66.
  EXPECT_EQ(scene.triangleCount(), 32u + 2u + 32u);
  EXPECT_EQ(scene.objects()[2]->sourceId, added);  // the representation's order
}

TEST_F(TranslatorTest, AMeshNoLongerUsedIsTranslatedAgainWhenItComesBack) {
  lmnx::SceneTranslator translator(rep_.get(), nullptr, nullptr);
  // Holding this pointer keeps the host mesh alive while no object uses it, so the very same mesh
  // comes back later and not a copy.
  const auto original = rep_->FindObject(b_)->mesh;
  ASSERT_TRUE(rep_->SetObjectMesh(b_, GridMesh(1, 1.0f)));
  translator.update();
  ASSERT_TRUE(rep_->SetObjectMesh(b_, original));
  translator.update();
  // One translation means that the result made at construction was dropped by the update in
  // between, even though the host mesh still existed.
  EXPECT_EQ(translator.lastStatistics().translatedMeshes, 1u);
  EXPECT_EQ(Find(translator.scene(), b_)->mesh->triangleCount(), 18u);
}

TEST_F(TranslatorTest, ObjectsSharingAHostMeshShareOneTranslation) {
  auto shared = GridMesh(2, 100.0f);
  const auto x = rep_->AddObject(shared, Translation(0, 0, 0), VEL3DColor{}, "x");
  const auto y = rep_->AddObject(shared, Translation(500, 0, 0), VEL3DColor{}, "y");
  lmnx::SceneTranslator translator(rep_.get(), nullptr, nullptr);
  EXPECT_EQ(Find(translator.scene(), x)->mesh, Find(translator.scene(), y)->mesh);
  // Five objects but four distinct meshes: those of a, b and c, and the shared one.
  EXPECT_EQ(translator.lastStatistics().translatedMeshes, 4u);
  EXPECT_EQ(translator.scene().environment().kind, 0);  // no ambiance: no environment light
}

TEST_F(TranslatorTest, AnAmbianceChangeIsSeenByUpdate) {
  lmnx::SceneTranslator translator(rep_.get(), ambiance_.get(), nullptr);
  const uint64_t revision = translator.scene().revision();
  VELVisAmbiance::EnvironmentLight light;
  light.kind = VELVisAmbiance::kEnvironmentColor;
  // The change is made on the ambiance object the translator already holds, so update() needs no
  // new input to find it.
  ambiance_->SetEnvironmentLight(light);
  translator.update();
  // The revision covers the environment too: it moves on although all three objects are reused.
  EXPECT_NE(translator.scene().revision(), revision);
  EXPECT_EQ(translator.scene().environment().kind, 1);
  EXPECT_EQ(translator.lastStatistics().reusedObjects, 3u);
}

TEST_F(TranslatorTest, HoldsItsInputsAndMovesLikeAValue) {
  // Counted before any translator exists, so that the checks below measure only the translator's
  // own reference.
  const unsigned long before = rep_->GetRefCount();
  lmnx::SceneTranslator translator;
  EXPECT_FALSE(static_cast<bool>(translator));
  EXPECT_TRUE(translator.scene().isNull());
  translator.update();  // nothing to do
  translator = lmnx::SceneTranslator(rep_.get(), ambiance_.get(), nullptr);
  EXPECT_TRUE(static_cast<bool>(translator));
  // Exactly one more: the temporary has handed its reference over or released it by now.
  EXPECT_EQ(rep_->GetRefCount(), before + 1);
  translator = lmnx::SceneTranslator();
  // Assigning an empty translator has to release what the old one held.
  EXPECT_EQ(rep_->GetRefCount(), before);
  // An ambiance alone is not enough; without a representation the translator is empty.
  EXPECT_FALSE(static_cast<bool>(lmnx::SceneTranslator(nullptr, ambiance_.get(), nullptr)));
}

TEST_F(TranslatorTest, CloneSharesGeometryAndCopiesCamerasAndConfigurations) {
  lmnx::SceneTranslator translator(rep_.get(), ambiance_.get(), nullptr);
  lmnx::Scene first = translator.scene().clone();
  lmnx::ThinLensCamera camera = first.createThinLensCamera();
  lmnx::RenderConfigInterface config = first.createRenderConfig(camera);
  d::setBrightness(config.image, config.bake, 0.25f);

  lmnx::Scene second = first.clone();
  EXPECT_NE(second.id(), first.id());
  // The clone gets an id of its own but keeps the revision, since its content is the same.
  EXPECT_EQ(second.revision(), first.revision());
  ASSERT_EQ(second.objects().size(), first.objects().size());
  for (size_t i = 0; i < first.objects().size(); ++i) {
    // Compares the pointers, so the clone holds the same objects and not equal copies.
    EXPECT_EQ(second.objects()[i], first.objects()[i]);
    EXPECT_EQ(second.objects()[i]->mesh.get(), first.objects()[i]->mesh.get());
  }
  // Cameras and configurations are copied, not shared, and never reach the translator's scene.
  EXPECT_EQ(second.cameraCount(), 1u);
  EXPECT_EQ(second.renderConfigCount(), 1u);
  EXPECT_EQ(translator.scene().cameraCount(), 0u);
  // The handle belongs to the first scene; the clone's single camera is a different one.
  EXPECT_FALSE(second.owns(camera));
  d::modifyTransformation(camera)[12] = 5.0f;
  EXPECT_EQ(first.cameraCount(), 1u);
  // Updating the translator leaves earlier clones as they were.
  ASSERT_TRUE(rep_->SetObjectColor(a_, VEL3DColor{0.5f, 0.5f, 0.5f}));
  translator.update();
  EXPECT_NE(translator.scene().revision(), first.revision());
  // The clone shares its objects with the translator's scene, so update() must put a new object in
  // place of a recoloured one; changing it in place would alter this clone as well.
  EXPECT_EQ(Find(first, a_)->color, lmnx::SRGB(1, 0, 0));
}

TEST_F(TranslatorTest, ClonedConfigurationsKeepTheirSettingsAndCamera) {
  lmnx::Scene scene = lmnx::Scene::create();
  lmnx::TelecentricCamera camera = scene.createTelecentricCamera();
  // Set before cloning, so that the copied camera can be recognised by its position.
  d::modifyTransformation(camera)[14] = 3.0f;
  lmnx::RenderConfigInterface config = scene.createRenderConfig(camera);
  d::setRayTermination(config.image, config.bake, 1, 5);
  d::setPhotons(config.image, config.bake, true, 9, 2, 0.5f);

  lmnx::Scene copy = scene.clone();
  ASSERT_EQ(copy.renderConfigs().size(), 1u);
  const lmnx::RenderConfigInterface& copied = copy.renderConfigs()[0];
  EXPECT_NE(copied.image.handle(), config.image.handle());
  EXPECT_EQ(d::getRayTermination(copied.image, copied.bake).maxBounces, 5);
  EXPECT_EQ(d::getPhotons(copied.image, copied.bake, true).photonPaths, 9);
  // Its camera is the clone's copy of the camera, placed where the original was.
  const lmnx::Camera copiedCamera = d::getCamera(copied.image, copied.bake);
  // Fails if the copied configuration still pointed at the original scene's camera.
  EXPECT_TRUE(copy.owns(copiedCamera));
  EXPECT_EQ(d::getTransformation(copiedCamera)[14], 3.0f);
  // Writes to the copy this time: the original must keep its 5 bounces when the copy goes to 7.
  d::setRayTermination(copied.image, copied.bake, 0, 7);
  EXPECT_EQ(d::getRayTermination(config.image, config.bake).maxBounces, 5);
}

TEST_F(TranslatorTest, NewConfigurationsStartFromTheInitialOptions) {
  lmnx::Scene scene = lmnx::Scene::create();
  lmnx::Camera camera = scene.createThinLensCamera();
  auto config = scene.createRenderConfig(camera);
  EXPECT_EQ(d::getFlags(config.image, config.bake).bits(), lmnx::kDefaultRenderOptions);
  // This control outlives the scene, so the reset in SdkTest's TearDown is what keeps later tests
  // on the default options.
  lmnx::testing::setInitialRenderOptions(0x80000);
  auto changed = scene.createRenderConfig(camera);
  // The new options apply to a configuration created after the call, even in a scene that existed
  // before it.
  EXPECT_EQ(d::getFlags(changed.image, changed.bake).bits(), 0x80000u);
}

}  // namespace
