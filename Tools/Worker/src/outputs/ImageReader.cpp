/*
 * Decodes an image file into interleaved float samples, top row first. readImage looks at the
 * first bytes, picks one decoder and puts the path in front of whatever error comes back. The PNG
 * and JPEG readers go on with the FILE that readImage opened, while the TIFF and OpenEXR readers
 * open the path again themselves. Each library reports failure in its own way (longjmp, message
 * handler, exception), and each reader turns that into a Status. The contents of `out` count only
 * when the returned Status is a success, because some readers size it before they decode.
 */
#include "outputs/ImageReader.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

namespace qelworker {
namespace {

// Lets unique_ptr close the file on every return path. unique_ptr skips the deleter for a null
// pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Resets every field before sizing, so nothing of an earlier image in `out` survives. The product
// is computed in size_t because its first factor is cast; a 40000 x 30000 image with 4 channels
// needs 4.8 billion samples, more than an int holds.
void setSize(lmnx::SinkImage& out, int width, int height, int channels) {
  out = lmnx::SinkImage();
  out.width = width;
  out.height = height;
  out.channels = channels;
  out.pixels.assign(static_cast<size_t>(width) * height * channels, 0.0f);
}

// ---- PNG ----

void OnPngError(png_structp png, png_const_charp message) {
  // The error pointer is the `reason` string that the caller gave to png_create_read_struct. Only
  // the first message is kept. This handler must not return to libpng, so it jumps back to the
  // setjmp in readPng, which then sees a non-empty reason.
  auto* reason = static_cast<std::string*>(png_get_error_ptr(png));
  if (reason->empty()) *reason = message ? message : "the PNG decoder failed";
  png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

// Reads the whole image as raw bytes first and touches `out` only after png_read_end, when the
// decoder can no longer jump. A PNG that fails to decode therefore leaves `out` as it was.
Status readPng(std::FILE* file, lmnx::SinkImage& out) {
  std::string reason;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reason, OnPngError, OnPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Status::failure("the PNG decoder could not start");
  }
  // Everything that allocates lives outside the setjmp: a longjmp out of the decoder runs no
  // destructor of what the block below declares.
  std::vector<uint8_t> bytes;
  // One pointer per row into `bytes`, because png_read_image takes the full row table at once;
  // that also lets it fill interlaced images, whose passes return to the same rows.
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8 bits, tRNS to alpha
    // Must come before the queries below, so that they describe the expanded rows and not the
    // stored ones. A palette image 100 pixels wide with transparency then reports 4 channels,
    // depth 8 and a stride of 400 bytes.
    png_read_update_info(png, info);
    const int width = static_cast<int>(png_get_image_width(png, info));
    const int height = static_cast<int>(png_get_image_height(png, info));
    const int channels = png_get_channels(png, info);
    const int depth = png_get_bit_depth(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    bytes.resize(stride * height);
    rows.resize(height);
    for (int y = 0; y < height; ++y) rows[y] = &bytes[static_cast<size_t>(y) * stride];
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    setSize(out, width, height, channels);
    out.type = depth == 16 ? lmnx::BufferType::Rgba32F : lmnx::BufferType::Rgba8;
    const size_t count = out.pixels.size();
    for (size_t i = 0; i < count; ++i) {
      // 16-bit samples arrive big-endian, high byte first: 0x80 0x00 becomes 32768, and 32768 /
      // 65535 is about 0.500008. Combining the bytes by hand works on any host byte order.
      out.pixels[i] = depth == 16 ? static_cast<float>((bytes[2 * i] << 8) | bytes[2 * i + 1]) / 65535.0f
                                  : static_cast<float>(bytes[i]) / 255.0f;
    }
  } else if (reason.empty()) {
    reason = "the PNG decoder failed";
  }
  png_destroy_read_struct(&png, &info, nullptr);
  // An empty reason is the only sign of success here, which is why the branch above fills it in
  // when the decoder jumped without a message.
  if (!reason.empty()) return Status::failure(reason);
  return Status();
}

// ---- JPEG ----

struct JpegFailure {
  // Must stay the first member: libjpeg knows only the address of the manager, and OnJpegError
  // casts that address back to the whole JpegFailure.
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  // libjpeg does not expect error_exit to return, so control leaves through the jump buffer. The
  // text is formatted first, while the decoder's state is still intact.
  longjmp(failure->jump, 1);
}
void OnJpegMessage(j_common_ptr, int) {}

// Decodes row by row straight into `out`, so a failure halfway leaves an image that is sized but
// only partly filled.
Status readJpeg(std::FILE* file, lmnx::SinkImage& out) {
  jpeg_decompress_struct info;
  JpegFailure failure;
  failure.message[0] = '\0';
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = OnJpegError;
  failure.manager.emit_message = OnJpegMessage;
  std::vector<uint8_t> row;
  volatile bool ok = true;  // read again after a longjmp back into this frame
  if (setjmp(failure.jump) == 0) {
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // Must be set between reading the header and starting the decompression. One component stays
    // grey; anything else is requested as RGB, so `out` has 1 or 3 channels.
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    const int channels = info.output_components;
    setSize(out, static_cast<int>(info.output_width), static_cast<int>(info.output_height), channels);
    out.type = lmnx::BufferType::Rgba8;
    row.resize(static_cast<size_t>(info.output_width) * channels);
    while (info.output_scanline < info.output_height) {
      // Taken before the read, because jpeg_read_scanlines advances output_scanline. With 100 RGB
      // pixels a row holds 300 samples, so row 2 starts at sample 600.
      const size_t y = info.output_scanline;
      JSAMPROW r = row.data();
      jpeg_read_scanlines(&info, &r, 1);
      float* o = &out.pixels[y * row.size()];
      for (size_t i = 0; i < row.size(); ++i) o[i] = row[i] / 255.0f;
    }
    jpeg_finish_decompress(&info);
  } else {
    ok = false;
  }
  jpeg_destroy_decompress(&info);
  if (!ok) return Status::failure(std::string("the JPEG decoder failed: ") + failure.message);
  return Status();
}

// ---- TIFF ----

int OnTiffMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
  // Keeps the first message only, since later ones tend to be consequences of it. Text beyond 511
  // characters is cut by vsnprintf. Returning 1 tells libtiff that the message is handled, so its
  // default handler does not print it.
  auto* reason = static_cast<std::string*>(user);
  if (reason && reason->empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *reason = (module && *module ? std::string(module) + ": " : std::string()) + text;
  }
  return 1;
}
int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Status readTiff(const std::string& path, lmnx::SinkImage& out) {
  std::string reason;
  // Handlers set through the open options belong to this one TIFF handle, unlike libtiff's global
  // handlers, so each call collects messages in its own `reason`. The options may be freed as soon
  // as the open returns.
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffMessage, &reason);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, nullptr);
  TIFF* tiff = TIFFOpenExt(path.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (!tiff) return Status::failure(reason.empty() ? "the TIFF decoder could not open the file" : reason);
  // Declared after `reason`, so it is destroyed first: TIFFClose can still report into a string
  // that is alive.
  std::unique_ptr<TIFF, void (*)(TIFF*)> closer(tiff, TIFFClose);
  uint32_t width = 0, height = 0;
  uint16_t channels = 1, bits = 8, sampleFormat = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  // Width and height have no default in TIFF. When a tag is missing the variable stays 0, and the
  // range check below rejects the file; the other tags fall back to their defaults.
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &channels);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  if (width == 0 || height == 0 || width > 65535 || height > 65535) return Status::failure("the TIFF image's size is out of range");
  // Layouts that can be copied scanline by scanline with their full precision: strips, interleaved
  // samples, 1 to 4 channels, and a sample type that the loop at the end knows. A sample type
  // added here needs its own branch there.
  const bool direct = !TIFFIsTiled(tiff) && planar == PLANARCONFIG_CONTIG && channels >= 1 && channels <= 4 &&
                      ((sampleFormat == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16 || bits == 32)) ||
                       (sampleFormat == SAMPLEFORMAT_IEEEFP && bits == 32));
  if (!direct) {
    // Any other layout: libtiff's RGBA reader, 8 bits per channel.
    setSize(out, static_cast<int>(width), static_cast<int>(height), 4);
    out.type = lmnx::BufferType::Rgba8;
    std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
    // Asks for the top row first; libtiff's plain RGBA call would put the bottom row first. Each
    // raster element packs one pixel, which the TIFFGet macros take apart.
    if (!TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
      return Status::failure(reason.empty() ? "the TIFF decoder cannot read this layout" : reason);
    }
    for (size_t i = 0; i < raster.size(); ++i) {
      out.pixels[4 * i + 0] = TIFFGetR(raster[i]) / 255.0f;
      out.pixels[4 * i + 1] = TIFFGetG(raster[i]) / 255.0f;
      out.pixels[4 * i + 2] = TIFFGetB(raster[i]) / 255.0f;
      out.pixels[4 * i + 3] = TIFFGetA(raster[i]) / 255.0f;
    }
    return Status();
  }
  setSize(out, static_cast<int>(width), static_cast<int>(height), channels);
  out.type = bits == 8 ? lmnx::BufferType::Rgba8 : lmnx::BufferType::Rgba32F;
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
  const size_t values = static_cast<size_t>(width) * channels;
  // Guards the copies below, which trust the tags for how far to read. A row of 100 pixels with 3
  // channels of 16 bits must have at least 600 bytes.
  if (row.size() < values * (bits / 8)) return Status::failure("the TIFF image's rows are shorter than its size");
  for (uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tiff, row.data(), y, 0) != 1) {
      return Status::failure(reason.empty() ? "the TIFF decoder failed at row " + std::to_string(y) : reason);
    }
    float* o = &out.pixels[y * values];
    for (size_t i = 0; i < values; ++i) {
      if (bits == 8) {
        o[i] = row[i] / 255.0f;
      } else if (bits == 16) {
        uint16_t v;
        // memcpy, because the byte buffer promises no alignment for wider types. No swap is
        // needed, as libtiff already delivers samples in the host's byte order.
        std::memcpy(&v, &row[2 * i], 2);
        o[i] = v / 65535.0f;
      } else if (sampleFormat == SAMPLEFORMAT_IEEEFP) {
        std::memcpy(&o[i], &row[4 * i], 4);
      } else {
        uint32_t v;
        std::memcpy(&v, &row[4 * i], 4);
        // Whole numbers are not scaled. A float holds integers exactly up to 16777216; above that,
        // neighbours merge, so 16777217 reads as 16777216.
        o[i] = static_cast<float>(v);
      }
    }
  }
  return Status();
}

