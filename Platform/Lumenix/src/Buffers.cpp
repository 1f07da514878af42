/*
 * Maps buffer formats and types to sizes, channel counts and names, creates shared pixel buffers,
 * and records which buffers belong to a graph's sources and sinks. SharedBuffer::create checks its
 * arguments, fills one BufferData and zeroes its bytes; copies of that SharedBuffer and a
 * BufferWriteLock made from it all refer to the same block. Access to the bytes depends on the
 * block's valid flag, so a buffer without storage reports a null pointer and size 0. FileBindings
 * keeps outputs in call order and at most one buffer for each source.
 */
#include "lmnx/Buffers.h"

#include <limits>
#include <new>

#include "Internal.h"
#include "lmnx/Bindings.h"

namespace lmnx {

// A result of 0 marks a format outside the list, and SharedBuffer::create relies on that to refuse
// it before any size is computed.
size_t bytesPerChannel(BufferFormat format) noexcept {
  switch (format) {
    case BufferFormat::UInt8: return 1;
    case BufferFormat::UInt16: return 2;
    case BufferFormat::Float16: return 2;
    case BufferFormat::Float32: return 4;
    case BufferFormat::UInt32: return 4;
    default: return 0;
  }
}

const char* bufferFormatName(BufferFormat format) noexcept {
  switch (format) {
    case BufferFormat::UInt8: return "uint8";
    case BufferFormat::UInt16: return "uint16";
    case BufferFormat::Float16: return "float16";
    case BufferFormat::Float32: return "float32";
    case BufferFormat::UInt32: return "uint32";
    default: return "unknown";
  }
}

int32_t channelCount(BufferType type) noexcept {
  switch (type) {
    case BufferType::Rgba32F:
    case BufferType::Rgba16F:
    case BufferType::Rgba8: return 4;
    case BufferType::Rgb32F:
    case BufferType::Rgb8: return 3;
    case BufferType::R32F:
    case BufferType::R8:
    case BufferType::R32U: return 1;
    default: return 0;
  }
}

// Dynamic and unlisted types give Float32 just as the three 32-bit float types do, so this answer
// alone does not show that a type has a fixed layout; channelCount gives 0 for Dynamic.
BufferFormat bufferFormat(BufferType type) noexcept {
  switch (type) {
    case BufferType::Rgba16F: return BufferFormat::Float16;
    case BufferType::Rgba8:
    case BufferType::Rgb8:
    case BufferType::R8: return BufferFormat::UInt8;
    case BufferType::R32U: return BufferFormat::UInt32;
    default: return BufferFormat::Float32;
  }
}

const char* bufferTypeName(BufferType type) noexcept {
  switch (type) {
    case BufferType::Dynamic: return "dynamic";
    case BufferType::Rgba32F: return "rgba32f";
    case BufferType::Rgb32F: return "rgb32f";
    case BufferType::R32F: return "r32f";
    case BufferType::Rgba16F: return "rgba16f";
    case BufferType::Rgba8: return "rgba8";
    case BufferType::Rgb8: return "rgb8";
    case BufferType::R8: return "r8";
    case BufferType::R32U: return "r32u";
    default: return "unknown";
  }
}

// ---- SharedBuffer

SharedBuffer::SharedBuffer() noexcept = default;
SharedBuffer::SharedBuffer(std::shared_ptr<detail::BufferData> data) noexcept : data_(std::move(data)) {}
SharedBuffer::SharedBuffer(const SharedBuffer&) noexcept = default;
SharedBuffer& SharedBuffer::operator=(const SharedBuffer&) noexcept = default;
SharedBuffer::~SharedBuffer() = default;

Result<SharedBuffer> SharedBuffer::create(int32_t device, int32_t width, int32_t height, int32_t channels,
                                          BufferFormat format, bool deviceLocal) {
  detail::BufferFailure failure;
  ErrorCode failureCode;
  {
    // The hook settings are copied under their mutex, and the block ends the lock before any
    // allocation starts. A requested Error or NoBuffer outcome then wins over argument checks.
    auto& c = detail::testHooks();
    std::lock_guard<std::mutex> lock(c.mutex);
    failure = c.bufferFailure;
    failureCode = c.bufferCode;
  }
  if (failure == detail::BufferFailure::Error) return Error(failureCode);
  if (failure == detail::BufferFailure::NoBuffer) return Result<SharedBuffer>::none();

  if (device != 0) return Error(ErrorCode::NotSupported, "Compute device " + std::to_string(device) + " does not exist");
  if (width <= 0 || height <= 0 || channels < 1 || channels > 4 || bytesPerChannel(format) == 0) {
    return Error(ErrorCode::InvalidArguments);
  }
  auto data = std::make_shared<detail::BufferData>();
  data->device = device;
  data->width = width;
  data->height = height;
  data->channels = channels;
  data->format = format;
  data->deviceLocal = deviceLocal;
  // This outcome keeps the descriptive fields but leaves valid false and bytes empty, so width()
  // still answers while isValid() is false and data() is null.
  if (failure == detail::BufferFailure::InvalidBuffer) return SharedBuffer(std::move(data));

  // The factors are widened before multiplying so the product is not formed in 32-bit int. For
  // example, 1920 x 1080 with 4 channels of Float32 gives 33177600 bytes.
  const uint64_t size = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
                        static_cast<uint64_t>(channels) * bytesPerChannel(format);
  // A vector can reject an impossible length with std::length_error, which the bad_alloc handler
  // below would not catch, so such a size is turned into an error here.
  if (size > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return Error(ErrorCode::AllocationFailure);
  }
  try {
    data->bytes.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return Error(ErrorCode::AllocationFailure);
  }
  // Set only once the bytes exist, because the accessors take this flag as proof that storage is
  // present.
  data->valid = true;
  return SharedBuffer(std::move(data));
}

bool SharedBuffer::isValid() const noexcept { return data_ && data_->valid; }
// A handle without data answers 0 here and in the other numeric getters, so callers can query an
// empty SharedBuffer.
int32_t SharedBuffer::device() const noexcept { return data_ ? data_->device : 0; }
int32_t SharedBuffer::width() const noexcept { return data_ ? data_->width : 0; }
int32_t SharedBuffer::height() const noexcept { return data_ ? data_->height : 0; }
int32_t SharedBuffer::channels() const noexcept { return data_ ? data_->channels : 0; }
BufferFormat SharedBuffer::format() const noexcept { return data_ ? data_->format : BufferFormat::UInt8; }
bool SharedBuffer::deviceLocal() const noexcept { return data_ && data_->deviceLocal; }
size_t SharedBuffer::byteSize() const noexcept { return isValid() ? data_->bytes.size() : 0; }
const void* SharedBuffer::data() const noexcept { return isValid() ? data_->bytes.data() : nullptr; }

// Sharing ownership keeps the bytes alive even if the SharedBuffer is destroyed before this
// object.
BufferWriteLock::BufferWriteLock(const SharedBuffer& buffer) noexcept : data_(buffer.data_) {}
BufferWriteLock::~BufferWriteLock() = default;
void* BufferWriteLock::memory() const noexcept { return data_ && data_->valid ? data_->bytes.data() : nullptr; }
size_t BufferWriteLock::size() const noexcept { return data_ && data_->valid ? data_->bytes.size() : 0; }

// ---- FileBindings

FileBindings::FileBindings(uint32_t width, uint32_t height) : width_(width), height_(height) {}

void FileBindings::output(const BufferSink& sink, const FileDesc& file) { outputs_.push_back(OutputBinding{sink, file}); }

// Binding the same source again replaces its buffer instead of adding a second entry. Both the
// graph and the index must match, since step 2 of one graph and step 2 of another are different
// sources.
void FileBindings::input(const BufferSource& source, const SharedBuffer& buffer) {
  for (InputBinding& binding : inputs_) {
    if (binding.source.sameGraph(source) && binding.source.index() == source.index()) {
      binding.buffer = buffer;
      return;
    }
  }
  inputs_.push_back(InputBinding{source, buffer});
}

}  // namespace lmnx
