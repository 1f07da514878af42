/*
 * Offers camera parameter types and values through a C interface of opaque handles. A static table
 * describes the types; creating a value checks id and size against it, then copies the caller's
 * bytes. Functions returning a non-const handle allocate a new one, which the caller ends with the
 * matching Destroy function, and they return null for unusable input.
 */
#include "lmnx/Type.h"

#include <cstring>
#include <new>
#include <vector>

#include "lmnx/Camera.h"

struct lmnxType {
  int32_t id;
};

struct lmnxValue {
  int32_t typeId;
  std::vector<unsigned char> bytes;
};

namespace {

struct TypeInfo {
  int32_t id;
  // Forms a chain towards the root, which must end in 0 for lmnxTypeIsSubType to stop.
  int32_t base;  // 0: none
  const char* name;
  size_t recordSize;  // 0: abstract
};

const TypeInfo kTypes[] = {
    {lmnxTypeCameraParameters, 0, "CameraParameters", 0},
    {lmnxTypeThinLensCameraParameters, lmnxTypeCameraParameters, "ThinLensCameraParameters",
     sizeof(lmnx::ThinLensCameraParam)},
    {lmnxTypeTelecentricCameraParameters, lmnxTypeCameraParameters, "TelecentricCameraParameters",
     sizeof(lmnx::TelecentricCameraParam)},
    {lmnxTypeLatlongCameraParameters, lmnxTypeCameraParameters, "LatlongCameraParameters",
     sizeof(lmnx::LatlongCameraParam)},
};

const TypeInfo* findType(int32_t id) {
  for (const auto& info : kTypes) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

}  // namespace

extern "C" {

lmnxType* lmnxValueType(const lmnxValue* value) {
  if (!value) return nullptr;
  return new (std::nothrow) lmnxType{value->typeId};
}

void lmnxValueDestroy(lmnxValue* value) { delete value; }

lmnxValue* lmnxValueCopy(const lmnxValue* value) {
  if (!value) return nullptr;
  return new (std::nothrow) lmnxValue(*value);
}

lmnxValue* lmnxValueCreate(int32_t typeId, const void* data, size_t size) {
  const TypeInfo* info = findType(typeId);
  // An abstract type has no record and cannot have a value; for the others the size must match
  // exactly.
  if (!info || info->recordSize == 0 || size != info->recordSize || !data) return nullptr;
  auto* value = new (std::nothrow) lmnxValue{typeId, {}};
  if (!value) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(data);
  value->bytes.assign(bytes, bytes + size);
  return value;
}

const void* lmnxValueData(const lmnxValue* value, size_t* size) {
  if (!value) {
    if (size) *size = 0;
    return nullptr;
  }
  if (size) *size = value->bytes.size();
  // The pointer is borrowed from the value and ends with it.
  return value->bytes.data();
}

lmnxType* lmnxTypeFromId(int32_t typeId) {
  if (!findType(typeId)) return nullptr;
  return new (std::nothrow) lmnxType{typeId};
}

lmnxType* lmnxTypeCopy(const lmnxType* type) {
  if (!type) return nullptr;
  return new (std::nothrow) lmnxType{type->id};
}

void lmnxTypeDestroy(lmnxType* type) { delete type; }

int32_t lmnxTypeGetId(const lmnxType* type) { return type ? type->id : 0; }

const char* lmnxTypeName(const lmnxType* type) {
  const TypeInfo* info = type ? findType(type->id) : nullptr;
  return info ? info->name : "";
}

int lmnxTypeIsSubType(const lmnxType* type, const lmnxType* base) {
  if (!type || !base) return -1;
  // A type counts as its own subtype. ThinLensCameraParameters against CameraParameters fails on
  // the first step, follows base and returns 1 on the second; a null argument gives -1, not 0.
  for (const TypeInfo* info = findType(type->id); info; info = info->base ? findType(info->base) : nullptr) {
    if (info->id == base->id) return 1;
  }
  return 0;
}

}  // extern "C"
