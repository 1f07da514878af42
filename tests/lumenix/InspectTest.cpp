// lmnx-inspect, run as its own process on real batch files.
#include <unistd.h>

#include <fstream>

#include "LumenixTestSupport.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/ScratchDir.h"

namespace {

using nlohmann::json;

// Runs the built inspector as a child process on files recorded by the same test and compares its
// exit code, JSON output and error text. SetUp fixes the program and file paths, and WriteBatch
// records one step through a recorder the test owns. The recorder's lifetime decides what the
// child sees: a file read after the recorder is gone counts as complete, one read while it still
// lives does not.
class InspectTest : public lmnxtest::SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    program_ = std::string(RDG_BIN_DIR) + "/lmnx-inspect";
    // Skipping here returns from SetUp with path_ still empty; the test body is then not run.
    if (::access(program_.c_str(), X_OK) != 0) GTEST_SKIP() << "lmnx-inspect is not built";
    path_ = scratch_.Join("capture.lmnx");
  }

  // Writes a batch file of one step whose graph ends in a sink saved as "beauty".
  void WriteBatch(lmnx::BatchRecorder& recorder) {
    using namespace lmnx;
    auto rep = VELRefPtr<VEL3DRep>::Adopt(VEL3DRep::Create());
    // Eight cells a side give 9 × 9 = 81 vertices and 2 × 8 × 8 = 128 triangles, the counts the
    // first test relies on.
    rep->AddObject(lmnxtest::GridMesh(8, 100.0f), VEL3DIdentityTransform(), VEL3DColor{}, "grid");
    SceneTranslator translator(rep.get(), nullptr, nullptr);
    Scene scene = translator.scene().clone();
    Camera camera = scene.createLatlongCamera();
    RenderConfigInterface config = scene.createRenderConfig(camera);
    RenderGraph graph(UniqueId::generate());
    BufferSink sink = graph.bufferSink(graph.render(RenderTechnique::PathTracing, LightPath()), BandingReduction::None);
    FileBindings bindings(32, 32);
    bindings.output(sink, FileDesc("beauty", FileFormat::OpenExr, BufferFormat::Float32, 4));
    // value() throws if recording failed, so no test goes on to inspect a file that lacks its
    // step.
    recorder.record(config, graph, bindings, BufferSink(), 0.0f, 100).value();
  }

  rdgtest::ScratchDir scratch_;
  std::string program_;
  std::string path_;
};

TEST_F(InspectTest, ACompleteFileIsPrintedAsOneDocument) {
  {
    // The inner block destroys the recorder before the child starts; without it the file would
    // still lack its final line.
    auto recorder = lmnx::BatchRecorder::create(path_.c_str(), 0x8076, lmnx::CpuArchitecture::AVX2).value();
    WriteBatch(recorder);
  }
  const auto full = rdgtest::RunChild(program_, {path_});
  EXPECT_EQ(full.exitCode, 0) << full.err;
  const json document = json::parse(full.out);
  EXPECT_EQ(document["complete"], true);
  EXPECT_EQ(document["header"]["format"], "lmnx-batch");
  ASSERT_EQ(document["steps"].size(), 1u);
  EXPECT_EQ(document["steps"][0]["bindings"]["outputs"][0]["name"], "beauty");
  EXPECT_EQ(document["steps"][0]["camera"]["kind"], "latlong");
  EXPECT_EQ(document["end"]["steps"], 1);
  EXPECT_EQ(document["end"]["meshes"], 1);
  ASSERT_EQ(document["meshes"].size(), 1u);
  const std::string positions = document["meshes"][0]["positions"];
  // 81 × 12 = 972 bytes divides evenly by 3, so the text is 1296 characters without padding.
  EXPECT_EQ(positions.size(), 81u * 12u / 3u * 4u);  // 81 vertices of 12 bytes, in base64
  EXPECT_EQ(document["scenes"][0]["objects"][0]["mesh"], 0);
  // By default an object names its mesh by index only; --resolve below puts the geometry into the
  // object and keeps the index.
  EXPECT_FALSE(document["scenes"][0]["objects"][0].contains("positions"));

  const auto brief = rdgtest::RunChild(program_, {"--brief", path_});
  EXPECT_EQ(brief.exitCode, 0);
  EXPECT_EQ(json::parse(brief.out)["meshes"][0]["positions"], "(base64, about 972 bytes)");

  // Scenes with their geometry filled in.
  const auto resolved = rdgtest::RunChild(program_, {"--resolve", "--brief", path_});
  EXPECT_EQ(resolved.exitCode, 0) << resolved.err;
  const json object = json::parse(resolved.out)["scenes"][0]["objects"][0];
  EXPECT_EQ(object["positions"], "(base64, about 972 bytes)");
  EXPECT_EQ(object["triangleCount"], 128);
  EXPECT_EQ(object["mesh"], 0);
}

TEST_F(InspectTest, IncompleteAndForeignFilesAreToldApart) {
  {
    auto recorder = lmnx::BatchRecorder::create(path_.c_str(), 0x8076, lmnx::CpuArchitecture::AVX2).value();
    WriteBatch(recorder);
    // The recorder is still open here, so what it recorded must already have reached the file.
    const auto incomplete = rdgtest::RunChild(program_, {path_});
    // Exit code 1 still comes with a parseable document, whereas the failures below give 2.
    EXPECT_EQ(incomplete.exitCode, 1);
    EXPECT_EQ(json::parse(incomplete.out)["complete"], false);
    EXPECT_EQ(incomplete.err, "lmnx-inspect: " + path_ +
                                  " is incomplete: the file ends after line 4 without its final line\n");
  }
  const std::string foreign = scratch_.Write("notes.txt", "not a batch file\n");
  const auto notBatch = rdgtest::RunChild(program_, {foreign});
  EXPECT_EQ(notBatch.exitCode, 2);
  EXPECT_EQ(notBatch.out, "");
  EXPECT_EQ(notBatch.err, "lmnx-inspect: " + foreign + ": not a batch file: " + foreign +
                              " does not start with a batch header\n");

  const auto missing = rdgtest::RunChild(program_, {scratch_.Join("gone.lmnx")});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("File not found"), std::string::npos);

  const auto usage = rdgtest::RunChild(program_, {});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(usage.err,
            "lmnx-inspect: no FILE given\nusage: lmnx-inspect [--brief] [--resolve] FILE\n"
            "Run 'lmnx-inspect --help' for every option.\n");
}

}  // namespace
