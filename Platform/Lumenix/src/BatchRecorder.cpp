/*
 * Records render steps into a batch file, one JSON object per line, so that each line depends only
 * on lines before it. `BatchRecorder::create` opens the file and writes the header; each `record`
 * call checks its arguments, writes the meshes and the scene the file does not hold yet, and then
 * the step that refers to them. `RecorderData` owns the descriptor, the counters and the memory of
 * what was written, and its destruction adds the final line with the totals, so the recorder's
 * lifetime decides when the file is complete. `BatchReader` verifies the same order, ids and
 * counts, so a change to the lines here needs a matching change there.
 */
#include "lmnx/BatchRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "Internal.h"
#include "lmnx/BatchReader.h"
#include "lmnx/Version.h"

// `appendBase64` encodes the arrays' memory as it lies, so on a big-endian machine the same
// numbers would give different text.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bulk arrays are written in the machine's byte order");

namespace lmnx {

using nlohmann::json;

namespace detail {

// JSON has no literal for nan or the infinities, and the library would write them as null; as text
// they can be read back by `batch::readFloat`. Widening a float to double is exact, so finite
// values lose nothing here.
json jsonFloat(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return static_cast<double>(value);
}

json jsonMatrix(const Matrix& matrix) {
  json values = json::array();
  for (float v : matrix.m) values.push_back(jsonFloat(v));
  return values;
}

struct RecorderData {
  // A mesh whose record is in the file. The weak reference keeps the mesh's address from being
  // taken by another mesh while the entry can still match (see meshId).
  struct WrittenMesh {
    std::weak_ptr<const Mesh> mesh;
    uint32_t id = 0;
  };

  std::string fileName;
  // -1 means no open file: `writeLine` then refuses and `finish` does nothing.
  int fd = -1;
  off_t committed = 0;  // length of the whole lines written
  bool broken = false;  // a failed line could not be taken back: nothing more is written
  // The three counters cover lines written whole and go into the final line. `steps` and `meshes`
  // also supply the next step index and mesh id, so they are raised only after a successful write.
  uint32_t steps = 0;
  uint32_t scenes = 0;
  uint32_t meshes = 0;
  // Revisions whose scene line is in the file; a later step with the same revision needs no second
  // scene line.
  std::unordered_set<uint64_t> writtenRevisions;
  // Keyed by address for a quick lookup, but an address alone does not prove that it is the same
  // mesh; `meshId` decides that.
  std::unordered_map<const Mesh*, WrittenMesh> writtenMeshes;

  ~RecorderData() { finish(); }

  // Writes one whole line, straight to the file, so that a file cut short still holds whole
  // lines. A line that cannot be written whole is taken back, so that the file keeps ending
  // after its last whole line and later records stay readable after a passing failure (a full
  // device, a file size limit).
  bool writeLine(const std::string& text) {
    if (fd < 0 || broken) return false;
    const char* next = text.data();
    size_t left = text.size();
    while (left > 0) {
      // A single call may take fewer bytes than offered. If 60 of 100 are taken, the next round
      // offers the remaining 40.
      const ssize_t written = ::write(fd, next, left);
      if (written < 0) {
        // A signal arrived before any byte was written, so the same bytes are offered again.
        if (errno == EINTR) continue;
        break;
      }
      next += written;
      left -= static_cast<size_t>(written);
    }
    if (left == 0) {
      committed += static_cast<off_t>(text.size());
      return true;
    }
    // Both calls are needed, because ftruncate does not move the write position. With 500 bytes
    // committed and 60 of a failed line written, the length and the position both go from 560 back
    // to 500; without the seek the next line would start at 560, after a gap of zero bytes.
    if (::ftruncate(fd, committed) != 0 || ::lseek(fd, committed, SEEK_SET) != committed) broken = true;
    return false;
  }

