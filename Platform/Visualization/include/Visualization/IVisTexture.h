// Texture of the viewer (for example a colour lookup table): a block of pixels with a pixel
// format code. Textures are immutable once made.
#pragma once

#include <HostFramework/VELBaseUnknown.h>
#include <Visualization/VELRefPtr.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class IVisTexture : public VELBaseUnknown {
 public:
  // Pixel format codes of the host.
  enum : std::int32_t {
    kFormatL8 = 0,        // 1 channel, 8 bits
    kFormatA8 = 1,        // 1 channel, 8 bits
    kFormatLA8 = 2,       // 2 channels, 8 bits each
    kFormatRGB8 = 3,      // 3 channels, 8 bits each
    kFormatRGBA8 = 4,     // 4 channels, 8 bits each
    kFormatBGR8 = 5,      // 3 channels, 8 bits each, blue first
    kFormatBGRA8 = 8,     // 4 channels, 8 bits each, blue first
    kFormatR16F = 12,     // 1 channel, 16-bit float
    kFormatRGBA16F = 13,  // 4 channels, 16-bit floats
    kFormatR32F = 18,     // 1 channel, 32-bit float
    kFormatRGB32F = 19,   // 3 channels, 32-bit floats
    kFormatRGBA32F = 20,  // 4 channels, 32-bit floats
  };

  // Bytes per pixel of a format code above, 0 for any other code.
  static int BytesPerPixel(std::int32_t format);

  // A new texture with one reference, or null when width or height is not positive, or when
  // the format is one of the codes above and `size` is not width × height × its bytes per
  // pixel. Other format codes are opaque to the viewer and take `size` bytes as given. With
  // a null `data` the pixels are zero.
  static IVisTexture* Create(std::int32_t width, std::int32_t height, std::int32_t format,
                             const void* data, std::size_t size);

  void GetSize(std::int32_t& width, std::int32_t& height) const {
    width = width_;
    height = height_;
  }
  std::int32_t GetWidth() const { return width_; }
  std::int32_t GetHeight() const { return height_; }
  std::int32_t GetFormat() const { return format_; }
  std::size_t GetDataSize() const { return data_.size(); }
  const unsigned char* GetData() const { return data_.data(); }

  // A new block holding a copy of the pixel data (GetDataSize bytes), allocated with
  // std::malloc: the caller frees it with std::free (or FreeData). Null when the copy cannot
  // be made; an empty texture gives a block of one byte.
  void* CopyData() const;
  static void FreeData(void* block);

 protected:
  IVisTexture() = default;
  ~IVisTexture() override = default;

 private:
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t format_ = 0;
  std::vector<unsigned char> data_;
};

using IVisTexturePtr = VELRefPtr<IVisTexture>;
