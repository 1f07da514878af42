#include "worker/Tasks.h"

#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchHttpClient.h"
#include "lmnx/BatchReader.h"
#include "lmnx/Renderer.h"
#include "outputs/ImageReader.h"
#include "outputs/ImageWriter.h"
#include "outputs/LogoCompositor.h"
#include "outputs/Preview.h"
#include "outputs/VideoEncoder.h"
#include "velqel/WireText.h"
#include "worker/Pipeline.h"

namespace qelworker {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A preview is sent at most this often.
constexpr std::chrono::seconds kPreviewEvery{2};

// Why a task cannot go on; thrown inside a task, reported as its failure.
struct TaskFailure {
  std::string reason;
};

[[noreturn]] void Fail(const std::string& reason) { throw TaskFailure{reason}; }

void Check(const Status& status) {
  if (!status) Fail(status.error());
}

// Renews the lease with the task's progress while the task runs, on a thread of its own, so that
// a long download or encoding keeps its lease too; learns on the way that the task was taken away.
class Heartbeat {
 public:
  Heartbeat(Queue& queue, int64_t task, std::string lease, double leaseSeconds)
      : queue_(queue), task_(task), lease_(std::move(lease)),
        every_(std::chrono::milliseconds(std::max<int64_t>(200, static_cast<int64_t>(leaseSeconds * 1000 / 3)))) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Heartbeat() { Stop(); }
  // Ends the renewals, before the task's last report.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void SetProgress(double progress) { progress_ = progress; }
  // The lease was lost or the job cancelled.
  bool Abandoned() const { return abandoned_; }
  // Called (on the heartbeat's thread) when the task is taken away, to stop the work under way.
  void OnAbandoned(std::function<void()> stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = std::move(stop);
    if (abandoned_ && stop_) stop_();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ended_) {
      if (wake_.wait_for(lock, every_, [this] { return ended_; })) break;
      lock.unlock();
      std::string why;
      const ReportAnswer answer = queue_.Report(task_, lease_, "progress", {{"progress", progress_.load()}}, why);
      lock.lock();
      if (answer == ReportAnswer::Lost || answer == ReportAnswer::Cancelled) {
        abandoned_ = true;
        if (stop_) stop_();
        break;
      }
    }
  }

  Queue& queue_;
  const int64_t task_;
  const std::string lease_;
  const std::chrono::milliseconds every_;
  std::atomic<double> progress_{0};
  std::atomic<bool> abandoned_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  std::function<void()> stop_;
  std::thread thread_;
};

std::string HashOfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read the output " + path);
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    XXH3_128bits_update(state, block.data(), static_cast<size_t>(in.gcount()));
  }
  const std::string hash = velqel::wire::ContentHashText(XXH3_128bits_digest(state));
  XXH3_freeState(state);
  return hash;
}

// Uploads an output with the client library (LZ4 chunks, by content hash) and gives its entry of
// the done report.
json UploadOutput(const Queue& queue, const std::string& path, const std::string& name) {
  lre::VELRdgBatchHttpClient client(queue.host().c_str(), static_cast<unsigned>(queue.port()));
  client.SetUploadExtension(2);  // the farm's server is ours: name the file by its hash
  VELUnicodeString link;
  if (client.UploadFile(VELUnicodeString(path), link) != 0 || std::string(link.CastToCharPtr()).empty())
    Fail("cannot upload the output " + name + " to the queue server");
  return {{"name", name}, {"link", std::string(link.CastToCharPtr())}, {"contentHash", HashOfFile(path)}};
}

// Uploads a JPEG of `image` for the page (at most 512 pixels on its longer side) and gives its
// link; empty when it could not be made (a view is only a courtesy).
std::string UploadView(const Queue& queue, const fs::path& folder, const std::string& name, const lmnx::SinkImage& image) {
  std::vector<uint8_t> jpeg;
  PreviewOptions options;
  options.maxSide = 512;
  if (!makePreview(image, options, jpeg)) return std::string();
  const fs::path path = folder / (name + ".view.jpg");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::string();
  const bool written = std::fwrite(jpeg.data(), 1, jpeg.size(), file) == jpeg.size();
  if (std::fclose(file) != 0 || !written) return std::string();
  try {
    return UploadOutput(queue, path.string(), path.filename().string())["link"].get<std::string>();
  } catch (const TaskFailure&) {
    return std::string();
  }
}

