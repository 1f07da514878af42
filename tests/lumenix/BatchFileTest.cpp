// The batch file: written by the recorder, completed when it is released, read back record by
// record, and recognised when it is incomplete or damaged.
#include <Visualization/VELVisAmbiance.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>

#include "LumenixTestSupport.h"
#include "rdgtest/ScratchDir.h"

namespace {

namespace d = lmnx::detail;
using lmnx::BatchRecordKind;
using lmnx::ErrorCode;
using lmnxtest::GridMesh;
using lmnxtest::Translation;
using nlohmann::json;

// The tests only pass this value through: it goes to the recorder and must come back unchanged in
// the header.
constexpr uint32_t kFlags = 0x8076;

// One render step as a capture makes it: a clone of the translated scene, a thin-lens camera,
// a configuration, and a graph whose beauty branch goes through a colour lookup table.
struct StepParts {
  // The configuration refers to this scene but does not keep it alive. Recording fails with
  // InvalidOperation once scene and camera are released, so the parts of a step are held together
  // until it is recorded.
  lmnx::Scene scene;
  lmnx::ThinLensCamera camera;
  lmnx::RenderConfigInterface config;
  lmnx::RenderGraph graph{lmnx::UniqueId::generate()};
  lmnx::FileBindings bindings{64, 48};
  lmnx::SharedBuffer lut;
};

class BatchFileTest : public lmnxtest::SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    rep_ = VELRefPtr<VEL3DRep>::Adopt(VEL3DRep::Create());
    // Host lengths are a thousand times the recorded ones: the 1000 wide mesh and the height 500
    // come back as 1.0 and 0.5. A grid of n by n cells has 2n² triangles, so 2 gives 8 triangles
    // on 9 vertices.
    object_ = rep_->AddObject(GridMesh(2, 1000.0f), Translation(0, 0, 500.0f), VEL3DColor{1, 0.5f, 0}, "floor");
    // Later changes to the rep reach the translated scene only when the test calls update().
    translator_ = lmnx::SceneTranslator(rep_.get(), nullptr, nullptr);
    path_ = scratch_.Join("batch.lmnx");
  }

  lmnx::BatchRecorder Create() {
    auto made = lmnx::BatchRecorder::create(path_.c_str(), kFlags, lmnx::CpuArchitecture::AVX2);
    // A non-fatal check, because the fatal ones return without a value and this function has to
    // return a recorder.
    EXPECT_TRUE(made.success()) << made.errorText();
    return std::move(made).value();
  }

  // Builds everything one record call needs from the translator's present state. The x position of
  // the camera is the mark by which a test recognises the step in the file; each call also
  // generates a new graph id.
  std::unique_ptr<StepParts> MakeStep(float x) {
    using namespace lmnx;
    auto parts = std::make_unique<StepParts>();
    parts->scene = translator_.scene().clone();
    parts->camera = parts->scene.createThinLensCamera();
    ThinLensCameraParam param;
    param.focalLength = 0.02f;
    d::setParam(parts->camera, param.toValue());
    // Elements 12 to 14 of the transformation hold the translation, so 12 is x. The tests read the
    // object's height from element 14 in the same way.
    d::modifyTransformation(parts->camera)[12] = x;
    parts->config = parts->scene.createRenderConfig(parts->camera);
    // JSON has no number for infinity, so this value makes the recorder use its special form for
    // floats, which the first test decodes with readFloat.
    d::setClamping(parts->config.image, parts->config.bake, std::numeric_limits<float>::infinity(),
                   ClampingMethod::Luminance);
    // Steps are numbered in the order they are added: render 0, table 1, lookup 2, sink 3. The
    // expectations on the graph's inputs, the output's step and the missing binding depend on
    // these numbers, so a step inserted here shifts them.
    Step beauty = parts->graph.render(RenderTechnique::PathTracing, LightPath());
    BufferSource table = parts->graph.bufferSource(BufferType::Dynamic);
    Step graded = parts->graph.colorLUT(beauty, table);
    BufferSink sink = parts->graph.bufferSink(graded, BandingReduction::None);
    // Format and channel count are taken from the sink's own type, so the file description agrees
    // with what the graph delivers.
    parts->bindings.output(sink, FileDesc("beauty", FileFormat::OpenExr, bufferFormat(sink.outputType()),
                                          channelCount(sink.outputType())));
    // 4 by 2 by 3 elements of one byte each make the 24 bytes that the first test decodes.
    parts->lut = SharedBuffer::create(0, 4, 2, 3, BufferFormat::UInt8, false).value();
    {
      BufferWriteLock lock(parts->lut);
      auto* bytes = static_cast<uint8_t*>(lock.memory());
      // A pattern that shows shifted or lost bytes: byte 5 is 35, and the largest, 23 * 7 = 161,
      // still fits in a byte.
      for (size_t i = 0; i < lock.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    }
    parts->bindings.input(table, parts->lut);
    return parts;
  }

  // The last argument is the preview quality, which the step record repeats as 100; 101 is already
  // refused. The default sink stands for no chosen preview output.
  lmnx::Result<void> Record(lmnx::BatchRecorder& recorder, const StepParts& parts) {
    return recorder.record(parts.config, parts.graph, parts.bindings, lmnx::BufferSink(), 0.0f, 100);
  }

  // The line ends are dropped, so a test that puts a file together again has to add them. An
  // unfinished last line is returned like the others.
  std::vector<std::string> FileLines() {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // reader opens the file. Earlier content is replaced whole.
  void WriteFile(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }

  rdgtest::ScratchDir scratch_;
  std::string path_;
  // Declared before the translator, so it is destroyed after it and the translator never outlives
  // the rep it was made from.
  VELRefPtr<VEL3DRep> rep_;
  VEL3DRepObjectId object_ = 0;
  lmnx::SceneTranslator translator_;
};

TEST_F(BatchFileTest, StepsAreWrittenCompletedAndReadBackInOrder) {
  {
    // The block ends the recorder's life before the file is opened, and its release writes the
    // final line. Without it the reader would find the file incomplete.
    lmnx::BatchRecorder recorder = Create();
    ASSERT_TRUE(recorder.valid());
    auto first = MakeStep(1.0f);
    ASSERT_TRUE(Record(recorder, *first).success());
    auto second = MakeStep(2.0f);  // same scene revision: the scene is not written again
    ASSERT_TRUE(Record(recorder, *second).success());
    // The move changes only the host rep. The update after it gives the translated scene a new
    // revision, so the third step brings a second scene record, while the geometry is unchanged
    // and needs no new mesh record.
    ASSERT_TRUE(rep_->SetObjectTransform(object_, Translation(0, 0, 750.0f)));
    translator_.update();
    auto third = MakeStep(3.0f);
    ASSERT_TRUE(Record(recorder, *third).success());
    EXPECT_EQ(recorder.recordedSteps(), 3u);
  }

  auto opened = lmnx::BatchReader::open(path_);
  ASSERT_TRUE(opened.success()) << opened.errorText();
  lmnx::BatchReader& reader = opened.value();
  EXPECT_EQ(reader.header()["format"], "lmnx-batch");
  EXPECT_EQ(reader.header()["version"], 2);
  EXPECT_EQ(reader.header()["flags"], kFlags);
  EXPECT_EQ(reader.header()["cpuArchitecture"], 2);
  EXPECT_EQ(reader.header()["sdk"], "1.0.0");

  std::vector<lmnx::BatchRecord> records;
  lmnx::BatchRecord record;
  // The reader reports the end of the file as a successful false, distinct from an error. The same
  // record variable is filled on each round, so a copy is kept.
  for (;;) {
    auto more = reader.next(record);
    ASSERT_TRUE(more.success()) << more.errorText();
    if (!more.value()) break;
    records.push_back(record);
  }
  // The mesh goes once, before the first scene; the scene after the move refers to it again.
  const BatchRecordKind kinds[] = {BatchRecordKind::Mesh, BatchRecordKind::Scene, BatchRecordKind::Step,
                                   BatchRecordKind::Step, BatchRecordKind::Scene, BatchRecordKind::Step,
                                   BatchRecordKind::End};
  // Fatal, because the lines below index into the records.
  ASSERT_EQ(records.size(), 7u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].kind, kinds[i]) << i;
    EXPECT_EQ(records[i].line, i + 2);
  }
  EXPECT_TRUE(reader.complete());
  // The final line repeats the totals of the records before it, which lets a reader notice a loss
  // in the middle of the file.
  EXPECT_EQ(records[6].data, (json{{"type", "end"}, {"steps", 3}, {"scenes", 2}, {"meshes", 1}}));

  // The mesh in metres, its bulk arrays in base64; the scene's object refers to it.
  const json& mesh = records[0].data;
  EXPECT_EQ(mesh["id"], 0);
  EXPECT_EQ(mesh["triangleCount"], 8);
  EXPECT_EQ(mesh["vertexCount"], 9);
  // A mesh without normals writes an empty text; the member itself stays, since a reader treats a
  // missing one as damage.
  EXPECT_EQ(mesh["normals"], "");
  std::vector<float> positions;
  ASSERT_TRUE(lmnx::batch::decodeFloats(mesh["positions"], positions));
  // 9 vertices of 3 coordinates make 27 floats. Element 24 is the x of the last vertex, at the far
  // edge of the grid, 1000 in host units and 1.0 here.
  ASSERT_EQ(positions.size(), 27u);
  EXPECT_FLOAT_EQ(positions[24], 1.0f);
  std::vector<uint32_t> indices;
  ASSERT_TRUE(lmnx::batch::decodeUInt32s(mesh["indices"], indices));
  // 8 triangles of 3 corners each.
  EXPECT_EQ(indices.size(), 24u);
  const json& scene = records[1].data;
  EXPECT_EQ(scene["triangleCount"], 8);
  ASSERT_EQ(scene["objects"].size(), 1u);
  const json& object = scene["objects"][0];
  EXPECT_EQ(object["name"], "floor");
  EXPECT_EQ(object["mesh"], 0);
  // Geometry is found only through the mesh id, not repeated in the object.
  EXPECT_FALSE(object.contains("positions"));
  EXPECT_FLOAT_EQ(object["transformation"][14].get<float>(), 0.5f);
  EXPECT_FLOAT_EQ(records[4].data["objects"][0]["transformation"][14].get<float>(), 0.75f);
  EXPECT_EQ(records[4].data["objects"][0]["mesh"], 0);
  // A step names its scene by revision rather than by position in the file. The second step shares
  // the first scene, and the third must name the one written after the move.
  EXPECT_EQ(records[2].data["scene"], scene["revision"]);
  EXPECT_EQ(records[5].data["scene"], records[4].data["revision"]);

  // A step: graph, bindings with the input buffer, configuration and camera.
  const json& step = records[3].data;
  // Step indices count from 0, so the second step has 1.
  EXPECT_EQ(step["index"], 1);
  const json& graphSteps = step["graph"]["steps"];
  ASSERT_EQ(graphSteps.size(), 4u);
  EXPECT_EQ(graphSteps[2]["type"], "color_lut");
  // The lookup step reads the image of step 0 and the table of step 1, in that order.
  EXPECT_EQ(graphSteps[2]["inputs"], json::array({0, 1}));
  // 36 characters is the usual text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(step["graph"]["id"].get<std::string>().size(), 36u);
  EXPECT_NE(step["graph"]["id"], records[2].data["graph"]["id"]);
  EXPECT_EQ(step["bindings"]["width"], 64);
  EXPECT_EQ(step["bindings"]["outputs"][0]["name"], "beauty");
  EXPECT_EQ(step["bindings"]["outputs"][0]["step"], 3);
  EXPECT_EQ(step["bindings"]["outputs"][0]["fileFormat"], 3);
  std::vector<uint8_t> lut;
  ASSERT_TRUE(lmnx::batch::decodeBase64(step["bindings"]["inputs"][0]["buffer"]["data"], lut));
  ASSERT_EQ(lut.size(), 24u);
  EXPECT_EQ(lut[5], 35);
  float clamping = 0;
  ASSERT_TRUE(lmnx::batch::readFloat(step["config"]["clamping"]["value"], clamping));
  EXPECT_EQ(clamping, std::numeric_limits<float>::infinity());
  EXPECT_EQ(step["config"]["options"], lmnx::kDefaultRenderOptions);
  EXPECT_EQ(step["camera"]["kind"], "thin_lens");
  EXPECT_FLOAT_EQ(step["camera"]["params"]["focalLength"].get<float>(), 0.02f);
  // The mark given to the second MakeStep call, which proves that this record holds that step and
  // not its neighbour.
  EXPECT_FLOAT_EQ(step["camera"]["transformation"][12].get<float>(), 2.0f);
  EXPECT_EQ(step["preview"]["quality"], 100);

  // Reading the whole file gives the same.
  auto whole = lmnx::readBatchFile(path_);
  ASSERT_TRUE(whole.success());
  EXPECT_TRUE(whole.value().complete);
  EXPECT_EQ(whole.value().steps.size(), 3u);
  EXPECT_EQ(whole.value().scenes.size(), 2u);
  ASSERT_EQ(whole.value().meshes.size(), 1u);
  EXPECT_EQ(whole.value().meshes[0], mesh);
  // The lookup returns the address of the element inside the contents, not a copy, and null for a
  // revision the file does not hold.
  EXPECT_EQ(whole.value().sceneOfRevision(records[5].data["scene"]), &whole.value().scenes[1]);
  EXPECT_EQ(whole.value().sceneOfRevision(0), nullptr);
  EXPECT_FALSE(whole.value().toJson().contains("incomplete"));
  EXPECT_EQ(whole.value().toJson()["meshes"].size(), 1u);

  // Every line, the mesh line the recorder puts together itself included, is what the JSON
  // library writes: members in ascending key order, no spaces.
  for (const std::string& line : FileLines()) EXPECT_EQ(json::parse(line).dump(), line);
}

