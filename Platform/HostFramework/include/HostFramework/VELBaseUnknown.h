// Reference-counted base of host objects. An object is made with one reference; the last
// Release deletes it.
#pragma once

#include <atomic>

class VELBaseUnknown {
 public:
  VELBaseUnknown() = default;
  VELBaseUnknown(const VELBaseUnknown&) : refs_(1) {}  // a copy is a new object
  VELBaseUnknown& operator=(const VELBaseUnknown&) { return *this; }

  unsigned long AddRef() { return ++refs_; }
  unsigned long Release() {
    unsigned long left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  unsigned long GetRefCount() const { return refs_; }

 protected:
  virtual ~VELBaseUnknown() = default;

 private:
  std::atomic<unsigned long> refs_{1};
};
