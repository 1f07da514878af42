// Cameras, their parameter records, values and types.
#include "LumenixTestSupport.h"

namespace {

namespace d = lmnx::detail;
using lmnxtest::CatchCheck;

// googletest builds a new fixture object per test, so cameras added to scene_ in one test never
// show up in another. A test may also replace scene_, as the reference count test does to drop the
// scene early.
class CameraTest : public lmnxtest::SdkTest {
 protected:
  lmnx::Scene scene_ = lmnx::Scene::create();
};

TEST_F(CameraTest, ParametersRoundTripAndAreComparedBitForBit) {
  lmnx::ThinLensCamera camera = scene_.createThinLensCamera();
  lmnx::ThinLensCameraParam current;
  // Asserted because a failed read would leave the default record in place, and the comparison
  // below would then pass without the camera having been read.
  ASSERT_TRUE(current.fromValue(d::getParam(camera)));
  EXPECT_EQ(current, lmnx::ThinLensCameraParam());

  lmnx::ThinLensCameraParam wanted = current;
  // 0.02078 has no exact binary form, so the exact comparison further down holds only if the
  // stored bits come back unchanged.
  wanted.focalLength = 0.02078f;
  wanted.apertureBlades = 6;
  EXPECT_NE(current, wanted);
  d::setParam(camera, wanted.toValue());

  lmnx::ThinLensCameraParam read;
  ASSERT_TRUE(read.fromValue(d::getParam(camera)));
  EXPECT_EQ(read, wanted);
  EXPECT_EQ(read.focalLength, 0.02078f);
  EXPECT_EQ(read.anamorphicRatio, 1.0f);  // left at the default
}

TEST_F(CameraTest, ARecordIsNotReadFromAValueOfAnotherKind) {
  lmnx::TelecentricCamera camera = scene_.createTelecentricCamera();
  lmnx::ThinLensCameraParam record;
  // A marker value that differs from the default: finding 7 again after the refused read shows
  // that fromValue leaves the record alone when it returns false.
  record.focalLength = 7.0f;
  EXPECT_FALSE(record.fromValue(d::getParam(camera)));
  EXPECT_EQ(record.focalLength, 7.0f);
  EXPECT_FALSE(record.fromValue(lmnx::Value()));
  // Reading from a null camera gives a null value, whereas writeParam and modifyTransformation
  // raise for the same handle.
  EXPECT_TRUE(d::getParam(lmnx::Camera()).isNull());
}

TEST_F(CameraTest, EachKindHasItsDefaultsAndType) {
  lmnx::LatlongCamera latlong = scene_.createLatlongCamera();
  lmnx::LatlongCameraParam p;
  ASSERT_TRUE(p.fromValue(d::getParam(latlong)));
  EXPECT_NE(p.horizontalOffset, 0.0f);  // setting it to 0 is a change
  EXPECT_EQ(d::getCameraType(latlong), lmnx::CameraType::Latlong);
  EXPECT_EQ(d::getCameraType(scene_.createTelecentricCamera()), lmnx::CameraType::Telecentric);
  EXPECT_EQ(static_cast<int>(d::getCameraType(scene_.createThinLensCamera())), 0);
  EXPECT_EQ(d::getCameraType(lmnx::Camera()), lmnx::CameraType::Invalid);
}

TEST_F(CameraTest, WriteParamWritesFieldsAtTheirBytePosition) {
  lmnx::ThinLensCamera camera = scene_.createThinLensCamera();
  // The array is written whole: 8 bytes at offset 32 fill stereoShift (32 to 35) and screenHeight
  // (36 to 39). The same 8 bytes at offset 36 would end at 44, past the record, and are refused
  // below.
  const float stereo[2] = {0.0123f, 1.2f};
  d::writeParam(camera, 32, stereo);
  d::writeParam(camera, 0, 0.035f);
  lmnx::ThinLensCameraParam p;
  ASSERT_TRUE(p.fromValue(d::getParam(camera)));
  EXPECT_EQ(p.stereoShift, 0.0123f);
  EXPECT_EQ(p.screenHeight, 1.2f);
  EXPECT_EQ(p.focalLength, 0.035f);
  // The thin-lens record ends at byte 40.
  EXPECT_TRUE(CatchCheck([&] { d::writeParam(camera, 36, stereo); }).raised);
  EXPECT_TRUE(CatchCheck([&] { d::writeParam(lmnx::Camera(), 0, 1.0f); }).raised);
}

TEST_F(CameraTest, TheTransformationIsChangedInPlace) {
  lmnx::Camera camera = scene_.createTelecentricCamera();
  EXPECT_EQ(d::getTransformation(camera), lmnx::Matrix());
  // An identity matrix except for elements 12 to 14, which all differ, so reading -1.25 at index
  // 13 also confirms the flat element order.
  float values[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, -1.25f, 2.0f, 1};
  // The assignment goes through the returned object into the camera's own matrix. No separate set
  // call follows, so returning a copy here would lose the change.
  d::modifyTransformation(camera) = lmnx::Matrix(values);
  EXPECT_EQ(d::getTransformation(camera)[13], -1.25f);
  const auto caught = CatchCheck([] { (void)d::modifyTransformation(lmnx::Camera()); });
  EXPECT_EQ(caught.line, 190);
  EXPECT_EQ(caught.expression, "!camera.isNull()");
}

TEST_F(CameraTest, HandlesHoldOneReferenceEach) {
  lmnx::Camera camera = scene_.createThinLensCamera();
  lmnx::detail::Object* object = camera.handle();
  EXPECT_EQ(d::refCount(object), 2);  // the scene and this handle
  {
    lmnx::Camera copy = camera;
    lmnx::ThinLensCamera typed(camera);
    // Two more than before: the plain copy and the conversion to a typed handle each take a
    // reference, and both give it back when the block ends.
    EXPECT_EQ(d::refCount(object), 4);
  }
  EXPECT_EQ(d::refCount(object), 2);
  // adopt takes over a reference that already exists and adds none, so one is acquired for it
  // first. The count goes from 2 to 3 here, stays 3 through adopt, and falls to 2 when the adopted
  // handle is cleared.
  d::acquireRef(object);
  lmnx::Camera adopted = lmnx::Camera::adopt(object);
  EXPECT_EQ(d::refCount(object), 3);
  adopted = lmnx::Camera();
  EXPECT_EQ(d::refCount(object), 2);
  // The camera outlives the scene while a handle holds it.
  scene_ = lmnx::Scene();
  EXPECT_EQ(d::refCount(object), 1);
  EXPECT_EQ(camera.type(), lmnx::CameraType::ThinLens);
}

TEST(TypeTest, SubtypesAndHandles) {
  lmnxType* thin = lmnxTypeFromId(lmnxTypeThinLensCameraParameters);
  lmnxType* tele = lmnxTypeFromId(lmnxTypeTelecentricCameraParameters);
  lmnxType* base = lmnxTypeFromId(lmnxTypeCameraParameters);
  // The result has three outcomes: 1 for the same or a derived type, 0 for unrelated or reversed
  // types, -1 for a null argument. Using it directly as a condition would take -1 for true.
  struct {
    const lmnxType* type;
    const lmnxType* base;
    int expected;
  } cases[] = {{thin, base, 1}, {thin, thin, 1}, {base, thin, 0}, {thin, tele, 0}, {nullptr, base, -1}, {thin, nullptr, -1}};
  for (const auto& c : cases) EXPECT_EQ(lmnxTypeIsSubType(c.type, c.base), c.expected);
  EXPECT_STREQ(lmnxTypeName(thin), "ThinLensCameraParameters");
  EXPECT_EQ(lmnxTypeFromId(99), nullptr);
  lmnxType* copy = lmnxTypeCopy(thin);
  EXPECT_EQ(lmnxTypeIsSubType(copy, thin), 1);
  // Types obtained by id and by copy are destroyed one by one, and so is the type fetched from a
  // value below.
  for (lmnxType* t : {thin, tele, base, copy}) lmnxTypeDestroy(t);

  lmnx::Value value = lmnx::ThinLensCameraParam().toValue();
  lmnxType* valueType = lmnxValueType(value.handle());
  EXPECT_EQ(lmnxTypeGetId(valueType), lmnxTypeThinLensCameraParameters);
  lmnxTypeDestroy(valueType);
  EXPECT_EQ(lmnxValueType(nullptr), nullptr);
  // Abstract types and wrong sizes make no value.
  const float bytes[10] = {};
  // The array holds 40 bytes, the full thin-lens size, so the second call is refused for the
  // stated size of 12 and not for lack of data.
  EXPECT_EQ(lmnxValueCreate(lmnxTypeCameraParameters, bytes, 0), nullptr);
  EXPECT_EQ(lmnxValueCreate(lmnxTypeThinLensCameraParameters, bytes, 12), nullptr);
  EXPECT_TRUE(lmnx::parameterType(lmnx::CameraType::ThinLens).isSubtypeOf(lmnx::parameterType(lmnx::CameraType::ThinLens)));
  EXPECT_TRUE(CatchCheck([] { (void)lmnx::parameterType(lmnx::CameraType::Invalid); }).raised);
}

}  // namespace
