// Videos encoded with the video task's parameters and decoded back with libavformat and
// libavcodec.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <ostream>
#include <string>
#include <vector>

#include "WorkerTestImages.h"
#include "outputs/VideoEncoder.h"
#include "rdgtest/ScratchDir.h"

namespace {

// What a decoded video holds: its stream's description and the mean colour of each frame.
struct Decoded {
  // Stays empty when the file opened and has a video stream. Decode returns early on either
  // failure, so a caller checks this before trusting the other fields.
  std::string error;
  std::string container;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0;
  int height = 0;
  AVRational rate{0, 1};
  // One entry per frame the decoder gives back, in its output order, so the size doubles as the
  // frame count.
  std::vector<std::vector<double>> means;  // RGB, 0..1
};

// Demuxes the file, feeds the packets of its best video stream to the decoder and reduces each
// picture to a mean colour. Means survive lossy compression where single pixels would not, and
// they still tell one frame from another.
Decoded Decode(const std::string& path) {
  Decoded d;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
    d.error = "cannot open";
    return d;
  }
  avformat_find_stream_info(format, nullptr);
  d.container = format->iformat->name;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    d.error = "no video stream";
    avformat_close_input(&format);
    return d;
  }
  AVStream* stream = format->streams[index];
  d.codec = stream->codecpar->codec_id;
  d.width = stream->codecpar->width;
  d.height = stream->codecpar->height;
  d.rate = stream->avg_frame_rate;
  const AVCodec* decoder = avcodec_find_decoder(d.codec);
  AVCodecContext* codec = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(codec, stream->codecpar);
  avcodec_open2(codec, decoder, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* toRgb = nullptr;
  // Holds one picture with no padding between rows, 64 × 48 × 3 = 9216 bytes for the container
  // tests. The averaging loop below relies on that tight packing.
  std::vector<uint8_t> rgb(static_cast<size_t>(d.width) * d.height * 3);
  // Drains the frames the decoder has ready. One packet may yield none or several, so the loop
  // runs until the decoder asks for more input or reports its end.
  auto take = [&]() {
    while (avcodec_receive_frame(codec, frame) == 0) {
      // Reuses the converter while size and pixel format stay the same and replaces it otherwise,
      // which is why toRgb starts null and is freed once at the end.
      toRgb = sws_getCachedContext(toRgb, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), d.width,
                                   d.height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
      uint8_t* planes[1] = {rgb.data()};
      const int strides[1] = {d.width * 3};
      sws_scale(toRgb, frame->data, frame->linesize, 0, frame->height, planes, strides);
      std::vector<double> mean(3, 0.0);
      // Bytes run R, G, B, R and so on, so i % 3 is the channel; a byte of 204 adds 0.8 to its
      // sum.
      for (size_t i = 0; i < rgb.size(); ++i) mean[i % 3] += rgb[i] / 255.0;
      // Each channel has one sample per pixel, so the divisor is width × height and not the
      // buffer's size.
      for (double& m : mean) m /= static_cast<double>(d.width) * d.height;
      d.means.push_back(mean);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) avcodec_send_packet(codec, packet);
    // Each read hands over a new reference, so it is released for skipped packets of other streams
    // too.
    av_packet_unref(packet);
    take();
  }
  // A null packet starts draining: frames the decoder held back for reordering come out in the
  // last take(). Without it the frame count could fall short.
  avcodec_send_packet(codec, nullptr);
  take();
  sws_freeContext(toRgb);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  avformat_close_input(&format);
  return d;
}

// Frame i is a solid colour that steps from dark red to green, so that order and content show.
lmnx::SinkImage Frame(int i, int count, int width = 64, int height = 48) {
  // count must be at least 2, since count - 1 is the divisor. Callers that need just any frame
  // pass Frame(0, 2).
  const float t = static_cast<float>(i) / (count - 1);
  return workertest::Solid(width, height, 0.8f * (1.0f - t), 0.8f * t, 0.25f);
}

class Quiet : public testing::Test {
 protected:
  // The level is global to the process; it keeps libav's informational output out of the test log.
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

struct ContainerCase {
  const char* extension;
  const char* demuxer;  // what libavformat names the container it reads
};

// GoogleTest finds this by its name and prints the extension for a parameter instead of the
// struct's raw bytes.
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.extension; }

