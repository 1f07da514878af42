/*
 * Renders small scenes to JPEG files and reads the pixels back, so the shooter is judged by what
 * lands in the file and not only by its return code. A test loads a scene into a support, shoots
 * it into the fixture's scratch directory, decodes the file with libjpeg and probes chosen pixels.
 * The expected positions follow from the box sizes and viewpoints of one shared scene text. The
 * failure switches and the record of shots are state outside the tests, so the fixture resets them
 * after each one.
 */
#include <Visualization/VEL3DRep.h>
#include <Visualization/VELSupport.h>
#include <Visualization/VELViewpoint.h>
#include <Visualization/VELVisAmbiance.h>
#include <Visualization/VELVisPostEffects.h>
#include <Visualization/VELVisRenderingQualityManager.h>
#include <Visualization/VELVisSceneFile.h>
#include <Visualization/VELVisTesting.h>
#include <Visualization/VisImageShooter.h>

#include <gtest/gtest.h>

#include <rdgtest/ScratchDir.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// Pixels are packed without row padding, three bytes each, top row first as libjpeg delivers them.
struct Image {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // Makes no bounds check. In an image 200 wide, At(100, 50) points to byte (50 * 200 + 100) * 3 =
  // 30300.
  const unsigned char* At(unsigned x, unsigned y) const { return &rgb[(y * width + x) * 3]; }
};

// The manager must stay the first member: libjpeg hands back only a pointer to it, and the error
// handler casts that pointer to the whole struct to reach the jump buffer.
struct DecodeError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Decodes a JPEG file with libjpeg; false when it is not one.
bool Decode(const std::string& path, Image& image) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  jpeg_decompress_struct info;
  DecodeError error;
  info.err = jpeg_std_error(&error.manager);
  // The default handler of libjpeg ends the process, and a handler may not return to the library,
  // so this one jumps back into Decode.
  error.manager.error_exit = [](j_common_ptr i) { std::longjmp(reinterpret_cast<DecodeError*>(i->err)->jump, 1); };
  // The first pass gets 0 and goes on; an error in a later libjpeg call lands here with 1. No
  // local with a destructor may be created below, since the jump would skip it. After a failure
  // the image can be half filled.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  // Has to come after reading the header, which sets a default colour space, and before
  // decompression starts. It guarantees the three bytes per pixel that the buffer size relies on.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // The output size is known only once decompression has started.
  image.width = info.output_width;
  image.height = info.output_height;
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  // Reading a scanline advances output_scanline, which ends the loop and places the next row: with
  // a width of 17, row 2 starts at byte 2 * 17 * 3 = 102.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &image.rgb[static_cast<std::size_t>(info.output_scanline) * image.width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return true;
}

// Gives up the reference with Release instead of delete. unique_ptr doesn't call it for a null
// pointer, so a failed load needs no special case.
struct Releaser {
  void operator()(VELBaseUnknown* object) const { object->Release(); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Releaser>;

// Returns a value, so the ASSERT macros can't be used here: a failed load is recorded with its
// message and a null pointer goes back to the test.
Ptr<VELSupport> LoadScene(const std::string& text) {
  std::string error;
  Ptr<VELSupport> support(VELVisLoadSceneText(text, "test scene", error));
  EXPECT_TRUE(support) << error;
  return support;
}

// Gives the shooter's own result, 0 for success and negative for failure. The parameters hold a
// bare pointer into the file string, which outlives the shooter here.
long Shoot(VELSupport* support, const std::string& file, unsigned width, unsigned height,
           bool spherical = false) {
  VisImageShooter::Parameters parameters;
  parameters.width = width;
  parameters.height = height;
  parameters.support = support;
  parameters.fileName = file.c_str();
  parameters.spherical = spherical;
  VisImageShooter shooter(parameters);
  return shooter.ShootImage();
}

// The wide limits allow for JPEG loss. White passes neither test, because its other two channels
// are far above 80.
bool IsRed(const unsigned char* p) { return p[0] > 150 && p[1] < 80 && p[2] < 80; }
bool IsBlue(const unsigned char* p) { return p[2] > 150 && p[0] < 80 && p[1] < 80; }

// A red box in front of a blue one, seen from -y. The blue box is listed last, so only the
// depth buffer keeps it behind. Full ambient light keeps the colours pure.
const char* kTwoBoxes = R"({
  "objects": [
    {"color": [1, 0, 0], "transform": {"translate": [0, 0, 0]}, "mesh": {"type": "box", "size": [400, 400, 400]}},
    {"color": [0, 0, 1], "transform": {"translate": [0, 2000, 0]}, "mesh": {"type": "box", "size": [3000, 400, 3000]}}
  ],
  "viewpoints": [
    {"name": "eye", "position": [0, -3000, 0], "target": [0, 0, 0], "fieldAngle": 30},
    {"name": "plan", "projection": "parallel", "position": [0, 0, 0], "target": [0, 1, 0], "parallelScale": 100}
  ],
  "ambiance": {"background": [1, 1, 1], "ambientIntensity": 1, "sun": {"enabled": false}},
  "postEffects": {"toneMapping": {"type": 1, "gamma": 1}}
})";