// The kinds of the records of the file, and the mesh ids that the objects of its scenes name.
struct FileShape {
  std::vector<BatchRecordKind> kinds;
  std::vector<std::vector<uint64_t>> sceneMeshes;
};

// Reads the file through to its end and keeps only what the sharing test compares. Checks are
// non-fatal with an explicit return or break, because the function has to return a value; after a
// failure the shape is empty or stops at the failing record.
FileShape ShapeOf(const std::string& path) {
  FileShape shape;
  auto opened = lmnx::BatchReader::open(path);
  EXPECT_TRUE(opened.success()) << opened.errorText();
  if (!opened.success()) return shape;
  lmnx::BatchRecord record;
  for (;;) {
    auto more = opened.value().next(record);
    EXPECT_TRUE(more.success()) << more.errorText();
    if (!more.success() || !more.value()) break;
    shape.kinds.push_back(record.kind);
    if (record.kind != BatchRecordKind::Scene) continue;
    // Opens the list before its ids are added, so a scene without objects still has an entry and
    // the positions match the order of the scenes.
    shape.sceneMeshes.emplace_back();
    for (const json& object : record.data["objects"]) shape.sceneMeshes.back().push_back(object["mesh"]);
  }
  return shape;
}

TEST_F(BatchFileTest, MeshesAreWrittenOnceAndScenesReadBackWhole) {
  // Two more objects: "left" and "right" share one host mesh, so they share a translated one.
  auto shared = GridMesh(3, 300.0f);
  const VEL3DRepObjectId left = rep_->AddObject(shared, Translation(-500.0f, 0, 0), VEL3DColor{0, 0, 1}, "left");
  rep_->AddObject(shared, Translation(500.0f, 0, 0), VEL3DColor{0, 1, 0}, "right");
  translator_.update();
  {
    lmnx::BatchRecorder recorder = Create();
    auto first = MakeStep(0.0f);
    // Writes two meshes for three objects: id 0 for the floor, id 1 for the one that "left" and
    // "right" share.
    ASSERT_TRUE(Record(recorder, *first).success());
    // A moved object and a recoloured one: a new scene revision that refers to the same meshes.
    ASSERT_TRUE(rep_->SetObjectTransform(left, Translation(-600.0f, 0, 0)));
    // Colour, like position, belongs to the object and not to its mesh, so neither change may
    // cause a mesh record.
    ASSERT_TRUE(rep_->SetObjectColor(object_, VEL3DColor{1, 1, 1}));
    translator_.update();
    auto moved = MakeStep(0.0f);
    ASSERT_TRUE(Record(recorder, *moved).success());
    // New geometry for one of the sharing objects: only that mesh is written.
    ASSERT_TRUE(rep_->SetObjectMesh(left, GridMesh(1, 100.0f)));
    translator_.update();
    auto reshaped = MakeStep(0.0f);
    ASSERT_TRUE(Record(recorder, *reshaped).success());
  }

  using K = BatchRecordKind;
  const FileShape shape = ShapeOf(path_);
  // Mesh ids follow the order of writing. The reshaped "left" gets the next free id, 2, while
  // "right" keeps 1, so the last scene lists 0, 2, 1. Each mesh record stands ahead of the first
  // scene that uses it.
  EXPECT_EQ(shape.kinds, (std::vector<K>{K::Mesh, K::Mesh, K::Scene, K::Step, K::Scene, K::Step, K::Mesh, K::Scene,
                                         K::Step, K::End}));
  EXPECT_EQ(shape.sceneMeshes, (std::vector<std::vector<uint64_t>>{{0, 1, 1}, {0, 1, 1}, {0, 2, 1}}));

  // Every scene resolves to the geometry that was translated, each object with its own.
  auto read = lmnx::readBatchFile(path_);
  ASSERT_TRUE(read.success()) << read.errorText();
  const lmnx::BatchContents& contents = read.value();
  ASSERT_EQ(contents.meshes.size(), 3u);
  ASSERT_EQ(contents.scenes.size(), 3u);
  // Resolving puts the geometry of the referenced meshes into the objects. Scene 2 is the last one
  // recorded, so it must equal what the translator holds now; an earlier scene would differ in the
  // mesh of "left".
  const json last = contents.resolvedScene(2);
  const auto& objects = translator_.scene().objects();
  ASSERT_EQ(last["objects"].size(), objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    const json& object = last["objects"][i];
    const lmnx::Mesh& mesh = *objects[i]->mesh;
    std::vector<float> positions;
    std::vector<uint32_t> indices;
    ASSERT_TRUE(lmnx::batch::decodeFloats(object["positions"], positions));
    ASSERT_TRUE(lmnx::batch::decodeUInt32s(object["indices"], indices));
    // Compared exactly and not within a tolerance: the base64 form has to bring back the same
    // floats.
    EXPECT_EQ(positions, mesh.positions);
    EXPECT_EQ(indices, mesh.indices);
    EXPECT_EQ(object["normals"], "");
    EXPECT_EQ(object["vertexCount"], mesh.vertexCount());
    EXPECT_EQ(object["triangleCount"], mesh.triangleCount());
    EXPECT_EQ(object["name"], objects[i]->name);
  }
  const json first = contents.resolvedScene(0);
  EXPECT_EQ(first["objects"][1]["positions"], first["objects"][2]["positions"]);
  EXPECT_EQ(first["objects"][1]["triangleCount"], 18);
  // The scene counts a shared mesh once for each object that uses it: 8 + 18 + 18 = 44. After the
  // reshaping "left" has 2 triangles, which gives 8 + 2 + 18 = 28.
  EXPECT_EQ(first["triangleCount"], 8 + 18 + 18);
  EXPECT_EQ(last["triangleCount"], 8 + 2 + 18);
  EXPECT_FLOAT_EQ(contents.scenes[1]["objects"][1]["transformation"][12].get<float>(), -0.6f);
  // Three scenes have the indices 0 to 2, so 3 is the first one out of range.
  EXPECT_THROW(contents.resolvedScene(3), std::out_of_range);
}

