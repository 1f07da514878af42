// lmnx-render: renders the steps of a batch file to image files with the renderer SDK.
//
//   lmnx-render [--step N] [--samples N] [--threads N] [--seed N] [--output DIR]
//               [--assets DIR]... [--format recorded|png|jpeg|exr] [--quiet] [--] FILE
//
// Every output that a step's bindings declare is written as OUTPUT/NAME.EXT (NAME-stepN.EXT
// when several steps are rendered) in the file format the bindings give, or the one --format
// asks for. Progress goes to standard error: one updated line on a terminal, a line per step
// otherwise. Exit status: 0 when every step rendered and every file was written, 1 when a step
// or a file failed (the others are still done), 2 for bad usage or a file that is not a
// readable batch file.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ToolOptions.h"
#include "lmnx/BatchReader.h"
#include "lmnx/Renderer.h"
#include "outputs/ImageWriter.h"

namespace {

namespace fs = std::filesystem;

// Turns one batch file into image files in a single pass. Options are read first, then the batch
// file, then the list of steps and the output folder are settled; a failure up to that point ends
// the program before anything is rendered. After that each chosen step gets a renderer of its own,
// which is loaded and run, and the step's declared outputs are matched to the sinks of the result
// and written. A failure inside that loop only marks the exit status and the work goes on with the
// next output or step.
constexpr const char* kCommand = "lmnx-render";

constexpr const char* kSynopsis =
    "usage: lmnx-render [--step N] [--samples N] [--threads N] [--seed N] [--output DIR]\n"
    "                   [--assets DIR]... [--format recorded|png|jpeg|exr] [--quiet] FILE\n";

constexpr const char* kDescription =
    "Renders the steps of a batch file of the Lumenix renderer and writes every output that a\n"
    "step's bindings declare as an image file.\n"
    "  --step N       render step N only (default: every step of the file)\n"
    "  --samples N    samples per pixel, 1 to 1000000 (default 64)\n"
    "  --threads N    render threads, 0 for one per processor core (default 0)\n"
    "  --seed N       seed of the random numbers (default 0): the same seed, samples and file\n"
    "                 give the same images\n"
    "  --output DIR   folder for the image files, made when missing (default: the working\n"
    "                 directory); a file is named after its output, NAME.EXT, or NAME-stepN.EXT\n"
    "                 when several steps are rendered\n"
    "  --assets DIR   a folder to search for environment images named by a relative path; may\n"
    "                 be given again (searched before the batch file's folder, the tool's\n"
    "                 share/VELRdgBatchClient folder and the working directory)\n"
    "  --format F     recorded: each output's own file format (default); png, jpeg or exr: that\n"
    "                 format for every output. TIFF outputs are written as PNG.\n"
    "  --quiet        print no progress\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "Every option may also be written with one dash (-samples 16), and one that takes a value\n"
    "also as --name=value; \"--\" ends the options, for a FILE whose name starts with a dash.\n"
    "Exit status: 0 when every step rendered and every file was written, 1 when a step or a file\n"
    "failed (the others are still done), 2 for bad usage or a FILE that is not a readable batch\n"
    "file.\n";

// Accepts plain decimal digits up to max and leaves out untouched otherwise. The digit test comes
// first because strtoull would also take leading spaces and a sign, turning "-1" into a huge
// number. Twenty characters is the length of the largest 64-bit value, 18446744073709551615.
bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull sets errno only on failure, so an old value must be cleared first. A twenty-digit
  // number above the 64-bit range passes the length test and is caught through errno.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// Follows the /proc link to the running program, so the result does not depend on the working
// directory. It is empty when the link cannot be read, and main then leaves out the share folder.
std::string ExecutableFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  // -1 stands for every step. The type is signed and wide enough to hold that mark beside the
  // largest index the option accepts, 1073741824.
  long long onlyStep = -1;
  unsigned long long samples = 64, threads = 0, seed = 0;
  std::string path, output = ".", format = "recorded";
  std::vector<std::string> assets;
  bool quiet = false;
  std::string error;
  // The callback handles one argument at a time and answers with an empty string to accept it or
  // with the message that refuses it.
  const rdgtools::ReadOutcome outcome = rdgtools::ReadOptions(
      argc, argv,
      {{"step", true}, {"samples", true}, {"threads", true}, {"seed", true}, {"output", true}, {"assets", true},
       {"format", true}, {"quiet", false}},
      [&](const rdgtools::Argument& argument) -> std::string {
        const std::string& n = argument.name;
        unsigned long long v = 0;
        if (n == "step") {
          // The limit here only keeps the number small; whether the file has such a step can be
          // tested only after it is read.
          if (!ParseNumber(argument.value, 1u << 30, v)) return "the step '" + argument.value + "' is not a step index";
          onlyStep = static_cast<long long>(v);
        } else if (n == "samples") {
          // ParseNumber knows an upper limit only, so zero is refused separately.
          if (!ParseNumber(argument.value, 1000000, v) || v == 0) return "the sample count '" + argument.value + "' is not 1 to 1000000";
          samples = v;
        } else if (n == "threads") {
          if (!ParseNumber(argument.value, 256, v)) return "the thread count '" + argument.value + "' is not 0 to 256";
          threads = v;
        } else if (n == "seed") {
          if (!ParseNumber(argument.value, std::numeric_limits<uint64_t>::max(), v)) return "the seed '" + argument.value + "' is not a number";
          seed = v;
        } else if (n == "output") {
          if (argument.value.empty()) return "the output folder is empty";
          output = argument.value;
        } else if (n == "assets") {
          assets.push_back(argument.value);
        } else if (n == "format") {
          if (argument.value != "recorded" && argument.value != "png" && argument.value != "jpeg" && argument.value != "exr") {
            return "the format '" + argument.value + "' is not recorded, png, jpeg or exr";
          }
          format = argument.value;
        } else if (n == "quiet") {
          quiet = true;
        } else if (path.empty()) {
          // An argument that matched no option name above is the FILE; a second one is refused
          // instead of replacing the first.
          path = argument.value;
        } else {
          return "one FILE only, not also '" + argument.value + "'";
        }
        return {};
      },
      error);
  const int concluded =
      rdgtools::Conclude(outcome, kCommand, kCommand, error, std::string(kSynopsis) + kDescription, kSynopsis);
  // A negative value means that the program should carry on; anything else is already the exit
  // status.
  if (concluded >= 0) return concluded;
  if (path.empty()) return rdgtools::UsageError(kCommand, kCommand, "no FILE given", kSynopsis);

