// The declared output formats written and read back, the preview, and a full disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "WorkerTestImages.h"
#include "outputs/FileSink.h"
#include "outputs/ImageReader.h"
#include "outputs/ImageWriter.h"
#include "outputs/Preview.h"
#include "rdgtest/ScratchDir.h"

namespace {

using lmnx::BufferFormat;
using lmnx::FileFormat;
using qelworker::OutputFormat;
using workertest::Gradient;

struct FormatCase {
  const char* name;
  FileFormat file;
  BufferFormat buffer;
  int channels;     // of the image and of the output
  float scale;      // of the gradient: above 1 for the float formats, ids for UInt32
  int readChannels; // what the file holds
  float tolerance;  // largest difference of a value read back
};

// Printed by name, in the test's listing and its failures.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

std::string PrintCase(const testing::TestParamInfo<FormatCase>& info) { return info.param.name; }

class ImageFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(ImageFormats, WrittenAndReadBackWithinTheCodecsTolerance) {
  const FormatCase& f = GetParam();
  rdgtest::ScratchDir dir;
  lmnx::SinkImage image = Gradient(61, 37, f.channels, f.scale);
  if (f.buffer == BufferFormat::UInt32) {
    for (float& v : image.pixels) v = std::round(v);
  }
  const std::string path = dir.Join(std::string("out") + qelworker::fileExtension(f.file));
  const qelworker::Status written = qelworker::writeImage(path, image, OutputFormat{f.file, f.buffer, f.channels});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(rdgtest::List(dir.path()), std::vector<std::string>{"out" + std::string(qelworker::fileExtension(f.file))});

  lmnx::SinkImage back;
  const qelworker::Status read = qelworker::readImage(path, back);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(back.width, image.width);
  ASSERT_EQ(back.height, image.height);
  ASSERT_EQ(back.channels, f.readChannels);
  float worst = 0.0f;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      for (int c = 0; c < f.readChannels; ++c) {
        worst = std::max(worst, std::fabs(workertest::At(back, x, y, c) - workertest::At(image, x, y, c)));
      }
    }
  }
  EXPECT_LE(worst, f.tolerance + 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Declared, ImageFormats,
    testing::Values(
        FormatCase{"Png8Rgba", FileFormat::Png, BufferFormat::UInt8, 4, 1.0f, 4, 0.5f / 255},
        FormatCase{"Png16Rgb", FileFormat::Png, BufferFormat::UInt16, 3, 1.0f, 3, 0.5f / 65535},
        FormatCase{"Png8GreyAlpha", FileFormat::Png, BufferFormat::UInt8, 2, 1.0f, 2, 0.5f / 255},
        FormatCase{"JpegRgb", FileFormat::Jpeg, BufferFormat::UInt8, 3, 1.0f, 3, 0.04f},
        // JPEG has no alpha: an RGBA output keeps its colours.
        FormatCase{"JpegRgbaDropsAlpha", FileFormat::Jpeg, BufferFormat::UInt8, 4, 1.0f, 3, 0.04f},
        FormatCase{"JpegGrey", FileFormat::Jpeg, BufferFormat::UInt8, 1, 1.0f, 1, 0.02f},
        FormatCase{"Tiff8Rgba", FileFormat::Tiff, BufferFormat::UInt8, 4, 1.0f, 4, 0.5f / 255},
        FormatCase{"Tiff16Rgb", FileFormat::Tiff, BufferFormat::UInt16, 3, 1.0f, 3, 0.5f / 65535},
        FormatCase{"TiffFloatKeepsHighValues", FileFormat::Tiff, BufferFormat::Float32, 4, 8.0f, 4, 0.0f},
        FormatCase{"TiffIds", FileFormat::Tiff, BufferFormat::UInt32, 1, 100000.0f, 1, 0.0f},
        FormatCase{"ExrHalfRgb", FileFormat::OpenExr, BufferFormat::Float16, 3, 8.0f, 3, 8.0f / 1024},
        FormatCase{"ExrFloatRgba", FileFormat::OpenExr, BufferFormat::Float32, 4, 8.0f, 4, 0.0f},
        FormatCase{"ExrGreyAlpha", FileFormat::OpenExr, BufferFormat::Float16, 2, 1.0f, 2, 1.0f / 1024},
        FormatCase{"ExrIds", FileFormat::OpenExr, BufferFormat::UInt32, 1, 100000.0f, 1, 0.0f}),
    PrintCase);

