// Cameras and their parameter records.
//
// A camera lives in a scene (lmnx::Scene::createThinLensCamera and its siblings). A camera
// handle holds one reference on the scene's camera object; copying a handle takes another
// (lmnx::detail::acquireRef), dropping one releases it (lmnx::detail::releaseRef).
//
// Each kind of camera has a parameter record of 32-bit fields. The record is read with
// lmnx::detail::getParam and the record's fromValue, and written with the record's toValue and
// lmnx::detail::setParam; single fields can be written at a byte position with
// lmnx::detail::writeParam. Lengths are in metres and angles in radians.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "lmnx/Api.h"
#include "lmnx/Assertion.h"
#include "lmnx/Checks.h"
#include "lmnx/Math.h"
#include "lmnx/Type.h"

namespace lmnx {

namespace detail {
// A reference-counted object of the SDK (cameras, image tasks, bake tasks). An object is made
// with one reference; releasing the last one destroys it. Null handles are ignored.
class Object;
LMNX_API void acquireRef(Object* object) noexcept;
LMNX_API void releaseRef(Object* object) noexcept;
LMNX_API int refCount(const Object* object) noexcept;  // 0 for null
}  // namespace detail

// The number of each kind is fixed.
enum class CameraType : int32_t {
  Invalid = -1,  // the type of a null camera handle
  ThinLens = 0,
  Telecentric = 1,
  Latlong = 2,
};

// Type of the parameter record of a camera kind; for CameraType::Invalid the check
// "typeobj != nullptr" of lmnx/Type.h fails.
LMNX_API Type parameterType(CameraType type);
// Size in bytes of the parameter record of a camera kind (0 for CameraType::Invalid).
LMNX_API size_t parameterSize(CameraType type) noexcept;

namespace detail {
LMNX_API Value makeRecordValue(int32_t typeId, const void* data, size_t size);
// Copies the value's bytes to `data` when the value holds a record of type `typeId`.
LMNX_API bool readRecordValue(const Value& value, int32_t typeId, void* data, size_t size);
}  // namespace detail

// Fields in record order; the byte position of each is 4 × (position − 1).
struct ThinLensCameraParam {
  float focalLength = 0.05f;      // 1 (byte 0)
  float focusDistance = 1.0f;     // 2 (byte 4)
  float apertureRadius = 0.0f;    // 3 (byte 8)
  int32_t apertureBlades = 0;     // 4 (byte 12): 0 gives a round aperture
  float apertureRotation = 0.0f;  // 5 (byte 16)
  float anamorphicRatio = 1.0f;   // 6 (byte 20)
  float sensorWidth = 0.036f;     // 7 (byte 24)
  float sensorHeight = 0.024f;    // 8 (byte 28)
  float stereoShift = 0.0f;       // byte 32: sideways sensor shift of a stereo view
  float screenHeight = 0.0f;      // byte 36: height of the stereo screen

  static constexpr int32_t kTypeId = lmnxTypeThinLensCameraParameters;
  // Fills the record from a value holding a thin-lens record; false (and unchanged) otherwise.
  bool fromValue(const Value& value) { return detail::readRecordValue(value, kTypeId, this, sizeof *this); }
  Value toValue() const { return detail::makeRecordValue(kTypeId, this, sizeof *this); }
};

struct TelecentricCameraParam {
  float size = 1.0f;              // 1 (byte 0): half height of the view
  float focusDistance = 1.0f;     // 2 (byte 4)
  float apertureRadius = 0.0f;    // 3 (byte 8)
  int32_t apertureBlades = 0;     // 4 (byte 12)
  float apertureRotation = 0.0f;  // 5 (byte 16)
  float anamorphicRatio = 1.0f;   // 6 (byte 20)
  float sensorWidth = 0.036f;     // 7 (byte 24)
  float sensorHeight = 0.024f;    // 8 (byte 28)

  static constexpr int32_t kTypeId = lmnxTypeTelecentricCameraParameters;
  bool fromValue(const Value& value) { return detail::readRecordValue(value, kTypeId, this, sizeof *this); }
  Value toValue() const { return detail::makeRecordValue(kTypeId, this, sizeof *this); }
};

struct LatlongCameraParam {
  float horizontalOffset = 0.5f;           // 1 (byte 0): where the forward direction sits, 0..1
  float horizontalAngle = 6.28318530718f;  // 2 (byte 4)
  float verticalAngle = 3.14159265359f;    // 3 (byte 8)

