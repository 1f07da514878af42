// A disk that is really full: a 64 KiB tmpfs mounted over a scratch folder. The program runs
// through rdg-isolated, in a mount namespace of its own, so the mount is seen by nothing else and
// ends with it; without the right to mount (no namespaces on this machine) the test is skipped,
// and the file size limit tests of the other programs still cover the same paths.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "WorkerTestImages.h"
#include "outputs/ImageWriter.h"
#include "outputs/VideoEncoder.h"
#include "rdgtest/ScratchDir.h"

namespace {

class SmallDisk : public testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_ERROR);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount(dir_.path().c_str());
  }
  rdgtest::ScratchDir dir_;
  bool mounted_ = false;
};

lmnx::SinkImage Noise(int size, int channels, uint32_t seed = 99) {
  uint32_t state = seed;
  return workertest::MakeImage(size, size, channels, [&](int, int, int) {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  });
}

TEST_F(SmallDisk, EveryFormatAndTheVideoSayTheDiskIsFullAndLeaveNothing) {
  const lmnx::SinkImage image = Noise(256, 4);
  for (const lmnx::FileFormat f : {lmnx::FileFormat::Png, lmnx::FileFormat::Jpeg, lmnx::FileFormat::Tiff, lmnx::FileFormat::OpenExr}) {
    const std::string path = dir_.Join(std::string("beauty") + qelworker::fileExtension(f));
    const qelworker::Status s = qelworker::writeImage(path, image, qelworker::OutputFormat{f, lmnx::BufferFormat::UInt16, 4});
    EXPECT_NE(s.error().find("cannot write " + path + ": write failed: No space left on device"), std::string::npos)
        << s.error();
    EXPECT_TRUE(rdgtest::List(dir_.path()).empty());
  }

  qelworker::VideoSettings settings;
  settings.quality = 0;
  qelworker::VideoEncoder encoder;
  ASSERT_TRUE(encoder.open(dir_.Join("production.mp4"), 128, 128, settings));
  qelworker::Status s;
  for (int i = 0; i < 20 && s.ok(); ++i) s = encoder.addFrame(Noise(128, 3, i + 1));
  if (s.ok()) s = encoder.finish();
  EXPECT_NE(s.error().find("No space left on device"), std::string::npos) << s.error();
  EXPECT_TRUE(rdgtest::List(dir_.path()).empty());
  // The space is free again: a small file fits.
  EXPECT_TRUE(qelworker::writeImage(dir_.Join("small.png"), workertest::Gradient(8, 8, 3), qelworker::OutputFormat{}));
}

}  // namespace