TEST(ImageWriter, RefusesWhatNoFormatCanHoldWithTheReason) {
  rdgtest::ScratchDir dir;
  const lmnx::SinkImage image = Gradient(8, 8, 4);
  struct Bad {
    OutputFormat format;
    const char* reason;
  } cases[] = {
      {{static_cast<FileFormat>(7), BufferFormat::UInt8, 4}, "file format 7 is not"},
      {{FileFormat::Png, static_cast<BufferFormat>(9), 4}, "buffer format 9 is not"},
      {{FileFormat::Tiff, BufferFormat::UInt8, 0}, "channel count 0 is not 1 to 4"},
      {{FileFormat::OpenExr, BufferFormat::Float32, 5}, "channel count 5 is not 1 to 4"},
  };
  for (const Bad& bad : cases) {
    const qelworker::Status s = qelworker::writeImage(dir.Join("out"), image, bad.format);
    EXPECT_FALSE(s);
    EXPECT_NE(s.error().find(bad.reason), std::string::npos) << s.error();
  }
  lmnx::SinkImage empty;
  EXPECT_NE(qelworker::writeImage(dir.Join("out"), empty, OutputFormat{}).error().find("no pixels"), std::string::npos);
  lmnx::SinkImage shortImage = image;
  shortImage.pixels.pop_back();
  EXPECT_NE(qelworker::writeImage(dir.Join("out"), shortImage, OutputFormat{}).error().find("do not match"), std::string::npos);
  EXPECT_TRUE(rdgtest::List(dir.path()).empty());

  const qelworker::Status missing = qelworker::writeImage(dir.Join("no/such/folder.png"), image, OutputFormat{});
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST(ImageWriter, AFinishedFileHasTheUsualPermissions) {
  rdgtest::ScratchDir dir;
  const mode_t saved = ::umask(022);
  const std::string path = dir.Join("beauty.png");
  const qelworker::Status s = qelworker::writeImage(path, Gradient(4, 4, 3), OutputFormat{});
  ::umask(saved);
  ASSERT_TRUE(s) << s.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ImageReader, SaysWhatIsWrongWithAFile) {
  rdgtest::ScratchDir dir;
  lmnx::SinkImage out;
  EXPECT_NE(qelworker::readImage(dir.Join("missing.png"), out).error().find("No such file"), std::string::npos);
  EXPECT_NE(qelworker::readImage(dir.Write("text.png", "not an image at all"), out).error().find("not a PNG, JPEG, TIFF or OpenEXR"),
            std::string::npos);
  // A PNG cut short: the decoder's own reason, under the file's name.
  const std::string whole = dir.Join("whole.png");
  ASSERT_TRUE(qelworker::writeImage(whole, Gradient(64, 64, 4), OutputFormat{}));
  const std::string bytes = rdgtest::ReadFile(whole);
  const qelworker::Status cut = qelworker::readImage(dir.Write("cut.png", bytes.substr(0, bytes.size() / 2)), out);
  EXPECT_FALSE(cut);
  EXPECT_NE(cut.error().find("cut.png"), std::string::npos) << cut.error();
}

// A file that does not fit leaves nothing behind, under its name or any other, and says why;
// a file of the same name written before stays as it was.
struct DiskCase {
  const char* name;
  FileFormat file;
};
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, LeavesNoHalfFileAndSaysWhy) {
  rdgtest::ScratchDir dir;
  // Noise, so that no format can compress it under the limit.
  uint32_t state = 12345;
  const lmnx::SinkImage image = workertest::MakeImage(256, 256, 4, [&](int, int, int) {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  });
  const std::string path = dir.Join(std::string("beauty") + qelworker::fileExtension(GetParam().file));
  const std::string earlier = dir.Write(std::string("beauty") + qelworker::fileExtension(GetParam().file), "earlier");
  qelworker::Status s;
  {
    workertest::FileSizeLimit limit(16 * 1024);
    s = qelworker::writeImage(path, image, OutputFormat{GetParam().file, BufferFormat::UInt16, 4});
  }
  EXPECT_FALSE(s);
  EXPECT_NE(s.error().find("File too large"), std::string::npos) << s.error();
  EXPECT_NE(s.error().find(path), std::string::npos) << s.error();
  EXPECT_EQ(rdgtest::List(dir.path()), std::vector<std::string>{"beauty" + std::string(qelworker::fileExtension(GetParam().file))});
  EXPECT_EQ(rdgtest::ReadFile(earlier), "earlier");
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, FullDisk,
                         testing::Values(DiskCase{"Png", FileFormat::Png}, DiskCase{"Jpeg", FileFormat::Jpeg},
                                         DiskCase{"Tiff", FileFormat::Tiff}, DiskCase{"OpenExr", FileFormat::OpenExr}),
                         [](const testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

TEST(Preview, IsASmallJpegOfTheImageWithItsAspect) {
  rdgtest::ScratchDir dir;
  // Left half red, right half green.
  const lmnx::SinkImage image = workertest::MakeImage(1000, 500, 4, [](int x, int, int c) {
    return c == 3 ? 1.0f : (c == 0 ? (x < 500 ? 1.0f : 0.0f) : c == 1 ? (x < 500 ? 0.0f : 1.0f) : 0.0f);
  });
  const std::string path = dir.Join("preview.jpg");
  ASSERT_TRUE(qelworker::writePreview(path, image, qelworker::PreviewOptions{}));
  lmnx::SinkImage back;
  ASSERT_TRUE(qelworker::readImage(path, back));
  EXPECT_EQ(back.width, 256);
  EXPECT_EQ(back.height, 128);
  EXPECT_EQ(back.channels, 3);
  EXPECT_NEAR(workertest::At(back, 40, 64, 0), 1.0f, 0.05f);
  EXPECT_NEAR(workertest::At(back, 40, 64, 1), 0.0f, 0.05f);
  EXPECT_NEAR(workertest::At(back, 220, 64, 0), 0.0f, 0.05f);
  EXPECT_NEAR(workertest::At(back, 220, 64, 1), 1.0f, 0.05f);

  // The latest preview replaces the one before; an image smaller than the bound keeps its size.
  ASSERT_TRUE(qelworker::writePreview(path, Gradient(100, 30, 1), qelworker::PreviewOptions{}));
  ASSERT_TRUE(qelworker::readImage(path, back));
  EXPECT_EQ(back.width, 100);
  EXPECT_EQ(back.height, 30);
  EXPECT_EQ(back.channels, 1);
  EXPECT_EQ(rdgtest::List(dir.path()), std::vector<std::string>{"preview.jpg"});

  int w = 0, h = 0;
  qelworker::previewSize(300, 4000, 256, w, h);
  EXPECT_EQ(w, 19);
  EXPECT_EQ(h, 256);
  qelworker::previewSize(4000, 1, 256, w, h);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 1);

  std::vector<uint8_t> jpeg;
  EXPECT_NE(qelworker::makePreview(image, qelworker::PreviewOptions{8, 80}, jpeg).error().find("not 16 to 4096"), std::string::npos);
  EXPECT_NE(qelworker::makePreview(image, qelworker::PreviewOptions{256, 0}, jpeg).error().find("quality 0 is not 1 to 100"),
            std::string::npos);
}

}  // namespace
