// The video task's encoding: frames, in order, to an H.264 video with FFmpeg's libraries.
//
// How the task's parameters map to the encoder:
//   video      the file's path; its extension names the container (".mp4", ".mov", ".mkv", or
//              any other that FFmpeg's muxer takes H.264 in). A name without an extension, like
//              the default "production", becomes NAME.mp4 (videoFilePath). An extension that
//              names no container, or one that cannot hold H.264 (".webm"), is refused.
//   fps        the frame rate, 1 to 1000 frames per second: each frame lasts 1/fps seconds. The
//              task may carry zero or a negative rate, which is refused.
//   h264       the encoder flag: true asks for FFmpeg's "libx264" encoder by name and fails when
//              this FFmpeg has none; false takes FFmpeg's preferred H.264 encoder (libx264 too on
//              a Debian FFmpeg). Both write H.264.
//   quality    not part of the task but of the worker's settings: libx264's constant rate
//              factor, 0 (lossless) to 51 (worst), 23 by default.
// Frames are converted from RGB to 4:2:0 YUV (BT.601, limited range) by libswscale, so the
// width and the height must be even; every frame must have the size of the first. The video
// is written through a FileSink: it appears under its name only once finish() has succeeded,
// and a failure (FFmpeg refusing a parameter, the disk full) leaves no file and says why.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lmnx/Renderer.h"
#include "outputs/Status.h"

namespace qelworker {

struct VideoSettings {
  int fps = 30;
  bool h264 = false;
  int quality = 23;
};

// `path` with ".mp4" added when its file name has no extension.
std::string videoFilePath(const std::string& path);

// Why a video of width × height cannot be made with `settings` into `path`, or success: the
// checks of open() that need no encoder.
Status checkVideo(const std::string& path, int width, int height, const VideoSettings& settings);

class VideoEncoder {
 public:
  VideoEncoder();
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Starts the video at `path` (taken as it is: call videoFilePath first for a task's name).
  Status open(const std::string& path, int width, int height, const VideoSettings& settings);
  // Encodes the next frame (1 to 4 channels, as lmnx::encodeSinkImage takes them; alpha is
  // dropped). Fails for a frame of another size, before open() and after a failure.
  Status addFrame(const lmnx::SinkImage& frame);
  // Flushes the encoder, writes the container's index and puts the file under its name. A
  // video of no frames is refused.
  Status finish();
  // The name of the encoder that open() chose ("libx264").
  std::string encoderName() const;
  int framesAdded() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The images of `folder` whose file names match `selector` (an ECMAScript regular expression
// that must match the whole name), by name in byte order; names starting with a dot (unfinished
// files among them) are left out. Fails for a bad pattern or an unreadable folder.
Status selectFrames(const std::string& folder, const std::string& selector, std::vector<std::string>& paths);

}  // namespace qelworker