// `image` at `width` x `height`, bilinear: the frames of a video are all of its size, and a
// recording may change its resolution between captures.
lmnx::SinkImage Resized(const lmnx::SinkImage& image, int width, int height) {
  if (image.width == width && image.height == height) return image;
  lmnx::SinkImage out = image;
  out.width = width;
  out.height = height;
  const int c = image.channels;
  out.pixels.assign(static_cast<size_t>(width) * height * c, 0.0f);
  for (int y = 0; y < height; ++y) {
    const float sy = std::max(0.0f, (y + 0.5f) * image.height / height - 0.5f);
    const int y0 = std::min(static_cast<int>(sy), image.height - 1), y1 = std::min(y0 + 1, image.height - 1);
    const float fy = sy - y0;
    for (int x = 0; x < width; ++x) {
      const float sx = std::max(0.0f, (x + 0.5f) * image.width / width - 0.5f);
      const int x0 = std::min(static_cast<int>(sx), image.width - 1), x1 = std::min(x0 + 1, image.width - 1);
      const float fx = sx - x0;
      for (int k = 0; k < c; ++k) {
        const auto at = [&](int px, int py) { return image.pixels[(static_cast<size_t>(py) * image.width + px) * c + k]; };
        const float top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
        const float bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
        out.pixels[(static_cast<size_t>(y) * width + x) * c + k] = top * (1 - fy) + bottom * fy;
      }
    }
  }
  return out;
}

// The last part of a link's path, as the file's name.
std::string NameOfLink(const std::string& link) {
  const size_t slash = link.rfind('/');
  std::string encoded = link.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string name;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      name += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      name += encoded[i];
    }
  }
  return name;
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Fetches every input of the task and gives each its own name in the task's folder (the renderer
// finds an environment image sent with the job there).
std::map<std::string, std::string> FetchInputs(Queue& queue, const json& parameters, const WorkerSettings& settings,
                                               const fs::path& folder) {
  std::map<std::string, std::string> byLink;
  for (const json& input : parameters.value("inputs", json::array())) {
    const std::string link = input.value("link", "");
    std::string cached;
    Check(queue.Fetch(link, input.value("contentHash", ""), input.value("size", uint64_t{0}), settings.cache, cached));
    byLink[link] = cached;
    const std::string name = NameOfLink(link);
    if (IsPlainName(name)) {
      std::error_code ec;
      fs::create_hard_link(cached, folder / name, ec);
      if (ec) fs::copy_file(cached, folder / name, fs::copy_options::overwrite_existing, ec);
    }
  }
  return byLink;
}