class ImageShooter : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a switch left on by one test can't make the next one
  // fail.
  void TearDown() override { velvis::testing::Reset(); }
  rdgtest::ScratchDir dir_;
  std::string Path(const char* name) { return dir_.Join(name); }
};

TEST_F(ImageShooter, WritesAJpegOfExactlyTheRequestedSize) {
  std::string error;
  Ptr<VELSupport> support(VELVisLoadSceneFile(RDG_TEST_DATA_DIR "/scenes/studio.json", error));
  ASSERT_TRUE(support) << error;
  // 17 and 9 are not multiples of the 8-pixel JPEG block, so padding that leaked into the size
  // would show.
  const struct {
    unsigned width, height;
  } sizes[] = {{1, 1}, {17, 9}, {320, 200}, {90, 300}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    // The name is the same on each pass, so a later shot also has to replace the earlier file.
    const std::string file = Path("shot.jpg");
    ASSERT_EQ(Shoot(support.get(), file, size.width, size.height), 0);
    Image image;
    ASSERT_TRUE(Decode(file, image));
    EXPECT_EQ(image.width, size.width);
    EXPECT_EQ(image.height, size.height);
    // Leaves out 1x1 and 17x9 (153 pixels), which are too small to promise variety.
    if (size.width * size.height >= 1000) {
      std::set<unsigned> colours;
      for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
        // Cuts each channel to 8 steps so that slight noise doesn't count as new colours. (255,
        // 128, 0) becomes 7 * 64 + 4 * 8 + 0 = 480.
        colours.insert(image.rgb[i] / 32 * 64 + image.rgb[i + 1] / 32 * 8 + image.rgb[i + 2] / 32);
      }
      EXPECT_GT(colours.size(), 4u) << "the image shows hardly anything";
    }
  }
}

TEST_F(ImageShooter, DepthBufferKeepsTheNearerObjectInFront) {
  Ptr<VELSupport> support = LoadScene(kTwoBoxes);
  ASSERT_TRUE(support);
  const std::string file = Path("boxes.jpg");
  ASSERT_EQ(Shoot(support.get(), file, 200, 100), 0);
  Image image;
  ASSERT_TRUE(Decode(file, image));
  EXPECT_TRUE(IsRed(image.At(100, 50))) << "centre is not the near red box";
  EXPECT_TRUE(IsBlue(image.At(100, 30))) << "above the red box the blue wall shows";
  const unsigned char* corner = image.At(2, 2);
  EXPECT_GT(corner[0] + corner[1] + corner[2], 700) << "corner shows the white background";
  // The box is 400 of a view 2 × tan(30°) × 2800 ≈ 3233 high: about 12 of 100 pixels.
  unsigned redRows = 0;
  // Counts down the centre column, where the box is the only red thing.
  for (unsigned y = 0; y < 100; ++y) redRows += IsRed(image.At(100, y)) ? 1 : 0;
  EXPECT_NEAR(redRows, 12u, 2u);
}

TEST_F(ImageShooter, ParallelViewIsSeenFromBehindTheScene) {
  // The parallel viewpoint stands at the red box's centre; it still shows the box, whole,
  // because a parallel view is taken from a point moved back by the scene extent. The view
  // is 100 × 24 = 2400 high, so the box covers a sixth of it whatever the distance.
  Ptr<VELSupport> support = LoadScene(kTwoBoxes);
  ASSERT_TRUE(support);
  // Clears the old current viewpoint before marking the other, so that just one is current when
  // the shot is taken.
  support->GetViewpoint(0)->currentView = 0;
  support->GetViewpoint(1)->currentView = 1;
  const std::string file = Path("plan.jpg");
  ASSERT_EQ(Shoot(support.get(), file, 120, 120), 0);
  Image image;
  ASSERT_TRUE(Decode(file, image));
  EXPECT_TRUE(IsRed(image.At(60, 60)));
  unsigned redColumns = 0;
  // One pixel is 2400 / 120 = 20 units, so the box of 400 gives 20 columns. Row 20 below is 800
  // units above the centre, past the red box but still within the blue one.
  for (unsigned x = 0; x < 120; ++x) redColumns += IsRed(image.At(x, 60)) ? 1 : 0;
  EXPECT_NEAR(redColumns, 20u, 2u);
  EXPECT_TRUE(IsBlue(image.At(60, 20)));
}