class VideoContainers : public testing::TestWithParam<ContainerCase> {
 protected:
  void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

TEST_P(VideoContainers, DecodeBackWithTheTasksFrameCountSizeAndRate) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Join(std::string("production") + GetParam().extension);
  qelworker::VideoSettings settings;
  settings.fps = 25;
  settings.h264 = true;
  qelworker::VideoEncoder encoder;
  ASSERT_TRUE(encoder.open(path, 64, 48, settings));
  EXPECT_EQ(encoder.encoderName(), "libx264");
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(encoder.addFrame(Frame(i, kFrames)));
  // Nothing under the final name until the video is complete.
  EXPECT_TRUE(rdgtest::ReadFile(path).empty());
  const qelworker::Status finished = encoder.finish();
  ASSERT_TRUE(finished) << finished.error();
  // The listing must be exactly the finished file, so a leftover temporary would fail here as
  // well.
  EXPECT_EQ(rdgtest::List(dir.path()), std::vector<std::string>{std::string("production") + GetParam().extension});

  const Decoded d = Decode(path);
  ASSERT_EQ(d.error, "");
  // A substring search, because libavformat gives one demuxer a comma-separated list of names. The
  // list for .mp4 and .mov is the same, so this does not tell those two apart.
  EXPECT_NE(d.container.find(GetParam().demuxer), std::string::npos) << d.container;
  EXPECT_EQ(d.codec, AV_CODEC_ID_H264);
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 48);
  EXPECT_EQ(d.rate.num, 25);
  EXPECT_EQ(d.rate.den, 1);
  ASSERT_EQ(d.means.size(), static_cast<size_t>(kFrames));
  // The step of 11 visits frames 0 and 11 only, the pure red and pure green ends. Swapped or
  // missing ends would miss the expected means by far more than 0.04, which leaves room for
  // compression and colour conversion.
  for (int i = 0; i < kFrames; i += kFrames - 1) {
    const float t = static_cast<float>(i) / (kFrames - 1);
    EXPECT_NEAR(d.means[i][0], 0.8 * (1 - t), 0.04) << "frame " << i;
    EXPECT_NEAR(d.means[i][1], 0.8 * t, 0.04) << "frame " << i;
    EXPECT_NEAR(d.means[i][2], 0.25, 0.04) << "frame " << i;
  }
}

// The name generator skips the leading dot, as test names may hold only letters, digits and
// underscores: ".mp4" becomes "mp4".
INSTANTIATE_TEST_SUITE_P(Named, VideoContainers,
                         testing::Values(ContainerCase{".mp4", "mp4"}, ContainerCase{".mov", "mov"},
                                         ContainerCase{".mkv", "matroska"}),
                         [](const testing::TestParamInfo<ContainerCase>& info) { return std::string(info.param.extension + 1); });

TEST_F(Quiet, TheEncoderFlagOffStillWritesH264AndTheRateIsTheTasks) {
  rdgtest::ScratchDir dir;
  const std::string path = qelworker::videoFilePath(dir.Join("production"));
  EXPECT_EQ(path, dir.Join("production.mp4"));
  qelworker::VideoSettings settings;
  settings.fps = 7;
  settings.h264 = false;
  settings.quality = 40;
  qelworker::VideoEncoder encoder;
  ASSERT_TRUE(encoder.open(path, 32, 32, settings));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder.addFrame(Frame(i, 3, 32, 32)));
  ASSERT_TRUE(encoder.finish());
  const Decoded d = Decode(path);
  EXPECT_EQ(d.codec, AV_CODEC_ID_H264);
  EXPECT_EQ(d.rate.num, 7);
  EXPECT_EQ(d.means.size(), 3u);
}

