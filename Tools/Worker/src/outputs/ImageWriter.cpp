/*
 * Encodes a float image as PNG, JPEG, TIFF or OpenEXR and puts it on the disk through a FileSink.
 * writeImage checks the format and the image, opens the sink, runs one encoder and lets commit()
 * decide the outcome. The encoders return nothing where they write directly: they record failures
 * in the sink, which keeps the first one, and commit() then fails with it. The PNG, TIFF and
 * OpenEXR libraries reach the sink through callbacks or a stream class, while JPEG is built in
 * memory, so that encodeJpeg can offer the same bytes without a file.
 */
#include "outputs/ImageWriter.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "outputs/FileSink.h"

namespace qelworker {
namespace {

// Every encoder depends on this check: they compute row addresses from width, height and channels
// without looking at the buffer's length again. A 4 x 2 image with 3 channels must hold exactly 24
// samples.
Status checkImage(const lmnx::SinkImage& image) {
  if (image.width <= 0 || image.height <= 0) return Status::failure("the image has no pixels");
  if (image.channels < 1 || image.channels > 4) {
    return Status::failure("the image has " + std::to_string(image.channels) + " channels, not 1 to 4");
  }
  const size_t expected = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * image.channels;
  if (image.pixels.size() != expected) return Status::failure("the image's pixels do not match its size");
  return Status();
}

// ---- PNG ----

struct PngTarget {
  FileSink* sink;
};

// png_error does not return; it ends in OnPngError and jumps out of the encoder. The sink has
// already stored the system error of the failed write, so the vaguer "write failed" does not
// replace it.
void OnPngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* target = static_cast<PngTarget*>(png_get_io_ptr(png));
  if (!target->sink->write(data, size)) png_error(png, "write failed");
}

// Does nothing because commit() flushes. It still has to be passed: with a null flush function
// libpng installs its own, which takes the io pointer for a FILE.
void OnPngFlush(png_structp) {}

// Keeps the first message in the writer's `reason` string and jumps back to the setjmp in
// writePng, because libpng must not get control back after an error.
void OnPngError(png_structp png, png_const_charp message) {
  auto* reason = static_cast<std::string*>(png_get_error_ptr(png));
  if (reason->empty()) *reason = message ? message : "the PNG encoder failed";
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Converts the whole image before the encoder starts, so the buffers that own memory are built
// ahead of the setjmp and a jump out of libpng skips no destructor. Any buffer format other than
// UInt8, the float ones included, is written as 16-bit.
void writePng(FileSink& sink, const lmnx::SinkImage& image, const OutputFormat& format) {
  const bool sixteen = format.bufferFormat != lmnx::BufferFormat::UInt8;
  std::vector<uint8_t> bytes;
  lmnx::encodeSinkImage(image, sixteen ? lmnx::BufferFormat::UInt16 : lmnx::BufferFormat::UInt8, format.channels, bytes);
  if (sixteen) {  // PNG stores 16-bit samples big-endian
    // Swaps each pair in place: a sample 0x1234 held as 34 12 becomes 12 34.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  }
  std::string reason;
  PngTarget target{&sink};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &reason, OnPngError, OnPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    sink.fail("the PNG encoder could not start");
    return;
  }
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, &target, OnPngWrite, OnPngFlush);
    // Indexed by the channel count. Entry 0 is only a filler, since checkOutputFormat admits 1 to
    // 4.
    static const int kColorTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), sixteen ? 16 : 8,
                 kColorTypes[format.channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Bytes per row: 100 pixels with 4 channels take 800 bytes at 16 bits and 400 at 8.
    const size_t stride = static_cast<size_t>(image.width) * format.channels * (sixteen ? 2 : 1);
    for (int y = 0; y < image.height; ++y) png_write_row(png, &bytes[static_cast<size_t>(y) * stride]);
    png_write_end(png, nullptr);
  } else if (reason.empty()) {
    reason = "the PNG encoder failed";
  }
  png_destroy_write_struct(&png, &info);
  // Reached after both outcomes. A non-empty reason marks the sink as failed, which makes the
  // later commit() refuse to rename the file.
  if (!reason.empty()) sink.fail(reason);
}

// ---- JPEG ----

