/*
 * Checks the objects around a viewer: viewpoints, the support that holds them, ambiances, post
 * effects, textures and quality records. Create functions hand out one reference, which Held gives
 * back at the end of its scope, and reference counts are compared to show who else holds an
 * object. Ambiances and post effects are read from a support into an object the caller supplies.
 * Several tests switch on failures through velvis::testing, and the shared fixture clears those
 * switches afterwards.
 */
#include <Visualization/IVisTexture.h>
#include <Visualization/VEL3DRep.h>
#include <Visualization/VELSupport.h>
#include <Visualization/VELViewpoint.h>
#include <Visualization/VELVisAmbiance.h>
#include <Visualization/VELVisPostEffects.h>
#include <Visualization/VELVisRenderingQualityManager.h>
#include <Visualization/VELVisTesting.h>
#include <Visualization/VisQualityServices.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Holds the one reference a Create handed out.
template <typename T>
struct Held {
  T* p;
  // Takes over the caller's reference without adding one, so a borrowed pointer such as the result
  // of GetViewpoint must not be passed here.
  explicit Held(T* object) : p(object) {}
  // A copy would release the same single reference twice. Declaring this also means there is no
  // implicit move constructor.
  Held(const Held&) = delete;
  ~Held() {
    // Null is allowed because a Create or a nothrow new can be refused; the tests check p
    // themselves.
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

class ViewerObjects : public ::testing::Test {
 protected:
  // The switches are set through free functions and would otherwise carry over into the next test.
  // TearDown also runs when an ASSERT has ended the test body early.
  void TearDown() override { velvis::testing::Reset(); }
};

// The tolerance is absolute and suits unit vectors. It is too tight for coordinates in the
// thousands, where neighboring floats lie more than 1e-4 apart.
void ExpectNear3(const std::array<float, 3>& actual, float x, float y, float z) {
  EXPECT_NEAR(actual[0], x, 1e-6);
  EXPECT_NEAR(actual[1], y, 1e-6);
  EXPECT_NEAR(actual[2], z, 1e-6);
}

TEST_F(ViewerObjects, ViewpointGeometryFollowsLookAt) {
  Held<VELViewpoint> v(VELViewpoint::Create(nullptr, nullptr));
  ASSERT_TRUE(v.p);
  ASSERT_TRUE(v->LookAt({{0, -3000, 0}}, {{0, 0, 0}}));
  // From (0, -3000, 0) to the origin the sight is (0, 3000, 0) / 3000 = (0, 1, 0). Its cross
  // product with up (0, 0, 1) gives the horizontal axis (1, 0, 0).
  ExpectNear3(v->GetSightDirection(), 0, 1, 0);
  ExpectNear3(v->GetHorizontalAxis(), 1, 0, 0);
  ExpectNear3(v->GetUpDirection(), 0, 0, 1);
  EXPECT_FLOAT_EQ(v->GetSubjectDistance(), 3000.0f);
  float m[16];
  v->GetMatrix().GetMatrixInFloat(m);
  // The eye position is in elements 12 to 14 here, unlike VEL3DTransform, which keeps its
  // translation in 3, 7 and 11.
  EXPECT_EQ(m[12], 0.0f);
  EXPECT_EQ(m[13], -3000.0f);
  EXPECT_EQ(m[14], 0.0f);
  EXPECT_EQ(m[15], 1.0f);

  // Looking straight down still gives a frame.
  ASSERT_TRUE(v->LookAt({{0, 0, 5000}}, {{0, 0, 0}}));
  ExpectNear3(v->GetSightDirection(), 0, 0, -1);
  // Eye and target coincide, so there is no direction to derive. The call is refused and the
  // previous frame stays in place.
  EXPECT_FALSE(v->LookAt({{1, 2, 3}}, {{1, 2, 3}}));
  ExpectNear3(v->GetSightDirection(), 0, 0, -1);

  double width = 0, height = 0;
  v->SetFilmHeight(24.0);
  // Width follows from height and aspect ratio: 24 * 1.5 = 36.
  v->GetFilmSize(1.5f, width, height);
  EXPECT_DOUBLE_EQ(height, 24.0);
  EXPECT_DOUBLE_EQ(width, 36.0);
  v->GetFilmSize(0.0f, width, height);  // not a ratio: square film
  EXPECT_DOUBLE_EQ(width, 24.0);
}

TEST_F(ViewerObjects, SameViewViewpointCopiesTheViewButNotTheCurrentFlag) {
  Held<VEL3DRep> rep(VEL3DRep::Create());
  Held<VisVizViewer> viewer(VisVizViewer::Create());
  Held<VELViewpoint> v(VELViewpoint::Create(rep.p, viewer.p));
  // One reference belongs to Held and one to the viewpoint, which keeps the representation alive
  // by itself.
  EXPECT_EQ(rep->GetRefCount(), 2u);
  v->perspective = 0;
  // Set on the source so that the 0 found on the copy shows the flag was left behind.
  v->currentView = 1;
  v->SetFieldAngle(30);
  v->SetFNumber(2.8f);
  v->SetCameraIntegerValue(6);
  v->SetCameraAngle(15);
  v->SetParallelScale(250);
  v->SetKind(VELViewpoint::k2D);
  {
    // The inner scope ends the copy's life before the last count: the representation goes from 2
    // to 3 references and back to 2.
    Held<VELViewpoint> same(v->CreateViewpointForSameView());
    ASSERT_TRUE(same.p);
    EXPECT_EQ(same->GetRefCount(), 1u);
    EXPECT_EQ(same->currentView, 0);
    EXPECT_EQ(same->perspective, 0);
    EXPECT_EQ(same->GetMatrix(), v->GetMatrix());
    EXPECT_EQ(same->GetFieldAngle(), 30.0f);
    EXPECT_EQ(same->GetFNumber(), 2.8f);
    EXPECT_EQ(same->GetCameraIntegerValue(), 6);
    EXPECT_EQ(same->GetCameraAngle(), 15.0f);
    EXPECT_EQ(same->GetParallelScale(), 250.0f);
    EXPECT_FALSE(same->Is3DViewpoint());
    EXPECT_EQ(same->GetSceneRepresentation(), rep.p);
    EXPECT_EQ(same->GetVizViewer(), viewer.p);
    EXPECT_EQ(rep->GetRefCount(), 3u);
  }
  EXPECT_EQ(rep->GetRefCount(), 2u);

  velvis::testing::FailSameViewpoint(true);
  EXPECT_EQ(v->CreateViewpointForSameView(), nullptr);
}

TEST_F(ViewerObjects, SupportCopyIsIndependentOfTheViewer) {
  Held<VELSupport> viewer(VELSupport::Create());
  Held<VELViewpoint> a(VELViewpoint::Create(nullptr, nullptr));
  Held<VELViewpoint> b(VELViewpoint::Create(nullptr, nullptr));
  ASSERT_EQ(viewer->AddViewpoint(a.p, 0), 0);
  // The second argument becomes the viewpoint's currentView, and the viewpoint added with 1 is the
  // one shown.
  ASSERT_EQ(viewer->AddViewpoint(b.p, 1), 0);
  EXPECT_EQ(viewer->AddViewpoint(b.p, 1), -1);  // held already
  EXPECT_EQ(viewer->AddViewpoint(nullptr, 1), -1);
  EXPECT_EQ(a->GetRefCount(), 2u);
  EXPECT_EQ(b->currentView, 1);
  EXPECT_EQ(viewer->GetShownViewpoint(), b.p);
  viewer->SetCurrentSize(1280.7f, 720.2f);

  // The copy constructor makes viewpoints of its own instead of sharing them, and the new support
  // starts at one reference whatever the source had.
  Held<VELSupport> copy(new (std::nothrow) VELSupport(*viewer.p));
  ASSERT_TRUE(copy.p);
  EXPECT_EQ(copy->GetRefCount(), 1u);
  ASSERT_EQ(copy->GetViewpointCount(), 2);
  EXPECT_NE(copy->GetViewpoint(0), a.p);
  // Copying a support carries the current flag over, whereas CreateViewpointForSameView clears it.
  EXPECT_EQ(copy->GetViewpoint(1)->currentView, 1);
  // Sizes are kept as floats, so the fraction survives the copy.
  EXPECT_EQ(copy->GetCurrentWidth(), 1280.7f);
  EXPECT_EQ(copy->GetViewpoint(2), nullptr);
  EXPECT_EQ(copy->GetViewpoint(-1), nullptr);

  // Emptying the copy and showing a new viewpoint there leaves the viewer as it was.
  while (copy->GetViewpointCount() > 0) ASSERT_EQ(copy->RemoveViewpoint(copy->GetViewpoint(0)), 0);
  Held<VELViewpoint> shot(a->CreateViewpointForSameView());
  // A same-view copy starts with the flag at 0, so it is raised by hand before the viewpoint is
  // shown.
  shot->currentView = 1;
  ASSERT_EQ(copy->AddViewpoint(shot.p, 1), 0);
  EXPECT_EQ(copy->GetShownViewpoint(), shot.p);
  // The copy held only a duplicate of b, so the viewer's own b is unknown to it.
  EXPECT_EQ(copy->RemoveViewpoint(b.p), -1);
  Held<VELVisAmbiance> dark(VELVisAmbiance::Create(nullptr));
  dark->SetBackgroundColor({{0, 0, 0}});
  // Set on the copy only; the viewer must still report no ambiance below.
  ASSERT_EQ(VELVisRenderingQualityManager::SetAmbiance(copy.p, dark.p, nullptr), 0);

  EXPECT_EQ(viewer->GetViewpointCount(), 2);
  EXPECT_EQ(viewer->GetViewpoint(0), a.p);
  EXPECT_EQ(b->currentView, 1);
  EXPECT_EQ(a->currentView, 0);
  EXPECT_EQ(viewer->GetAmbiance(), nullptr);
  EXPECT_EQ(a->GetRefCount(), 2u);
  EXPECT_EQ(copy->RemoveViewpoint(shot.p), 0);
  // Removal gives back the support's reference and leaves the one in Held.
  EXPECT_EQ(shot->GetRefCount(), 1u);
}

TEST_F(ViewerObjects, SupportAllocationCanBeRefused) {
  Held<VELSupport> viewer(VELSupport::Create());
  velvis::testing::FailSupportAllocation(true);
  // When a nothrow allocation yields null the constructor is not run, so the caller gets a plain
  // null. The ordinary form below reports the same refusal by throwing.
  EXPECT_EQ(new (std::nothrow) VELSupport(*viewer.p), nullptr);
  EXPECT_THROW(new VELSupport(*viewer.p), std::bad_alloc);
  velvis::testing::FailSupportAllocation(false);
  Held<VELSupport> copy(new (std::nothrow) VELSupport(*viewer.p));
  EXPECT_TRUE(copy.p);
}

TEST_F(ViewerObjects, AmbianceIsReadWithOrWithoutFallback) {
  Held<VELSupport> support(VELSupport::Create());
  Held<VELVisAmbiance> target(VELVisAmbiance::Create(nullptr));
  ASSERT_TRUE(target.p);
  // Differs from the default of 0.3, so the checks below can tell an untouched target from a
  // filled one.
  target->SetAmbientIntensity(0.9f);

  // No ambiance of its own: the fallback gives the defaults; without it, a failure.
  EXPECT_LT(VELVisRenderingQualityManager::GetAmbiance(support.p, target.p,
                                                       VELVisRenderingQualityManager::NoFallback),
            0);
  // A failed read must leave the caller's object as it was.
  EXPECT_EQ(target->GetAmbientIntensity(), 0.9f);
  EXPECT_EQ(VELVisRenderingQualityManager::GetAmbiance(
                support.p, target.p, VELVisRenderingQualityManager::FallbackAmbiance),
            0);
  EXPECT_EQ(target->GetAmbientIntensity(), 0.3f);

  Held<VELVisAmbiance> studio(VELVisAmbiance::Create("Studio"));
  VELVisAmbiance::EnvironmentLight light;
  light.kind = VELVisAmbiance::kEnvironmentImage;
  light.name = "C:\\Env\\studio.hdr";
  studio->SetEnvironmentLight(light);
  ASSERT_EQ(VELVisRenderingQualityManager::SetAmbiance(support.p, studio.p, nullptr), 0);
  studio->SetName("changed later");  // the support holds a copy
  EXPECT_EQ(VELVisRenderingQualityManager::GetAmbiance(support.p, target.p,
                                                       VELVisRenderingQualityManager::NoFallback),
            0);
  EXPECT_STREQ(target->GetName().CastToCharPtr(), "Studio");
  VELVisAmbiance::EnvironmentLight read;
  EXPECT_EQ(read.kind, VELVisAmbiance::kEnvironmentNone);  // default-made record
  target->GetEnvironmentLight(read);
  // 2 is the value of kEnvironmentImage, which was stored above.
  EXPECT_EQ(read.kind, 2);
  EXPECT_STREQ(read.name.CastToCharPtr(), "C:\\Env\\studio.hdr");

  velvis::testing::FailGetAmbiance(true);
  // The support has an ambiance by now, so this failure comes from the switch alone.
  EXPECT_LT(VELVisRenderingQualityManager::GetAmbiance(support.p, target.p), 0);
  EXPECT_LT(VELVisRenderingQualityManager::GetAmbiance(nullptr, target.p), 0);
}

TEST_F(ViewerObjects, PostEffectsKeepEveryRecordWhateverTheType) {
  Held<VELSupport> support(VELSupport::Create());
  Held<VELVisPostEffects> effects(VELVisPostEffects::Create());
  ASSERT_TRUE(effects.p);
  // Nothing was set on this support, yet the read succeeds and fills in defaults.
  ASSERT_EQ(VELVisRenderingQualityManager::GetPostEffects(support.p, effects.p), 0);
  EXPECT_EQ(effects->GetToneMappingType(), VELVisPostEffects::ToneMapping::kPhotographic);
  EXPECT_EQ(effects->GetBloomType(), 0);
  EXPECT_EQ(effects->GetColorGradingType(), 0);

  VELVisPostEffects::ToneMapping::Photographic tone;
  tone.exposure = -1.0f;
  tone.whitePoint = {{1, 2, 0}};
  effects->SetToneMapping(tone);
  // Choosing another type must not discard the photographic record, which is read back from the
  // copy below.
  effects->SetToneMappingType(VELVisPostEffects::ToneMapping::kLinear);
  const unsigned char rgb[3 * 4 * 2] = {};
  VELVisPostEffects::ColorGrading::LUT lut;
  // Adopt takes over the reference from Create without adding one; otherwise the final count would
  // be 5 instead of 4. The 24 bytes are 4 * 2 pixels of 3 bytes, and the 8 pixels match a table of
  // 2 * 2 * 2 entries.
  lut.texture = IVisTexturePtr::Adopt(IVisTexture::Create(4, 2, IVisTexture::kFormatRGB8, rgb, sizeof rgb));
  lut.size = 2;
  effects->SetColorGrading(lut);
  effects->SetColorGradingType(VELVisPostEffects::ColorGrading::kLUT);

  Held<VELVisPostEffects> copy(VELVisPostEffects::Create());
  *copy.p = *effects.p;
  VELVisPostEffects::ToneMapping::Photographic read;
  // The result tells whether the record is the active one: 1 here because the type is linear, 0
  // for the lookup table below because kLUT is current.
  EXPECT_EQ(copy->GetToneMapping(read), 1);  // not the current type, still filled
  EXPECT_EQ(read.exposure, -1.0f);
  EXPECT_EQ(read.whitePoint[1], 2.0f);
  VELVisPostEffects::ColorGrading::LUT readLut;
  EXPECT_EQ(copy->GetColorGrading(readLut), 0);
  // Assigning effects shares the texture and adds a reference; the pixels are not duplicated.
  EXPECT_EQ(readLut.texture.get(), lut.texture.get());
  EXPECT_EQ(readLut.size, 2);
  EXPECT_EQ(lut.texture->GetRefCount(), 4u);  // lut, effects, copy, readLut

  velvis::testing::FailGetPostEffects(true);
  EXPECT_LT(VELVisRenderingQualityManager::GetPostEffects(support.p, effects.p), 0);
}

TEST_F(ViewerObjects, CreateCanBeRefused) {
  velvis::testing::FailAmbianceCreate(true);
  velvis::testing::FailPostEffectsCreate(true);
  EXPECT_EQ(VELVisAmbiance::Create(nullptr), nullptr);
  EXPECT_EQ(VELVisPostEffects::Create(), nullptr);
  // Clears both switches at once, so the same two calls now succeed.
  velvis::testing::Reset();
  Held<VELVisAmbiance> ambiance(VELVisAmbiance::Create(nullptr));
  Held<VELVisPostEffects> effects(VELVisPostEffects::Create());
  EXPECT_TRUE(ambiance.p);
  EXPECT_TRUE(effects.p);
  EXPECT_EQ(ambiance->GetRefCount(), 1u);
}

TEST_F(ViewerObjects, TextureCreateChecksSizeForKnownFormats) {
  // For known formats the byte count must equal width * height * bytes per pixel. 1024 * 32 * 3 =
  // 98304 passes for RGB8, while 4 bytes per pixel is refused. Format 7 is taken with 5 bytes for
  // 4 by 4 pixels, since its size isn't checked that way.
  struct Case {
    int width, height, format;
    std::size_t size;
    bool made;
  } cases[] = {
      {1024, 32, IVisTexture::kFormatRGB8, 1024 * 32 * 3, true},
      {1024, 32, IVisTexture::kFormatRGB8, 1024 * 32 * 4, false},
      {16, 4, IVisTexture::kFormatRGBA32F, 16 * 4 * 16, true},
      {16, 4, IVisTexture::kFormatR16F, 16 * 4 * 2, true},
      {4, 4, 7, 5, true},  // an opaque format keeps its bytes as given
      {0, 4, IVisTexture::kFormatL8, 0, false},
      {4, -1, IVisTexture::kFormatL8, 4, false},
  };
  for (const Case& c : cases) {
    // Names the case in failure messages, as the loop runs the same checks for all of them.
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << c.format);
    // Filled with a nonzero value so the comparison below would notice a buffer that was only
    // zeroed.
    std::vector<unsigned char> data(c.size, 7);
    IVisTexture* texture = IVisTexture::Create(c.width, c.height, c.format, data.data(), data.size());
    EXPECT_EQ(texture != nullptr, c.made);
    if (!texture) continue;
    EXPECT_EQ(texture->GetWidth(), c.width);
    EXPECT_EQ(texture->GetHeight(), c.height);
    EXPECT_EQ(texture->GetFormat(), c.format);
    EXPECT_EQ(texture->GetDataSize(), c.size);
    // The caller owns the returned block and frees it with std::free, not with delete.
    void* copy = texture->CopyData();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, data.data(), c.size), 0);
    std::free(copy);
    texture->Release();
  }
}

