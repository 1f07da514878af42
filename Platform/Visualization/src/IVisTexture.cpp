/*
 * Makes textures that own a copy of their pixel bytes and hands out further copies as malloc
 * blocks. Create checks dimensions and byte count before it allocates, using BytesPerPixel for the
 * formats that function knows. A block from CopyData must go back through FreeData, so that the
 * allocator that made it also frees it.
 */
#include <Visualization/IVisTexture.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

int IVisTexture::BytesPerPixel(std::int32_t format) {
  switch (format) {
    case kFormatL8:
    case kFormatA8:
      return 1;
    case kFormatLA8:
    case kFormatR16F:
      return 2;
    case kFormatRGB8:
    case kFormatBGR8:
      return 3;
    case kFormatRGBA8:
    case kFormatBGRA8:
    case kFormatR32F:
      return 4;
    case kFormatRGBA16F:
      return 8;
    case kFormatRGB32F:
      return 12;
    case kFormatRGBA32F:
      return 16;
    default:
      return 0;
  }
}

IVisTexture* IVisTexture::Create(std::int32_t width, std::int32_t height, std::int32_t format,
                                 const void* data, std::size_t size) {
  if (width <= 0 || height <= 0) return nullptr;
  const int bytesPerPixel = BytesPerPixel(format);
  // A format with 0 bytes per pixel is unknown: its byte count is taken as given. For a known one
  // it must match exactly: 4 × 2 pixels of RGB8 need 24 bytes.
  if (bytesPerPixel > 0) {
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Dividing the limit finds an overflow before the multiplication below can wrap.
    if (pixels > std::numeric_limits<std::size_t>::max() / bytesPerPixel) return nullptr;
    if (size != pixels * bytesPerPixel) return nullptr;
  }
  IVisTexture* texture = new (std::nothrow) IVisTexture();
  if (!texture) return nullptr;
  try {
    if (data) {
      const auto* bytes = static_cast<const unsigned char*>(data);
      texture->data_.assign(bytes, bytes + size);
    } else {
      // Null data gives a texture of zero bytes.
      texture->data_.assign(size, 0);
    }
  } catch (const std::bad_alloc&) {
    texture->Release();
    return nullptr;
  }
  texture->width_ = width;
  texture->height_ = height;
  texture->format_ = format;
  return texture;
}

void* IVisTexture::CopyData() const {
  // malloc(0) may return null, which a caller could not tell from a failure, so an empty texture
  // asks for one byte.
  void* block = std::malloc(data_.empty() ? 1 : data_.size());
  if (block && !data_.empty()) std::memcpy(block, data_.data(), data_.size());
  return block;
}

void IVisTexture::FreeData(void* block) { std::free(block); }