// The extension of the last part of a host's path ("/a/b.hdr", "C:\a\b.EXR"), with its dot;
// empty when it has none or it is not plain letters and digits.
std::string ExtensionOf(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  const std::string last = name.substr(cut == std::string::npos ? 0 : cut + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot + 1 == last.size() || last.size() - dot > 9) return std::string();
  const std::string extension = last.substr(dot);
  const bool plain = std::all_of(extension.begin() + 1, extension.end(),
                                 [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  return plain ? extension : std::string();
}

// The file `name` in `folder` when it is one: `name` is relative, has no ".." part, and the file
// it names lies inside `folder` once links are followed.
std::string FileInside(const fs::path& folder, const std::string& name) {
  const fs::path relative(name);
  if (name.empty() || relative.is_absolute() || name.find('\\') != std::string::npos) return std::string();
  for (const fs::path& part : relative)
    if (part == "..") return std::string();
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::string();
  const fs::path found = fs::canonical(root / relative, ec);
  if (ec || !fs::is_regular_file(found, ec)) return std::string();
  const std::string inside = root.string() + "/";
  return found.string().compare(0, inside.size(), inside) == 0 ? found.string() : std::string();
}

// Gives every image environment of the batch file's scenes a file of the worker's own: the image
// the job sent under the name the batch file uses (a task's "environments", fetched with its
// inputs), else a file of that relative name among the task's inputs or in the worker's asset
// folders. The name is a path of the host's machine and is never opened as it is: on this
// machine it could name any file. A scene whose image is not found is lit by the environment's
// colour, with a warning, as the renderer does for an image it cannot find.
void MapEnvironments(lmnx::BatchContents& contents, const json& parameters,
                     const std::map<std::string, std::string>& fetched, const fs::path& folder,
                     const WorkerSettings& settings, const std::function<void(const std::string&)>& log) {
  std::map<std::string, std::string> sent;  // the batch file's name, the worker's file
  // A folder of their own: an input's own name in the task's folder never starts with a dot.
  const fs::path images = folder / ".environments";
  for (const json& environment : parameters.value("environments", json::array())) {
    if (!environment.is_object() || !environment.contains("name") || !environment["name"].is_string()) continue;
    const auto file = fetched.find(environment.value("link", ""));
    const std::string name = environment["name"].get<std::string>();
    if (file == fetched.end() || name.empty() || sent.count(name)) continue;
    // The image reader knows a file by its extension; the cache names files by hash.
    const fs::path mapped = images / (std::to_string(sent.size()) + ExtensionOf(name));
    std::error_code ec;
    fs::create_directories(images, ec);
    fs::create_hard_link(file->second, mapped, ec);
    if (ec) fs::copy_file(file->second, mapped, fs::copy_options::overwrite_existing, ec);
    if (!ec) sent.emplace(name, fs::absolute(mapped).string());
  }
  for (json& scene : contents.scenes) {
    if (!scene.is_object() || !scene.contains("environment") || !scene["environment"].is_object()) continue;
    json& environment = scene["environment"];
    if (!environment.contains("kind") || !environment["kind"].is_number_integer() || environment["kind"].get<int>() != 2)
      continue;
    const std::string name = environment.value("name", std::string());
    std::string found;
    const auto known = sent.find(name);
    if (known != sent.end()) found = known->second;
    // An input of the task has its own name in the task's folder, which is searched first.
    if (found.empty()) found = FileInside(folder, name);
    for (size_t i = 0; found.empty() && i < settings.searchPaths.size(); ++i)
      found = FileInside(settings.searchPaths[i], name);
    if (!found.empty()) {
      environment["name"] = found;
      continue;
    }
    log("warning: the environment image \"" + name +
        "\" is neither a file of the task nor one of the worker's assets; the uniform light of the environment's "
        "colour lights the scene instead");
    environment["kind"] = 1;
  }
}

// An output's name without its step and extension ("beauty" of "beauty-step12.png"), and its step
// (-1 when it has none).
std::pair<std::string, long> StemAndStep(const std::string& name) {
  static const std::regex kStep("(.*)-step([0-9]{1,9})\\.[^.]+");
  std::smatch match;
  if (std::regex_match(name, match, kStep)) return {match[1].str(), std::stol(match[2].str())};
  const size_t dot = name.rfind('.');
  return {name.substr(0, dot), -1};
}

// The job's images that a logo task works on: the outputs before it whose names the selector
// takes, each the latest of its name, in name order. A video task takes those of one output (the
// "beauty" layer, else the first the selector takes, by name) in the order of their steps: a step
// that writes several outputs (a colour image, its depth, its ids) would otherwise mix them.
std::vector<json> SelectedImages(const json& claim, const json& parameters, bool oneOutput) {
  const std::string directory = parameters.value("directory", "$job");
  if (directory != "$job" && directory != "$job\\" && directory != "$job/")
    Fail("the farm keeps a job's images in $job; the task's folder " + directory + " is not one it has");
  std::regex selector;
  try {
    selector = std::regex(parameters.value("selector", ".*"), std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    Fail("the task's selector is not a pattern: " + std::string(e.what()));
  }
  static const std::regex kImage(".*\\.(png|jpe?g|tiff?|exr)", std::regex::icase);
  std::map<std::string, json> latest;
  for (const json& output : claim.value("outputs", json::array())) {
    const std::string name = output.value("name", "");
    if (std::regex_match(name, kImage) && std::regex_match(name, selector)) latest[name] = output;
  }
  std::vector<json> images;
  if (!oneOutput || latest.empty()) {
    for (auto& [name, output] : latest) images.push_back(std::move(output));
    return images;
  }
  // The renderer's colour image is its "beauty" layer: the video shows it when the selector takes
  // it, else the first output by name.
  std::string stem = StemAndStep(latest.begin()->first).first;
  for (const auto& entry : latest)
    if (StemAndStep(entry.first).first == "beauty") stem = "beauty";
  std::map<long, json> frames;
  for (auto& [name, output] : latest) {
    const auto [itsStem, step] = StemAndStep(name);
    if (itsStem == stem) frames[step] = std::move(output);
  }
  for (auto& [step, output] : frames) images.push_back(std::move(output));
  return images;
}

struct Run {
  Queue& queue;
  const json& claim;
  const WorkerSettings& settings;
  const std::atomic<bool>& stopping;
  const std::function<void(const std::string&)>& log;
  Heartbeat& heartbeat;
  fs::path folder;
  int64_t id;
  std::string lease;
  std::chrono::steady_clock::time_point lastPreview{};
  std::mutex previewMutex{};  // the render loop and the finishing threads both send previews

  // Sends `image` as the latest preview unless one went less than kPreviewEvery ago; `always`
  // sends it anyway (a step's finished image).
  void SendPreview(const lmnx::SinkImage& image, bool always = false) {
    std::lock_guard<std::mutex> lock(previewMutex);
    const auto now = std::chrono::steady_clock::now();
    if (!always && now - lastPreview < kPreviewEvery) return;
    lastPreview = now;
    std::vector<uint8_t> jpeg;
    if (!makePreview(image, PreviewOptions{}, jpeg)) return;  // a preview is only a courtesy
    std::string why;
    queue.Preview(id, lease, jpeg, why);
  }

  void CheckGoingOn() const {
    if (heartbeat.Abandoned()) Fail("the task was taken away");
    if (stopping) Fail("The worker " + settings.worker + " was stopped before the task ended.");
  }

  json Render(const json& parameters) {
    const std::map<std::string, std::string> fetched = FetchInputs(queue, parameters, settings, folder);
    std::string batch;
    for (const json& input : parameters["inputs"])
      if (input.value("link", "") == parameters.value("batch", "")) batch = (folder / NameOfLink(input["link"])).string();
    if (batch.empty() || !fs::exists(batch)) Fail("the task names no batch file among its inputs");
    lmnx::Result<lmnx::BatchContents> read = lmnx::readBatchFile(batch);
    if (read.failed()) Fail("the batch file cannot be read: " + read.errorText());
    lmnx::BatchContents& contents = read.value();
    MapEnvironments(contents, parameters, fetched, folder, settings, log);
    const uint64_t first = parameters.value("firstStep", uint64_t{0});
    const uint64_t count = parameters.value("stepCount", uint64_t{1});
    if (first + count > contents.steps.size())
      Fail("the batch file has " + std::to_string(contents.steps.size()) + " steps, the task asks for steps " +
           std::to_string(first) + " to " + std::to_string(first + count - 1));

    lmnx::RenderSettings render;
    render.samples = settings.samples;
    render.threads = settings.threads;
    render.searchPaths = {folder.string()};
    render.searchPaths.insert(render.searchPaths.end(), settings.searchPaths.begin(), settings.searchPaths.end());
    render.onWarning = [this](const std::string& line) { log("warning: " + line); };
    // Each step's finishing work (FinishStep) runs beside the next step's render; a step's
    // outputs land in its own slot, so that they keep the order of the steps.
    std::vector<json> stepOutputs(static_cast<size_t>(count));
    FinishQueue finishing(settings.finishThreads);
    try {
      for (uint64_t n = 0; n < count; ++n) {
        finishing.Check();
        CheckGoingOn();
        const size_t step = static_cast<size_t>(first + n);
        lmnx::Renderer renderer;
        render.onProgress = [&](const lmnx::RenderProgress& p) {
          heartbeat.SetProgress((static_cast<double>(n) + p.fraction()) / static_cast<double>(count));
          if (heartbeat.Abandoned() || stopping) renderer.requestStop();
        };
        render.onPreview = [&](const lmnx::SinkImage& image) { SendPreview(image); };
        const lmnx::Result<void> loaded = renderer.load(contents, step, render);
        if (loaded.failed()) Fail("step " + std::to_string(step) + " cannot be rendered: " + loaded.errorText());
        heartbeat.OnAbandoned([&renderer] { renderer.requestStop(); });
        lmnx::Result<lmnx::RenderResult> rendered = renderer.render();
        heartbeat.OnAbandoned(nullptr);
        CheckGoingOn();
        if (rendered.failed()) Fail("step " + std::to_string(step) + " cannot be rendered: " + rendered.errorText());
        auto result = std::make_shared<lmnx::RenderResult>(std::move(rendered.value()));
        std::vector<StepOutput> declared;
        for (const json& out : contents.steps[step]["bindings"].value("outputs", json::array())) {
          const std::string name = out.value("name", std::string());
          const lmnx::SinkImage* image = result->sink(out.value("step", -1));
          if (!image || !IsPlainName(name)) Fail("the output \"" + name + "\" of step " + std::to_string(step) + " names no sink of the graph");
          const OutputFormat format{static_cast<lmnx::FileFormat>(out.value("fileFormat", 0)),
                                    static_cast<lmnx::BufferFormat>(out.value("bufferFormat", 0)),
                                    std::min(4, std::max(1, out.value("channels", image->channels)))};
          Check(checkOutputFormat(format));
          const std::string file = name + (contents.steps.size() > 1 ? "-step" + std::to_string(step) : "") +
                                   fileExtension(format.fileFormat);
          declared.push_back(StepOutput{image, format, file});
        }
        json& slot = stepOutputs[static_cast<size_t>(n)];
        finishing.Add([this, result, declared = std::move(declared), &slot] { slot = FinishStep(*result, declared); });
      }
      finishing.Drain();
    } catch (...) {
      // A failure of an earlier step's finishing is the task's reason, as it would have been
      // had that step been finished before the next one began.
      finishing.Drain();
      throw;
    }
    json outputs = json::array();
    for (json& step : stepOutputs)
      for (json& output : step) outputs.push_back(std::move(output));
    return outputs;
  }

  // An output that a step's bindings declare: its image of the render and its file.
  struct StepOutput {
    const lmnx::SinkImage* image;
    OutputFormat format;
    std::string file;
  };

  // A rendered step's finishing work: its preview, then every output written in its format and
  // uploaded with its view, a few at once; the outputs' entries of the done report, in order.
  json FinishStep(const lmnx::RenderResult& result, const std::vector<StepOutput>& declared) {
    CheckGoingOn();
    if (!result.sinks.empty()) SendPreview(result.sinks.front(), true);
    std::vector<json> entries(declared.size());
    RunEach(declared.size(), settings.uploadThreads, [&](size_t i) {
      CheckGoingOn();
      const StepOutput& out = declared[i];
      Check(writeImage((folder / out.file).string(), *out.image, out.format));
      json output = UploadOutput(queue, (folder / out.file).string(), out.file);
      // The page shows PNG and JPEG as they are; of any other image it shows a JPEG view.
      if (out.format.fileFormat != lmnx::FileFormat::Png && out.format.fileFormat != lmnx::FileFormat::Jpeg)
        output["view"] = UploadView(queue, folder, out.file, *out.image);
      entries[i] = std::move(output);
    });
    return json(std::move(entries));
  }

  // The images the task works on, fetched and read.
  std::vector<std::pair<std::string, lmnx::SinkImage>> Images(const json& parameters, bool oneOutput) {
    std::vector<std::pair<std::string, lmnx::SinkImage>> images;
    for (const json& output : SelectedImages(claim, parameters, oneOutput)) {
      CheckGoingOn();
      std::string path;
      Check(queue.Fetch(output.value("link", ""), output.value("contentHash", ""), output.value("size", uint64_t{0}),
                        settings.cache, path));
      // The reader knows a file by its extension: the cache names files by hash.
      const fs::path named = folder / ("in-" + output.value("name", std::string("image")));
      std::error_code ec;
      fs::create_hard_link(path, named, ec);
      if (ec) fs::copy_file(path, named, fs::copy_options::overwrite_existing, ec);
      lmnx::SinkImage image;
      Check(readImage(named.string(), image));
      images.emplace_back(output.value("name", ""), std::move(image));
    }
    return images;
  }

  json Video(const json& parameters) {
    VideoSettings video;
    video.fps = parameters.value("fps", 30);
    video.h264 = parameters.value("h264", false);
    video.quality = settings.videoQuality;
    std::string target = parameters.value("video", std::string("$job\\production"));
    const size_t cut = target.find_last_of("\\/");
    target = cut == std::string::npos ? target : target.substr(cut + 1);
    if (!IsPlainName(target) || target == "$job") target = "production";
    const std::string file = fs::path(videoFilePath(target)).filename().string();
    const auto images = Images(parameters, true);
    if (images.empty()) Fail("no image of the job matches the video task's selector");
    VideoEncoder encoder;
    Check(encoder.open((folder / file).string(), images[0].second.width, images[0].second.height, video));
    for (size_t i = 0; i < images.size(); ++i) {
      CheckGoingOn();
      Check(encoder.addFrame(Resized(images[i].second, images[0].second.width, images[0].second.height)));
      heartbeat.SetProgress(static_cast<double>(i + 1) / static_cast<double>(images.size() + 1));
    }
    Check(encoder.finish());
    return json::array({UploadOutput(queue, (folder / file).string(), file)});
  }

  json Logo(const json& parameters) {
    std::string logoPath;
    Check(logoFilePath(settings.logos, parameters.value("logo", std::string()), logoPath));
    lmnx::SinkImage logo;
    Check(readImage(logoPath, logo));
    LogoPlacement placement;
    placement.position = parameters.value("position", 0);
    Check(checkLogoPlacement(placement));
    json outputs = json::array();
    auto images = Images(parameters, false);
    for (size_t i = 0; i < images.size(); ++i) {
      CheckGoingOn();
      auto& [name, image] = images[i];
      Check(compositeLogo(image, logo, placement));
      // The stamped image takes the place of the one it was made from, under the same name.
      const std::string extension = fs::path(name).extension().string();
      lmnx::FileFormat format = lmnx::FileFormat::Png;
      if (extension == ".jpg" || extension == ".jpeg") format = lmnx::FileFormat::Jpeg;
      if (extension == ".tif" || extension == ".tiff") format = lmnx::FileFormat::Tiff;
      if (extension == ".exr") format = lmnx::FileFormat::OpenExr;
      const OutputFormat output{format, format == lmnx::FileFormat::OpenExr ? lmnx::BufferFormat::Float16 : lmnx::BufferFormat::UInt8,
                                image.channels};
      Check(writeImage((folder / name).string(), image, output));
      json stampedOutput = UploadOutput(queue, (folder / name).string(), name);
      if (format != lmnx::FileFormat::Png && format != lmnx::FileFormat::Jpeg)
        stampedOutput["view"] = UploadView(queue, folder, name, image);
      outputs.push_back(std::move(stampedOutput));
      heartbeat.SetProgress(static_cast<double>(i + 1) / static_cast<double>(images.size()));
    }
    return outputs;
  }
};

}  // namespace

TaskOutcome RunTask(Queue& queue, const json& claim, const WorkerSettings& settings, const std::atomic<bool>& stopping,
                    const std::function<void(const std::string&)>& log) {
  TaskOutcome outcome;
  const json& task = claim["task"];
  const int64_t id = task.value("id", int64_t{0});
  const std::string lease = claim.value("lease", "");
  const std::string kind = task.value("kind", "");
  const json parameters = task.value("parameters", json::object());
  const fs::path folder = fs::path(settings.work) / ("task-" + std::to_string(id));
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);

  Heartbeat heartbeat(queue, id, lease, claim.value("leaseSeconds", 30.0));
  Run run{queue, claim, settings, stopping, log, heartbeat, folder, id, lease};
  std::string report = "failed";
  json body;
  try {
    if (ec) Fail("cannot make the worker's folder " + folder.string() + ": " + ec.message());
    json outputs;
    if (kind == "render") {
      outputs = run.Render(parameters);
    } else if (kind == "video") {
      outputs = run.Video(parameters);
    } else if (kind == "logo") {
      outputs = run.Logo(parameters);
    } else {
      Fail("this worker does not run tasks of the kind \"" + kind + "\"");
    }
    report = "done";
    body = {{"outputs", outputs}};
    outcome.summary = kind + " task " + std::to_string(id) + " done: " + std::to_string(outputs.size()) + " outputs";
  } catch (const TaskFailure& failure) {
    body = {{"reason", failure.reason}};
    outcome.summary = kind + " task " + std::to_string(id) + " failed: " + failure.reason;
  } catch (const std::exception& e) {
    body = {{"reason", std::string("the worker failed: ") + e.what()}};
    outcome.summary = kind + " task " + std::to_string(id) + " failed: " + e.what();
  }
  fs::remove_all(folder, ec);
  heartbeat.Stop();
  if (heartbeat.Abandoned()) {
    outcome.abandoned = true;
    outcome.summary = kind + " task " + std::to_string(id) + " was taken away (its lease was lost or its job cancelled)";
    return outcome;
  }
  std::string why;
  const ReportAnswer answer = queue.Report(id, lease, report, body, why);
  if (answer == ReportAnswer::Accepted) {
    outcome.done = report == "done";
  } else if (answer == ReportAnswer::Lost || answer == ReportAnswer::Cancelled) {
    outcome.abandoned = true;
    outcome.summary += " (the report was refused: " + why + ")";
  } else {
    outcome.summary += " (the report did not arrive: " + why + ")";
  }
  return outcome;
}

}  // namespace qelworker