  static constexpr int32_t kTypeId = lmnxTypeLatlongCameraParameters;
  bool fromValue(const Value& value) { return detail::readRecordValue(value, kTypeId, this, sizeof *this); }
  Value toValue() const { return detail::makeRecordValue(kTypeId, this, sizeof *this); }
};

// Records compare bit for bit.
template <typename Record, typename = decltype(Record::kTypeId)>
bool operator==(const Record& a, const Record& b) noexcept {
  return std::memcmp(&a, &b, sizeof(Record)) == 0;
}
template <typename Record, typename = decltype(Record::kTypeId)>
bool operator!=(const Record& a, const Record& b) noexcept {
  return !(a == b);
}

class Camera {
 public:
  Camera() noexcept = default;  // a null camera
  Camera(const Camera& other) noexcept : handle_(other.handle_) { detail::acquireRef(handle_); }
  Camera(Camera&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Camera& operator=(const Camera& other) noexcept {
    detail::acquireRef(other.handle_);
    detail::releaseRef(std::exchange(handle_, other.handle_));
    return *this;
  }
  Camera& operator=(Camera&& other) noexcept {
    if (this != &other) detail::releaseRef(std::exchange(handle_, std::exchange(other.handle_, nullptr)));
    return *this;
  }
  ~Camera() { detail::releaseRef(handle_); }

  // A handle that takes over one reference the caller holds on `handle`.
  static Camera adopt(detail::Object* handle) noexcept {
    Camera camera;
    camera.handle_ = handle;
    return camera;
  }
  detail::Object* handle() const noexcept { return handle_; }
  bool isNull() const noexcept { return handle_ == nullptr; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  LMNX_API CameraType type() const noexcept;

  // Sets the whole parameter record. The value's type must be known (check "typeobj != nullptr"
  // of lmnx/Type.h) and a subtype of this camera kind's parameter type (check below).
  void setParam(const Value& value) const;

 private:
  detail::Object* handle_ = nullptr;
};

namespace detail {
LMNX_API CameraType getCameraType(const Camera& camera) noexcept;
// The camera's parameter record as a value; a null value for a null camera.
LMNX_API Value getParam(const Camera& camera);
inline void setParam(const Camera& camera, const Value& value) { camera.setParam(value); }
LMNX_API void storeParam(const Camera& camera, const Value& value);
LMNX_API void storeParamBytes(const Camera& camera, size_t offset, const void* data, size_t size);

// Writes `data` over the parameter record's bytes from byte position `offset`. The bytes must
// lie inside the record of the camera's kind.
template <typename T>
void writeParam(const Camera& c, size_t offset, const T& data) {
  static_assert(std::is_trivially_copyable<T>::value, "parameter fields are plain data");
  const size_t size = sizeof(T);
  LMNX_CHECK_IN(offset + size <= parameterSize(c.type()), checks::kCameraHeader,
                checks::kCameraWriteRangeLine, "");
  storeParamBytes(c, offset, &data, size);
}

LMNX_API Matrix* cameraTransformation(const Camera& camera) noexcept;
// The camera's transformation, to read or to change in place. The reference stays valid while
// some handle to the camera lives.
inline Matrix& modifyTransformation(const Camera& camera) {
  LMNX_CHECK_IN(!camera.isNull(), checks::kCameraHeader, checks::kCameraHandleLine, "");
  return *cameraTransformation(camera);
}
inline const Matrix& getTransformation(const Camera& camera) { return modifyTransformation(camera); }
}  // namespace detail

inline void Camera::setParam(const Value& value) const {
  LMNX_CHECK_IN(value.type().isSubtypeOf(parameterType(type())), checks::kCameraHeader,
                checks::kCameraParamTypeLine, "");
  detail::storeParam(*this, value);
}

// Handles to one kind of camera. Making one from a general handle checks the kind.
class ThinLensCamera : public Camera {
 public:
  using Param = ThinLensCameraParam;
  ThinLensCamera() noexcept = default;
  explicit ThinLensCamera(const Camera& c) : Camera(c) {
    LMNX_CHECK_IN(c.type() == CameraType::ThinLens, checks::kCameraHeader, checks::kThinLensCameraLine, "");
  }
};

class TelecentricCamera : public Camera {
 public:
  using Param = TelecentricCameraParam;
  TelecentricCamera() noexcept = default;
  explicit TelecentricCamera(const Camera& c) : Camera(c) {
    LMNX_CHECK_IN(c.type() == CameraType::Telecentric, checks::kCameraHeader,
                  checks::kTelecentricCameraLine, "");
  }
};

class LatlongCamera : public Camera {
 public:
  using Param = LatlongCameraParam;
  LatlongCamera() noexcept = default;
  explicit LatlongCamera(const Camera& c) : Camera(c) {
    LMNX_CHECK_IN(c.type() == CameraType::Latlong, checks::kCameraHeader, checks::kLatlongCameraLine, "");
  }
};

}  // namespace lmnx