TEST_F(BatchFileTest, AVersionOneFileWithItsGeometryInTheScenesIsRead) {
  {
    // The older form is derived from a freshly recorded file, so the test does not have to carry a
    // stored sample.
    lmnx::BatchRecorder recorder = Create();
    auto parts = MakeStep(0.0f);
    ASSERT_TRUE(Record(recorder, *parts).success());
  }
  // The same file as version 1 wrote it: no mesh records, the geometry inside the object.
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 5u);
  json header = json::parse(lines[0]);
  header["version"] = 1;
  const json mesh = json::parse(lines[1]);
  json scene = json::parse(lines[2]);
  json& object = scene["objects"][0];
  // The reference has to go as well as the geometry come in, because an object of version 1 holds
  // its arrays itself.
  object.erase("mesh");
  for (const char* key : {"vertexCount", "triangleCount", "positions", "normals", "indices"}) object[key] = mesh[key];
  // The step line is reused unchanged. The final line is written by hand because in this version
  // it has no count of meshes.
  WriteFile(header.dump() + "\n" + scene.dump() + "\n" + lines[3] + "\n" + "{\"scenes\":1,\"steps\":1,\"type\":\"end\"}\n");

  auto read = lmnx::readBatchFile(path_);
  ASSERT_TRUE(read.success()) << read.errorText();
  EXPECT_TRUE(read.value().complete);
  EXPECT_TRUE(read.value().meshes.empty());
  // With nothing to look up, resolving returns the scene just as it was read.
  EXPECT_EQ(read.value().resolvedScene(0), scene);

  // Mesh records are not part of version 1.
  WriteFile(header.dump() + "\n" + lines[1] + "\n");
  // The mesh line is a valid record of version 2. It is refused as unknown here, so the set of
  // accepted records follows the version in the header.
  auto withMesh = lmnx::readBatchFile(path_);
  ASSERT_FALSE(withMesh.success());
  EXPECT_EQ(withMesh.errorText(), "line 2: unknown record type \"mesh\"");
}

