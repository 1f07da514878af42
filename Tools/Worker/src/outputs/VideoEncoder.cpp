/*
 * Encodes frames to H.264 and muxes them into a container whose bytes go through a FileSink. The
 * calls run open(), addFrame() once per frame, then finish(), all sharing one State. Each frame is
 * converted to YUV, sent to the encoder, and drain() moves the finished packets to the muxer,
 * which writes through the onWrite and onSeek callbacks. The first failure recorded by State::fail
 * discards the sink and is repeated by later addFrame() and finish() calls. selectFrames is
 * independent of the encoder and lists image files in name order.
 */
#include "outputs/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

#include "outputs/FileSink.h"

namespace qelworker {
namespace {

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Only the last path component counts, so "runs.v2/production" has no extension. A leading dot
// does not start one either: ".mp4" is a bare name.
std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = leaf.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return leaf.substr(dot);
}

// Returns null and sets `status` on refusal; on success `status` is left untouched.
const AVOutputFormat* containerFor(const std::string& path, Status& status) {
  const std::string extension = extensionOf(path);
  if (extension.empty()) {
    status = Status::failure("the video's name " + path + " has no extension to name its container");
    return nullptr;
  }
  const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
  if (!format) {
    status = Status::failure("the extension " + extension + " names no container that FFmpeg can write");
    return nullptr;
  }
  // FFmpeg answers 1 for yes, 0 for no and a negative code when the muxer cannot tell, so an
  // unknown answer is refused as well.
  if (avformat_query_codec(format, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) != 1) {
    status = Status::failure(std::string("the container ") + format->name + " (" + extension + ") cannot hold H.264");
    return nullptr;
  }
  return format;
}

}  // namespace

std::string videoFilePath(const std::string& path) { return extensionOf(path).empty() ? path + ".mp4" : path; }

Status checkVideo(const std::string& path, int width, int height, const VideoSettings& settings) {
  if (settings.fps < 1 || settings.fps > 1000) {
    return Status::failure("the frame rate " + std::to_string(settings.fps) + " is not 1 to 1000 frames per second");
  }
  if (settings.quality < 0 || settings.quality > 51) {
    return Status::failure("the video quality " + std::to_string(settings.quality) + " is not 0 (lossless) to 51");
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width < 2 || height < 2 || width > 16384 || height > 16384) {
    return Status::failure("the frame size " + size + " is not 2 to 16384 pixels on each side");
  }
  if (width % 2 != 0 || height % 2 != 0) {
    return Status::failure("the frame size " + size + " is odd: H.264 in 4:2:0 needs an even width and height");
  }
  // The container itself is not needed here: containerFor fills `status` only when it refuses, so
  // an untouched one means success.
  Status status;
  containerFor(path, status);
  return status;
}

// Everything one video owns. The AVIO callbacks hold a plain pointer to this object, so it must
// stay at one address until `io` is freed, which is why it lives behind a unique_ptr.
struct VideoEncoder::State {
  FileSink sink;
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  SwsContext* scaler = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::string encoder;
  std::string path;
  int width = 0;
  int height = 0;
  // Serves both as the count of frames the encoder has taken and as the next frame's timestamp.
  int frames = 0;
  bool headerWritten = false;
  std::string failure;  // the first failure; every later call repeats it

  // Also cleans up a State that open() left half built: the pointers start null and the FFmpeg
  // free functions used without a test accept that. The I/O context is released separately because
  // freeing a format context does not free a custom one. Its buffer is freed through `io`, since
  // FFmpeg may have replaced the one it was given.
  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(scaler);
    avcodec_free_context(&codec);
    if (format) avformat_free_context(format);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  // The reason for an FFmpeg error: the sink's own when the bytes did not reach the disk.
  Status fail(const std::string& what, int code) {
    // Only the first failure is kept, as later ones tend to be its consequences. A sink error
    // takes precedence because FFmpeg would report a full disk merely as an I/O error.
    if (failure.empty()) {
      failure = "cannot write the video " + path + ": " +
                (sink.failed() ? sink.error() : what + (code ? " (" + averror(code) + ")" : std::string()));
    }
    sink.discard();
    return Status::failure(failure);
  }

