// Owning pointer to a reference-counted host object: holds one reference while it points at
// the object.
#pragma once

#include <cstddef>
#include <utility>

template <typename T>
class VELRefPtr {
 public:
  VELRefPtr() = default;
  VELRefPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  // Takes one new reference on the object (the caller keeps its own).
  explicit VELRefPtr(T* object) : p_(object) {
    if (p_) p_->AddRef();
  }
  VELRefPtr(const VELRefPtr& other) : VELRefPtr(other.p_) {}
  VELRefPtr(VELRefPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~VELRefPtr() { reset(); }

  VELRefPtr& operator=(const VELRefPtr& other) {
    VELRefPtr copy(other);
    swap(copy);
    return *this;
  }
  VELRefPtr& operator=(VELRefPtr&& other) noexcept {
    VELRefPtr moved(std::move(other));
    swap(moved);
    return *this;
  }

  // Adopts a reference the caller already holds (for example from a Create).
  static VELRefPtr Adopt(T* object) {
    VELRefPtr result;
    result.p_ = object;
    return result;
  }

  void reset() {
    T* old = p_;
    p_ = nullptr;
    if (old) old->Release();
  }
  void swap(VELRefPtr& other) noexcept { std::swap(p_, other.p_); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const VELRefPtr& other) const { return p_ == other.p_; }
  bool operator!=(const VELRefPtr& other) const { return p_ != other.p_; }

 private:
  T* p_ = nullptr;
};