// A line the file cannot take (here: past the process's file size limit) is taken back whole,
// and the recorder goes on once the file can grow again. Run in a child process, which alone
// gets the limit.
TEST_F(BatchFileTest, ALineThatCannotBeWrittenIsTakenBack) {
  // The child reports through its exit status, since checks that fail in its copy of the test
  // program are not seen by the parent. Each value names the stage that went wrong.
  enum Outcome { kDone = 0, kFirstFailed, kNotRefused, kLeftPartOfALine, kRetryFailed };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int outcome = kDone;
    {
      std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
      lmnx::BatchRecorder recorder = Create();
      auto first = MakeStep(0.0f);
      if (!Record(recorder, *first).success()) _exit(kFirstFailed);
      struct stat info {};
      if (::stat(path_.c_str(), &info) != 0) _exit(kFirstFailed);
      // The size after a whole step, with the final line not yet written. A refused line must
      // bring the file back to exactly this length.
      const off_t size = info.st_size;
      // New geometry of about 27 kB of text: the limit lets a part of its line through.
      rep_->SetObjectMesh(object_, GridMesh(40, 1000.0f));
      translator_.update();
      auto second = MakeStep(1.0f);
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      const rlim_t unlimited = limit.rlim_cur;
      // Leaves room for 4096 bytes of a mesh line of about 27 kB, so the write breaks off within
      // the line instead of failing before it starts. Only the soft limit is lowered, which the
      // process may raise again up to the hard one.
      limit.rlim_cur = static_cast<rlim_t>(size) + 4096;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto refused = Record(recorder, *second);
      if (refused.success() || refused.error().errorCode() != ErrorCode::IOError) outcome = kNotRefused;
      // An unequal size means that a part of the line stayed behind, and the next record would be
      // appended to that fragment.
      if (::stat(path_.c_str(), &info) != 0 || info.st_size != size) outcome = kLeftPartOfALine;
      // Has to come before the retry and before the recorder's release, because both add to the
      // file.
      limit.rlim_cur = unlimited;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // Records the same step again. The refused mesh must not count as written, or its scene
      // would refer to a mesh that the file does not hold.
      if (outcome == kDone && !Record(recorder, *second).success()) outcome = kRetryFailed;
    }
    // Ends the child at once, without returning into the test runner or the fixture's teardown.
    // The recorder is already released by the end of the block above, which matters because _exit
    // runs no destructors and the final line would be lost.
    _exit(outcome);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The file is examined only after the child ended normally with every stage passed; a death by
  // signal already fails the check before.
  ASSERT_EQ(WEXITSTATUS(status), kDone);

  auto read = lmnx::readBatchFile(path_);
  ASSERT_TRUE(read.success()) << read.errorText();
  EXPECT_TRUE(read.value().complete);
  // One step from before the limit and one from the retry: the refused attempt leaves no trace,
  // and the indices stay without a gap.
  EXPECT_EQ(read.value().steps.size(), 2u);
  ASSERT_EQ(read.value().meshes.size(), 2u);
  // A 40 by 40 grid has 2 * 40 * 40 = 3200 triangles, so the second mesh is the one whose first
  // write was refused.
  EXPECT_EQ(read.value().meshes[1]["triangleCount"], 3200);
}