  lmnx::Result<lmnx::BatchContents> read = lmnx::readBatchFile(path);
  if (!read.success()) {
    std::fprintf(stderr, "lmnx-render: %s: %s\n", path.c_str(), read.errorText().c_str());
    return 2;
  }
  const lmnx::BatchContents& contents = read.value();
  if (!contents.complete) {
    std::fprintf(stderr, "lmnx-render: warning: %s is incomplete (%s); rendering the steps it holds\n", path.c_str(),
                 contents.incompleteReason.c_str());
  }
  std::vector<size_t> steps;
  if (onlyStep >= 0) {
    // Steps count from zero: in a file of three steps, 0 to 2 are accepted and 3 ends the program
    // here.
    if (static_cast<size_t>(onlyStep) >= contents.steps.size()) {
      std::fprintf(stderr, "lmnx-render: %s has no step %lld (it has %zu)\n", path.c_str(), onlyStep, contents.steps.size());
      return 2;
    }
    steps.push_back(static_cast<size_t>(onlyStep));
  } else {
    for (size_t i = 0; i < contents.steps.size(); ++i) steps.push_back(i);
  }
  std::error_code ec;
  fs::create_directories(output, ec);
  // The result of create_directories is not looked at, because this test decides: a folder that
  // was there before is as good as a new one.
  if (!fs::is_directory(output, ec)) {
    std::fprintf(stderr, "lmnx-render: cannot make the output folder %s\n", output.c_str());
    return 2;
  }

  lmnx::RenderSettings settings;
  // The casts lose nothing, since the option limits keep samples to 1000000 and threads to 256.
  settings.samples = static_cast<uint32_t>(samples);
  settings.threads = static_cast<uint32_t>(threads);
  settings.seed = seed;
  settings.searchPaths = assets;
  // A bare file name such as "scene.bin" has an empty parent path, which has to become "." to name
  // a folder; "jobs/scene.bin" gives "jobs".
  settings.searchPaths.push_back(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path().string());
  const std::string exe = ExecutableFolder();
  if (!exe.empty()) settings.searchPaths.push_back((fs::path(exe) / ".." / "share" / "VELRdgBatchClient").string());
  settings.onWarning = [](const std::string& line) { std::fprintf(stderr, "lmnx-render: warning: %s\n", line.c_str()); };
  const bool terminal = !quiet && isatty(STDERR_FILENO);