// ---- OpenEXR ----

Status readExr(const std::string& path, lmnx::SinkImage& out) {
  try {
    Imf::InputFile file(path.c_str());
    const Imath::Box2i window = file.header().dataWindow();
    const int width = window.max.x - window.min.x + 1;
    const int height = window.max.y - window.min.y + 1;
    const Imf::ChannelList& list = file.header().channels();
    // Tried from the richest layout down, and the first one whose channels are all present wins. A
    // file with R, G, B and A matches the first row, although it would also match RGB; channels
    // outside the chosen layout are ignored.
    static const char* const kLayouts[4][4] = {{"R", "G", "B", "A"}, {"R", "G", "B"}, {"Y", "A"}, {"Y"}};
    static const int kCounts[4] = {4, 3, 2, 1};
    int layout = -1;
    for (int l = 0; l < 4 && layout < 0; ++l) {
      bool all = true;
      for (int c = 0; c < kCounts[l]; ++c) all = all && list.findChannel(kLayouts[l][c]) != nullptr;
      if (all) layout = l;
    }
    if (layout < 0) return Status::failure("the OpenEXR file has none of the channels RGBA, RGB, YA or Y");
    const int channels = kCounts[layout];
    setSize(out, width, height, channels);
    out.type = lmnx::BufferType::Rgba32F;
    // UINT channels are read here and converted afterwards. The buffer is interleaved just like
    // out.pixels, and both element types take 4 bytes, so the same strides and indexes serve both.
    std::vector<uint32_t> ids(out.pixels.size());
    Imf::FrameBuffer frame;
    const size_t pixelStride = static_cast<size_t>(channels) * 4;
    const size_t rowStride = pixelStride * width;
    // Slices are addressed from the data window's origin.
    const ptrdiff_t origin = static_cast<ptrdiff_t>(window.min.x) * pixelStride + static_cast<ptrdiff_t>(window.min.y) * rowStride;
    for (int c = 0; c < channels; ++c) {
      const Imf::Channel* ch = list.findChannel(kLayouts[layout][c]);
      const bool whole = ch->type == Imf::UINT;
      // OpenEXR finds a pixel at base + x * pixelStride + y * rowStride in data window
      // coordinates, hence the shift by `origin`. With 4 channels, width 10 and a window starting
      // at (2, 3), the strides are 16 and 160 and the origin is 512, so pixel (2, 3) lands on the
      // first sample. HALF channels are requested as FLOAT and widened by the library.
      char* base = whole ? reinterpret_cast<char*>(ids.data() + c) : reinterpret_cast<char*>(out.pixels.data() + c);
      frame.insert(kLayouts[layout][c], Imf::Slice(whole ? Imf::UINT : Imf::FLOAT, base - origin, pixelStride, rowStride));
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    for (int c = 0; c < channels; ++c) {
      if (list.findChannel(kLayouts[layout][c])->type != Imf::UINT) continue;
      for (size_t i = c; i < ids.size(); i += channels) out.pixels[i] = static_cast<float>(ids[i]);
    }
  } catch (const std::exception& e) {
    return Status::failure(std::string("the OpenEXR decoder failed: ") + e.what());
  }
  return Status();
}

}  // namespace