TEST_F(BatchFileTest, AFileWithoutItsFinalLineIsIncomplete) {
  // Not put in a block, because the file is to be read while the recorder is still open.
  lmnx::BatchRecorder recorder = Create();
  auto parts = MakeStep(0.0f);
  ASSERT_TRUE(Record(recorder, *parts).success());

  // While the recorder lives, the file has no final line yet.
  auto read = lmnx::readBatchFile(path_);
  // An incomplete file is no error: the read succeeds and gives the records found so far. It also
  // shows that a recorded step is in the file at once and does not wait in a buffer until the
  // release.
  ASSERT_TRUE(read.success()) << read.errorText();
  EXPECT_FALSE(read.value().complete);
  EXPECT_EQ(read.value().steps.size(), 1u);
  // Header, mesh, scene and step are the four lines present.
  EXPECT_EQ(read.value().incompleteReason, "the file ends after line 4 without its final line");
  EXPECT_EQ(read.value().toJson()["complete"], false);

  // Releasing the recorder by assignment completes the file.
  recorder = lmnx::BatchRecorder();
  EXPECT_FALSE(recorder.valid());
  auto after = lmnx::readBatchFile(path_);
  ASSERT_TRUE(after.success());
  EXPECT_TRUE(after.value().complete);

  // A file cut inside a line is incomplete too, whatever line it is.
  const auto lines = FileLines();
  ASSERT_EQ(lines.size(), 5u);
  // The number of whole lines kept, followed by half of the next. It starts at 1, so the header is
  // intact and the file is still recognised; with 4 the final line itself is cut.
  for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(4)}) {
    std::string text;
    for (size_t i = 0; i < cut; ++i) text += lines[i] + "\n";
    text += lines[cut].substr(0, lines[cut].size() / 2);
    WriteFile(text);
    auto cutShort = lmnx::readBatchFile(path_);
    ASSERT_TRUE(cutShort.success()) << cutShort.errorText();
    EXPECT_FALSE(cutShort.value().complete);
    EXPECT_EQ(cutShort.value().incompleteReason,
              "line " + std::to_string(cut + 1) + " is cut short and the final line is missing");
  }
}