  static int onWrite(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<State*>(opaque);
    return self->sink.write(data, static_cast<size_t>(size)) ? size : AVERROR(EIO);
  }
  static int64_t onSeek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<State*>(opaque);
    // This is a query for the file's size, not a move, so the write position is restored after
    // looking at the end.
    if (whence & AVSEEK_SIZE) {
      const uint64_t at = self->sink.tell();
      if (!self->sink.seekEnd()) return AVERROR(EIO);
      const uint64_t size = self->sink.tell();
      self->sink.seek(at);
      return static_cast<int64_t>(size);
    }
    // The force flag is only a hint and must be removed before `whence` is compared with the plain
    // seek modes.
    whence &= ~AVSEEK_FORCE;
    uint64_t target = 0;
    if (whence == SEEK_SET) {
      target = static_cast<uint64_t>(offset);
    } else if (whence == SEEK_CUR) {
      target = self->sink.tell() + offset;
    } else if (whence == SEEK_END) {
      if (!self->sink.seekEnd()) return AVERROR(EIO);
      target = self->sink.tell() + offset;
    } else {
      return AVERROR(EINVAL);
    }
    return self->sink.seek(target) ? static_cast<int64_t>(target) : AVERROR(EIO);
  }

  // Hands every packet the encoder has ready to the muxer.
  Status drain() {
    for (;;) {
      const int got = avcodec_receive_packet(codec, packet);
      // EAGAIN means the encoder wants more input, EOF that it has been flushed completely. Both
      // are normal ends, so a call that writes no packet still succeeds.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return Status();
      if (got < 0) return fail("the H.264 encoder failed", got);
      // The encoder counts in 1/fps, while the muxer may have chosen another unit for its stream.
      // At 30 fps with a stream unit of 1/15360, timestamp 2 becomes 1024.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      const int written = av_interleaved_write_frame(format, packet);
      av_packet_unref(packet);
      // The sink is asked too, since output is buffered and a failed write need not show in this
      // call's result.
      if (written < 0 || sink.failed()) return fail("the muxer failed", written);
    }
  }
};

// Defined here, where State is complete, because the unique_ptr needs the full type to delete it.
VideoEncoder::VideoEncoder() = default;
VideoEncoder::~VideoEncoder() = default;

std::string VideoEncoder::encoderName() const { return state_ ? state_->encoder : std::string(); }
int VideoEncoder::framesAdded() const { return state_ ? state_->frames : 0; }