Status readImage(const std::string& path, lmnx::SinkImage& out) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    // Saved at once, because building the message allocates and could change errno.
    const int e = errno;
    return Status::failure("cannot read " + path + ": " + std::strerror(e));
  }
  unsigned char magic[8] = {};
  const size_t got = std::fread(magic, 1, sizeof magic, file.get());
  // The PNG and JPEG readers must see the signature again, since their libraries parse the file
  // from its beginning.
  std::rewind(file.get());
  Status status;
  // `got` is checked before each signature, so a file shorter than the signature cannot match it
  // and ends up in the last branch.
  if (got >= 8 && png_sig_cmp(magic, 0, 8) == 0) {
    status = readPng(file.get(), out);
  } else if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
    status = readJpeg(file.get(), out);
  } else if (got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                          (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42))) {
    // This handle is no longer needed, as the library opens the path by itself; closing it now
    // avoids holding the file open twice.
    file.reset();
    status = readTiff(path, out);
  } else if (got >= 4 && magic[0] == 0x76 && magic[1] == 0x2f && magic[2] == 0x31 && magic[3] == 0x01) {
    file.reset();
    status = readExr(path, out);
  } else {
    return Status::failure("cannot read " + path + ": not a PNG, JPEG, TIFF or OpenEXR file");
  }
  if (!status) return Status::failure("cannot read " + path + ": " + status.error());
  return status;
}

}  // namespace qelworker