  int status = 0;
  for (size_t n = 0; n < steps.size(); ++n) {
    const size_t stepIndex = steps[n];
    char label[64];
    std::snprintf(label, sizeof label, "step %zu (%zu of %zu)", stepIndex, n + 1, steps.size());
    // The callback holds label by reference, and label lasts for one round of the loop only, so
    // the callback is set anew in each round before settings goes to load().
    settings.onProgress = [&](const lmnx::RenderProgress& p) {
      if (!terminal) return;
      // The carriage return writes over the previous progress text, and the spaces at the end
      // cover what is left of a slightly longer one.
      std::fprintf(stderr, "\rlmnx-render: %s: %u/%u samples, %.1f s   ", label, p.samplesDone, p.samplesTotal, p.seconds);
      std::fflush(stderr);
    };
    lmnx::Renderer renderer;
    lmnx::Result<void> loaded = renderer.load(contents, stepIndex, settings);
    if (loaded.failed()) {
      std::fprintf(stderr, "lmnx-render: %s: %s\n", label, loaded.errorText().c_str());
      // Nothing sets status back to 0, so one failed step shows in the exit status even when later
      // steps succeed.
      status = 1;
      continue;
    }
    lmnx::Result<lmnx::RenderResult> rendered = renderer.render();
    // Ends the progress line before either an error or the summary is printed, so that neither
    // lands on top of it.
    if (terminal) std::fprintf(stderr, "\n");
    if (rendered.failed()) {
      std::fprintf(stderr, "lmnx-render: %s: %s\n", label, rendered.errorText().c_str());
      status = 1;
      continue;
    }
    const lmnx::RenderResult& result = rendered.value();
    if (!quiet) {
      // The rate is in millions: 500000000 rays in 2 s print as 250.0. A time of zero prints 0.0
      // instead of dividing by it.
      std::fprintf(stderr, "lmnx-render: %s: %u samples in %.2f s (%.1f M rays/s)\n", label, result.samplesDone, result.seconds,
                   result.seconds > 0 ? result.raysTraced / result.seconds * 1e-6 : 0.0);
    }
    // value() returns a temporary, which the const reference keeps alive for the loop. A step
    // without "outputs" yields an empty array and writes no file.
    const nlohmann::json& outputs = contents.steps[stepIndex]["bindings"].value("outputs", nlohmann::json::array());
    for (const nlohmann::json& out : outputs) {
      const int sinkStep = out.value("step", -1);
      const std::string name = out.value("name", std::string());
      const lmnx::SinkImage* image = result.sink(sinkStep);
      // The name becomes part of a file name, so one with a slash, or "." or "..", is refused: it
      // could point to a folder other than the output folder.
      if (!image || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        std::fprintf(stderr, "lmnx-render: %s: the output \"%s\" names no sink of the graph\n", label, name.c_str());
        status = 1;
        continue;
      }
      // The codes are 0 for PNG, 1 for JPEG, 2 for TIFF and 3 for EXR. The format "recorded"
      // matches none of the tests below and so keeps the code of the output.
      int fileFormat = out.value("fileFormat", 0);
      if (format == "png") fileFormat = 0;
      if (format == "jpeg") fileFormat = 1;
      if (format == "exr") fileFormat = 3;
      const auto bufferFormat = static_cast<lmnx::BufferFormat>(out.value("bufferFormat", 0));
      // Without a recorded count the image's own is used; either way it is held to 1 to 4, so 0
      // becomes 1 and 6 becomes 4.
      const int channels = std::min(4, std::max(1, out.value("channels", image->channels)));
      static const char* const kExtensions[4] = {".png", ".jpg", ".png", ".exr"};
      if (fileFormat == 2) std::fprintf(stderr, "lmnx-render: warning: %s: \"%s\" is written as PNG, not TIFF\n", label, name.c_str());
      // Must come before the code is used as an index into kExtensions, which has four entries; a
      // code of 7 falls back to PNG.
      if (fileFormat < 0 || fileFormat > 3) fileFormat = 0;
      // The suffix depends on how many steps this run renders, not on how many the file holds:
      // "beauty" of step 3 becomes beauty-step3.png in a full run of several steps, but beauty.png
      // with --step 3.
      const std::string file = (fs::path(output) / (name + (steps.size() > 1 ? "-step" + std::to_string(stepIndex) : "") +
                                                    kExtensions[fileFormat]))
                                   .string();
      // Code 2 is turned into 0 here, in line with the .png extension that the table gives it.
      const qelworker::Status written = qelworker::writeImage(
          file, *image, qelworker::OutputFormat{static_cast<lmnx::FileFormat>(fileFormat == 2 ? 0 : fileFormat), bufferFormat, channels});
      if (!written) {
        std::fprintf(stderr, "lmnx-render: %s\n", written.error().c_str());
        status = 1;
      } else if (!quiet) {
        // Written paths go to standard output while progress and errors go to standard error, so
        // the list of files can be piped on.
        std::printf("%s\n", file.c_str());
      }
    }
  }
  return status;
}
