// The frame rendered from a recorded step shows what the viewer showed: the object-id pass of
// the renderer (lmnx::Renderer) against the viewer's own rasterization of the same view (the
// thumbnail path, VisImageShooter), pixel by pixel. This checks the capture pipeline end to
// end: the scene's translation, the camera's kind, parameters and placement, the units.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "CaptureTestSupport.h"
#include "Visualization/VisImageShooter.h"
#include "lmnx/Renderer.h"

namespace {

using capturetest::CaptureTest;
using capturetest::json;

struct Rgb {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

Rgb ReadJpeg(const std::string& path) {
  Rgb image;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    ADD_FAILURE() << "cannot open " << path;
    return image;
  }
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  image.width = static_cast<int>(info.output_width);
  image.height = static_cast<int>(info.output_height);
  image.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &image.pixels[static_cast<size_t>(info.output_scanline) * image.width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return image;
}

// Three objects of clearly different colours over a grey background, lit by the ambient light
// alone so that the viewer draws every object in one flat colour.
json ColouredScene() {
  return json::parse(R"({
    "size": [160, 120],
    "objects": [
      {"name": "red box", "color": [0.9, 0.05, 0.05], "mesh": {"type": "box", "size": [1000, 1000, 1000]},
       "transform": {"translate": [-700, 0, 500], "rotate": [0, 0, 30]}},
      {"name": "green ball", "color": [0.05, 0.9, 0.05], "mesh": {"type": "sphere", "radius": 600, "segments": 32},
       "transform": {"translate": [700, 600, 800]}},
      {"name": "blue floor", "color": [0.05, 0.05, 0.9], "mesh": {"type": "plane", "size": [3000, 2000]}}
    ],
    "viewpoints": [{"name": "front", "current": true, "position": [300, -5000, 1800],
                    "target": [0, 0, 500], "fieldAngle": 20, "filmHeight": 24, "fNumber": 2.8,
                    "subjectDistance": 2800}],
    "ambiance": {"background": [0.4, 0.4, 0.4], "ambientIntensity": 1.0,
                 "sun": {"enabled": false, "direction": [0, 0, 1], "intensity": 1.0},
                 "environment": {"kind": 1, "color": [1, 1, 1], "intensity": 1.0}}
  })");
}

// The index (1, 2, 3 for the objects, 0 for the background) whose colour as the viewer draws
// it (linear colour, gamma 2.2) is nearest to the pixel.
int Classify(const unsigned char* rgb, const json& scene) {
  std::vector<std::array<double, 3>> colours;
  colours.push_back({0.4, 0.4, 0.4});
  for (const json& object : scene["objects"]) colours.push_back({object["color"][0], object["color"][1], object["color"][2]});
  int best = 0;
  double bestDistance = 1e9;
  for (size_t k = 0; k < colours.size(); ++k) {
    double d = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double shown = 255.0 * std::pow(colours[k][static_cast<size_t>(c)], 1.0 / 2.2);
      d += (shown - rgb[c]) * (shown - rgb[c]);
    }
    if (d < bestDistance) {
      bestDistance = d;
      best = static_cast<int>(k);
    }
  }
  return best;
}

// Renders the object-id pass of a recorded step: the step as recorded, with an object-id
// render step and its sink added to its graph.
lmnx::SinkImage ObjectIds(lmnx::BatchContents contents, size_t stepIndex) {
  json& steps = contents.steps.at(stepIndex)["graph"]["steps"];
  const int id = static_cast<int>(steps.size());
  steps.push_back({{"index", id}, {"typeId", 0}, {"type", "render"}, {"output", "r32u"}, {"inputs", json::array()},
                   {"params", {{"source", "property"}, {"property", 1}, {"technique", 0}, {"set", 0}}}});
  steps.push_back({{"index", id + 1}, {"typeId", 2}, {"type", "buffer_sink"}, {"output", "r32u"}, {"inputs", {id}},
                   {"params", {{"banding", 0}, {"accumulation", false}}}});
  lmnx::Renderer renderer;
  lmnx::RenderSettings settings;
  settings.samples = 1;
  settings.threads = 2;
  lmnx::Result<void> loaded = renderer.load(contents, stepIndex, settings);
  EXPECT_TRUE(loaded.success()) << loaded.errorText();
  lmnx::Result<lmnx::RenderResult> result = renderer.render();
  EXPECT_TRUE(result.success()) << result.errorText();
  if (!result.success()) return {};
  const lmnx::SinkImage* sink = result.value().sink(id + 1);
  EXPECT_NE(sink, nullptr);
  return sink ? *sink : lmnx::SinkImage();
}

// The share of pixels where the viewer's image and the id pass name the same object; the
// viewer's image is read `shift` pixels to the right.
double Agreement(const Rgb& viewer, const lmnx::SinkImage& ids, const json& scene, int shift = 0) {
  EXPECT_EQ(viewer.width, ids.width);
  EXPECT_EQ(viewer.height, ids.height);
  if (viewer.width != ids.width || viewer.height != ids.height || ids.channels != 1) return 0.0;
  size_t same = 0, compared = 0;
  std::array<size_t, 4> seen{};
  for (int y = 0; y < ids.height; ++y) {
    for (int x = 0; x < ids.width; ++x) {
      const int vx = x + shift;
      if (vx < 0 || vx >= viewer.width) continue;
      const int shown = Classify(&viewer.pixels[(static_cast<size_t>(y) * viewer.width + vx) * 3], scene);
      const int rendered = static_cast<int>(ids.pixels[static_cast<size_t>(y) * ids.width + x]);
      ++compared;
      same += shown == rendered;
      ++seen[static_cast<size_t>(std::min(3, std::max(0, rendered)))];
    }
  }
  for (size_t k = 0; k < 4; ++k) EXPECT_GT(seen[k], compared / 50) << "the view shows too little of index " << k;
  return compared ? static_cast<double>(same) / compared : 0.0;
}