TEST_F(ViewerObjects, QualityServiceGivesTheViewersRecord) {
  Held<VisVizViewer> viewer(VisVizViewer::Create());
  // Starts from the viewer's present record so that only the two fields changed below differ.
  VisQualityData high = viewer->GetQuality(VisQuality::PathTraced);
  high.preset = 2;
  high.record.maxBounces = 12;
  ASSERT_TRUE(viewer->SetQuality(VisQuality::PathTraced, high));
  // An unknown mode is refused instead of being stored.
  EXPECT_FALSE(viewer->SetQuality(static_cast<VisQuality::RenderMode>(9), high));

  VisQualityData data;
  // The result is the stored preset, 2, and mode 4 is answered with the path traced record.
  EXPECT_EQ(VisQualityServices::GetCurrentQuality(viewer.p, static_cast<VisQuality::RenderMode>(4), data), 2);
  EXPECT_EQ(data.record.maxBounces, 12);
  EXPECT_EQ(data.renderMode, VisQuality::PathTraced);
  EXPECT_EQ(VisQualityServices::GetCurrentQuality(viewer.p, VisQuality::Shaded, data), 0);
  // The shaded record still has 8 bounces, so the edit to 12 stayed with its own mode.
  EXPECT_EQ(data.record.maxBounces, 8);
  EXPECT_EQ(VisQualityServices::GetCurrentQuality(nullptr, VisQuality::PathTraced, data), -1);
  // Without a viewer the result is -1 and data keeps the shaded record from the call before.
  EXPECT_EQ(data.record.maxBounces, 8);
}

}  // namespace