// Builds the video in a local State and installs it only after every step has succeeded, so a
// failed open() leaves the encoder closed. Any earlier video is dropped first, even if the new
// settings are then refused.
Status VideoEncoder::open(const std::string& path, int width, int height, const VideoSettings& settings) {
  state_.reset();
  Status checked = checkVideo(path, width, height, settings);
  if (!checked) return Status::failure("cannot write the video " + path + ": " + checked.error());
  Status status;
  // Cannot be null: checkVideo has just accepted the same path.
  const AVOutputFormat* container = containerFor(path, status);
  auto state = std::make_unique<State>();
  State& s = *state;
  s.path = path;
  s.width = width;
  s.height = height;

  const AVCodec* codec = settings.h264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!codec) {
    return Status::failure("cannot write the video " + path + ": " +
                           (settings.h264 ? "this FFmpeg has no libx264 encoder" : "this FFmpeg has no H.264 encoder"));
  }
  s.encoder = codec->name;
  s.codec = avcodec_alloc_context3(codec);
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!s.codec || !s.frame || !s.packet) return s.fail("out of memory", AVERROR(ENOMEM));
  s.codec->width = width;
  s.codec->height = height;
  s.codec->pix_fmt = AV_PIX_FMT_YUV420P;
  // With a time base of 1/fps, a frame's number is its timestamp.
  s.codec->time_base = AVRational{1, settings.fps};
  s.codec->framerate = AVRational{settings.fps, 1};
  s.codec->sample_aspect_ratio = AVRational{1, 1};
  s.codec->color_range = AVCOL_RANGE_MPEG;
  s.codec->colorspace = AVCOL_SPC_SMPTE170M;
  s.codec->color_primaries = AVCOL_PRI_SMPTE170M;
  s.codec->color_trc = AVCOL_TRC_SMPTE170M;
  // Containers such as MP4 keep the H.264 parameter sets in their header instead of the packets.
  // The flag has to be set before avcodec_open2 to have an effect.
  if (container->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The constant rate factor is libx264's; another H.264 encoder keeps its own rate control.
  av_opt_set_double(s.codec->priv_data, "crf", settings.quality, 0);

  AVDictionary* options = nullptr;
  int opened = avcodec_open2(s.codec, codec, &options);
  av_dict_free(&options);
  if (opened < 0) {
    return s.fail(std::string("the encoder ") + codec->name + " refused " + std::to_string(width) + "x" +
                      std::to_string(height) + " at " + std::to_string(settings.fps) + " frames per second",
                  opened);
  }

  // The file is started only after the encoder has accepted the settings, so a refused size or
  // rate never reaches the sink.
  Status sinkOpened = s.sink.open(path);
  if (!sinkOpened) return sinkOpened;
  // The encoder's statistics and notes are no news to a worker's log; its errors come back as
  // the reasons of the calls that fail.
  av_log_set_level(AV_LOG_ERROR);
  int made = avformat_alloc_output_context2(&s.format, container, nullptr, nullptr);
  if (made < 0 || !s.format) return s.fail("the muxer could not start", made);
  constexpr int kBufferSize = 1 << 16;
  // Must come from av_malloc, because FFmpeg may free or replace the buffer itself.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buffer) return s.fail("out of memory", AVERROR(ENOMEM));
  // The 1 makes the context writable; there is no read callback. The pointer to `s` stays valid
  // after the move into state_ below, as moving a unique_ptr does not move its object.
  s.io = avio_alloc_context(buffer, kBufferSize, 1, &s, nullptr, &State::onWrite, &State::onSeek);
  if (!s.io) {
    // The buffer belongs to no context yet, so ~State would not free it.
    av_free(buffer);
    return s.fail("out of memory", AVERROR(ENOMEM));
  }
  s.format->pb = s.io;
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s.stream = avformat_new_stream(s.format, nullptr);
  if (!s.stream) return s.fail("the muxer could not add the stream", AVERROR(ENOMEM));
  s.stream->time_base = s.codec->time_base;
  s.stream->avg_frame_rate = s.codec->framerate;
  s.stream->r_frame_rate = s.codec->framerate;
  // Has to follow avcodec_open2, which fills in the codec's extra data that goes into the
  // container's header.
  const int copied = avcodec_parameters_from_context(s.stream->codecpar, s.codec);
  if (copied < 0) return s.fail("the muxer refused the stream", copied);
  // May replace the stream's time base with one the container prefers, so drain() reads it anew
  // for each packet.
  const int header = avformat_write_header(s.format, nullptr);
  if (header < 0 || s.sink.failed()) return s.fail("the muxer refused the stream", header);
  s.headerWritten = true;

  // Format and size must be set before av_frame_get_buffer, which derives the plane sizes from
  // them.
  s.frame->format = AV_PIX_FMT_YUV420P;
  s.frame->width = width;
  s.frame->height = height;
  const int buffered = av_frame_get_buffer(s.frame, 0);
  if (buffered < 0) return s.fail("out of memory", buffered);
  // Both sizes are equal, so this context converts the colours and halves the chroma planes
  // without scaling the picture.
  s.scaler = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                            nullptr, nullptr);
  if (!s.scaler) return s.fail("the colour converter could not start", 0);
  state_ = std::move(state);
  return Status();
}

