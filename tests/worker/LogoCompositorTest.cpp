// The logo task: where the logo goes, its pixels composited with alpha, and the parameters
// refused.
#include <gtest/gtest.h>

#include <string>

#include "WorkerTestImages.h"
#include "outputs/ImageReader.h"
#include "outputs/ImageWriter.h"
#include "outputs/LogoCompositor.h"
#include "rdgtest/ScratchDir.h"

namespace {

using workertest::At;

TEST(LogoPlacement, EachPositionPutsTheLogoInItsPlace) {
  // A 200 × 100 frame, a 2:1 logo at a fifth of the width (40 × 20) and a margin of 4 pixels.
  struct Case {
    int position, x, y;
  } cases[] = {{0, 4, 4}, {1, 156, 4}, {2, 4, 76}, {3, 156, 76}, {4, 80, 40}};
  for (const Case& c : cases) {
    qelworker::LogoRect rect;
    ASSERT_TRUE(qelworker::placeLogo(200, 100, 50, 25, qelworker::LogoPlacement{c.position, 0.2, 0.02}, rect));
    EXPECT_EQ(rect.x, c.x) << c.position;
    EXPECT_EQ(rect.y, c.y) << c.position;
    EXPECT_EQ(rect.width, 40);
    EXPECT_EQ(rect.height, 20);
  }
  // A tall logo is made smaller to fit the frame's height within the margins.
  qelworker::LogoRect tall;
  ASSERT_TRUE(qelworker::placeLogo(200, 100, 10, 100, qelworker::LogoPlacement{3, 1.0, 0.02}, tall));
  EXPECT_EQ(tall.height, 92);
  EXPECT_EQ(tall.width, 9);
  EXPECT_EQ(tall.y, 4);
}

TEST(LogoCompositor, CompositesWithAlphaAtItsPlaceOnly) {
  // Blue frame; logo: left half transparent, right half opaque red, bottom row half-transparent
  // white.
  lmnx::SinkImage frame = workertest::Solid(200, 100, 0.0f, 0.0f, 1.0f);
  const lmnx::SinkImage logo = workertest::MakeImage(40, 20, 4, [](int x, int y, int c) {
    if (y >= 18) return c == 3 ? 0.5f : 1.0f;
    if (x < 20) return c == 3 ? 0.0f : 1.0f;  // transparent, colour that must not bleed
    return c == 0 || c == 3 ? 1.0f : 0.0f;
  });
  ASSERT_TRUE(qelworker::compositeLogo(frame, logo, qelworker::LogoPlacement{3, 0.2, 0.02}));
  // The logo takes x 156..195, y 76..95.
  auto expectPixel = [&](int x, int y, float r, float g, float b) {
    EXPECT_NEAR(At(frame, x, y, 0), r, 1e-3) << x << "," << y;
    EXPECT_NEAR(At(frame, x, y, 1), g, 1e-3) << x << "," << y;
    EXPECT_NEAR(At(frame, x, y, 2), b, 1e-3) << x << "," << y;
    EXPECT_NEAR(At(frame, x, y, 3), 1.0f, 1e-3) << x << "," << y;
  };
  expectPixel(190, 80, 1, 0, 0);        // opaque red
  expectPixel(160, 80, 0, 0, 1);        // transparent: the frame shows through
  expectPixel(170, 95, 0.5f, 0.5f, 1);  // half white over blue
  expectPixel(155, 80, 0, 0, 1);        // just left of the logo
  expectPixel(196, 80, 0, 0, 1);        // just right of it
  expectPixel(190, 75, 0, 0, 1);        // just above it
  expectPixel(10, 10, 0, 0, 1);

  // A frame's own alpha takes the logo's over it; a grey frame takes the logo's luma.
  lmnx::SinkImage clear = workertest::Solid(100, 100, 0, 0, 0, 0.0f);
  ASSERT_TRUE(qelworker::compositeLogo(clear, workertest::Solid(10, 10, 1, 1, 1, 0.25f), qelworker::LogoPlacement{4, 0.5, 0}));
  EXPECT_NEAR(At(clear, 50, 50, 3), 0.25f, 1e-3);
  EXPECT_NEAR(At(clear, 50, 50, 0), 0.25f, 1e-3);
  EXPECT_NEAR(At(clear, 5, 5, 3), 0.0f, 1e-6);
  lmnx::SinkImage grey = workertest::MakeImage(100, 100, 1, [](int, int, int) { return 0.0f; });
  ASSERT_TRUE(qelworker::compositeLogo(grey, workertest::Solid(10, 10, 0, 1, 0), qelworker::LogoPlacement{0, 0.5, 0}));
  EXPECT_NEAR(At(grey, 10, 10, 0), 0.7152f, 1e-3);
}

TEST(LogoCompositor, ALogoFileOntoAFrameFileAndBack) {
  rdgtest::ScratchDir dir;
  std::string logoPath;
  ASSERT_TRUE(qelworker::logoFilePath(dir.path(), "Orwen", logoPath));
  EXPECT_EQ(logoPath, dir.Join("Orwen.png"));
  ASSERT_TRUE(qelworker::writeImage(logoPath, workertest::Solid(16, 16, 1, 1, 0),
                                    qelworker::OutputFormat{lmnx::FileFormat::Png, lmnx::BufferFormat::UInt8, 4}));
  const std::string framePath = dir.Join("frame-0001.jpg");
  ASSERT_TRUE(qelworker::writeImage(framePath, workertest::Solid(160, 90, 0.1f, 0.1f, 0.1f),
                                    qelworker::OutputFormat{lmnx::FileFormat::Jpeg, lmnx::BufferFormat::UInt8, 3}));
  lmnx::SinkImage logo, frame;
  ASSERT_TRUE(qelworker::readImage(logoPath, logo));
  ASSERT_TRUE(qelworker::readImage(framePath, frame));
  ASSERT_TRUE(qelworker::compositeLogo(frame, logo, qelworker::LogoPlacement{0, 0.25, 0.05}));
  ASSERT_TRUE(qelworker::writeImage(framePath, frame, qelworker::OutputFormat{lmnx::FileFormat::Jpeg, lmnx::BufferFormat::UInt8, 3}));
  lmnx::SinkImage back;
  ASSERT_TRUE(qelworker::readImage(framePath, back));
  // The 40 × 40 yellow logo at (8, 8).
  EXPECT_NEAR(At(back, 28, 28, 0), 1.0f, 0.05f);
  EXPECT_NEAR(At(back, 28, 28, 2), 0.0f, 0.05f);
  EXPECT_NEAR(At(back, 100, 60, 0), 0.1f, 0.05f);
}

TEST(LogoCompositor, RefusesParametersAndNamesWithTheReason) {
  lmnx::SinkImage frame = workertest::Solid(64, 64, 0, 0, 0);
  const lmnx::SinkImage logo = workertest::Solid(8, 8, 1, 1, 1);
  struct Bad {
    qelworker::LogoPlacement placement;
    const char* reason;
  } cases[] = {
      {{5, 0.2, 0.02}, "position 5 is not 0 (top left)"},
      {{-1, 0.2, 0.02}, "position -1 is not"},
      {{0, 0.0, 0.02}, "size 0.000000 is not above 0"},
      {{0, 1.5, 0.02}, "size 1.500000 is not above 0 and at most 1"},
      {{0, 0.2, 0.3}, "margin 0.300000 is not 0 to 0.25"},
  };
  const lmnx::SinkImage before = frame;
  for (const Bad& bad : cases) {
    const qelworker::Status s = qelworker::compositeLogo(frame, logo, bad.placement);
    EXPECT_NE(s.error().find(bad.reason), std::string::npos) << s.error();
  }
  EXPECT_EQ(frame.pixels, before.pixels);
  EXPECT_NE(qelworker::compositeLogo(frame, lmnx::SinkImage(), qelworker::LogoPlacement{}).error().find("logo image has no pixels"),
            std::string::npos);

  std::string path;
  for (const char* name : {"../secret", "logos/Orwen", "a\\b", ".hidden", ""}) {
    const qelworker::Status s = qelworker::logoFilePath("/srv/logos", name, path);
    EXPECT_FALSE(s) << name;
    EXPECT_FALSE(s.error().empty());
  }
  EXPECT_NE(qelworker::logoFilePath("/srv/logos", "../secret", path).error().find("starts with a dot"), std::string::npos);
  EXPECT_NE(qelworker::logoFilePath("/srv/logos", "a/b", path).error().find("folder separator"), std::string::npos);
}

}  // namespace
