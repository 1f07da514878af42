// Values and their types.
//
// The C interface hands out handles: an lmnxType names a type, an lmnxValue holds a typed
// record. Every handle returned by a function below is owned by the caller and destroyed with
// lmnxTypeDestroy or lmnxValueDestroy. lmnx::Type and lmnx::Value own one handle each.
//
// Types form a small tree: every camera parameter record type is a subtype of
// "CameraParameters", and every type is a subtype of itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lmnx/Api.h"
#include "lmnx/Assertion.h"
#include "lmnx/Checks.h"

extern "C" {

typedef struct lmnxType lmnxType;
typedef struct lmnxValue lmnxValue;

// Type identifiers of lmnxTypeFromId.
enum lmnxTypeId {
  lmnxTypeCameraParameters = 1,
  lmnxTypeThinLensCameraParameters = 2,
  lmnxTypeTelecentricCameraParameters = 3,
  lmnxTypeLatlongCameraParameters = 4,
};

// The type of a value (a new handle), or null for a null value.
LMNX_API lmnxType* lmnxValueType(const lmnxValue* value);
LMNX_API void lmnxValueDestroy(lmnxValue* value);
// A copy of a value (a new handle), or null for a null value.
LMNX_API lmnxValue* lmnxValueCopy(const lmnxValue* value);
// A new value of a record type holding `size` bytes copied from `data`; null when the type is
// unknown or abstract, or the size is not the record's size.
LMNX_API lmnxValue* lmnxValueCreate(int32_t typeId, const void* data, size_t size);
// The bytes of a value and their number; null (and 0) for a null value.
LMNX_API const void* lmnxValueData(const lmnxValue* value, size_t* size);

// A type handle for an identifier of lmnxTypeId, or null for an unknown identifier.
LMNX_API lmnxType* lmnxTypeFromId(int32_t typeId);
LMNX_API lmnxType* lmnxTypeCopy(const lmnxType* type);
LMNX_API void lmnxTypeDestroy(lmnxType* type);
// The identifier of a type, 0 for a null handle.
LMNX_API int32_t lmnxTypeGetId(const lmnxType* type);
// The name of a type ("ThinLensCameraParameters", ...), "" for a null handle. Never null.
LMNX_API const char* lmnxTypeName(const lmnxType* type);
// 1 when `type` is `base` or one of its subtypes, 0 when not, -1 when a handle is null.
// A result below 1 means no.
LMNX_API int lmnxTypeIsSubType(const lmnxType* type, const lmnxType* base);
}

namespace lmnx {

class Type {
 public:
  // Takes over the handle. A null handle fails the check "typeobj != nullptr" with the message
  // "Type must be constructed with a valid handle." (lmnx/Checks.h, kTypeHandleLine).
  explicit Type(lmnxType* typeobj) : typeobj_(typeobj) {
    LMNX_CHECK_IN(typeobj != nullptr, checks::kTypeHeader, checks::kTypeHandleLine,
                  checks::kTypeHandleMessage);
  }
  Type(const Type& other) : typeobj_(lmnxTypeCopy(other.typeobj_)) {}
  Type(Type&& other) noexcept : typeobj_(std::exchange(other.typeobj_, nullptr)) {}
  Type& operator=(Type other) noexcept {
    std::swap(typeobj_, other.typeobj_);
    return *this;
  }
  ~Type() { lmnxTypeDestroy(typeobj_); }

  bool isSubtypeOf(const Type& base) const { return lmnxTypeIsSubType(typeobj_, base.typeobj_) >= 1; }
  const char* name() const { return lmnxTypeName(typeobj_); }
  int32_t id() const { return lmnxTypeGetId(typeobj_); }
  const lmnxType* handle() const noexcept { return typeobj_; }

 private:
  lmnxType* typeobj_;
};

class Value {
 public:
  Value() noexcept = default;  // a null value
  explicit Value(lmnxValue* handle) noexcept : handle_(handle) {}  // takes over the handle
  Value(const Value& other) : handle_(lmnxValueCopy(other.handle_)) {}
  Value(Value&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Value& operator=(Value other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Value() { lmnxValueDestroy(handle_); }

  bool isNull() const noexcept { return handle_ == nullptr; }
  // The value's type; the type of a null value fails the check "typeobj != nullptr".
  Type type() const { return Type(lmnxValueType(handle_)); }
  const lmnxValue* handle() const noexcept { return handle_; }

 private:
  lmnxValue* handle_ = nullptr;
};

}  // namespace lmnx