  // Invalid UTF-8, for instance in an object name, is replaced instead of making `dump` throw. An
  // indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so the
  // added "\n" is the only one. The argument is a std::string, which selects the overload above.
  bool writeLine(const json& line) { return writeLine(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"); }

  // The id of the mesh's record, or -1 when the file holds none yet. An entry of a mesh that
  // is gone (and whose address may now belong to another mesh) does not match.
  int64_t meshId(const std::shared_ptr<const Mesh>& mesh) const {
    auto found = writtenMeshes.find(mesh.get());
    if (found == writtenMeshes.end()) return -1;
    const std::weak_ptr<const Mesh>& known = found->second.mesh;
    // Two pointers have the same owner when neither is ordered before the other. This tells the
    // recorded mesh from a different one found under the same address.
    if (known.expired() || known.owner_before(mesh) || mesh.owner_before(known)) return -1;
    // Ids are 32 bits wide, so in the wider return type none can be mistaken for -1.
    return found->second.id;
  }

  // Forgets the meshes that are gone once they are the majority, so that a long recording whose
  // meshes keep changing does not keep an entry for every mesh it ever wrote.
  void forgetGoneMeshes(size_t live) {
    // With 10 objects no clean-up happens below 84 entries. The constant spares small scenes a
    // pass over the map on every new revision.
    if (writtenMeshes.size() < 2 * live + 64) return;
    for (auto it = writtenMeshes.begin(); it != writtenMeshes.end();) {
      // `erase` invalidates the iterator it is given and returns the following one, so the loop
      // has no step of its own.
      it = it->second.mesh.expired() ? writtenMeshes.erase(it) : std::next(it);
    }
  }

  void finish() {
    // Makes a second call harmless and covers a file that was never opened. After `broken` is set
    // the final line is refused too, and the file is just closed.
    if (fd < 0) return;
    // A failure here cannot be reported: the reader then sees an incomplete file.
    writeLine(json{{"type", "end"}, {"steps", steps}, {"scenes", scenes}, {"meshes", meshes}});
    ::close(fd);
    fd = -1;
  }
};

}  // namespace detail

namespace {

using detail::jsonFloat;
using detail::jsonMatrix;

json colorJson(const SRGB& c) { return json::array({jsonFloat(c.r), jsonFloat(c.g), jsonFloat(c.b)}); }

// The record of one mesh, written directly: the bulk arrays are most of a batch file, and
// base64 text needs no escaping. Members in ascending key order, like every other line.
std::string meshLine(uint32_t id, const Mesh& mesh) {
  const size_t positionBytes = mesh.positions.size() * sizeof(float);
  const size_t normalBytes = mesh.normals.size() * sizeof(float);
  const size_t indexBytes = mesh.indices.size() * sizeof(uint32_t);
  std::string line;
  // Base64 takes 4 characters for 3 bytes; the 160 covers keys, numbers and padding. The estimate
  // only avoids moving a large string while it grows; too low a value would cost time, not
  // correctness.
  line.reserve((positionBytes + normalBytes + indexBytes) / 3 * 4 + 160);
  line += "{\"id\":";
  line += std::to_string(id);
  line += ",\"indices\":\"";
  detail::appendBase64(line, mesh.indices.data(), indexBytes);
  line += "\",\"normals\":\"";
  // A mesh without normals gives empty text here, which the reader accepts; positions and indices
  // must match their counts.
  detail::appendBase64(line, mesh.normals.data(), normalBytes);
  line += "\",\"positions\":\"";
  detail::appendBase64(line, mesh.positions.data(), positionBytes);
  line += "\",\"triangleCount\":";
  // The reader computes the expected text lengths from the two counts, so they have to agree with
  // the arrays just encoded.
  line += std::to_string(mesh.triangleCount());
  line += ",\"type\":\"mesh\",\"vertexCount\":";
  line += std::to_string(mesh.vertexCount());
  line += "}\n";
  return line;
}

// The scene record: every object with its placement, colour and the id of its mesh record.
json sceneLine(const detail::SceneData& scene, const std::vector<uint32_t>& meshIds) {
  // `meshIds` runs parallel to `scene.objects`: entry i is the record id of object i's mesh.
  json objects = json::array();
  for (size_t i = 0; i < scene.objects.size(); ++i) {
    const SceneObject& object = *scene.objects[i];
    objects.push_back({{"sourceId", object.sourceId},
                       {"name", object.name},
                       {"transformation", jsonMatrix(object.transformation)},
                       {"color", colorJson(object.color)},
                       {"mesh", meshIds[i]}});
  }
  const Environment& env = scene.environment;
  // The reader adds up the triangles of each object's mesh, shared ones once per object, and
  // refuses the scene when `triangleCount` differs from that sum.
  return json{{"type", "scene"},
              {"revision", scene.revision},
              {"triangleCount", scene.triangleCount},
              {"environment",
               {{"kind", env.kind},
                {"name", env.name},
                {"color", colorJson(env.color)},
                {"intensity", jsonFloat(env.intensity)},
                {"rotation", jsonFloat(env.rotation)},
                {"sun",
                 {{"enabled", env.sun.enabled},
                  {"direction", {jsonFloat(env.sun.direction[0]), jsonFloat(env.sun.direction[1]),
                                 jsonFloat(env.sun.direction[2])}},
                  {"color", colorJson(env.sun.color)},
                  {"intensity", jsonFloat(env.sun.intensity)}}},
                {"background", colorJson(env.background)},
                {"ambientIntensity", jsonFloat(env.ambientIntensity)}}},
              {"objects", std::move(objects)}};
}

// The camera must not be null, since `object` is used without a check; `record` refuses such a
// configuration beforehand.
json cameraJson(const Camera& camera) {
  const detail::CameraObject* object = detail::cameraObject(camera);
  json params;
  // Kept for a type that no case handles. `params` then stays null, while the numeric type is
  // still written.
  const char* kind = "invalid";
  switch (object->type) {
    case CameraType::ThinLens: {
      kind = "thin_lens";
      ThinLensCameraParam p;
      // The parameters are stored as raw bytes, and the camera type tells which struct they hold.
      // Copying them into a real struct avoids reading the bytes through a pointer of another
      // type, so each case must use the struct that belongs to its type.
      std::memcpy(&p, object->params.data(), sizeof p);
      params = {{"focalLength", jsonFloat(p.focalLength)},       {"focusDistance", jsonFloat(p.focusDistance)},
                {"apertureRadius", jsonFloat(p.apertureRadius)}, {"apertureBlades", p.apertureBlades},
                {"apertureRotation", jsonFloat(p.apertureRotation)}, {"anamorphicRatio", jsonFloat(p.anamorphicRatio)},
                {"sensorWidth", jsonFloat(p.sensorWidth)},       {"sensorHeight", jsonFloat(p.sensorHeight)},
                {"stereoShift", jsonFloat(p.stereoShift)},       {"screenHeight", jsonFloat(p.screenHeight)}};
      break;
    }
    case CameraType::Telecentric: {
      kind = "telecentric";
      TelecentricCameraParam p;
      std::memcpy(&p, object->params.data(), sizeof p);
      params = {{"size", jsonFloat(p.size)},
                {"focusDistance", jsonFloat(p.focusDistance)},
                {"apertureRadius", jsonFloat(p.apertureRadius)},
                {"apertureBlades", p.apertureBlades},
                {"apertureRotation", jsonFloat(p.apertureRotation)},
                {"anamorphicRatio", jsonFloat(p.anamorphicRatio)},
                {"sensorWidth", jsonFloat(p.sensorWidth)},
                {"sensorHeight", jsonFloat(p.sensorHeight)}};
      break;
    }
    case CameraType::Latlong: {
      kind = "latlong";
      LatlongCameraParam p;
      std::memcpy(&p, object->params.data(), sizeof p);
      params = {{"horizontalOffset", jsonFloat(p.horizontalOffset)},
                {"horizontalAngle", jsonFloat(p.horizontalAngle)},
                {"verticalAngle", jsonFloat(p.verticalAngle)}};
      break;
    }
    default:
      break;
  }
  return json{{"kind", kind},
              {"type", static_cast<int>(object->type)},
              {"params", std::move(params)},
              {"transformation", jsonMatrix(object->transformation)}};
}

// Joins two tasks in one object: the photon settings come from the bake task, everything else from
// the image task. Flags and enumerations are written as numbers, so renumbering them would change
// the meaning of existing files.
json configJson(const detail::ImageTaskObject& image, const detail::BakeTaskObject& bake) {
  auto photons = [](const PhotonSettings& p) {
    return json{{"photonPaths", p.photonPaths}, {"maxBounces", p.maxBounces}, {"radius", jsonFloat(p.radius)}};
  };
  return json{{"options", image.flags.bits()},
              {"clamping", {{"value", jsonFloat(image.clamping.value)}, {"method", static_cast<int>(image.clamping.method)}}},
              {"reconstruction",
               {{"radius", jsonFloat(image.reconstruction.radius)}, {"alpha", jsonFloat(image.reconstruction.alpha)}}},
              {"rayTermination",
               {{"startDepth", image.rayTermination.startDepth}, {"maxBounces", image.rayTermination.maxBounces}}},
              {"glossyThreshold", jsonFloat(image.glossyThreshold)},
              {"lightSampling",
               {{"enabled", image.lightSampling.enabled}, {"meshlightRatio", jsonFloat(image.lightSampling.meshlightRatio)}}},
              {"brightness", jsonFloat(image.brightness)},
              {"photonMap", photons(bake.photonMap)},
              {"causticPhotons", photons(bake.causticPhotons)}};
}

// Nodes keep the graph's order, and `index` is the number by which the bindings and the preview
// name a step. The step type is written both as a name and as a number.
json graphJson(const detail::GraphData& graph) {
  json steps = json::array();
  for (size_t i = 0; i < graph.steps.size(); ++i) {
    const detail::StepNode& node = graph.steps[i];
    steps.push_back({{"index", i},
                     {"type", stepTypeName(node.type)},
                     {"typeId", static_cast<int>(node.type)},
                     {"output", bufferTypeName(node.output)},
                     {"inputs", node.inputs},
                     {"params", node.params}});
  }
  return json{{"id", graph.id.toString()}, {"steps", std::move(steps)}};
}

// Accepts "a.exr" but not "out/a.exr", "..", or an empty name. Both kinds of slash are refused,
// whatever the platform uses.
bool bareFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is needed because the set itself contains a NUL; without it the string would end
  // there and a NUL inside a name would go unnoticed.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Turns errno from `open` into the error codes callers see. As the file is created when missing,
// ENOENT points to a missing directory rather than a missing file.
Error openError(int error, const std::string& fileName) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return Error(ErrorCode::DirectoryNotFound, "Directory not found: " + fileName);
    case EACCES:
    case EPERM:
    case EROFS:
      return Error(ErrorCode::AccessDenied, "Access is denied: " + fileName);
    case EISDIR:
    case ENAMETOOLONG:
      return Error(ErrorCode::InvalidPath, "Invalid filesystem path: " + fileName);
    default:
      return Error(ErrorCode::IOError, std::string("IO error: ") + std::strerror(error) + ": " + fileName);
  }
}

}  // namespace

// A recorder made this way has no data: it is not valid, its file name is empty and it has
// recorded no steps.
BatchRecorder::BatchRecorder() noexcept = default;
BatchRecorder::BatchRecorder(BatchRecorder&& other) noexcept = default;
BatchRecorder& BatchRecorder::operator=(BatchRecorder&& other) noexcept {
  if (this != &other) data_ = std::move(other.data_);  // the old data completes its file
  return *this;
}
// Destroying the data runs `RecorderData::finish`, which writes the final line and closes the
// file.
BatchRecorder::~BatchRecorder() = default;

// Tells only whether a file is open. It stays true after `broken` is set; `record` then fails with
// an IO error.
bool BatchRecorder::valid() const noexcept { return data_ && data_->fd >= 0; }

const std::string& BatchRecorder::fileName() const noexcept {
  // The function returns a reference, so the empty name needs an object that outlives the call.
  static const std::string kNone;
  return data_ ? data_->fileName : kNone;
}

uint32_t BatchRecorder::recordedSteps() const noexcept { return data_ ? data_->steps : 0; }

// The arguments are checked before the file is touched, because opening empties an existing file
// of that name.
Result<BatchRecorder> BatchRecorder::create(const char* fileName, uint32_t flags, CpuArchitecture architecture) {
  {
    // Lets a test force a failure. The block ends before the file work, so the lock is not held
    // during it.
    auto& c = detail::testHooks();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.refuseRecorder) return Error(c.recorderCode, c.recorderMessage);
  }
  if (!fileName || !*fileName) return Error(ErrorCode::InvalidArguments, "The batch file name is empty");
  const int arch = static_cast<int>(architecture);
  if (arch < 0 || arch > 3) return Error(ErrorCode::InvalidArguments, "Unknown CPU architecture " + std::to_string(arch));

