// Buffer types and formats, and shared buffers: blocks of pixel memory that a program fills and
// binds as an input of a render graph (lmnx::FileBindings::input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lmnx/Api.h"
#include "lmnx/Error.h"

namespace lmnx {

namespace detail {
struct BufferData;
}

// Format of one channel. The number of each is fixed.
enum class BufferFormat : int32_t {
  UInt8 = 0,
  UInt16 = 1,
  Float16 = 2,
  Float32 = 3,
  UInt32 = 4,
};
LMNX_API size_t bytesPerChannel(BufferFormat format) noexcept;  // 0 for an unknown format
LMNX_API const char* bufferFormatName(BufferFormat format) noexcept;

// What a step of a render graph outputs: a channel count and a format. Dynamic (0) is the type of
// a buffer source that takes the layout of the buffer bound to it.
enum class BufferType : int32_t {
  Dynamic = 0,
  Rgba32F = 1,
  Rgb32F = 2,
  R32F = 3,
  Rgba16F = 4,
  Rgba8 = 5,
  Rgb8 = 6,
  R8 = 7,
  R32U = 8,
};
// Channels of a buffer type (0 for Dynamic and unknown types).
LMNX_API int32_t channelCount(BufferType type) noexcept;
// Channel format of a buffer type (Float32 for Dynamic and unknown types).
LMNX_API BufferFormat bufferFormat(BufferType type) noexcept;
LMNX_API const char* bufferTypeName(BufferType type) noexcept;  // "rgba32f", ...; "unknown"

class LMNX_API SharedBuffer {
 public:
  SharedBuffer() noexcept;  // not valid
  SharedBuffer(const SharedBuffer&) noexcept;  // another handle to the same memory
  SharedBuffer& operator=(const SharedBuffer&) noexcept;
  ~SharedBuffer();

  // A buffer of width × height pixels of `channels` (1 to 4) channels in `format` on compute
  // device `device` (0 is the host's processor, the only device). `deviceLocal` asks that the
  // memory stay on the device; it is recorded, the memory is always reachable through a
  // BufferWriteLock. The memory starts zeroed.
  // Errors: InvalidArguments for a size, channel count or format out of range, NotSupported for
  // another device, AllocationFailure when the memory cannot be had.
  static Result<SharedBuffer> create(int32_t device, int32_t width, int32_t height, int32_t channels,
                                     BufferFormat format, bool deviceLocal);

  bool isValid() const noexcept;
  int32_t device() const noexcept;
  int32_t width() const noexcept;
  int32_t height() const noexcept;
  int32_t channels() const noexcept;
  BufferFormat format() const noexcept;
  bool deviceLocal() const noexcept;
  size_t byteSize() const noexcept;
  // The buffer's bytes for reading; null for a buffer that is not valid.
  const void* data() const noexcept;
  bool sameBuffer(const SharedBuffer& other) const noexcept { return data_ == other.data_; }

 private:
  friend class BufferWriteLock;
  explicit SharedBuffer(std::shared_ptr<detail::BufferData> data) noexcept;
  std::shared_ptr<detail::BufferData> data_;
};

// Write access to a shared buffer's memory while the lock lives.
class LMNX_API BufferWriteLock {
 public:
  explicit BufferWriteLock(const SharedBuffer& buffer) noexcept;
  ~BufferWriteLock();
  BufferWriteLock(const BufferWriteLock&) = delete;
  BufferWriteLock& operator=(const BufferWriteLock&) = delete;

  // The buffer's byteSize() bytes; null when the buffer is not valid.
  void* memory() const noexcept;
  size_t size() const noexcept;

 private:
  std::shared_ptr<detail::BufferData> data_;
};

}  // namespace lmnx