struct Recorded {
  lmnx::BatchContents contents;
  Rgb thumbnail;
};

Recorded RecordSteps(const VELSupport& viewer, const lre::VELRdgBatchOverload& overload) {
  Recorded recorded;
  lre::VELRdgBatchRecording recording(viewer);
  rdgtest::LogCapture log;
  EXPECT_EQ(recording.Start(), S_OK);
  EXPECT_EQ(recording.Capture(overload), S_OK);
  EXPECT_EQ(recording.Stop(), S_OK);
  lmnx::Result<lmnx::BatchContents> contents = lmnx::readBatchFile(capturetest::State(recording).recordingFile.str());
  EXPECT_TRUE(contents.success()) << contents.errorText();
  if (contents.success()) recorded.contents = std::move(contents).value();
  recorded.thumbnail = ReadJpeg(capturetest::State(recording).thumbnailFile.str());
  return recorded;
}

lre::VELRdgBatchOverload Size160x120() {
  lre::VELRdgBatchOverload overload = capturetest::Defaults();
  overload.width = 160;
  overload.height = 120;
  return overload;
}

TEST_F(CaptureTest, TheRenderedThinLensFrameShowsWhatTheViewerShowed) {
  const json scene = ColouredScene();
  auto viewer = capturetest::LoadViewer(scene);
  const Recorded recorded = RecordSteps(*viewer, Size160x120());
  ASSERT_EQ(recorded.contents.steps.size(), 1u);
  ASSERT_EQ(recorded.contents.steps[0]["camera"]["kind"], "thin_lens");
  EXPECT_GE(Agreement(recorded.thumbnail, ObjectIds(recorded.contents, 0), scene), 0.99);
}

TEST_F(CaptureTest, TheRenderedTelecentricFrameShowsWhatTheViewerShowed) {
  json scene = ColouredScene();
  scene["viewpoints"][0]["projection"] = "parallel";
  scene["viewpoints"][0]["parallelScale"] = 200;
  auto viewer = capturetest::LoadViewer(scene);
  const Recorded recorded = RecordSteps(*viewer, Size160x120());
  ASSERT_EQ(recorded.contents.steps.size(), 1u);
  ASSERT_EQ(recorded.contents.steps[0]["camera"]["kind"], "telecentric");
  EXPECT_GE(Agreement(recorded.thumbnail, ObjectIds(recorded.contents, 0), scene), 0.99);
}

// Each stereo view is the viewer's view from a viewpoint moved sideways by the view's offset,
// with the film shifted so that the plane at the stereo distance stays in place: the shift
// moves the image sideways by the shift over the film width, in pixels.
TEST_F(CaptureTest, TheRenderedStereoFramesShowWhatTheViewerShowsFromEachEye) {
  const json scene = ColouredScene();
  auto viewer = capturetest::LoadViewer(scene);
  lre::VELRdgBatchOverload overload = Size160x120();
  overload.stereoViews = 2;
  overload.interocularDistance = 400.0f;  // wide, for a parallax of several pixels
  overload.stereoDistance = 2800.0f;      // the subject distance: the views are 400 mm apart
  const Recorded recorded = RecordSteps(*viewer, overload);
  ASSERT_EQ(recorded.contents.steps.size(), 2u);
  // The viewpoint's horizontal axis: the sight direction crossed with the up direction.
  const double sight[3] = {-300, 5000, -1300};
  const double length = std::sqrt(sight[0] * sight[0] + sight[1] * sight[1] + sight[2] * sight[2]);
  const double right[3] = {sight[1] / length, -sight[0] / length, 0.0};
  const double rightLength = std::hypot(right[0], right[1]);
  for (size_t view = 0; view < 2; ++view) {
    SCOPED_TRACE("view " + std::to_string(view));
    const double offset = 200.0 * (view == 0 ? 1.0 : -1.0);  // D = h (n − 1 − 2v)
    json shifted = scene;
    for (const char* key : {"position", "target"}) {
      for (int c = 0; c < 2; ++c) shifted["viewpoints"][0][key][c] = shifted["viewpoints"][0][key][c].get<double>() - offset * right[c] / rightLength;
    }
    auto eye = capturetest::LoadViewer(shifted);
    rdgtest::ScratchDir scratch;
    VisImageShooter::Parameters parameters;
    parameters.width = 160;
    parameters.height = 120;
    parameters.support = eye.get();
    parameters.fileName = VELUnicodeString(scratch.Join("eye.jpg").c_str());
    parameters.quality = 95;
    VisImageShooter shooter(parameters);
    ASSERT_EQ(shooter.ShootImage(), 0) << shooter.GetLastError();
    const json& params = recorded.contents.steps[view]["camera"]["params"];
    const double shift = capturetest::Num(params["stereoShift"]) / capturetest::Num(params["sensorWidth"]) * 160.0;
    EXPECT_GT(std::fabs(shift), 3.0);
    EXPECT_GE(Agreement(ReadJpeg(scratch.Join("eye.jpg")), ObjectIds(recorded.contents, view), scene,
                        static_cast<int>(std::lround(shift))),
              0.99);
  }
}

}  // namespace