TEST_F(BatchFileTest, DamagedFilesAreErrorsNamingTheLine) {
  {
    lmnx::BatchRecorder recorder = Create();
    auto parts = MakeStep(0.0f);
    ASSERT_TRUE(Record(recorder, *parts).success());
  }
  const auto lines = FileLines();  // header, mesh, scene, step, end
  ASSERT_EQ(lines.size(), 5u);
  const std::string header = lines[0] + "\n";
  const std::string mesh = lines[1] + "\n";
  const std::string scene = lines[2] + "\n";
  const std::string step = lines[3] + "\n";
  const std::string end = lines[4] + "\n";
  // A line of the file changed by `change`.
  auto edited = [&](size_t index, const std::function<void(json&)>& change) {
    // Changing the parsed value and writing it again keeps the line valid JSON, so the reader gets
    // past the parser and fails on the content that was changed.
    json value = json::parse(lines[index]);
    change(value);
    return value.dump() + "\n";
  };
  // Four base64 characters hold 3 bytes, so the 108 bytes of 27 floats shrink to 105, which is no
  // longer 9 vertices.
  const std::string meshShort = edited(1, [](json& m) { m["positions"] = m["positions"].get<std::string>().substr(4); });
  const std::string meshWithoutIndices = edited(1, [](json& m) { m.erase("indices"); });
  const std::string meshOfTwoTriangles = edited(1, [](json& m) { m["triangleCount"] = 2; });
  // Decodes to 3 bytes, less than one float. Normals may be empty or match the vertices, and this
  // is neither.
  const std::string meshWrongNormals = edited(1, [](json& m) { m["normals"] = "AAAA"; });
  // Ids must count up from 0 in file order, so the first mesh cannot be 1.
  const std::string meshNumberedOne = edited(1, [](json& m) { m["id"] = 1; });
  const std::string sceneToMeshOne = edited(2, [](json& sc) { sc["objects"][0]["mesh"] = 1; });
  const std::string sceneWithoutMesh = edited(2, [](json& sc) { sc["objects"][0].erase("mesh"); });
  // A reference has to be a non-negative number. Text and -1 are therefore reported as having no
  // reference, unlike the valid number 1, which is reported as a mesh not yet written.
  const std::string sceneMeshText = edited(2, [](json& sc) { sc["objects"][0]["mesh"] = "0"; });
  const std::string sceneMeshNegative = edited(2, [](json& sc) { sc["objects"][0]["mesh"] = -1; });
  // One more than the 8 triangles of the only object's mesh.
  const std::string sceneTriangles = edited(2, [](json& sc) { sc["triangleCount"] = 9; });
  const std::string endMeshes = edited(4, [](json& e) { e["meshes"] = 2; });
  // The records form a sequence in which each may refer only to earlier ones, and every case
  // breaks one rule of it. A broken line that others follow is an error, unlike the half last line
  // of an interrupted file. Failures in the header name the path, later ones the line, which
  // counts the header as 1.
  const struct {
    const char* name;
    std::string text;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"empty file", "", ErrorCode::ParseFailed, "not a batch file: " + path_ + " is empty"},
      {"another JSON file", "{\"alias\": 1}\n", ErrorCode::ParseFailed,
       "not a batch file: " + path_ + " does not start with a batch header"},
      {"text", "hello\nworld\n", ErrorCode::ParseFailed,
       "not a batch file: " + path_ + " does not start with a batch header"},
      {"newer version", "{\"type\":\"header\",\"format\":\"lmnx-batch\",\"version\":3}\n", ErrorCode::VersionMismatch,
       "Batch format version 3 is newer than 2: " + path_},
      {"damaged middle line", header + mesh + scene + "{\"type\":\"st\n" + end, ErrorCode::ParseFailed,
       "line 4: not a JSON object"},
      {"step before its scene", header + mesh + step + scene + end, ErrorCode::ParseFailed,
       "line 3: step record refers to a scene that was not written before it"},
      {"step twice", header + mesh + scene + step + step + end, ErrorCode::ParseFailed,
       "line 5: step record out of order (expected index 1)"},
      {"final line counts wrongly", header + mesh + scene + end, ErrorCode::ParseFailed,
       "line 4: the final line counts 1 steps, the file holds 0"},
      {"final line counts other meshes", header + mesh + scene + step + endMeshes, ErrorCode::ParseFailed,
       "line 5: the final line counts another number of meshes than the file holds"},
      {"record after the final line", header + mesh + scene + step + end + step, ErrorCode::ParseFailed,
       "line 6: a record follows the final line"},
      {"unknown record", header + "{\"type\":\"frame\"}\n", ErrorCode::ParseFailed,
       "line 2: unknown record type \"frame\""},
      {"record type not text", header + "{\"type\":5}\n", ErrorCode::ParseFailed, "line 2: unknown record type \"\""},
      {"header type not text", "{\"type\":1,\"format\":\"lmnx-batch\",\"version\":2}\n", ErrorCode::ParseFailed,
       "not a batch file: " + path_ + " does not start with a batch header"},
      // Mesh references and mesh records.
      {"scene before its mesh", header + scene + mesh + step + end, ErrorCode::ParseFailed,
       "line 2: scene object 0 refers to mesh 0, which was not written before it"},
      {"mesh missing", header + scene + step + end, ErrorCode::ParseFailed,
       "line 2: scene object 0 refers to mesh 0, which was not written before it"},
      {"reference to a later id", header + mesh + sceneToMeshOne + step + end, ErrorCode::ParseFailed,
       "line 3: scene object 0 refers to mesh 1, which was not written before it"},
      {"no reference", header + mesh + sceneWithoutMesh + step + end, ErrorCode::ParseFailed,
       "line 3: scene object 0 has no mesh reference"},
      {"reference as text", header + mesh + sceneMeshText + step + end, ErrorCode::ParseFailed,
       "line 3: scene object 0 has no mesh reference"},
      {"negative reference", header + mesh + sceneMeshNegative + step + end, ErrorCode::ParseFailed,
       "line 3: scene object 0 has no mesh reference"},
      {"scene counts other triangles", header + mesh + sceneTriangles + step + end, ErrorCode::ParseFailed,
       "line 3: the scene counts 9 triangles, its objects' meshes hold 8"},
      {"mesh numbered out of order", header + meshNumberedOne + scene + step + end, ErrorCode::ParseFailed,
       "line 2: mesh record out of order (expected id 0)"},
      {"mesh twice", header + mesh + mesh + scene + step + end, ErrorCode::ParseFailed,
       "line 3: mesh record out of order (expected id 1)"},
      {"positions cut", header + meshShort + scene + step + end, ErrorCode::ParseFailed,
       "line 2: mesh record 0 is damaged: its positions or normals do not hold 9 vertices"},
      {"normals of another size", header + meshWrongNormals + scene + step + end, ErrorCode::ParseFailed,
       "line 2: mesh record 0 is damaged: its positions or normals do not hold 9 vertices"},
      {"indices missing", header + meshWithoutIndices + scene + step + end, ErrorCode::ParseFailed,
       "line 2: mesh record 0 is damaged: it lacks positions, normals or indices"},
      {"triangle count off", header + meshOfTwoTriangles + scene + step + end, ErrorCode::ParseFailed,
       "line 2: mesh record 0 is damaged: its indices do not hold 2 triangles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.text);
    auto read = lmnx::readBatchFile(path_);
    ASSERT_FALSE(read.success());
    EXPECT_EQ(read.error().errorCode(), c.code);
    EXPECT_EQ(read.errorText(), c.message);
  }
  // Failures to open the file have codes of their own, apart from those for its content: one for a
  // path that does not exist, another for a folder.
  auto missing = lmnx::readBatchFile(scratch_.Join("missing.lmnx"));
  ASSERT_FALSE(missing.success());
  EXPECT_EQ(missing.error().errorCode(), ErrorCode::FileNotFound);
  auto folder = lmnx::readBatchFile(scratch_.path());
  ASSERT_FALSE(folder.success());
  EXPECT_EQ(folder.error().errorCode(), ErrorCode::InvalidPath);
}