  auto data = std::make_unique<detail::RecorderData>();
  data->fileName = fileName;
  // O_CLOEXEC keeps the descriptor out of programs started later by this process. The mode 0666 is
  // narrowed by the process's umask.
  data->fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (data->fd < 0) return openError(errno, data->fileName);

  const lmnxVersionNumber* version = lmnxGetVersionNumber();
  const json header{{"type", "header"},
                    {"format", kBatchFormatName},
                    {"version", kBatchFormatVersion},
                    {"sdk", version ? version->text : ""},
                    {"flags", flags},
                    {"cpuArchitecture", arch}};
  if (!data->writeLine(header)) {
    ::close(data->fd);
    // Without this the destructor's `finish` would still take the file as open and try to write a
    // final line to it, although the header is missing.
    data->fd = -1;
    return Error(ErrorCode::IOError, "Could not write the batch file header: " + data->fileName);
  }
  BatchRecorder recorder;
  recorder.data_ = std::move(data);
  return recorder;
}

// All checks come before the first write, so a call refused for its arguments leaves the file as
// it was. After a failed write the lines already completed stay, and a later call carries on from
// them.
Result<void> BatchRecorder::record(const RenderConfigInterface& config, const RenderGraph& graph,
                                   const FileBindings& bindings, const BufferSink& preview, float previewInterval,
                                   int32_t previewQuality) {
  {
    auto& c = detail::testHooks();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Refused calls are counted as well, so `refuseRecordAt` names the n-th call overall; 0 turns
    // the hook off.
    ++c.recordCalls;
    if (c.refuseRecordAt > 0 && c.recordCalls == c.refuseRecordAt) return Error(c.recordCode, c.recordMessage);
  }
  if (!valid()) return Error(ErrorCode::InvalidOperation, "The batch recorder is not open");
  if (config.isNull()) return Error(ErrorCode::InvalidArguments, "The render configuration is null");
  const detail::ImageTaskObject* image = detail::imageObject(config.image);
  const detail::BakeTaskObject* bake = detail::bakeObject(config.bake);
  // Each image task knows its own bake task. A configuration put together from two others would
  // otherwise record settings that never belonged together.
  if (image->bake.handle() != config.bake.handle()) {
    return Error(ErrorCode::InvalidArguments, "The image and bake tasks belong to different render configurations");
  }
  // The lock holds the scene for the rest of the call, so it cannot be released while its lines
  // are being written.
  const std::shared_ptr<detail::SceneData> scene = image->scene.lock();
  if (!scene) return Error(ErrorCode::InvalidOperation, "The scene of the render configuration was released");
  if (image->camera.isNull()) return Error(ErrorCode::InvalidArguments, "The render configuration has no camera");
  if (bindings.width() == 0 || bindings.height() == 0) {
    return Error(ErrorCode::InvalidArguments, "The file bindings have an empty image size");
  }
  const auto& nodes = graph.data_->steps;
  // Compares the graph itself, since an index alone says nothing: every graph numbers its steps
  // from 0.
  auto ofGraph = [&](const Step& step) { return !step.isNull() && step.graph_ == graph.data_; };

  json outputs = json::array();
  for (const OutputBinding& binding : bindings.outputs()) {
    if (!ofGraph(binding.sink)) return Error(ErrorCode::InvalidArguments, "An output file is bound to a step of another render graph");
    if (binding.sink.isAccumulationOutput()) {
      return Error(ErrorCode::InvalidArguments, "Step " + std::to_string(binding.sink.index()) + " is an accumulation output");
    }
    if (!bareFileName(binding.file.name)) {
      return Error(ErrorCode::InvalidPath, "Output file name \"" + binding.file.name + "\" is not a bare file name");
    }
    const int format = static_cast<int>(binding.file.fileFormat);
    // File formats 0 to 3 and 1 to 4 channels are accepted, and a buffer format for which
    // `bytesPerChannel` gives 0 is refused.
    if (format < 0 || format > 3 || bytesPerChannel(binding.file.bufferFormat) == 0 || binding.file.channelCount < 1 ||
        binding.file.channelCount > 4) {
      return Error(ErrorCode::InvalidArguments, "Output file \"" + binding.file.name + "\" has an invalid description");
    }
    outputs.push_back({{"step", binding.sink.index()},
                       {"name", binding.file.name},
                       {"fileFormat", format},
                       {"bufferFormat", static_cast<int>(binding.file.bufferFormat)},
                       {"channels", binding.file.channelCount}});
  }

  json inputs = json::array();
  for (const InputBinding& binding : bindings.inputs()) {
    // Has to come before the search below, which compares only indexes: step 2 of another graph
    // would otherwise pass for step 2 of this one.
    if (!ofGraph(binding.source)) return Error(ErrorCode::InvalidArguments, "An input buffer is bound to a step of another render graph");
  }
  // Goes through the graph's nodes rather than the bindings, so that a source step nobody has
  // bound is noticed. Bindings to steps of other types are not written.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].type != StepType::BufferSource) continue;
    const InputBinding* bound = nullptr;
    for (const InputBinding& binding : bindings.inputs()) {
      // The search does not stop at the first match, so the last binding wins when a step is bound
      // more than once.
      if (binding.source.index() == static_cast<int32_t>(i)) bound = &binding;
    }
    if (!bound || !bound->buffer.isValid()) {
      return Error(ErrorCode::MissingBufferBinding, "Missing buffer binding for step " + std::to_string(i));
    }
    // The buffer's whole content goes into the step line as base64. Unlike meshes, inputs are not
    // shared between steps, so large buffers make every step line large.
    const SharedBuffer& buffer = bound->buffer;
    inputs.push_back({{"step", i},
                      {"buffer",
                       {{"device", buffer.device()},
                        {"width", buffer.width()},
                        {"height", buffer.height()},
                        {"channels", buffer.channels()},
                        {"format", static_cast<int>(buffer.format())},
                        {"deviceLocal", buffer.deviceLocal()},
                        {"data", batch::encodeBase64(buffer.data(), buffer.byteSize())}}}});
  }

  if (!preview.isNull() && !ofGraph(preview)) {
    return Error(ErrorCode::InvalidArguments, "The preview sink is a step of another render graph");
  }
  // Written as a negated comparison so that nan is refused too: `nan >= 0` is false. Infinity
  // would pass that test and is excluded separately.
  if (!(previewInterval >= 0.0f) || std::isinf(previewInterval) || previewQuality < 0 || previewQuality > 100) {
    return Error(ErrorCode::InvalidArguments, "Preview interval or quality out of range");
  }

  // A scene revision is written once, and further steps with the same revision skip this block.
  if (data_->writtenRevisions.count(scene->revision) == 0) {
    // The meshes not in the file yet go first, each once, however many objects and scene
    // revisions share it. A mesh stays written when a later line fails.
    std::vector<uint32_t> meshIds(scene->objects.size());
    // The mesh lines must precede the scene line, because the reader accepts only ids it has
    // already seen.
    for (size_t i = 0; i < scene->objects.size(); ++i) {
      const std::shared_ptr<const Mesh>& mesh = scene->objects[i]->mesh;
      const int64_t known = data_->meshId(mesh);
      if (known >= 0) {
        meshIds[i] = static_cast<uint32_t>(known);
        continue;
      }
      // The id is the number of meshes written so far, giving 0, 1, 2 and so on as the reader
      // demands. If the write fails the counter stays, and the next attempt uses the same id.
      const uint32_t id = data_->meshes;
      if (!data_->writeLine(meshLine(id, *mesh))) {
        return Error(ErrorCode::IOError, "Could not write the scene to " + data_->fileName);
      }
      // Entered at once rather than after the scene line, so that a retry does not write the mesh
      // again. Assigning also replaces a stale entry of a mesh that used to live at this address.
      data_->writtenMeshes[mesh.get()] = detail::RecorderData::WrittenMesh{mesh, id};
      ++data_->meshes;
      meshIds[i] = id;
    }
    // The scene held by this call keeps its own meshes alive, so the entries just used are not
    // dropped.
    data_->forgetGoneMeshes(scene->objects.size());
    if (!data_->writeLine(sceneLine(*scene, meshIds))) {
      return Error(ErrorCode::IOError, "Could not write the scene to " + data_->fileName);
    }
    // Noted only after the line is written whole, so a scene that failed is tried again by the
    // next call.
    data_->writtenRevisions.insert(scene->revision);
    ++data_->scenes;
  }

  // The step names its scene by revision and takes the current count as its index, which the
  // reader compares with the steps it has seen.
  const json line{{"type", "step"},
                  {"index", data_->steps},
                  {"scene", scene->revision},
                  {"graph", graphJson(*graph.data_)},
                  {"bindings",
                   {{"width", bindings.width()}, {"height", bindings.height()}, {"outputs", std::move(outputs)},
                    {"inputs", std::move(inputs)}}},
                  {"config", configJson(*image, *bake)},
                  {"camera", cameraJson(image->camera)},
                  {"preview", {{"step", preview.index()}, {"interval", jsonFloat(previewInterval)}, {"quality", previewQuality}}}};
  if (!data_->writeLine(line)) return Error(ErrorCode::IOError, "Could not write the render step to " + data_->fileName);
  // Raised only now, so a step whose line failed leaves no gap: the next one recorded gets the
  // same index.
  ++data_->steps;
  return Result<void>::ok();
}

}  // namespace lmnx