TEST_F(Quiet, RefusesWhatTheEncoderCannotDoWithTheReason) {
  rdgtest::ScratchDir dir;
  struct Bad {
    const char* name;
    int width, height, fps, quality;
    const char* reason;
  } cases[] = {
      {"v.mp4", 64, 48, 0, 23, "frame rate 0 is not 1 to 1000"},
      {"v.mp4", 64, 48, -5, 23, "frame rate -5 is not 1 to 1000"},
      {"v.mp4", 64, 48, 25, 52, "quality 52 is not 0 (lossless) to 51"},
      {"v.mp4", 65, 48, 25, 23, "65x48 is odd"},
      {"v.mp4", 0, 48, 25, 23, "0x48 is not 2 to 16384"},
      {"v.webm", 64, 48, 25, 23, "(.webm) cannot hold H.264"},
      {"v.nosuchcontainer", 64, 48, 25, 23, "extension .nosuchcontainer names no container"},
      {"production", 64, 48, 25, 23, "has no extension"},
  };
  for (const Bad& bad : cases) {
    qelworker::VideoSettings settings;
    settings.fps = bad.fps;
    settings.quality = bad.quality;
    qelworker::VideoEncoder encoder;
    const qelworker::Status s = encoder.open(dir.Join(bad.name), bad.width, bad.height, settings);
    EXPECT_FALSE(s) << bad.name;
    EXPECT_NE(s.error().find(bad.reason), std::string::npos) << s.error();
    // After a refused open the encoder must refuse frames too, even one of valid size.
    EXPECT_FALSE(encoder.addFrame(Frame(0, 2)));
  }
  EXPECT_TRUE(rdgtest::List(dir.path()).empty());

  // A frame of another size, and a video of no frames.
  qelworker::VideoEncoder encoder;
  ASSERT_TRUE(encoder.open(dir.Join("v.mp4"), 64, 48, qelworker::VideoSettings{}));
  const qelworker::Status other = encoder.addFrame(Frame(0, 2, 32, 48));
  EXPECT_NE(other.error().find("frame 0 is 32x48, not 64x48"), std::string::npos) << other.error();
  // The refused frame does not count, so finishing reports an empty video and must leave nothing
  // behind.
  const qelworker::Status none = encoder.finish();
  EXPECT_NE(none.error().find("no frames"), std::string::npos) << none.error();
  EXPECT_TRUE(rdgtest::List(dir.path()).empty());
}

TEST_F(Quiet, AFullDiskLeavesNoHalfVideoAndSaysWhy) {
  rdgtest::ScratchDir dir;
  const std::string path = dir.Join("production.mp4");
  qelworker::VideoSettings settings;
  settings.quality = 0;  // lossless noise: far more than the limit
  qelworker::Status s;
  {
    // Declared before the encoder and so destroyed after it: the encoder's own cleanup still runs
    // under the limit. The block ends before the checks, which run with the old limit restored.
    workertest::FileSizeLimit limit(32 * 1024);
    qelworker::VideoEncoder encoder;
    ASSERT_TRUE(encoder.open(path, 128, 128, settings));
    uint32_t state = 7;
    // Output may be buffered, so the failed write can surface in addFrame or only in finish; s
    // keeps whichever error comes first.
    for (int i = 0; i < 10 && s.ok(); ++i) {
      s = encoder.addFrame(workertest::MakeImage(128, 128, 3, [&](int, int, int) {
        // A generator with a fixed seed, so every run encodes the same noise. state is captured by
        // reference and carries on between frames, which makes each differ. Its top 24 bits
        // divided by 2^24 give values from 0 up to but not including 1.
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
      }));
    }
    if (s.ok()) s = encoder.finish();
  }
  EXPECT_FALSE(s);
  // The system's message for EFBIG, the error a write past the limit returns.
  EXPECT_NE(s.error().find("File too large"), std::string::npos) << s.error();
  EXPECT_NE(s.error().find(path), std::string::npos) << s.error();
  EXPECT_TRUE(rdgtest::List(dir.path()).empty());
}

TEST(FrameSelection, TakesTheMatchingImagesByNameAndRefusesABadPattern) {
  rdgtest::ScratchDir dir;
  // Created out of order, so the expected list below also proves the sorting by name.
  for (const char* name : {"frame-0002.png", "frame-0001.png", "frame-0010.png", "notes.txt", ".frame-0003.png.part-abc"}) {
    dir.Write(name, "x");
  }
  std::vector<std::string> paths;
  ASSERT_TRUE(qelworker::selectFrames(dir.path(), "frame-\\d+\\.png", paths));
  EXPECT_EQ(paths, (std::vector<std::string>{dir.Join("frame-0001.png"), dir.Join("frame-0002.png"), dir.Join("frame-0010.png")}));
  ASSERT_TRUE(qelworker::selectFrames(dir.path(), ".*", paths));
  // The three frames and notes.txt; the name with a leading dot is left out even though the
  // pattern matches it. A count of 4 also shows that paths is replaced, not added to the three
  // from the call before.
  EXPECT_EQ(paths.size(), 4u);
  const qelworker::Status bad = qelworker::selectFrames(dir.path(), "frame-(", paths);
  EXPECT_NE(bad.error().find("is not a regular expression"), std::string::npos) << bad.error();
  EXPECT_NE(qelworker::selectFrames(dir.Join("missing"), ".*", paths).error().find("cannot list"), std::string::npos);
}

}  // namespace