TEST_F(BatchFileTest, CreationFailuresCarryTheirCodeAndText) {
  // The missing folder is reported as such and is not created.
  auto missingFolder = lmnx::BatchRecorder::create(scratch_.Join("nope/x.lmnx").c_str(), kFlags,
                                                   lmnx::CpuArchitecture::AVX2);
  ASSERT_FALSE(missingFolder.success());
  EXPECT_EQ(missingFolder.error().errorCode(), ErrorCode::DirectoryNotFound);
  EXPECT_EQ(missingFolder.errorText(), "Directory not found: " + scratch_.Join("nope/x.lmnx"));

  auto folder = lmnx::BatchRecorder::create(scratch_.path().c_str(), kFlags, lmnx::CpuArchitecture::AVX2);
  ASSERT_FALSE(folder.success());
  EXPECT_EQ(folder.error().errorCode(), ErrorCode::InvalidPath);

  auto empty = lmnx::BatchRecorder::create("", kFlags, lmnx::CpuArchitecture::AVX2);
  EXPECT_EQ(empty.error().errorCode(), ErrorCode::InvalidArguments);
  // The cast makes a value outside the known architectures, which is refused like the empty path.
  auto arch = lmnx::BatchRecorder::create(path_.c_str(), kFlags, static_cast<lmnx::CpuArchitecture>(9));
  EXPECT_EQ(arch.error().errorCode(), ErrorCode::InvalidArguments);

  // A device that takes no data: the header cannot be written.
  if (FILE* full = std::fopen("/dev/full", "wb")) {
    std::fclose(full);
    auto noSpace = lmnx::BatchRecorder::create("/dev/full", kFlags, lmnx::CpuArchitecture::AVX2);
    ASSERT_FALSE(noSpace.success());
    EXPECT_EQ(noSpace.error().errorCode(), ErrorCode::IOError);
  }

  // The test hook makes a creation fail that would succeed with these arguments. Without arguments
  // it gives the usual text; the second call chooses code and text.
  lmnx::testing::refuseRecorderCreation();
  auto refused = lmnx::BatchRecorder::create(path_.c_str(), kFlags, lmnx::CpuArchitecture::AVX2);
  ASSERT_FALSE(refused.success());
  EXPECT_EQ(refused.errorText(), "Access is denied");
  lmnx::testing::refuseRecorderCreation(ErrorCode::InvalidPath, "custom reason");
  auto custom = lmnx::BatchRecorder::create(path_.c_str(), kFlags, lmnx::CpuArchitecture::AVX2);
  EXPECT_EQ(custom.errorText(), "custom reason");
}

