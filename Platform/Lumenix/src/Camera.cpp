/*
 * Implements reference counting for the objects behind handles and moves camera parameters between
 * a camera's fixed byte array and typed Value records. A Camera handle is resolved to its
 * CameraObject first, and the functions taking a Camera handle the null case themselves. The
 * camera type selects both the record's type id and its size, so those two mappings must agree.
 */
#include "lmnx/Camera.h"

#include <cstring>

#include "Internal.h"

namespace lmnx {
namespace detail {

void acquireRef(Object* object) noexcept {
  // Relaxed order is enough because the caller already holds a reference that keeps the object
  // alive.
  if (object) object->refs.fetch_add(1, std::memory_order_relaxed);
}

void releaseRef(Object* object) noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other owners' earlier writes visible before the delete, and
  // Object's virtual destructor lets the derived type be destroyed.
  if (object && object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

int refCount(const Object* object) noexcept { return object ? object->refs.load() : 0; }

CameraObject* cameraObject(const Camera& camera) noexcept {
  return static_cast<CameraObject*>(camera.handle());
}

CameraType getCameraType(const Camera& camera) noexcept {
  const CameraObject* object = cameraObject(camera);
  return object ? object->type : CameraType::Invalid;
}

Value getParam(const Camera& camera) {
  const CameraObject* object = cameraObject(camera);
  if (!object) return Value();
  const int32_t typeId = parameterType(object->type).id();
  // Passes paramSize rather than the array's full 64 bytes, so unused tail bytes stay out of the
  // record.
  return makeRecordValue(typeId, object->params.data(), object->paramSize);
}

void storeParam(const Camera& camera, const Value& value) {
  CameraObject* object = cameraObject(camera);
  size_t size = 0;
  const void* data = lmnxValueData(value.handle(), &size);
  // Values larger than the 64-byte array are refused whole; a value shorter than the record
  // overwrites only its leading bytes.
  if (!object || !data || size > object->params.size()) return;
  // A subtype record of another size never exists today; copy what the camera's record holds.
  std::memcpy(object->params.data(), data, std::min(size, object->paramSize));
}

void storeParamBytes(const Camera& camera, size_t offset, const void* data, size_t size) {
  CameraObject* object = cameraObject(camera);
  // The limit is the record in use, not the array's capacity: with a 16-byte record, 8 bytes at
  // offset 8 fit, but 8 bytes at offset 12 are dropped.
  if (!object || offset + size > object->paramSize) return;
  std::memcpy(object->params.data() + offset, data, size);
}

Matrix* cameraTransformation(const Camera& camera) noexcept {
  CameraObject* object = cameraObject(camera);
  return object ? &object->transformation : nullptr;
}

Value makeRecordValue(int32_t typeId, const void* data, size_t size) {
  return Value(lmnxValueCreate(typeId, data, size));
}

// Needs an exact match of type and size, and leaves the destination untouched when it returns
// false.
bool readRecordValue(const Value& value, int32_t typeId, void* data, size_t size) {
  if (value.isNull() || value.type().id() != typeId) return false;
  size_t stored = 0;
  const void* bytes = lmnxValueData(value.handle(), &stored);
  if (stored != size) return false;
  std::memcpy(data, bytes, size);
  return true;
}

}  // namespace detail

CameraType Camera::type() const noexcept { return detail::getCameraType(*this); }

namespace {
// A new camera type needs a case here and in parameterSize, or its record and its size will
// disagree.
int32_t parameterTypeId(CameraType type) noexcept {
  switch (type) {
    case CameraType::ThinLens:
      return lmnxTypeThinLensCameraParameters;
    case CameraType::Telecentric:
      return lmnxTypeTelecentricCameraParameters;
    case CameraType::Latlong:
      return lmnxTypeLatlongCameraParameters;
    default:
      return 0;
  }
}
}  // namespace

Type parameterType(CameraType type) { return Type(lmnxTypeFromId(parameterTypeId(type))); }

size_t parameterSize(CameraType type) noexcept {
  switch (type) {
    case CameraType::ThinLens:
      return sizeof(ThinLensCameraParam);
    case CameraType::Telecentric:
      return sizeof(TelecentricCameraParam);
    case CameraType::Latlong:
      return sizeof(LatlongCameraParam);
    default:
      return 0;
  }
}

}  // namespace lmnx