struct JpegFailure {
  // Must stay the first member, because OnJpegError turns the manager's address back into a
  // JpegFailure.
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error_exit, which would end the process. The message is copied out
// before the jump, as the encoder is destroyed afterwards.
void OnJpegError(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  longjmp(failure->jump, 1);
}

// Produces a complete JPEG in `out`, which is assigned only on success. The callers check the
// image and the quality beforehand.
Status encodeJpegTo(const lmnx::SinkImage& image, int quality, std::vector<uint8_t>& out) {
  // JPEG carries no alpha: 4 channels are encoded as RGB, and 2 as grey alone. The image's own
  // channel count decides this, so OutputFormat::channels has no effect on a JPEG.
  const int components = image.channels >= 3 ? 3 : 1;
  std::vector<uint8_t> bytes;
  lmnx::encodeSinkImage(image, lmnx::BufferFormat::UInt8, components, bytes);
  jpeg_compress_struct info;
  JpegFailure failure;
  failure.message[0] = '\0';
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = OnJpegError;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // volatile: read again after a longjmp back into this frame
  volatile bool ok = true;
  if (setjmp(failure.jump) == 0) {
    jpeg_create_compress(&info);
    // With a null buffer and size 0 the library allocates the memory itself and enlarges it as
    // needed. It belongs to this function, which releases it with free. The final address and size
    // are known only after jpeg_finish_compress.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(image.width);
    info.image_height = static_cast<JDIMENSION>(image.height);
    info.input_components = components;
    info.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    // Must follow jpeg_set_defaults, which would otherwise put the default quality back.
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      // next_scanline moves on with each written row, so it serves as both the loop counter and
      // the row index.
      JSAMPROW row = &bytes[static_cast<size_t>(info.next_scanline) * image.width * components];
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
  } else {
    ok = false;
  }
  jpeg_destroy_compress(&info);
  if (ok) out.assign(buffer, buffer + size);
  std::free(buffer);
  if (!ok) return Status::failure(std::string("the JPEG encoder failed: ") + failure.message);
  return Status();
}

// ---- TIFF ----

tmsize_t OnTiffRead(thandle_t, void*, tmsize_t) { return 0; }
// libtiff expects the number of bytes written, and -1 signals failure. The sink keeps the system
// error in either case.
tmsize_t OnTiffWrite(thandle_t handle, void* data, tmsize_t size) {
  return static_cast<FileSink*>(handle)->write(data, static_cast<size_t>(size)) ? size : static_cast<tmsize_t>(-1);
}
// Returns the new position, as lseek does, or -1. Offsets are unsigned, so a step backwards
// arrives as a huge number and works by wrapping: at position 100, an offset of -8 is 2^64 - 8,
// and the sum is 92.
toff_t OnTiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* sink = static_cast<FileSink*>(handle);
  bool ok = false;
  if (whence == SEEK_SET) {
    ok = sink->seek(offset);
  } else if (whence == SEEK_CUR) {
    ok = sink->seek(sink->tell() + offset);
  } else if (whence == SEEK_END) {
    ok = sink->seekEnd() && (offset == 0 || sink->seek(sink->tell() + offset));
  }
  return ok ? static_cast<toff_t>(sink->tell()) : static_cast<toff_t>(-1);
}
// Leaves the sink open on purpose: TIFFClose ends only the encoder, and the file still has to be
// committed by writeImage.
int OnTiffClose(thandle_t) { return 0; }
// Measures by going to the end, then returns to where it was, so libtiff's next write still lands
// at the expected place.
toff_t OnTiffSize(thandle_t handle) {
  auto* sink = static_cast<FileSink*>(handle);
  const uint64_t at = sink->tell();
  if (!sink->seekEnd()) return 0;
  const uint64_t size = sink->tell();
  sink->seek(at);
  return size;
}
// Returning 0 says that the file cannot be mapped into memory, so libtiff keeps to the other
// callbacks.
int OnTiffMap(thandle_t, void**, toff_t*) { return 0; }
void OnTiffUnmap(thandle_t, void*, toff_t) {}

int OnTiffMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* reason = static_cast<std::string*>(user);
  if (reason && reason->empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    *reason = (module && *module ? std::string(module) + ": " : std::string()) + text;
  }
  return 1;  // handled: nothing goes to standard error
}
int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Writes interleaved scanlines with lossless compression. The order matters: tags first, then
// rows, then the directory, then the close, and only after that is the outcome reported to the
// sink.
void writeTiff(FileSink& sink, const lmnx::SinkImage& image, const OutputFormat& format) {
  uint16_t bits = 8;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  lmnx::BufferFormat encoding = lmnx::BufferFormat::UInt8;
  switch (format.bufferFormat) {
    case lmnx::BufferFormat::UInt8: break;
    case lmnx::BufferFormat::UInt16: bits = 16; encoding = lmnx::BufferFormat::UInt16; break;
    case lmnx::BufferFormat::Float16:
    // Float16 is widened to 32-bit float here, so both float formats give the same kind of file.
    case lmnx::BufferFormat::Float32: bits = 32; sampleFormat = SAMPLEFORMAT_IEEEFP; encoding = lmnx::BufferFormat::Float32; break;
    case lmnx::BufferFormat::UInt32: bits = 32; encoding = lmnx::BufferFormat::UInt32; break;
  }
  std::vector<uint8_t> bytes;
  lmnx::encodeSinkImage(image, encoding, format.channels, bytes);
  std::string reason;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffMessage, &reason);
  TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, nullptr);
  // The path serves only as a name in messages; all bytes go through the callbacks, with the
  // sink's address as their handle. The sink must therefore outlive the TIFF handle.
  TIFF* tiff = TIFFClientOpenExt(sink.finalPath().c_str(), "w", &sink, OnTiffRead, OnTiffWrite, OnTiffSeek, OnTiffClose,
                                 OnTiffSize, OnTiffMap, OnTiffUnmap, options);
  TIFFOpenOptionsFree(options);
  if (!tiff) {
    sink.fail(reason.empty() ? "the TIFF encoder could not start" : reason);
    return;
  }
  const int channels = format.channels;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(channels));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, sampleFormat);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // Set after the compression, because the predictor tag belongs to the codec and libtiff does not
  // know it before. The floating-point predictor is valid only for float samples; integer samples
  // use horizontal differences.
  TIFFSetField(tiff, TIFFTAG_PREDICTOR, sampleFormat == SAMPLEFORMAT_IEEEFP ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL);
  // RGB accounts for 3 channels and grey for 1, so the last of 4 or 2 has to be declared as an
  // extra sample. It is marked as unassociated alpha, meaning that the colours are not multiplied
  // by it.
  if (channels == 2 || channels == 4) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // The default strip size is worked out from the length of a scanline, so the size, channel and
  // bit tags must already be set.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
  const size_t stride = static_cast<size_t>(image.width) * channels * (bits / 8);
  bool ok = true;
  for (int y = 0; y < image.height && ok; ++y) {
    // libtiff may rework the row in place while applying the predictor, so `bytes` is used up here
    // and not read again.
    ok = TIFFWriteScanline(tiff, &bytes[static_cast<size_t>(y) * stride], static_cast<uint32_t>(y), 0) == 1;
  }
  // Called explicitly because it reports failure, whereas TIFFClose returns nothing. If a write
  // fails during the close, the sink still remembers it and commit() fails.
  if (ok && !TIFFWriteDirectory(tiff)) ok = false;
  TIFFClose(tiff);
  if (!ok) sink.fail(reason.empty() ? "the TIFF encoder failed" : reason);
}

// ---- OpenEXR ----

class SinkStream : public Imf::OStream {
 public:
  // Adapts a sink to OpenEXR's output stream. OpenEXR learns of stream errors through exceptions,
  // so a failed write or seek is thrown with the sink's text and caught in writeExr. The sink is
  // only borrowed.
  explicit SinkStream(FileSink& sink) : Imf::OStream(sink.finalPath().c_str()), sink_(sink) {}
  void write(const char c[], int n) override {
    if (!sink_.write(c, static_cast<size_t>(n))) throw std::runtime_error(sink_.error());
  }
  uint64_t tellp() override { return sink_.tell(); }
  void seekp(uint64_t position) override {
    if (!sink_.seek(position)) throw std::runtime_error(sink_.error());
  }

 private:
  FileSink& sink_;
};