TEST_F(BatchFileTest, TheRecorderRefusesTheKthStepOnly) {
  lmnx::BatchRecorder recorder = Create();
  auto parts = MakeStep(0.0f);
  // Calls are counted from 1, so the third of the five below fails and the ones after it go
  // through.
  lmnx::testing::refuseRecord(3);
  std::vector<bool> results;
  for (int view = 0; view < 5; ++view) {
    auto result = Record(recorder, *parts);
    results.push_back(result.success());
    if (!result.success()) {
      EXPECT_EQ(result.errorText(), "IO error");
    }
  }
  EXPECT_EQ(results, (std::vector<bool>{true, true, false, true, true}));
  // The refused call counts too, so there are five calls but four steps in the file.
  EXPECT_EQ(lmnx::testing::recordCalls(), 5);
  recorder = lmnx::BatchRecorder();
  auto read = lmnx::readBatchFile(path_);
  ASSERT_TRUE(read.success());
  // The read also checks the step indices, which must follow each other, so the refused step did
  // not use up a number.
  EXPECT_EQ(read.value().steps.size(), 4u);
}

TEST_F(BatchFileTest, RecordRefusesStepsItCannotWrite) {
  lmnx::BatchRecorder recorder = Create();
  using namespace lmnx;

  // A buffer source without a buffer.
  auto unbound = MakeStep(0.0f);
  // Has the output but leaves out the lookup table, which step 1 of the graph needs as its source.
  FileBindings noInput(64, 48);
  noInput.output(unbound->bindings.outputs()[0].sink, unbound->bindings.outputs()[0].file);
  auto missing = recorder.record(unbound->config, unbound->graph, noInput, BufferSink(), 0.0f, 100);
  ASSERT_FALSE(missing.success());
  EXPECT_EQ(missing.error().code(), 14);
  EXPECT_EQ(missing.errorText(), "Missing buffer binding for step 1");

  // An output of another graph, a file name with a folder, an accumulation output.
  auto other = MakeStep(0.0f);
  FileBindings foreign = other->bindings;
  // The sink comes from the graph of the other step, so it names nothing in the graph being
  // recorded, although its number would fit.
  foreign.output(unbound->bindings.outputs()[0].sink, FileDesc("x", FileFormat::OpenExr, BufferFormat::Float32, 4));
  FileBindings withFolder = other->bindings;
  withFolder.output(other->bindings.outputs()[0].sink, FileDesc("../beauty", FileFormat::OpenExr, BufferFormat::Float32, 4));
  FileBindings accumulation = other->bindings;
  // Adds steps to the shared graph after the other bindings were copied. The three cases all run
  // on this longer graph, and each still fails for its own reason.
  Step raw = other->graph.render(RenderTechnique::PathTracing, LightPath());
  accumulation.output(other->graph.bufferSink(raw, BandingReduction::None, true),
                      FileDesc("raw", FileFormat::OpenExr, BufferFormat::Float32, 4));
  const std::pair<const FileBindings*, ErrorCode> cases[] = {
      {&foreign, ErrorCode::InvalidArguments},
      {&withFolder, ErrorCode::InvalidPath},
      {&accumulation, ErrorCode::InvalidArguments},
  };
  for (const auto& c : cases) {
    auto refused = recorder.record(other->config, other->graph, *c.first, BufferSink(), 0.0f, 100);
    ASSERT_FALSE(refused.success());
    EXPECT_EQ(refused.error().errorCode(), c.second) << refused.errorText();
  }
  auto badQuality = recorder.record(other->config, other->graph, other->bindings, BufferSink(), 0.0f, 101);
  EXPECT_EQ(badQuality.error().errorCode(), ErrorCode::InvalidArguments);

  // The scene of the configuration was released.
  RenderConfigInterface orphan = other->config;
  // Both handles are released, so the configuration is left without its scene; recording must
  // report that instead of using what is gone.
  other->scene = Scene();
  other->camera = ThinLensCamera();
  auto released = recorder.record(orphan, other->graph, other->bindings, BufferSink(), 0.0f, 100);
  EXPECT_EQ(released.error().errorCode(), ErrorCode::InvalidOperation);

  // A recorder that is not open.
  BatchRecorder closed;
  auto notOpen = closed.record(unbound->config, unbound->graph, unbound->bindings, BufferSink(), 0.0f, 100);
  EXPECT_EQ(notOpen.error().errorCode(), ErrorCode::InvalidOperation);
  // None of the refusals above counted as a step, so a refused call leaves the recorder where it
  // was.
  EXPECT_EQ(recorder.recordedSteps(), 0u);
}

TEST(VersionTest, TheVersionRecordCanBeWithheld) {
  // This test has no fixture, so it puts the SDK's test settings into their initial state itself.
  lmnx::testing::reset();
  const lmnxVersionNumber* version = lmnxGetVersionNumber();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version->text, "1.0.0");
  EXPECT_EQ(version->major, 1);
  lmnx::testing::setVersionAvailable(false);
  EXPECT_EQ(lmnxGetVersionNumber(), nullptr);
  // Undoes the withholding, which is global and would otherwise last into the tests that follow.
  lmnx::testing::reset();
  EXPECT_NE(lmnxGetVersionNumber(), nullptr);
}

}  // namespace