// An image of the wrong size or shape is refused without being recorded as a failure, so the
// caller may go on with another frame. Errors from the encoder or the muxer go through fail() and
// end the video.
Status VideoEncoder::addFrame(const lmnx::SinkImage& image) {
  if (!state_) return Status::failure("the video is not open");
  State& s = *state_;
  if (!s.failure.empty()) return Status::failure(s.failure);
  if (image.width != s.width || image.height != s.height) {
    return Status::failure("frame " + std::to_string(s.frames) + " is " + std::to_string(image.width) + "x" +
                           std::to_string(image.height) + ", not " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                           " like the video");
  }
  std::vector<uint8_t> rgb;
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * image.channels ||
      !lmnx::encodeSinkImage(image, lmnx::BufferFormat::UInt8, 3, rgb)) {
    return Status::failure("frame " + std::to_string(s.frames) + " has no pixels or does not match its size");
  }
  // The encoder may still hold a reference to the previous picture's buffer. This gives the frame
  // its own copy when needed, so that writing the new picture does not alter one still queued.
  const int writable = av_frame_make_writable(s.frame);
  if (writable < 0) return s.fail("out of memory", writable);
  const uint8_t* const planes[1] = {rgb.data()};
  const int strides[1] = {s.width * 3};
  sws_scale(s.scaler, planes, strides, 0, s.height, s.frame->data, s.frame->linesize);
  // Counted in units of 1/fps: frame 45 at 30 fps is shown at 1.5 seconds.
  s.frame->pts = s.frames;
  const int sent = avcodec_send_frame(s.codec, s.frame);
  if (sent < 0) return s.fail("the H.264 encoder refused frame " + std::to_string(s.frames), sent);
  ++s.frames;
  return s.drain();
}

// The order matters: flush the encoder, drain its last packets, write the trailer, empty the I/O
// buffer, then commit the sink. State is kept after success, so encoderName() and framesAdded()
// still answer.
Status VideoEncoder::finish() {
  if (!state_) return Status::failure("the video is not open");
  State& s = *state_;
  if (!s.failure.empty()) return Status::failure(s.failure);
  if (s.frames == 0) return s.fail("the video has no frames", 0);
  // A null frame marks the end of the input and makes the encoder release the packets it was
  // holding back.
  const int sent = avcodec_send_frame(s.codec, nullptr);
  if (sent < 0) return s.fail("the H.264 encoder failed at the end", sent);
  Status drained = s.drain();
  if (!drained) return drained;
  const int trailer = av_write_trailer(s.format);
  // The end of the file may still sit in the 64 KiB buffer; it must reach the sink before the
  // errors are checked and the file is committed.
  avio_flush(s.io);
  if (trailer < 0 || s.io->error < 0 || s.sink.failed()) return s.fail("the muxer failed at the end", trailer < 0 ? trailer : s.io->error);
  Status committed = s.sink.commit();
  if (!committed) {
    s.failure = committed.error();
    return committed;
  }
  return Status();
}

// `paths` is cleared first and filled only at the end, so it is empty after any failure.
Status selectFrames(const std::string& folder, const std::string& selector, std::vector<std::string>& paths) {
  paths.clear();
  std::regex pattern;
  try {
    pattern = std::regex(selector, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return Status::failure("the selector \"" + selector + "\" is not a regular expression: " + e.what());
  }
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code overloads report a failing folder without throwing. An error part way ends the
  // loop and is returned below, so a partial listing is never taken for a full one.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // Uses its own error code so that one entry whose type cannot be read is skipped instead of
    // ending the listing.
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (std::regex_match(name, pattern)) names.push_back(name);
  }
  if (ec) return Status::failure("cannot list " + folder + ": " + ec.message());
  // Directory order is unspecified, and the sort compares bytes, not numbers: "frame10.png" comes
  // before "frame2.png", so frame numbers need leading zeros to play in order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) paths.push_back((std::filesystem::path(folder) / name).string());
  return Status();
}

}  // namespace qelworker