void writeExr(FileSink& sink, const lmnx::SinkImage& image, const OutputFormat& format) {
  try {
    // UInt8, UInt16 and Float16 all become HALF; only Float32 and UInt32 choose a 32-bit type.
    const Imf::PixelType type = format.bufferFormat == lmnx::BufferFormat::Float32  ? Imf::FLOAT
                                : format.bufferFormat == lmnx::BufferFormat::UInt32 ? Imf::UINT
                                                                                    : Imf::HALF;
    // The frame buffer's sample type must be the channel's own: OpenEXR converts none on output.
    const lmnx::BufferFormat encoding = type == Imf::UINT    ? lmnx::BufferFormat::UInt32
                                        : type == Imf::FLOAT ? lmnx::BufferFormat::Float32
                                                             : lmnx::BufferFormat::Float16;
    const size_t sampleSize = type == Imf::HALF ? 2 : 4;
    std::vector<uint8_t> bytes;
    lmnx::encodeSinkImage(image, encoding, format.channels, bytes);
    Imf::Header header(image.width, image.height);
    header.compression() = Imf::ZIP_COMPRESSION;
    static const char* const kNames[5][4] = {{}, {"Y"}, {"Y", "A"}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
    Imf::FrameBuffer frame;
    const int channels = format.channels;
    const size_t pixelStride = static_cast<size_t>(channels) * sampleSize;
    for (int c = 0; c < channels; ++c) {
      header.channels().insert(kNames[channels][c], Imf::Channel(type));
      // The header's data window starts at (0, 0), so the slice needs no origin shift. With four
      // HALF channels a pixel takes 8 bytes, and G starts at byte 2. The frame buffer stores only
      // addresses, so `bytes` must live until the pixels are written.
      frame.insert(kNames[channels][c], Imf::Slice(type, reinterpret_cast<char*>(bytes.data()) + c * sampleSize, pixelStride,
                                                   pixelStride * static_cast<size_t>(image.width)));
    }
    // Must be declared before `file`: the OutputFile's destructor still writes its table of line
    // offsets through the stream. An error at that point does not leave the destructor, but the
    // sink records it for commit().
    SinkStream stream(sink);
    Imf::OutputFile file(stream, header, 1);
    file.setFrameBuffer(frame);
    file.writePixels(image.height);
  } catch (const std::exception& e) {
    sink.fail(e.what());
  }
}

}  // namespace

const char* fileExtension(lmnx::FileFormat format) {
  switch (format) {
    case lmnx::FileFormat::Png: return ".png";
    case lmnx::FileFormat::Jpeg: return ".jpg";
    case lmnx::FileFormat::Tiff: return ".tif";
    case lmnx::FileFormat::OpenExr: return ".exr";
  }
  // Reached only by a value outside the enumeration, which checkOutputFormat rejects.
  return "";
}

// Compares as plain numbers, because an enum variable can hold a value that none of its names has,
// and the switches further on handle only the named ones.
Status checkOutputFormat(const OutputFormat& format) {
  const int file = static_cast<int>(format.fileFormat);
  if (file < 0 || file > 3) {
    return Status::failure("the file format " + std::to_string(file) + " is not 0 (PNG), 1 (JPEG), 2 (TIFF) or 3 (OpenEXR)");
  }
  const int buffer = static_cast<int>(format.bufferFormat);
  if (buffer < 0 || buffer > 4) {
    return Status::failure("the buffer format " + std::to_string(buffer) +
                           " is not 0 (uint8), 1 (uint16), 2 (float16), 3 (float32) or 4 (uint32)");
  }
  if (format.channels < 1 || format.channels > 4) {
    return Status::failure("the channel count " + std::to_string(format.channels) + " is not 1 to 4");
  }
  return Status();
}

// The in-memory counterpart of writeImage, with a quality chosen by the caller. It makes the
// checks that encodeJpegTo leaves out.
Status encodeJpeg(const lmnx::SinkImage& image, int quality, std::vector<uint8_t>& out) {
  Status checked = checkImage(image);
  if (!checked) return checked;
  if (quality < 1 || quality > 100) return Status::failure("the JPEG quality " + std::to_string(quality) + " is not 1 to 100");
  return encodeJpegTo(image, quality, out);
}

Status writeImage(const std::string& path, const lmnx::SinkImage& image, const OutputFormat& format) {
  // Both checks run before the sink is opened, so a request that cannot be met creates no
  // temporary file. The image is examined only when the format has passed.
  Status checked = checkOutputFormat(format);
  if (checked) checked = checkImage(image);
  if (!checked) return Status::failure("cannot write " + path + ": " + checked.error());
  FileSink sink;
  Status opened = sink.open(path);
  if (!opened) return opened;
  switch (format.fileFormat) {
    case lmnx::FileFormat::Png: writePng(sink, image, format); break;
    case lmnx::FileFormat::Jpeg: {
      std::vector<uint8_t> bytes;
      Status encoded = encodeJpegTo(image, 95, bytes);
      // Returning without commit() is enough to clean up, as the sink's destructor removes the
      // temporary file.
      if (!encoded) return Status::failure("cannot write " + path + ": " + encoded.error());
      // The result needs no check here: a failed write stays recorded in the sink, and commit()
      // below returns it.
      sink.write(bytes.data(), bytes.size());
      break;
    }
    case lmnx::FileFormat::Tiff: writeTiff(sink, image, format); break;
    case lmnx::FileFormat::OpenExr: writeExr(sink, image, format); break;
  }
  return sink.commit();
}

}  // namespace qelworker