TEST_F(ImageShooter, FailedShotsLeaveNoFile) {
  Ptr<VELSupport> support = LoadScene(kTwoBoxes);
  Ptr<VELSupport> empty(VELSupport::Create());
  const std::string file = Path("none.jpg");
  // A JPEG header stores each side in 16 bits, so 70000 can't be written. 65000 would fit, which
  // leaves the product of about 4.2 billion pixels as the thing to refuse.
  struct Case {
    const char* what;
    VELSupport* support;
    std::string file;
    unsigned width, height;
  } cases[] = {
      {"no support", nullptr, file, 10, 10},
      {"no viewpoint", empty.get(), file, 10, 10},
      {"zero width", support.get(), file, 0, 10},
      {"too high", support.get(), file, 10, 70000},
      {"too many pixels", support.get(), file, 65000, 65000},
      {"missing folder", support.get(), Path("missing/none.jpg"), 10, 10},
      {"no file name", support.get(), "", 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VisImageShooter::Parameters parameters;
    parameters.width = c.width;
    parameters.height = c.height;
    parameters.support = c.support;
    parameters.fileName = c.file.c_str();
    // Built here and not through Shoot, because the error text has to be read from the shooter
    // after the failure.
    VisImageShooter shooter(parameters);
    EXPECT_LT(shooter.ShootImage(), 0);
    EXPECT_STRNE(shooter.GetLastError(), "");
    EXPECT_FALSE(std::filesystem::exists(c.file));
  }
}

TEST_F(ImageShooter, TestControlsRefuseAndShotsAreRecorded) {
  Ptr<VELSupport> support = LoadScene(kTwoBoxes);
  const std::string file = Path("controlled.jpg");
  // Stays in force until it is switched off below, and the refused shot still enters the record as
  // the first of the two.
  velvis::testing::FailImageShooting(true);
  EXPECT_LT(Shoot(support.get(), file, 64, 48), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  velvis::testing::FailImageShooting(false);
  EXPECT_EQ(Shoot(support.get(), file, 4000, 3000, true), 0);
  EXPECT_TRUE(std::filesystem::exists(file));

  const std::vector<velvis::testing::Shot> shots = velvis::testing::Shots();
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_FALSE(shots[0].succeeded);
  EXPECT_EQ(shots[1].width, 4000u);
  EXPECT_EQ(shots[1].height, 3000u);
  EXPECT_TRUE(shots[1].spherical);
  EXPECT_EQ(shots[1].fileName, file);
  EXPECT_TRUE(shots[1].succeeded);

  velvis::testing::FailImageShooterAllocation(true);
  VisImageShooter::Parameters parameters;
  // Allocation failure must show as a null pointer, not as an exception. The default parameters
  // are enough, as no image is shot.
  EXPECT_EQ(new (std::nothrow) VisImageShooter(parameters), nullptr);
  // Has to clear both the record and the allocation failure; the successful new below proves the
  // second.
  velvis::testing::Reset();
  EXPECT_TRUE(velvis::testing::Shots().empty());
  std::unique_ptr<VisImageShooter> shooter(new (std::nothrow) VisImageShooter(parameters));
  EXPECT_TRUE(shooter);
}

TEST_F(ImageShooter, ShootsWithTheAmbianceAndPostEffectsSetOnTheSupport) {
  Ptr<VELSupport> support = LoadScene(kTwoBoxes);
  Ptr<VELVisAmbiance> night(VELVisAmbiance::Create(nullptr));
  night->SetBackgroundColor({{0, 0, 0}});
  Ptr<VELVisPostEffects> effects(VELVisPostEffects::Create());
  // The scene text sets a white background, so a dark corner shows that the ambiance set here
  // replaced it. The image keeps the 2:1 shape of the depth test, where the blue wall doesn't
  // reach the corner.
  ASSERT_EQ(VELVisRenderingQualityManager::SetAmbiance(support.get(), night.get(), effects.get()), 0);
  const std::string file = Path("night.jpg");
  ASSERT_EQ(Shoot(support.get(), file, 100, 50), 0);
  Image image;
  ASSERT_TRUE(Decode(file, image));
  const unsigned char* corner = image.At(1, 1);
  EXPECT_LT(corner[0] + corner[1] + corner[2], 30);
}

}  // namespace
